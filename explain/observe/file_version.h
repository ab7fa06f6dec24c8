// The file version of a module as its version resource gives it: what an
// installer compares and what the file's properties show. Read from the
// file with the PE reader (peimage/pe_version.h), not through the system's
// version library: the tool loads no library a folder could plant.
#pragma once
#include <string>

// "major.minor.build.revision" from the resource's fixed file information,
// or "" when the file has none. *damaged (when given) is set when the
// resource is there but damaged: its bytes outside the image, or too large
// to be one (peimage/pe_version.h).
std::string file_version(const std::string& path, bool* damaged = nullptr);
