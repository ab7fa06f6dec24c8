// SetDefaultDllDirectories' flags by name: see directory_flags.h.
#include "explain/text/directory_flags.h"
#include <windows.h>
#include <cstdlib>
#include "explain/text/quote.h"

namespace {

const struct {
  uint32_t bit;
  const char* name;
} flag_names[] = {{LOAD_LIBRARY_SEARCH_APPLICATION_DIR, "LOAD_LIBRARY_SEARCH_APPLICATION_DIR"},
                  {LOAD_LIBRARY_SEARCH_USER_DIRS, "LOAD_LIBRARY_SEARCH_USER_DIRS"},
                  {LOAD_LIBRARY_SEARCH_SYSTEM32, "LOAD_LIBRARY_SEARCH_SYSTEM32"},
                  {LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, "LOAD_LIBRARY_SEARCH_DEFAULT_DIRS"}};

}  // namespace

bool read_directory_flags(const std::string& v, uint32_t* flags) {
  char* end = nullptr;
  const unsigned long number = strtoul(v.c_str(), &end, 0);
  if (!v.empty() && end && !*end) return *flags = static_cast<uint32_t>(number), true;
  *flags = 0;
  for (size_t at = 0; at <= v.size();) {
    size_t bar = v.find('|', at);
    if (bar == std::string::npos) bar = v.size();
    const std::string part = v.substr(at, bar - at);
    bool known = false;
    for (const auto& n : flag_names)
      if (part == n.name) *flags |= n.bit, known = true;
    if (!known) return false;
    at = bar + 1;
  }
  return true;
}

std::string directory_flag_names(uint32_t flags) {
  std::string out;
  uint32_t rest = flags;
  for (const auto& n : flag_names)
    if (flags & n.bit) out += (out.empty() ? "" : " | ") + std::string(n.name), rest &= ~n.bit;
  if (rest || out.empty()) out += (out.empty() ? "" : " | ") + format("0x%X", rest);
  return out;
}
