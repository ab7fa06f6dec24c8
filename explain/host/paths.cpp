// Paths: see paths.h.
#include "explain/host/paths.h"
#include <windows.h>
#include <vector>
#include "explain/text/encoding.h"

// Hands UTF-8 paths to the system's wide calls and brings the answers back as UTF-8, with no state
// kept between calls. same_folder builds on the others: both paths are made absolute, lose their
// final separators and are compared as text, so a folder reached through a link counts as a
// different one.
std::string own_program() {
  std::vector<wchar_t> self(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    // A result that fills the buffer was cut short, so the loop doubles it and asks again.
    if (n < self.size()) return utf8_of_wide(self.data(), n);
    self.resize(self.size() * 2);
  }
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string without_final_slash(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

std::string full_path(const std::string& path) {
  const std::wstring w = wide_of(path);
  wchar_t full[32768];
  const DWORD n = GetFullPathNameW(w.c_str(), sizeof full / sizeof *full, full, nullptr);
  // Zero means failure, and a count not below the size means the buffer was too small.
  return n && n < sizeof full / sizeof *full ? utf8_of_wide(full, n) : path;
}

bool is_folder(const std::string& path) {
  const DWORD a = GetFileAttributesW(wide_of(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_file(const std::string& path) {
  const DWORD a = GetFileAttributesW(wide_of(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool same_path_text(const std::string& a, const std::string& b) {
  return CompareStringOrdinal(wide_of(a).c_str(), -1, wide_of(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool same_folder(const std::string& a, const std::string& b) {
  return same_path_text(without_final_slash(full_path(a)), without_final_slash(full_path(b)));
}
