// braxilon-explain: how a value is written into a report. In the text
// report every name, path and value is quoted, and its controls are shown,
// so that no value can end a line or a quoted text, or pass for an escape:
// the C0 bytes and 0x7F as \xNN, the C1 controls (U+0080 to U+009F) as
// \u{XXXX}, like a character the console's code page cannot hold, and a
// backslash that would begin such an escape (\xNN, \u{) as \x5C. Every
// text here is UTF-8 (text/encoding.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "explain/text/encoding.h"

// printf's text of fmt, however long.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "5.1": a version as the module formats it (binding/version_text.h).
std::string version_text(uint8_t major, uint8_t minor);
// s in double quotes, its controls and the quote mark shown.
std::string shown(const std::string& s);
// A line of a box's text, or an entry's name from the module's stub table:
// its controls shown, but the tab.
std::string visible(const std::string& s);
// What a child printed, relayed: its controls shown, but the tab and the
// line end (a line feed, or a carriage return and a line feed).
std::string relayed(const std::string& s);
// Bytes in hex, two digits each, one blank between them.
std::string hex_bytes(const uint8_t* p, size_t n);
std::string hex_bytes(const std::string& bytes);
// A value's bytes as text when they are text (printable up to a NUL, only
// NULs after it); false when they are not.
bool value_as_text(const std::string& data, std::string* text);
// Folders, each shown, joined by ", ".
std::string folder_list(const std::vector<std::string>& folders);

// s (UTF-8) as a JSON string, quotes included, with '"', '\', the control
// bytes and the C1 controls escaped.
std::string json_string(const std::string& s);
// The same, or null for an empty s.
std::string json_or_null(const std::string& s);
std::string json_list(const std::vector<std::string>& v);
inline const char* json_bool(bool b) { return b ? "true" : "false"; }
