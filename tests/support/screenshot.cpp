// Window screenshots and the real message box, seen from a thread of the
// process that shows it.
#include "support/screenshot.h"
#include <algorithm>
#include <cstdio>
#include <vector>

// Copies a window's rectangle from the screen into a BMP file, and finds message boxes by running
// find_box over the top-level windows. A search struct travels through EnumWindows: with its list
// null the first match ends the enumeration, as dismiss_message_box and find_message_box want, and
// with a list every match is gathered, as watch_boxes wants on each pass. dismiss_message_box
// looks in its own process, so it has to run on another thread than the one the box blocks.
bool save_window_bmp(HWND window, const std::string& path) {
  RECT r;
  if (!GetWindowRect(window, &r)) return false;
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  // GetDIBits needs a bitmap that is not selected into a device context, so the old one goes back
  // first.
  SelectObject(memory, old);

  BITMAPINFOHEADER info = {};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  // BMP rows are padded to a multiple of 4 bytes: 10 pixels take 30 bytes and a row of 32.
  const DWORD row = ((width * 3 + 3) / 4) * 4;
  std::vector<unsigned char> pixels(row * height);
  const bool got = GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info),
                             DIB_RGB_COLORS) == height;
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!got) return false;

  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = fwrite(&file, sizeof file, 1, f) == 1 && fwrite(&info, sizeof info, 1, f) == 1 &&
                       fwrite(pixels.data(), 1, pixels.size(), f) == pixels.size();
  // fclose comes first so that the file is closed even after a failed write; it also reports a
  // failure to flush the last bytes.
  return fclose(f) == 0 && written;
}

namespace {
struct search {
  DWORD process;
  HWND found;
  std::vector<HWND>* all;  // when set, every box is collected and found stays null
};

BOOL CALLBACK find_box(HWND window, LPARAM param) {
  auto* s = reinterpret_cast<search*>(param);
  char cls[16];
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // The class is that of dialogs in general, so a visible dialog of the process counts as a box
  // too.
  if (owner == s->process && GetClassNameA(window, cls, sizeof cls) && lstrcmpA(cls, "#32770") == 0 &&
      IsWindowVisible(window)) {
    if (s->all) {
      s->all->push_back(window);
      return TRUE;
    }
    s->found = window;
    return FALSE;
  }
  return TRUE;
}
}  // namespace

bool dismiss_message_box(DWORD timeout_ms, const std::string& bmp_path, seen_box* seen) {
  const DWORD start = GetTickCount();
  search s = {GetCurrentProcessId(), nullptr, nullptr};
  // The unsigned difference stays right when the tick count wraps to zero.
  while (!s.found && GetTickCount() - start < timeout_ms) {
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&s));
    if (!s.found) Sleep(50);
  }
  if (!s.found) return false;
  Sleep(500);  // let it finish drawing
  char text[2048] = "", caption[256] = "";
  GetWindowTextA(s.found, caption, sizeof caption);
  GetDlgItemTextA(s.found, 0xFFFF, text, sizeof text);
  seen->caption = caption;
  seen->text = text;
  seen->screenshot_saved = !bmp_path.empty() && save_window_bmp(s.found, bmp_path);
  // Posted rather than sent, so this thread does not wait for the box to handle it.
  PostMessageA(s.found, WM_COMMAND, IDOK, 0);
  return true;
}

HWND find_message_box(DWORD pid) {
  search s = {pid, nullptr, nullptr};
  EnumWindows(find_box, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

box_watch watch_boxes(HANDLE process, DWORD pid, DWORD timeout_ms, DWORD dismiss_after_ms, HANDLE seen) {
  struct seen_at {
    HWND box;
    DWORD since;
    bool dismissed;
    size_t text;  // its index in out.texts
  };
  // The text lies with the window system, not with the box's thread.
  const auto read_text = [](HWND box) {
    char text[2048] = "";
    GetWindowTextA(GetDlgItem(box, 0xFFFF), text, sizeof text);
    return std::string(text);
  };
  box_watch out;
  std::vector<seen_at> boxes;
  const DWORD start = GetTickCount();
  DWORD last_dismissal = start;
  bool dismissed_one = false;
  for (;;) {
    // The 20 ms wait also paces the loop, and an ended process is noticed before the time limit is
    // tested.
    if (WaitForSingleObject(process, 20) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(process, &code);
      out.ended = true;
      out.exit_code = static_cast<int>(code);
      break;
    }
    const DWORD now = GetTickCount();
    if (now - start >= timeout_ms) {
      // A killed process leaves ended false and exit_code 0.
      TerminateProcess(process, static_cast<UINT>(-2));
      WaitForSingleObject(process, INFINITE);
      break;
    }
    std::vector<HWND> up;
    search s = {pid, nullptr, &up};
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&s));
    out.most_at_once = std::max(out.most_at_once, static_cast<int>(up.size()));
    for (HWND box : up) {
      bool known = false;
      // Dismissed boxes stay in the list, so one that is slow to close is not recorded twice.
      for (const seen_at& k : boxes) known |= k.box == box;
      if (known) continue;
      out.texts.push_back(read_text(box));
      boxes.push_back({box, now, false, out.texts.size() - 1});
    }
    // A box can be seen before its text is set; its empty entry is read again on each pass until
    // it has text or is dismissed.
    for (const seen_at& k : boxes)
      if (out.texts[k.text].empty() && !k.dismissed) out.texts[k.text] = read_text(k.box);
    if (seen && !out.texts.empty() && !out.texts[0].empty()) SetEvent(seen);
    if (dismiss_after_ms == never_dismiss) continue;
    for (seen_at& k : boxes) {
      if (k.dismissed || now - k.since < dismiss_after_ms) continue;
      // With a delay of 1000 ms and two boxes up since 0, the first goes at about 1000 and the
      // second at about 2000. At most one is dismissed per pass, and boxes is in order of
      // appearance.
      if (dismissed_one && now - last_dismissal < dismiss_after_ms) break;
      PostMessageA(k.box, WM_COMMAND, IDOK, 0);
      k.dismissed = dismissed_one = true;
      last_dismissal = now;
      ++out.dismissed;
      break;
    }
  }
  out.ms = GetTickCount() - start;
  return out;
}
