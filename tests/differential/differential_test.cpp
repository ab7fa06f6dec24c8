// The differential test: random install layouts, each played once through a
// real first call of BRAXILON in a host program (host.cpp) and once through
// braxilon-explain --json, with the same registry view, folders, preloads,
// DLL directory, PATH, default and added DLL directories, host folder and
// working directory. The outcome, the box text and the order of
// registry reads and of library probes and loads must agree.
//
// Layouts/Differential.HostAndToolAgree/<batch> plays its share of the layouts:
// BRAXILON_DIFF_LAYOUTS in all (default 300), from seed BRAXILON_DIFF_SEED
// (default 1); the first BRAXILON_DIFF_SHOW disagreements of a batch are
// shown in full (default 3). A larger run prints its figures in one
// process with several plays at once:
//
//   BRAXILON_DIFF_LAYOUTS=10000 BRAXILON_DIFF_JOBS=4 wine differential_tests.exe
//   --gtest_also_run_disabled_tests --gtest_filter=DifferentialFigures.*
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include "differential/layout.h"

namespace {

constexpr int batches = 8;

long from_environment(const char* name, long fallback) {
  const char* v = getenv(name);
  return v && *v ? strtol(v, nullptr, 10) : fallback;
}

// The lines of a box as play_box_line wrote it (line feeds as \n, backslashes doubled).
std::vector<std::string> box_lines(const std::string& box) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < box.size(); ++i) {
    if (box[i] == '\\' && i + 1 < box.size()) {
      if (box[++i] == 'n') {
        out.emplace_back();
        continue;
      }
    }
    out.back() += box[i];
  }
  return out;
}

// The parts that differ, with a closer word where it helps: a box that
// differs in its first line only, and library lines that differ only in
// what the module made of a library (the same files asked and found).
std::vector<std::string> kinds_of(const layout_play& p) {
  std::vector<std::string> kinds;
  for (const std::string& part : p.differences) {
    if (part == "box" && !p.host.box.empty() && !p.tool.box.empty()) {
      const std::vector<std::string> h = box_lines(p.host.box), t = box_lines(p.tool.box);
      kinds.push_back(h.size() == t.size() && h.front() != t.front() &&
                              std::equal(h.begin() + 1, h.end(), t.begin() + 1)
                          ? "box, first line only"
                          : "box");
    } else if (part == "libraries") {
      bool verdict_only = p.host.libraries.size() == p.tool.libraries.size();
      for (size_t i = 0; verdict_only && i < p.host.libraries.size(); ++i) {
        const std::string& h = p.host.libraries[i];
        const std::string& t = p.tool.libraries[i];
        verdict_only = h.substr(0, h.find(", ")) == t.substr(0, t.find(", "));
      }
      kinds.push_back(verdict_only ? "libraries, only what the module made of one" : "libraries searched or found");
    } else {
      kinds.push_back(part);
    }
  }
  return kinds;
}

std::string play_report(const layout& l, const layout_play& p) {
  std::string out = describe(l);
  if (!p.error.empty()) return out + "  " + p.error + "\n";
  out += "  differs in:";
  for (const std::string& k : kinds_of(p)) out += " [" + k + "]";
  return out + "\n  the host program:\n" + play_text(p.host) + "  braxilon-explain:\n" + play_text(p.tool);
}

// The figures of a run: layouts played, agreements, disagreements by kind
// and by what the layouts had.
struct tally {
  int layouts = 0, agreed = 0, errors = 0;
  std::map<std::string, int> by_kind;
  std::map<std::string, std::pair<int, int>> by_tag;  // disagreements, layouts
  std::map<std::string, uint64_t> example;            // a seed for each kind

