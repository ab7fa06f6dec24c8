// Quoting for the reports: see quote.h.
#include "explain/text/quote.h"
#include <windows.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "binding/version_text.h"

std::string format(const char* fmt, ...) {
  va_list args, again;
  va_start(args, fmt);
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(&text[0], text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

std::string version_text(uint8_t major, uint8_t minor) {
  char text[version_text_size];
  format_version_text(text, sizeof text, major, minor);
  return text;
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Whether the backslash at s[i] would read as the start of an escape:
// \xNN, or \u{.
bool reads_as_escape(const std::string& s, size_t i) {
  if (i + 3 < s.size() && s[i + 1] == 'x' && hex_digit(s[i + 2]) && hex_digit(s[i + 3])) return true;
  return i + 2 < s.size() && s[i + 1] == 'u' && s[i + 2] == '{';
}

// The text with its controls shown: each C0 byte but those kept, 0x7F and,
// in quotes, the quote mark as \xNN; each C1 control (U+0080 to U+009F,
// 0xC2 0x80 to 0xC2 0x9F in UTF-8) as \u{XXXX}; a backslash that would
// read as the start of such an escape as \x5C.
std::string escaped(const std::string& s, bool quoted, const char* kept) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    const bool line_end = c == '\r' && next == '\n' && strchr(kept, '\n');  // kept with its line feed
    if ((c < 0x20 && (!c || !strchr(kept, c)) && !line_end) || c == 0x7F || (quoted && c == '"')) {
      out += format("\\x%02X", c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += format("\\u{%04X}", next);
      ++i;
    } else if (c == '\\' && reads_as_escape(s, i)) {
      out += "\\x5C";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string shown(const std::string& s) { return "\"" + escaped(s, true, "") + "\""; }

std::string visible(const std::string& s) { return escaped(s, false, "\t"); }

std::string relayed(const std::string& s) { return escaped(s, false, "\t\n"); }

std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += format(i ? " %02X" : "%02X", p[i]);
  return out;
}

std::string hex_bytes(const std::string& bytes) {
  return hex_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool value_as_text(const std::string& data, std::string* text) {
  const size_t nul = data.find('\0');
  const std::string head = data.substr(0, nul);
  for (char c : head)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) return false;
  if (nul != std::string::npos && data.find_first_not_of('\0', nul) != std::string::npos) return false;
  *text = head;
  return true;
}

std::string folder_list(const std::vector<std::string>& folders) {
  std::string out;
  for (const std::string& f : folders) out += (out.empty() ? "" : ", ") + shown(f);
  return out;
}

namespace {

// UTF-8 text with its C1 controls (0xC2 0x80 to 0xC2 0x9F) as JSON escapes.
std::string without_c1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += format("\\u%04x", next);
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char ch : valid_utf8(s)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\')
      out += '\\', out += ch;
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7F)
      out += format("\\u%04x", c);
    else
      out += ch;
  }
  return without_c1(out) + "\"";
}

std::string json_or_null(const std::string& s) { return s.empty() ? "null" : json_string(s); }

std::string json_list(const std::vector<std::string>& v) {
  std::string o = "[";
  for (size_t i = 0; i < v.size(); ++i) o += std::string(i ? "," : "") + json_string(v[i]);
  return o + "]";
}
