// braxilon-explain: how a value is written into a report. In the text
// report every name, path and value is quoted, and its control bytes are
// shown, so that no value can end a line or a quoted text. Every text here
// is UTF-8 (text/encoding.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "explain/text/encoding.h"

// printf's text of fmt, at most 511 characters.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "5.1": a version as the module formats it (binding/version_text.h).
std::string version_text(uint8_t major, uint8_t minor);
// s in double quotes, with the bytes below 0x20, 0x7F and the quote mark
// shown as \xNN.
std::string shown(const std::string& s);
// A line of a box's text, or an entry's name from the module's stub table:
// the bytes below 0x20 (but the tab) and 0x7F shown as \xNN.
std::string visible(const std::string& s);
// Bytes in hex, two digits each, one blank between them.
std::string hex_bytes(const uint8_t* p, size_t n);
std::string hex_bytes(const std::string& bytes);
// A value's bytes as text when they are text (printable up to a NUL, only
// NULs after it); false when they are not.
bool value_as_text(const std::string& data, std::string* text);
// Folders, each shown, joined by ", ".
std::string folder_list(const std::vector<std::string>& folders);

// s (UTF-8) as a JSON string, quotes included, with '"', '\' and the control
// bytes escaped.
std::string json_string(const std::string& s);
// The same, or null for an empty s.
std::string json_or_null(const std::string& s);
std::string json_list(const std::vector<std::string>& v);
inline const char* json_bool(bool b) { return b ? "true" : "false"; }
