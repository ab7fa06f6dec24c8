// braxilon-explain's inventory, taken in the report's child once binding is
// over: every version the product's key holds, read as the module reads
// its own (the "COBOL" key's "Selector" and "Version", each run-time
// version key below "COBOL" with its "Install" key and "BIN" value, in the
// module's buffer sizes, and a "BIN" value that does not fit read whole as
// well), and every folder those values name (an entry beginning with '%'
// also as the environment expands it), the loader searches or a library
// came from, with the run-time library files in it, read from their bytes.
// Facts only: which version the module reads, and what each file is to it,
// the model says.
#pragma once
#include <string>
#include <vector>
#include "explain/observe/events.h"

// The entries of a search list (ANSI, up to its first NUL), as the module's
// tokenizer hands them out.
std::vector<std::string> search_list_entries(const std::string& list);

// Reads the product's keys below HKLM as this process sees it, and the
// folders they name, the loader's search names (search) and the files of
// the libraries loaded or located (more).
inventory_facts take_inventory(const search_snapshot& search, const std::vector<std::string>& more);
