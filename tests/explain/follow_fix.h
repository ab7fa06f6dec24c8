// Following braxilon-explain's advice as a person at the machine would: each
// way the report gives to fix it (fix_arguments.ways in the JSON report, the
// smaller first) is a list of typed steps, and this does what each step
// says, taken from its arguments only, never from what the test knows of
// the machine: a registry value set, a version of the run-time installed
// the way its installer does, a library file put into a folder or put in
// place of another, a folder removed, the host's set-up changed. What it
// knows besides is the stand-in libraries a vendor could ship (tests/rt):
// a library is chosen among them by its file name, version, bitness and
// the entries it must export.
#pragma once
#include <string>
#include <vector>
#include "support/json.h"

struct follow_context {
  std::string made;                 // the machine's own folder: what an installer writes goes below it
  std::vector<std::string>* args;   // the tool's arguments: the host's set-up, changed by host steps
};

// Does the steps of one way, in order. A step the procedure does not know,
// or cannot do from its arguments, is a test failure.
void follow_way(const json_value& way, follow_context& c);

// A way in a few words, its steps joined by "; ", for a test to hold it to
// what the fix says: "set_value KEY VALUE = TEXT", "install_version 5.1",
// "install_version any, default KEY VALUE", "put_file FILE into FOLDER[ from
// PATH][ version V][ exports A,B]" (into "one of the folders searched" when
// it names none), "replace_file PATH[ version V][ exports A,B]",
// "remove_folder PATH", "set_default_dll_directories 0xA00", "load_first A,B".
std::string way_summary(const json_value& way);

// A registry value's text (up to its first NUL), and a text set, at a key
// as the module sees it ("HKLM\\..."), below this process's HKLM.
std::string registry_text(const std::string& key, const std::string& name);
void set_registry_text(const std::string& key, const std::string& name, const std::string& text);

// A stand-in main library of the file name (ZUMRILS.DLL, ZUMRILM.DLL) that
// the requirements ({"version","rule","files"}) accept, or of exactly that
// version when version is given: its path. "" (and a test failure) when the
// stand-ins have none.
std::string standin_library(const std::string& file, const json_value& required, const std::string& version = "");
