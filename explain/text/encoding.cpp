// Text encodings: see encoding.h.
#include "explain/text/encoding.h"
#include <windows.h>
#include <cstdio>

std::string utf8_of(const std::string& s) {
  if (s.empty()) return s;
  const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::string();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &wide[0], n);
  return utf8_of_wide(wide);
}

std::string utf8_of_wide(const wchar_t* text, size_t n) {
  if (n == std::string::npos) n = wcslen(text);
  if (!n) return std::string();
  const int m = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(m > 0 ? m : 0), '\0');
  if (m > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), &out[0], m, nullptr, nullptr);
  return out;
}

std::wstring wide_of(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n);
  return out;
}

namespace {

// The ANSI bytes of one UTF-16 character (one or two units); false when the
// code page has no exact one.
bool ansi_char(const wchar_t* c, int units, std::string* out) {
  char bytes[8];
  BOOL lost = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, c, units, bytes, sizeof bytes, nullptr, &lost);
  if (n <= 0 || lost) return false;
  out->assign(bytes, static_cast<size_t>(n));
  return true;
}

// Walks the UTF-16 form of text one character at a time.
template <typename F>
void each_char(const std::wstring& w, F f) {
  for (size_t i = 0; i < w.size();) {
    const int units = i + 1 < w.size() && w[i] >= 0xD800 && w[i] < 0xDC00 && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000 ? 2 : 1;
    f(&w[i], units);
    i += static_cast<size_t>(units);
  }
}

}  // namespace

bool in_code_page(const std::string& utf8) {
  bool all = true;
  std::string bytes;
  each_char(wide_of(utf8), [&](const wchar_t* c, int units) { all = all && ansi_char(c, units, &bytes); });
  return all;
}

std::string for_output(const std::string& utf8) {
  std::string out, bytes;
  each_char(wide_of(utf8), [&](const wchar_t* c, int units) {
    if (ansi_char(c, units, &bytes)) {
      out += bytes;
      return;
    }
    const unsigned code = units == 2 ? 0x10000u + ((unsigned(c[0]) - 0xD800u) << 10) + (unsigned(c[1]) - 0xDC00u) : unsigned(c[0]);
    char escape[16];
    snprintf(escape, sizeof escape, "\\u{%X}", code);
    out += escape;
  });
  return out;
}

std::string valid_utf8(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1 && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, &s[i], static_cast<int>(n), nullptr, 0) <= 0)
      ok = false;
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}
