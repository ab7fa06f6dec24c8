// braxilon-explain's renderers in-process: a hand-made model and verdict,
// and the text lines and JSON fields they must give (the JSON read back
// with a real parser), with the --call verdict from made-up records; and
// the schema checker the tests read every document with.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include "explain/model/call.h"
#include "explain/render/render.h"
#include "explain/render/words.h"
#include "support/tool_run.h"
#include "program/program_layout.h"
#include "support/json.h"
#include "explain/text/encoding.h"
#include "support/json_schema.h"
#include "support/test_support.h"

namespace {

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text))
    if (l == line) return true;
  return false;
}

first_call made_model() {
  first_call m;
  m.dll = "C:\\app\\braxilon.dll";
  m.needs = {0, 0x04, 5, 1, 0};
  m.first_call_order = true;
  m.host.preloads = {{"a.dll", "C:\\first\\a.dll"}, {"b.dll", "C:\\second\\b.dll"}};
  m.host.cwd = "C:\\app";
  m.dll_directory_exists = false;
  m.wow64 = false;
  candidate k;
  k.asked = "C:\\rt\\ZUMRILS.DLL", k.error = 127, k.failure = load_failure::import_missing, k.located = k.asked;
  m.candidates.push_back(k);
  candidate carried;
  carried.asked = carried.file = "C:\\rt\\ZUMRILM.DLL", carried.handle = 1;
  carried.version = {true, false, 4, 0, "C:\\old\\ZUMRILS.DLL"};
  carried.outcome = {judgement::refused_version, 'M'};
  m.candidates.push_back(carried);
  registry_line bin;
  bin.is_value = true, bin.key = "HKLM\\x", bin.value = "BIN", bin.type = 1, bin.length = 4, bin.data = std::string("a\x7F") + '\0';
  bin.bin = {{"", 0, true, true, candidate_rule::tried}};
  m.registry.push_back(bin);
  entry_line e;
  e.name = "qX_\x7F" "check", e.bound = entry_bound::failure, e.box_seen = true;
  e.box_text = "line one\nwith \x7F in it\n", e.box_caption = "Talverin Dynamic Binding", e.box_style = 0x210010;
  m.entries.push_back(e);
  return m;
}

TEST(ExplainRender, TextLines) {
  const first_call m = made_model();
  const verdict v = judge(m);
  const std::string text = report_text(m, v);
  // Error 127 on a library's load, in plain words.
  EXPECT_TRUE(has_line(text, "  load     \"C:\\rt\\ZUMRILS.DLL\": not loadable (error 127): the file \"C:\\rt\\ZUMRILS.DLL\" is "
                             "there, but an entry it imports from another library is missing"))
      << text;
  // A BIN entry over the tokenizer's limit is not called blank.
  EXPECT_TRUE(has_line(text, "           entry 1 \"\": longer than 252 characters: taken as a blank entry")) << text;
  // 0x7F shown in an entry's name, in a box line and in a value.
  EXPECT_TRUE(has_line(text, "  entry    qX_\\x7Fcheck: failure")) << text;
  EXPECT_TRUE(has_line(text, "           | with \\x7F in it")) << text;
  EXPECT_NE(text.find("\"a\\x7F\""), std::string::npos) << text;
  // The preloads in the order given.
  const size_t first = text.find("preload  \"a.dll\""), second = text.find("preload  \"b.dll\"");
  EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << text;
}

