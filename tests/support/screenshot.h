// Saves what the screen shows of a window as a 24-bit BMP file: for tests
// and the demo that look at the module's real message box.
#pragma once
#include <windows.h>
#include <string>

// True when the file was written.
bool save_window_bmp(HWND window, const std::string& path);

// Waits up to timeout_ms for a message box (dialog class "#32770") of this
// process to appear; reads its caption and text, saves a screenshot when
// bmp_path is not empty, and presses OK. False when none appeared.
struct seen_box {
  std::string caption;
  std::string text;
  bool screenshot_saved;
};
bool dismiss_message_box(DWORD timeout_ms, const std::string& bmp_path, seen_box* seen);
