// How the Windows loader reads a library name: its file part, its folder
// part, the ".DLL" it supplies, and whether it searches for it. Shared by
// the observe stage (which looks for the files), the model and render.
#pragma once
#include <string>
#include "binding/binding_layout.h"

inline std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder part without its final '\' ("" when there is none).
inline std::string folder_part(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The file the loader takes a name for: with ".DLL" when it has no extension.
inline std::string with_extension(const std::string& name) {
  return base_name(name).find('.') == std::string::npos ? name + library_extension : name;
}

// A name the loader searches for: no drive and no root. "x\y" and "y" are
// searched along the loader's path; "C:\y", "\y" and "\\server\y" are not.
inline bool searched_name(const std::string& name) {
  if (name.size() >= 2 && name[1] == ':') return false;
  return name.empty() || (name[0] != '\\' && name[0] != '/');
}
