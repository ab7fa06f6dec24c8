// Window screenshots and the real message box, seen from a thread of the
// process that shows it.
#include "support/screenshot.h"
#include <cstdio>
#include <vector>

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
  SelectObject(memory, old);

  BITMAPINFOHEADER info = {};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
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
  return fclose(f) == 0 && written;
}

namespace {
struct search {
  DWORD process;
  HWND found;
};

BOOL CALLBACK find_box(HWND window, LPARAM param) {
  auto* s = reinterpret_cast<search*>(param);
  char cls[16];
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == s->process && GetClassNameA(window, cls, sizeof cls) && lstrcmpA(cls, "#32770") == 0 &&
      IsWindowVisible(window)) {
    s->found = window;
    return FALSE;
  }
  return TRUE;
}
}  // namespace

bool dismiss_message_box(DWORD timeout_ms, const std::string& bmp_path, seen_box* seen) {
  const DWORD start = GetTickCount();
  search s = {GetCurrentProcessId(), nullptr};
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
  PostMessageA(s.found, WM_COMMAND, IDOK, 0);
  return true;
}
