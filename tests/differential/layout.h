// Random install layouts for the differential test, one per seed: the
// product's registry keys and values (version key, DefaultVersion, the COBOL
// key's Selector and Version, Install keys whose BIN lists mix absolute,
// relative, quoted, blank-led, '%' and empty entries), stand-in run-time
// libraries of several versions and variants in BIN folders, beside the host
// program, in its working directory, in a DLL directory or elsewhere, the
// libraries the host loads first (0, 1 or 2, in order), whether the host sets
// a DLL directory, the PATH it sets, the default DLL directories and the
// folders it adds, host folders and working directories named outside the
// ANSI code page or nested 236 characters deep, and the module build. Paths
// are UTF-8. A layout is only a description:
// make_install() puts it on disk and into the registry, and play_layout()
// plays it through the host program and through braxilon-explain.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "differential/play.h"

// Text in a layout may hold "{root}", the layout's folder, "{app}", the host
// program's folder, and "{cwd}", its working directory.
struct layout_value {
  std::string key;   // below HKLM as the module sees it
  std::string name;  // empty: the key alone
  std::string data;  // a REG_SZ text, stored with its terminator
};

struct layout_file {
  std::string folder;   // below the layout's folder: "bin1", "app\\rel"
  std::string variant;  // a stand-in folder below tests/rt
  std::string file;     // its library: "ZUMRILS"
};

struct layout {
  uint64_t seed = 0;
  std::string module;  // "" the module as built, else a folder below tests/modules
  std::vector<layout_value> registry;
  std::vector<layout_file> files;
  std::vector<std::string> preloads;  // files below the layout's folder, loaded in this order
  bool dll_directory = false;         // the host calls SetDllDirectoryA with {root}\dd
  bool started_in_own_folder = false; // the working directory is {app}, not {cwd}
  bool sets_path = false;             // the host sets its own PATH to path, before it loads anything
  std::vector<std::string> path;      // its entries
  uint32_t default_directories = 0;   // the host calls SetDefaultDllDirectories with these flags; 0: not
  std::vector<std::string> added_directories;  // the folders it gives AddDllDirectory, in order
  bool wide_folders = false;          // {app} and {cwd} are named outside the ANSI code page
  bool long_host_folder = false;      // {app} lies so deep that its path has 236 characters
};

// The folders of every layout: the host program's own (app), its working
// directory (cwd), the DLL directory (dd), three BIN folders, one that only
// preloads come from, and a "rel" folder below the first three.
extern const char* const layout_folders[];

layout make_layout(uint64_t seed);

// The layout in a few lines, {root} kept.
std::string describe(const layout& l);
// Words for what the layout has, to count disagreements by: "2 preloads",
// "DLL directory", "relative BIN entry", "library beside the host", ...
std::vector<std::string> layout_tags(const layout& l);

// What braxilon-explain takes of the host's set-up, read from its usage text.
struct tool_options {
  bool dll_directory = false;  // --dll-directory DIR
  bool host_dir = false;       // --host-dir DIR
  bool host_cwd = false;       // --host-cwd DIR
  bool path = false;           // --path LIST
  bool default_directories = false;  // --default-dll-directories FLAGS and --add-dll-directory DIR
};
tool_options read_tool_options();

struct layout_play {
  play_record host, tool;
  std::string error;                      // set when a side gave no record
  std::vector<std::string> differences;   // the parts that differ (play_differences)
  std::string root;                       // the layout's folder while it was played
  bool carried_version = false;           // the host saw a library without a version record
                                          // refused as an earlier library's version
};

// Makes the layout below a fresh folder of this process (index keeps
// parallel plays apart), plays it once through the host program and once
// through the tool (started in the host's working directory), removes it
// again and says how the two compare.
layout_play play_layout(const layout& l, int index, const tool_options& options);
