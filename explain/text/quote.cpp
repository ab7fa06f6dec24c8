// Quoting for the reports: see quote.h.
#include "explain/text/quote.h"
#include <windows.h>
#include <cstdarg>
#include <cstdio>
#include "binding/version_text.h"

std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

std::string version_text(uint8_t major, uint8_t minor) {
  char text[version_text_size];
  format_version_text(text, sizeof text, major, minor);
  return text;
}

std::string shown(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"')
      out += format("\\x%02X", c);
    else
      out += ch;
  }
  return out + "\"";
}

std::string visible(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out += (c < 0x20 && c != '\t') || c == 0x7F ? format("\\x%02X", c) : std::string(1, ch);
  }
  return out;
}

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
  return out + "\"";
}

std::string json_or_null(const std::string& s) { return s.empty() ? "null" : json_string(s); }

std::string json_list(const std::vector<std::string>& v) {
  std::string o = "[";
  for (size_t i = 0; i < v.size(); ++i) o += std::string(i ? "," : "") + json_string(v[i]);
  return o + "]";
}
