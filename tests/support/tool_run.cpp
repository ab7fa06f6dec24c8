// See tool_run.h.
#include "support/tool_run.h"
#include <gtest/gtest.h>
#include <sstream>
#include "support/json_schema.h"
#include "support/process.h"
#include "support/test_support.h"

void expect_bad_use(const tool_run& run, const std::string& says) {
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
}

tool_run run_tool(const std::vector<std::string>& args, unsigned timeout_ms) {
  const process_run p = run_process(build_path("module/braxilon-explain.exe"), args, "", timeout_ms);
  if (!p.ran) ADD_FAILURE() << "braxilon-explain did not start or did not end";
  return {static_cast<int>(p.code), p.out, p.err, static_cast<unsigned>(p.took_ms)};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

std::string line_starting(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& l : lines)
    if (l.rfind(start, 0) == 0) return l;
  return "";
}

std::string box_text(const std::vector<std::string>& lines) {
  std::string text;
  bool in_box = false;
  for (const std::string& l : lines) {
    const bool box_line = l.rfind("           | ", 0) == 0;
    if (in_box && !box_line) break;
    if (box_line) text += l.substr(13) + "\n", in_box = true;
  }
  return text;
}

json_value report_json(const tool_run& run) {
  EXPECT_EQ(lines_of(run.out).size(), 1u) << run.out;
  bool ok = false;
  json_value doc = parse_json(run.out, &ok);
  EXPECT_TRUE(ok && doc.kind == json_value::object) << run.out;
  // Every document a test reads is checked against the schema of its kind.
  if (ok && doc["pid"].kind == json_value::number)
    expect_valid_live(doc);
  else if (ok)
    doc["call"].kind == json_value::object ? expect_valid_call(doc) : expect_valid_report(doc);
  return doc;
}

std::string first_box(const json_value& entries) {
  for (const json_value& e : entries.items)
    if (e["box"].kind == json_value::object) return e["box"]["text"].str();
  return "";
}

std::vector<std::string> strings_of(const json_value& items, const std::string& name) {
  std::vector<std::string> out;
  for (const json_value& i : items.items) out.push_back(i[name].str());
  return out;
}
