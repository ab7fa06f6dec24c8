// The set-up a test's host program makes before it loads the module, as a
// customer's program may: a private HKEY_LOCAL_MACHINE, its own PATH, a DLL
// directory, added and default DLL directories, and libraries it loads
// first. One procedure for the host programs of the differential test
// (tests/differential/host.cpp) and of --pid (tests/live/live_host.cpp).
#pragma once
#include <string>
#include <vector>

struct host_search {
  std::string hklm;                        // --hklm: a key below HKEY_CURRENT_USER, seen as HKLM
  std::vector<std::string> preloads;       // --preload, each loaded in turn
  std::string dll_directory;               // --dll-directory ("": none)
  bool sets_path = false;                  // --path given: PATH becomes path
  std::string path;
  std::vector<std::string> added;          // --add-dll-directory, each added in turn
  unsigned long default_directories = 0;   // --default-dll-directories (0: not called)
};

// Takes option `name` with its value into s; false when it is none of the
// set-up's options.
bool take_search_option(host_search& s, const std::string& name, const std::string& value);

// Maps HKEY_LOCAL_MACHINE onto s.hklm, then sets PATH, the DLL directory,
// the added and the default DLL directories and loads the preloads, in the
// order a host makes them: "" when all was done, else what failed.
std::string set_up_search(const host_search& s);