TEST(ExplainRender, JsonFields) {
  first_call m = made_model();
  entry_line dropped;
  dropped.name = "_qXgprogchain", dropped.bound = entry_bound::null_entry, dropped.why = null_reason::lookup_failed;
  dropped.null_error = 127;
  m.entries.push_back(dropped);
  bool ok = false;
  const std::string text = report_json(m, judge(m));
  const json_value doc = parse_json(text, &ok);
  ASSERT_TRUE(ok);
  expect_valid_report(doc);
  EXPECT_NE(text.find("\"qX_\\u007fcheck\""), std::string::npos) << text;  // escaped, as every control byte
  // The top-level "preload" is the first library loaded first; "host" has them all, in order.
  EXPECT_EQ(doc["preload"].str(), "C:\\first\\a.dll");
  EXPECT_EQ(strings_of(doc["host"]["preloads"], "file"), (std::vector<std::string>{"C:\\first\\a.dll", "C:\\second\\b.dll"}));
  // A candidate without a version record: "version" null, "counts_as" the version it went by.
  const json_value& carried = doc["candidates"].items.at(1);
  EXPECT_TRUE(carried["version"].is_null());
  EXPECT_EQ(carried["counts_as"].str(), "4.0");
  // 0x7F comes back from the JSON as itself.
  EXPECT_EQ(doc["entries"].items.at(0)["name"].str(), "qX_\x7F" "check");
  EXPECT_EQ(first_box(doc["entries"]), "line one\nwith \x7F in it\n");
  EXPECT_EQ(doc["registry"].items.at(0)["bytes"].str(), "61 7F 00");
  // Only an entry bound to the null entry has a reason for it.
  EXPECT_TRUE(doc["entries"].items.at(0)["null_reason"].is_null());
  EXPECT_EQ(doc["entries"].items.at(1)["null_reason"].str(), "lookup_failed");
}

// What the module's rule accepts, found by asking it.
TEST(ExplainRender, AcceptsLine) {
  const struct {
    binding_needs needs;
    const char* line;
  } rows[] = {
      {{0, 0x08, 5, 0, 0}, "version 5.0 and older, either variant"},
      {{0, 0x04, 5, 1, 0}, "version 5.1 and newer, either variant"},
      {{0, 0x0C, 0, 0, 0}, "version 0.0 and newer, either variant"},
      {{0x05, 0x02, 5, 255, 0}, "version 5.255 only, the M variant only"},
  };
  for (const auto& r : rows) EXPECT_EQ(words::accepts(r.needs), r.line);
}

// --call: the verdict from the child's record and its exit code.
TEST(ExplainRender, CallVerdict) {
  call_part c = {};
  child_fault none = {};
  c.stage = stage_returned;
  c.block_after[REQUEST_STATUS] = REQUEST_STATUS_VALUE;
  EXPECT_EQ(judge_call(c, none, false, 0).result, call_result::ok);
  const call_outcome after = judge_call(c, none, false, 3);
  EXPECT_EQ(after.result, call_result::exit_after);
  EXPECT_EQ(after.exit_code, 1);
  EXPECT_EQ(words::call_verdict(after, c, none, 3),
            "FAILS: BRAXILON returned with status 4, but the child then ended with exit code 3");
  c.block_after[REQUEST_STATUS] = REQUEST_STATUS_VALUE + 1;
  EXPECT_EQ(judge_call(c, none, false, 0).result, call_result::other_status);
  c.stage = stage_calling;
  EXPECT_EQ(judge_call(c, none, true, -2).result, call_result::timed_out);
}