  void add(const layout& l, const layout_play& p) {
    ++layouts;
    const bool agrees = p.error.empty() && p.differences.empty();
    agreed += agrees;
    errors += !p.error.empty();
    for (const std::string& k : p.error.empty() ? kinds_of(p) : std::vector<std::string>{"a side that gave no record"}) {
      ++by_kind[k];
      example.emplace(k, l.seed);
    }
    std::vector<std::string> tags = layout_tags(l);
    if (p.carried_version) tags.push_back("a library without a version record judged as an earlier one");
    for (const std::string& t : tags) {
      by_tag[t].first += !agrees;
      ++by_tag[t].second;
    }
  }
  std::string text() const {
    std::string out = std::to_string(layouts) + " layouts, " + std::to_string(agreed) + " agree, " +
                      std::to_string(layouts - agreed) + " disagree\n";
    for (const auto& k : by_kind)
      out += "  " + std::to_string(k.second) + " differ in " + k.first + " (e.g. layout " +
             std::to_string(example.at(k.first)) + ")\n";
    out += "  disagreements among the layouts that have:\n";
    for (const auto& t : by_tag)
      out += "    " + t.first + ": " + std::to_string(t.second.first) + " of " + std::to_string(t.second.second) + "\n";
    return out;
  }
};

class Differential : public testing::TestWithParam<int> {};

TEST_P(Differential, HostAndToolAgree) {
  const long total = from_environment("BRAXILON_DIFF_LAYOUTS", 300);
  const uint64_t first = static_cast<uint64_t>(from_environment("BRAXILON_DIFF_SEED", 1));
  const long show = from_environment("BRAXILON_DIFF_SHOW", 3);
  const tool_options options = read_tool_options();
  tally t;
  int played = 0, disagreed = 0;
  for (long i = GetParam(); i < total; i += batches, ++played) {
    const layout l = make_layout(first + static_cast<uint64_t>(i));
    const layout_play p = play_layout(l, 0, options);
    t.add(l, p);
    if (p.error.empty() && p.differences.empty()) continue;
    if (disagreed++ < show) ADD_FAILURE() << play_report(l, p);
  }
  printf("%s", t.text().c_str());
  EXPECT_EQ(disagreed, 0) << t.text();
  // The figures count what was played.
  EXPECT_EQ(t.layouts, played);
  EXPECT_EQ(t.layouts - t.agreed, disagreed);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Differential, testing::Range(0, batches));

TEST(DifferentialFigures, DISABLED_Figures) {
  const long total = from_environment("BRAXILON_DIFF_LAYOUTS", 10000);
  const uint64_t first = static_cast<uint64_t>(from_environment("BRAXILON_DIFF_SEED", 1));
  const int jobs = static_cast<int>(std::max(1L, from_environment("BRAXILON_DIFF_JOBS", 4)));
  const long show = from_environment("BRAXILON_DIFF_SHOW", 10);
  const tool_options options = read_tool_options();
  printf("the tool takes:%s%s%s%s%s\n", options.dll_directory ? " --dll-directory" : "", options.host_dir ? " --host-dir" : "",
         options.host_cwd ? " --host-cwd" : "", options.path ? " --path" : "",
         options.default_directories ? " --default-dll-directories --add-dll-directory" : "");
  std::mutex lock;
  tally t;
  long disagreed = 0;
  std::atomic<long> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < jobs; ++w)
    workers.emplace_back([&, w] {
      for (long i; (i = next++) < total;) {
        const layout l = make_layout(first + static_cast<uint64_t>(i));
        const layout_play p = play_layout(l, w, options);
        std::lock_guard<std::mutex> hold(lock);
        t.add(l, p);
        if ((!p.error.empty() || !p.differences.empty()) && disagreed++ < show) printf("%s", play_report(l, p).c_str());
        if (t.layouts % 1000 == 0) printf("so far: %s", t.text().c_str()), fflush(stdout);
      }
    });
  for (std::thread& w : workers) w.join();
  printf("%s", t.text().c_str());
  EXPECT_EQ(disagreed, 0);
  EXPECT_EQ(t.layouts, total);
  EXPECT_EQ(t.layouts - t.agreed, disagreed);
}

}  // namespace
