// The binding failure report as a person sees it: under an X display (Xvfb)
// the module's real message box appears; a thread of the test finds it,
// reads its caption and text from the window, saves a screenshot as a test
// artefact (build/tests/artifacts/message_box.bmp) and presses OK.
#include <gtest/gtest.h>
#include <cstdlib>
#include <thread>
#include "support/harness.h"
#include "support/screenshot.h"

namespace {

using entry1 = uint32_t (*)(uint32_t);

TEST(RealMessageBox, AppearsWithTheReportAndIsDismissed) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (the test scripts start Xvfb)";
  CreateDirectoryA(build_path("tests/artifacts").c_str(), nullptr);
  const std::string shot = build_path("tests/artifacts/message_box.bmp");
  DeleteFileA(shot.c_str());
  module_under_test m = load_module();
  seen_box seen{};
  bool appeared = false;
  std::thread watcher([&] { appeared = dismiss_message_box(30000, shot, &seen); });
  const auto call = [](const void* stub) { reinterpret_cast<entry1>(const_cast<void*>(stub))(0); };
  EXPECT_TRUE(call_reaching_failure(m, call, m.stub("qX_ld_dynlnk_lib_check")));
  watcher.join();
  ASSERT_TRUE(appeared) << "no message box appeared";
  EXPECT_EQ(seen.caption, "Talverin Dynamic Binding");
  EXPECT_EQ(seen.text,
            "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n\n"
            "An attempt was made to bind to a run-time library for Quillmere (on the system path) but the library "
            "could not be found or the product was not installed correctly\n\n"
            "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere run-time library "
            "ZUMRILS.DLL or ZUMRILM.DLL\n");
  EXPECT_TRUE(seen.screenshot_saved) << shot;
}

}  // namespace
