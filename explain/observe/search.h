// braxilon-explain: the folders the loader searches for a bare or relative
// name in this process as it is set up at this moment (the loader's own
// answer where it gives one), each labelled with why it is searched.
#pragma once
#include <string>
#include <vector>
#include "explain/observe/events.h"

// added: the folders the host gave AddDllDirectory, which the loader does not tell.
search_snapshot loader_search(const std::vector<std::string>& added = {});

// The folders a search of this set-up takes, what each is: the labels given
// in the loader's order (program folder, DLL directory or added
// directories, system, 16-bit system, Windows, working directory, PATH).
struct search_setup {
  std::string program, dll_directory, system, system16, windows, working;
  std::vector<std::string> path;   // the PATH variable's entries
  std::vector<std::string> added;  // the folders given to AddDllDirectory
};
// Labels the folders of a search (as the loader listed them, "." given as
// the working directory already): the first role each may have in the
// loader's order at or after the one before it; a folder listed before is
// marked repeated. Pure, so that it can be tested from a made-up set-up.
search_snapshot label_search(const std::vector<std::string>& folders, const search_setup& setup);
