// See file_version.h.
#include "explain/observe/file_version.h"
#include <windows.h>
#include <cwchar>
#include <vector>
#include "peimage/pe_version.h"
#include "peimage/pe_view.h"

std::string file_version(const std::string& path, bool* damaged) {
  if (damaged) *damaged = false;
  // The path is UTF-8; this file stands alone (the package's tests build it too).
  const int units = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring file(static_cast<size_t>(units > 0 ? units : 1), L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &file[0], units);
  file.resize(wcslen(file.c_str()));
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_file_checked(file, &bytes, &why)) return "";
  const file_version_info v = version_of(pe_file(bytes));
  if (damaged) *damaged = v.state == version_found::damaged;
  return version_text(v);
}
