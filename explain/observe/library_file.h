// braxilon-explain: what a run-time library file holds, read from its bytes
// through peimage's checked view, without loading it: whether it is there
// (or a folder stands in its place), what image it is and for which
// processor, the version its record qX_QXid declares (and whether that
// record lies where the image has bytes), the entries it exports and the
// ones it imports. The inventory of the copies found, and the check of a
// loaded library's own imports, are made from it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "explain/observe/events.h"

// The facts of the file at path (UTF-8).
library_file_facts read_library_file(const std::string& path);
// The facts of the bytes (of a file at path), for a caller that has them.
library_file_facts library_facts_of(const std::string& path, const std::vector<uint8_t>& bytes);
// Every function the library file imports, as (library, entry), an entry
// by ordinal as "#<ordinal>"; none when it cannot be read as an image.
std::vector<std::pair<std::string, std::string>> imports_of(const std::string& path);
