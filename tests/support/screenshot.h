// Saves what the screen shows of a window as a 24-bit BMP file: for tests
// and the demo that look at the module's real message box.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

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

// A visible message box of the process with id pid, or null.
HWND find_message_box(DWORD pid);

// Watches the message boxes of another process (process, with id pid) until
// it ends or timeout_ms have passed, then kills it. Each box is read when it
// first appears and, with dismiss_after_ms given, dismissed (OK) once it has
// been up that long, the oldest first and at least that long after the box
// dismissed before it; a box is read without a message to its thread, so a
// process whose threads are stuck cannot stop the watch. seen (when given)
// is set once the first box has been read.
struct box_watch {
  bool ended = false;               // the process ended by itself in time
  int exit_code = 0;                // ... with this code
  DWORD ms = 0;                     // from the watch's start to its end
  std::vector<std::string> texts;   // each box's text, in the order the boxes appeared
  int dismissed = 0;                // boxes dismissed by the watch
  int most_at_once = 0;             // the most boxes up at one time
};
inline constexpr DWORD never_dismiss = INFINITE;
box_watch watch_boxes(HANDLE process, DWORD pid, DWORD timeout_ms, DWORD dismiss_after_ms, HANDLE seen = nullptr);
