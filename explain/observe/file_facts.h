// braxilon-explain: every probe the report's child makes on its own
// account, right after binding and once: whether it is a WoW64 process,
// the module's file version, for each failed load the file the loader would
// have taken and what image it holds, for each missing key whether the
// 64-bit registry view has it, which library files of either variant lie
// where the module or the loader looks, the files of the libraries looked
// up in, and the loader's search as binding left it.
#pragma once
#include <string>
#include "explain/observe/events.h"

// The fields of o.facts, from o's events and the module's path.
void take_file_facts(observation& o, const std::string& dll);

// What image the file holds, for a library the loader refused (error 193).
image_kind image_of(const std::string& path, uint16_t* machine, std::string* why);
