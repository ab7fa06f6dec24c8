// braxilon-explain: every probe the report's child makes on its own
// account, right after binding and once: whether it is a WoW64 process,
// the module's file version, for each failed load the file the loader would
// have taken and what image it holds, for each missing key whether the
// 64-bit registry view has it, which library files of either variant lie
// where the module or the loader looks, the files of the libraries looked
// up in, and the loader's search as binding left it.
#pragma once
#include <string>
#include <vector>
#include "explain/observe/events.h"

// The fields of o.facts, from o's events and the module's path; but
// module_imports, taken before the module is loaded (module_import_reach).
void take_file_facts(observation& o, const std::string& dll);

// The names the registry lists as known DLLs (Session Manager\KnownDLLs),
// which the loader takes from the system folder whatever its search. To be
// read before HKLM is mapped elsewhere.
std::vector<std::string> known_dlls();
// How the loader would resolve each library the module's file imports, in
// the order of its import table, for the host's set-up h and the search of
// a bare name in it.
std::vector<module_import> module_import_reach(const std::string& dll, const host_applied& h, const search_snapshot& search,
                                               const std::vector<std::string>& known);

// What image the file holds, for a library the loader refused (error 193).
image_kind image_of(const std::string& path, uint16_t* machine, std::string* why);
