// What the tests of the loaded module share: where the module variants and
// stand-in libraries are, the module's internal symbols, import recorders,
// and calls that end in the binding failure report.
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <csetjmp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "peimage/pe_view.h"
#include "support/journal.h"
#include "support/test_support.h"

// braxilon.dll of a build variant: "" is the module as configured, anything
// else a folder below tests/modules.
std::string module_path(const char* variant);
std::string syms_path(const char* variant);

// The loaded module: its internal records through the build's symbol file.
struct module_under_test {
  module_under_test(HMODULE handle, const char* variant);
  void* symbol(const char* name) const;
  bool has_symbol(const char* name) const;
  template <class T>
  T& var(const char* name) const {
    return *static_cast<T*>(symbol(name));
  }
  uint8_t* stub(const char* entry) const;
  // Where a bound stub jumps.
  const void* target_of(const char* entry) const { return stub_target(stub(entry)); }
  static const void* stub_target(const uint8_t* stub);

  HMODULE handle;
  std::string variant;
};

// Loads braxilon.dll of the variant (its entry runs) and fails the test when it cannot.
module_under_test load_module(const char* variant = "");

// Puts the stand-in run-time folders (below tests/rt) on the loader's search
// path: the first as the DLL directory, the others on PATH.
void use_runtime(const std::vector<const char*>& variants);

// The host library tests/hosts/host_hook.dll, loaded after the module, calls
// hook(reason, reserved) from its entry point from now on (null: nothing).
// load_host_hook loads it (its attach calls the hook) and fails the test
// when it cannot.
void set_host_hook(void (*hook)(DWORD reason, void* reserved));
HMODULE load_host_hook();

// Calls code that reaches failure_entry with the module's guard set on this
// thread, as the module entry would: returns true when failure_entry came
// back through the recovery point, false when the call returned normally.
bool call_reaching_failure(const module_under_test& m, void (*call)(const void*), const void* what);

// The address of an export of a stand-in library loaded in the process.
const void* standin_export(const char* library, const char* name);

// "{v51s}" in text stands for the stand-in folder tests/rt/v51s; "{copy}"
// for copy_dir.
std::string expand_folders(const std::string& text, const std::string& copy_dir = "");
// A folder of this process below the temporary folder, holding missing_s's
// ZUMRILS.DLL (it lacks qX_ld_load_ldnames_unlock and qX_ld_dynlnk_lib_init)
// and wexos's WEXOS.DLL (it has the first): an install whose object-support
// library lies beside its main library, "{copy}" for expand_folders.
std::string make_copy_folder();
// A registry string with its terminator.
inline std::string sz(const std::string& text) { return text + std::string(1, '\0'); }

// A private HKEY_LOCAL_MACHINE for this process: a key of its own below
// HKEY_CURRENT_USER that the process sees as HKLM, removed again at the end.
class registry_sandbox {
 public:
  registry_sandbox();
  ~registry_sandbox();
  // Creates key (below the sandbox's root) and, when name is given, its value.
  void set(const std::string& key, const char* name, DWORD type, const std::string& data);
  // The sandbox's key, below HKEY_CURRENT_USER.
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  HKEY key_ = nullptr;
};
