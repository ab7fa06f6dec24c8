// braxilon-explain: paths, in UTF-8 (text/encoding.h), asked of the
// system through its wide calls.
#pragma once
#include <string>

// This program's own file.
std::string own_program();
// The folder part of a path with its final '\' ("" when it has none).
std::string folder_of(const std::string& path);
// The path without its final '\' or '/' (a drive's root keeps its own).
std::string without_final_slash(std::string path);
// path made absolute against the working directory; path itself when it cannot be.
std::string full_path(const std::string& path);
// Whether the path names a folder, or a file, that exists.
bool is_folder(const std::string& path);
bool is_file(const std::string& path);
// Whether two paths name the same folder (or file), without regard to case.
bool same_folder(const std::string& a, const std::string& b);
// Whether two paths are the same text, without regard to case.
bool same_path_text(const std::string& a, const std::string& b);
