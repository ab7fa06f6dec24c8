// The campaign of random damages to the module file, for the figures of
// braxilon-explain on hostile files; not part of the suite (it is
// disabled). Each run damages a copy of the module at a few random places
// (anywhere, or in the headers, the relocations, the imports or the
// resources), in a share of runs with the preferred base taken by a
// preloaded copy, runs the tool on it and counts what must never happen:
// a crash of the tool (an exit code other than 0, 1 or 2), a hang (past
// 10 s), a partial report (output with exit code 2, or a report that does
// not end in its verdict's last line), Wine's abort lines on the error
// stream, or more than one line with exit code 2.
//
//   BRAXILON_CAMPAIGN_RUNS=10000 BRAXILON_CAMPAIGN_JOBS=8 wine explain_corrupt_tests.exe
//   --gtest_also_run_disabled_tests --gtest_filter=ExplainCampaign.*
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include "explain/corrupt_image.h"
#include "support/tool_run.h"
#include "support/harness.h"

namespace {

long setting(const char* name, long fallback) {
  const char* v = getenv(name);
  return v && *v ? strtol(v, nullptr, 10) : fallback;
}

// A few bytes damaged: where, chosen by the run's seed.
std::vector<uint8_t> damaged(const image& good, uint32_t seed) {
  std::mt19937 r(seed);
  image m = good;
  const uint32_t regions[] = {0, m.first_relocation_block(), m.first_import(),
                              m.offset_of(m.rd32(m.directory(IMAGE_DIRECTORY_ENTRY_RESOURCE)))};
  const unsigned places = 1 + r() % 4;
  for (unsigned i = 0; i < places; ++i) {
    const unsigned kind = r() % 5;
    size_t at = kind == 4 ? r() % m.b.size() : regions[kind] + r() % 1024;
    if (at >= m.b.size()) at = r() % m.b.size();
    m.b[at] = static_cast<uint8_t>(r());
  }
  return m.b;
}

struct outcome_counts {
  int runs = 0, refused = 0, reported = 0, crashes = 0, hangs = 0, partial = 0, wine_lines = 0, many_lines = 0;
  int base_taken = 0;
  std::map<std::string, int> first_words;  // how the runs ended: the refusals by their reason, the reports by verdict
};

void count(outcome_counts& c, const tool_run& run, bool base_taken, uint32_t seed) {
  ++c.runs;
  c.base_taken += base_taken;
  const std::vector<std::string> out = lines_of(run.out), err = lines_of(run.err);
  const bool wine = run.err.find("wine: ") != std::string::npos || run.err.find("unimplemented function") != std::string::npos;
  c.wine_lines += wine;
  if (run.took_ms >= 10000) ++c.hangs, printf("hang: seed %u\n", seed);
  if (run.code == 2) {
    ++c.refused;
    if (!run.out.empty()) ++c.partial, printf("output with exit 2: seed %u\n", seed);
    if (err.size() != 1) ++c.many_lines, printf("%u lines: seed %u\n", static_cast<unsigned>(err.size()), seed);
    const std::string line = err.empty() ? "" : err[0];
    const size_t colon = line.find("\": ");
    ++c.first_words[colon == std::string::npos ? line.substr(0, 40) : line.substr(colon + 3, 60)];
  } else if (run.code == 0 || run.code == 1) {
    ++c.reported;
    ++c.first_words[run.code == 0 ? "(a report, OK)" : "(a report, FAILS)"];
    const std::string last = out.empty() ? "" : out.back();
    if (last.rfind("fix      ", 0) != 0 && last.rfind("still    ", 0) != 0) ++c.partial, printf("partial: seed %u\n", seed);
  } else {
    ++c.crashes, printf("exit code 0x%X: seed %u\n", static_cast<unsigned>(run.code), seed);
  }
}

TEST(ExplainCampaign, DISABLED_RandomDamages) {
  const long runs = setting("BRAXILON_CAMPAIGN_RUNS", 10000), jobs = setting("BRAXILON_CAMPAIGN_JOBS", 4);
  const long first = setting("BRAXILON_CAMPAIGN_SEED", 1), base_share = setting("BRAXILON_CAMPAIGN_BASE_SHARE", 5);
  const image good = module_image();
  const std::string holder = write_temp("braxilon-campaign-holder", good.b);
  registry_sandbox sandbox;
  std::mutex lock;
  outcome_counts c;
  std::atomic<long> next{0};
  std::vector<std::thread> workers;
  for (long w = 0; w < jobs; ++w)
    workers.emplace_back([&, w] {
      const std::string file = write_temp("braxilon-campaign-" + std::to_string(w), {});
      for (long i; (i = next++) < runs;) {
        const uint32_t seed = static_cast<uint32_t>(first + i);
        const std::vector<uint8_t> bytes = damaged(good, seed);
        FILE* f = fopen(file.c_str(), "wb");
        if (!f) continue;
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        const bool base_taken = seed % base_share == 0;
        std::vector<std::string> args = {"--dll", file, "--hklm", sandbox.root()};
        if (base_taken) args.insert(args.end(), {"--preload", holder});
        const tool_run run = run_tool(args);
        std::lock_guard<std::mutex> hold(lock);
        count(c, run, base_taken, seed);
        if (c.runs % 1000 == 0) printf("%d runs\n", c.runs), fflush(stdout);
      }
      DeleteFileA(file.c_str());
    });
  for (std::thread& w : workers) w.join();
  DeleteFileA(holder.c_str());
  printf("%d runs (%d with the preferred base taken): %d refused with one line, %d reported; crashes %d, hangs %d, "
         "partial outputs %d, runs with Wine's abort lines %d, refusals of more than one line %d\n",
         c.runs, c.base_taken, c.refused, c.reported, c.crashes, c.hangs, c.partial, c.wine_lines, c.many_lines);
  for (const auto& r : c.first_words) printf("  %6d  %s\n", r.second, r.first.c_str());
  EXPECT_EQ(c.crashes + c.hangs + c.partial + c.wine_lines + c.many_lines, 0);
}

}  // namespace
