// See file_version.h.
#include "explain/observe/file_version.h"
#include <windows.h>
#include <cstdio>
#include <vector>

namespace {
// A real version resource takes a few kilobytes; more is a damaged one.
constexpr DWORD largest_version_info = 1 << 20;
}  // namespace

std::string file_version(const std::string& path, bool* damaged) {
  if (damaged) *damaged = false;
  DWORD ignored = 0;
  // The path is UTF-8; this file stands alone (the package's tests build it too).
  const int units = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring file(static_cast<size_t>(units > 0 ? units : 1), L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &file[0], units);
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (!size) return "";
  if (size > largest_version_info) {
    if (damaged) *damaged = true;
    return "";
  }
  std::vector<char> info(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, info.data())) return "";
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return "";
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (fixed->dwSignature != 0xFEEF04BD) return "";
  char text[48];
  snprintf(text, sizeof text, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  return text;
}
