// braxilon-explain's texts are UTF-8 from the observation on: what the
// module passes to the system (ANSI names, box texts) is converted where it
// is recorded, what the system gives in UTF-16 (folders, file paths) where
// it is asked. Only a registry value's bytes stay as read, and are
// converted where they are shown as text. The JSON report is written as it
// is; the text report and the error stream in the ANSI code page, each
// character it cannot hold shown as \u{XXXX}.
#pragma once
#include <string>

// ANSI text (the code page of the module's calls) in UTF-8.
std::string utf8_of(const std::string& ansi);
// UTF-16 text in UTF-8; n characters, or up to the first NUL.
std::string utf8_of_wide(const wchar_t* text, size_t n = std::string::npos);
inline std::string utf8_of_wide(const std::wstring& text) { return utf8_of_wide(text.c_str(), text.size()); }
// UTF-8 in UTF-16, for the system's wide calls.
std::wstring wide_of(const std::string& utf8);
// Whether the ANSI code page holds every character of the UTF-8 text.
bool in_code_page(const std::string& utf8);
// A whole text for the console: UTF-8 in the ANSI code page, each character
// outside it as \u{XXXX}.
std::string for_output(const std::string& utf8);
// UTF-8 as it may be written into a JSON document: a byte that is no part
// of a valid sequence becomes U+FFFD.
std::string valid_utf8(const std::string& text);
