// What the tests of the loaded module need from outside GoogleTest: paths in
// the build tree, the module's internal symbols, import patching, the stub
// section, loading away from the preferred base, register-exact calls, child
// processes and hand-made stubs.
#pragma once
#include <windows.h>
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include "support/journal.h"

// Windows path of a file relative to the build root (the parent of the
// folder of the running .exe): build_path("module/braxilon.dll"). Forward
// slashes become backslashes; a trailing one is kept.
std::string build_path(const char* relative);

// A symbol file written beside each module build: `nm` output of the
// unstripped image, "<vma> <type> <name>" per line, after a first line that
// gives the image base from the image's header as __image_base__. Names are the assembler's:
// a C variable rts_handle is _rts_handle, but every look-up also accepts the
// name without its leading '_' (the given name is tried first).
class module_symbols {
 public:
  module_symbols() = default;
  explicit module_symbols(const std::string& syms_path);  // ADD_FAILURE when unreadable
  bool ok() const { return image_base_known_; }
  bool has(const char* name) const { return find(name) != nullptr; }
  uint32_t vma(const char* name) const;    // ADD_FAILURE and 0 when missing
  uint32_t rva(const char* name) const;    // vma - __image_base__
  uint32_t image_base() const { return image_base_; }
  // Where the symbol is in the module as loaded at `loaded`; null (and a
  // test failure) when missing.
  void* address(HMODULE loaded, const char* name) const;

 private:
  const uint32_t* find(const char* name) const;
  std::map<std::string, uint32_t> vma_;
  uint32_t image_base_ = 0;
  bool image_base_known_ = false;
  std::string path_;
};

// The same for a loaded module whose symbol file sits beside its DLL with
// the extension .syms (braxilon.dll -> braxilon.syms).
void* symbol_address(HMODULE loaded, const char* name);

// Points the module's import of dll!function (dll matched without regard to
// case, function by its hint/name entry) at replacement; returns the old
// pointer, or null (and a test failure) when the module does not import it.
void* replace_import(HMODULE module, const char* dll, const char* function, void* replacement);

// The stub section of a loaded image: the section whose 8-byte name field
// is all zero. address is null when there is none.
struct section_info {
  unsigned char* address;
  uint32_t virtual_size;
  uint32_t characteristics;
};
section_info stub_section(HMODULE module);

// The stub in the stub section whose name (at its byte 6) is entry_name,
// bound or not; null when there is none.
unsigned char* find_stub(HMODULE module, const char* entry_name);
// Every stub of the section, in table order.
std::vector<unsigned char*> all_stubs(HMODULE module);

// Reserves the DLL's preferred base (read from the file) and loads it, so the
// loader has to relocate it; flags as for LoadLibraryExA (for example
// DONT_RESOLVE_DLL_REFERENCES, to map it without running its entry). The
// reservation is kept. Null on failure.
HMODULE load_module_away(const char* path, DWORD flags = 0);

// Registers for call_with_registers, in the journal's order.
struct reg_set {
  uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi;
  uint32_t esp_at_call;     // out: esp just before the call (the callee finds esp_at_call - 4)
  uint32_t return_address;  // out: the return address the callee found
};

// Calls target with nargs 32-bit args (pushed last first, removed after the
// return) and with eax, ecx, edx, ebx, ebp, esi, edi taken from *in (its esp
// is ignored); stores every register found after the return in *out (out may
// be null) and returns eax. The test's own registers and stack are restored.
uint32_t call_with_registers(const void* target, const reg_set* in, reg_set* out, const uint32_t* args,
                             uint32_t nargs);

// Runs this .exe again with --gtest_filter=<filter> and
// --gtest_also_run_disabled_tests, optionally with one more environment
// variable; waits and returns its exit code (a test failure and -2 when it
// does not end within timeout_ms).
int run_child(const char* gtest_filter, const char* env_name = nullptr, const char* env_value = nullptr,
              DWORD timeout_ms = 60000);

// The same, but the child's journal is made by this process before the
// child starts (with *control as its answers when given) and stays readable
// here after the child has ended, attach and detach at its exit included.
// The child reaches it with journal_create() as usual.
struct child_run {
  int exit_code;
  journal* log;       // null when it could not be made
  DWORD process_id;   // the child's; 0 when it did not start
};
child_run run_child_with_journal(const char* gtest_filter, const journal_control* control = nullptr,
                                 const char* env_name = nullptr, const char* env_value = nullptr,
                                 DWORD timeout_ms = 60000);

// The same child, started without waiting for it: the caller waits for
// process and closes it. process is null (and a test failure) when the
// child did not start.
struct started_child {
  HANDLE process;
  DWORD process_id;
};
started_child start_child_running(const char* gtest_filter, const char* env_name = nullptr,
                                  const char* env_value = nullptr);

// A stub like the module's, made by the test: FF 15 <binder_slot_address>
// <name> NUL at a 16-byte boundary in fresh read-write-execute memory.
// binder_slot_address is the address held in bytes 2-5 of a real stub.
unsigned char* make_test_stub(const void* binder_slot_address, const char* name);
