// A customer's machine for braxilon-explain's tests, made the product's
// way: for each installed version of the run-time, the keys its installer
// writes below the product key (the version key, COBOL with its "Version",
// COBOL\<version>\Install with its "BIN"; "DefaultVersion" for the default
// one), its library in a folder of its own, and what the machine's fault
// adds: a library of a broken build, a value changed by hand, a file moved.
// All of it lies below a folder of the test process and a registry sandbox
// (the tool reads it through --hklm), and goes with them.
#pragma once
#include <windows.h>
#include <string>
#include <vector>
#include "support/harness.h"

// What a file of the machine is made of: a stand-in's library ("v51s",
// a folder below tests/rt, its one DLL, or "v51s\\WEXOS.DLL"), or made here:
//   "pe64:5.1"       a 64-bit ZUMRILS.DLL whose version record says 5.1
//   "qxid-outside"   v51s's ZUMRILS.DLL with its version record's address outside its image
//   "import-damaged" v51s's ZUMRILS.DLL with the name of its import VirtualQuery damaged (VirtualQuerX)
//   "folder"         a folder in the file's place
struct machine_file {
  std::string path;  // below the machine's folder, "5.1\\ZUMRILS.DLL"
  std::string from;
};

struct installed_version {
  std::string version;  // its key's name below the product key
  std::string library;  // what its folder <version> holds as ZUMRILS.DLL (as machine_file::from); "" nothing
  bool is_default = false;
  std::string bin = "";  // the "BIN" text its installer wrote, "{made}" expanded; "": the folder <version>
  DWORD bin_type = REG_SZ;  // and its type (an installer may write REG_EXPAND_SZ)
};

struct machine_value {
  std::string key;   // below the product key; "" the product key
  std::string name;
  std::string data;  // a REG_SZ text ("{made}" expanded), stored with its terminator
};

class machine {
 public:
  machine(const std::vector<installed_version>& versions, const std::vector<machine_file>& files,
          const std::vector<machine_value>& values);
  machine(const machine&) = delete;
  machine& operator=(const machine&) = delete;
  ~machine();
  const std::string& folder() const { return made_; }
  const std::string& hklm() const { return sandbox_.root(); }
  // {made} replaced by the machine's folder.
  std::string expand(std::string text) const;

 private:
  std::string made_;
  registry_sandbox sandbox_;
};

// A machine with these versions installed (and those files and values).
inline machine machine_with(const std::vector<installed_version>& versions, const std::vector<machine_file>& files = {},
                            const std::vector<machine_value>& values = {}) {
  return machine(versions, files, values);
}

constexpr char product_key[] = "Software\\Talverin\\Quillmere";

// Makes a machine file at path.
void make_machine_file(const std::string& path, const std::string& from);
// A 64-bit DLL image of that file name whose exported version record qX_QXid
// says major.minor (bytes 88 and 89), as a 64-bit build of the run-time
// library would be: real headers, one data section with the export directory.
std::vector<uint8_t> pe64_library(const char* dll_name, uint8_t major, uint8_t minor);