// Text for the console in the ANSI code page, each character outside it by
// its code point, one beyond the 16-bit range as well; text for JSON with
// every byte that belongs to no valid sequence replaced.
TEST(ExplainRender, Encodings) {
  const struct {
    const char* utf8;
    const char* console;
    const char* json;
  } rows[] = {
      {"plain C:\\app", "plain C:\\app", "plain C:\\app"},
      {"\xE4\xB8\xAD-\xF0\x9F\x98\x80", "\\u{4E2D}-\\u{1F600}", "\xE4\xB8\xAD-\xF0\x9F\x98\x80"},
      {"a\xFF" "b\xC3", "a\\u{FFFD}b\\u{FFFD}", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(for_output(valid_utf8(r.utf8)), r.console) << r.utf8;
    EXPECT_EQ(valid_utf8(r.utf8), r.json) << r.utf8;
  }
}

// The schema checker the documents are read with: each keyword it knows
// finds the one break of a document that breaks only it, at its place, and
// passes the document that keeps it.
TEST(SchemaChecker, EachKeywordFindsItsBreak) {
  const char* schema_text =
      R"({"$defs": {"count": {"type": "integer", "minimum": 0}},
          "type": "object", "required": ["kind", "n"], "additionalProperties": false,
          "properties": {"kind": {"enum": ["a", "b"]}, "n": {"$ref": "#/$defs/count"}, "one": {"const": 1},
                         "list": {"type": "array", "items": {"type": "string"}},
                         "either": {"anyOf": [{"type": "string"}, {"type": "null"}]},
                         "small": {"$ref": "#/$defs/count", "enum": [-1, 0, 1]}, "none": {"const": null},
                         "empty": {"items": false}, "pair": {"enum": [{"a": null}]}}})";
  const struct {
    const char* doc;
    const char* problem;  // "" when valid
  } rows[] = {
      {R"({"kind": "a", "n": 3, "one": 1, "list": ["x"], "either": null, "small": 1, "none": null, "empty": [],
           "pair": {"a": null}})", ""},
      {R"({"n": 3})", "$: no field kind"},
      {R"({"kind": "c", "n": 3})", "$.kind: \"c\" is none of its values"},
      {R"({"kind": "a", "n": 2.5})", "$.n: a number, not a integer"},
      {R"({"kind": "a", "n": -1})", "$.n: below its minimum"},
      {R"({"kind": "a", "n": 0, "one": 2})", "$.one: not its one value"},
      {R"({"kind": "a", "n": 0, "list": ["x", 7]})", "$.list[1]: a number, not a string"},
      {R"({"kind": "a", "n": 0, "either": 7})", "$.either: matches none of its forms"},
      {R"({"kind": "a", "n": 0, "other": 7})", "$: a field other that the schema does not describe"},
      {R"([])", "$: a array, not a object"},
      // A $ref's keywords and those beside it, all of them.
      {R"({"kind": "a", "n": 0, "small": 2})", "$.small: number is none of its values"},
      {R"({"kind": "a", "n": 0, "small": -1})", "$.small: below its minimum"},
      {R"({"kind": "a", "n": 0, "none": 0})", "$.none: not its one value"},
      {R"({"kind": "a", "n": 0, "empty": [1]})", "$.empty[0]: a value where its schema allows none"},
      {R"({"kind": "a", "n": 0, "pair": {"b": null}})", "$.pair: object is none of its values"},
  };
  bool ok = false;
  const json_schema schema = read_schema(parse_json(schema_text, &ok));
  ASSERT_TRUE(ok);
  ASSERT_EQ(schema.faults, std::vector<std::string>{});
  for (const auto& r : rows) {
    const json_value doc = parse_json(r.doc, &ok);
    ASSERT_TRUE(ok) << r.doc;
    const std::vector<std::string> expected = *r.problem ? std::vector<std::string>{r.problem} : std::vector<std::string>{};
    EXPECT_EQ(schema_problems(doc, schema), expected) << r.doc;
  }
  // $refs that name each other without end stop there.
  const json_schema round = read_schema(
      parse_json(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})", &ok));
  ASSERT_TRUE(ok);
  EXPECT_EQ(schema_problems(parse_json("{}", &ok), round), std::vector<std::string>{"$: the schema's $refs go round without end"});
}

