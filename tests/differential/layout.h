// Random install layouts for the differential test, one per seed: the
// product's registry keys and values (version key, DefaultVersion, the COBOL
// key's Selector and Version, Install keys whose BIN lists mix absolute,
// relative, quoted, blank-led, '%' and empty entries), stand-in run-time
// libraries of several versions and variants in BIN folders, beside the host
// program, in its working directory, in a DLL directory or elsewhere, the
// libraries the host loads first (0, 1 or 2, in order), whether the host sets
// a DLL directory, and the module build. A layout is only a description:
// make_install() puts it on disk and into the registry, and play_layout()
// plays it through the host program and through braxilon-explain.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "differential/play.h"

// Text in a layout may hold "{root}", the layout's folder.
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
  bool started_in_own_folder = false; // the working directory is {root}\app, not {root}\cwd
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