// A schema is read once, whole: a keyword the checker does not implement,
// one in a form it does not read, or a $ref that names nothing is its fault,
// named with its place, wherever it stands, and every document checked
// against it then fails with it. The annotations, which validate nothing,
// are taken, at the root and below it ($id and $schema at the root only).
TEST(SchemaChecker, RefusesWhatItDoesNotImplement) {
  const struct {
    const char* schema;
    const char* fault;  // "" when the checker reads it all
  } rows[] = {
      {R"({"$schema": "https://json-schema.org/draft/2020-12/schema"})", ""},
      {R"({"$id": "https://example.org/report.schema.json"})", ""},
      {R"({"title": "t", "properties": {"a": {"title": "a"}}})", ""},
      {R"({"description": "d", "properties": {"a": {"description": "a"}}})", ""},
      {R"({"$comment": "c", "properties": {"a": {"$comment": "a"}}})", ""},
      {R"({"examples": [{}], "properties": {"a": {"examples": [1]}}})", ""},
      {R"({"default": {}, "properties": {"a": {"default": 1}}})", ""},
      {R"({"deprecated": false, "properties": {"a": {"deprecated": true}}})", ""},
      {R"({"readOnly": false, "properties": {"a": {"readOnly": true}}})", ""},
      {R"({"writeOnly": false, "properties": {"a": {"writeOnly": true}}})", ""},
      {R"({"$defs": {"a": {"$defs": {"b": true}}, "c": false}})", ""},
      {R"({"requierd": ["a"]})", "#: the keyword \"requierd\" is not one the checker implements"},
      {R"({"properties": {"a": {"format": "date-time"}}})",
       "#/properties/a: the keyword \"format\" is not one the checker implements"},
      {R"({"$defs": {"a": {"anyOf": [true, {"maxLength": 3}]}}})",
       "#/$defs/a/anyOf/1: the keyword \"maxLength\" is not one the checker implements"},
      {R"({"items": {"oneOf": [true]}})", "#/items: the keyword \"oneOf\" is not one the checker implements"},
      {R"({"additionalProperties": {"if": true}})",
       "#/additionalProperties: the keyword \"if\" is not one the checker implements"},
      {R"({"properties": {"a/b~": {"pattern": "x"}}})",
       "#/properties/a~1b~0: the keyword \"pattern\" is not one the checker implements"},
      {R"({"properties": {"a": {"$id": "a.json"}}})", "#/properties/a: the keyword \"$id\" is taken at the schema's root only"},
      {R"({"items": {"$schema": "https://json-schema.org/draft/2020-12/schema"}})",
       "#/items: the keyword \"$schema\" is taken at the schema's root only"},
      {R"({"type": "int"})", "#: the keyword \"type\" is not in a form the checker reads"},
      {R"({"type": ["string", 1]})", "#: the keyword \"type\" is not in a form the checker reads"},
      {R"({"required": "a"})", "#: the keyword \"required\" is not in a form the checker reads"},
      {R"({"minimum": "0"})", "#: the keyword \"minimum\" is not in a form the checker reads"},
      {R"({"enum": "a"})", "#: the keyword \"enum\" is not in a form the checker reads"},
      {R"({"anyOf": []})", "#: the keyword \"anyOf\" is not in a form the checker reads"},
      {R"({"properties": []})", "#: the keyword \"properties\" is not in a form the checker reads"},
      {R"({"items": [true]})", "#/items: a schema is an object, true or false"},
      {R"({"properties": {"a": {"$ref": "#/$defs/nothing"}}})", "#/properties/a: the $ref #/$defs/nothing names nothing"},
      {R"({"$ref": "other.json#/$defs/a", "$defs": {"a": true}})", "#: the $ref other.json#/$defs/a names nothing"},
  };
  bool ok = false;
  const json_value doc = parse_json("{}", &ok);
  for (const auto& r : rows) {
    const json_schema schema = read_schema(parse_json(r.schema, &ok));
    ASSERT_TRUE(ok) << r.schema;
    const std::vector<std::string> expected = *r.fault ? std::vector<std::string>{r.fault} : std::vector<std::string>{};
    EXPECT_EQ(schema.faults, expected) << r.schema;
    EXPECT_EQ(schema_problems(doc, schema), expected) << r.schema;
  }
}

// The documents the tool printed, saved under tests/explain/documents: each
// keeps the part of the report schema its name gives (report_*.json the
// report, call_*.json the --call document, live_*.json the --pid one), as
// python3-jsonschema finds in ReportSchema.MetaSchemaAndSavedDocuments.
TEST(SchemaChecker, SavedDocumentsKeepTheSchema) {
  const std::string names = BRAXILON_SAVED_DOCUMENTS;
  ASSERT_FALSE(names.empty());
  for (size_t at = 0; at <= names.size();) {
    const size_t end = std::min(names.find(',', at), names.size());
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    std::ifstream in(build_path(("tests/explain/documents/" + name).c_str()), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    bool ok = false;
    const json_value doc = parse_json(text.str(), &ok);
    EXPECT_TRUE(ok) << name << " is no JSON document";
    const bool report = name.rfind("report_", 0) == 0, call = name.rfind("call_", 0) == 0,
               live = name.rfind("live_", 0) == 0;
    EXPECT_TRUE(report || call || live) << name << " is named neither report_*.json, call_*.json nor live_*.json";
    EXPECT_EQ(schema_problems(doc, report_schema(), call ? "call_document" : live ? "live_document" : ""),
              std::vector<std::string>{})
        << name;
  }
}

}  // namespace
