// The test support library: see test_support.h.
#include "support/test_support.h"
#include "support/process.h"
#include "binding/stub_format.h"
#include "peimage/pe_view.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

// Reaches into a loaded 32-bit module from the outside for the tests: its symbols, its stub
// section, its registers across a call, and child runs of the test program itself. A symbol
// look-up parses the module's symbol file once and moves a link-time address into the loaded image
// by way of the image base. A register-exact call passes a frame to the assembler part and keeps
// it in a thread-local slot, so a nested call has to put the outer frame back. Child runs share
// one spawning function, which makes the journal while the child is still suspended.
std::string exe_path() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, sizeof path);
  return path;
}

// Returns the text before the last separator of either kind; a path without one gives an empty
// string.
std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Drops two parts from the running program's path: C:\b\tests\t.exe becomes C:\b\tests, then C:\b,
// and module/x.dll turns that into C:\b\module\x.dll.
std::string build_path(const char* relative) {
  std::string out = folder_of(folder_of(exe_path()));
  std::string rel = relative;
  for (char& c : rel)
    if (c == '/') c = '\\';
  // An empty relative path adds no separator, so the result is then the build root itself. The
  // test comes after the loop, so a leading forward slash counts as a separator too.
  if (!rel.empty() && rel[0] != '\\') out += '\\';
  return out + rel;
}

// --- symbols -------------------------------------------------------------

module_symbols::module_symbols(const std::string& syms_path) : path_(syms_path) {
  std::ifstream in(syms_path);
  if (!in) {
    ADD_FAILURE() << "cannot read the symbol file " << syms_path;
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // An undefined symbol has no address in nm output, so its line yields two fields and is
    // skipped, as is a line whose first field is not eight characters long.
    if (!(fields >> address >> type >> name) || address.size() != 8) continue;
    const uint32_t vma = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    vma_.emplace(name, vma);  // the first of equal names stands
    if (name == "__image_base__") {
      image_base_ = vma;
      image_base_known_ = true;
    }
  }
  if (!image_base_known_) ADD_FAILURE() << syms_path << " has no __image_base__";
}

// The third attempt drops the name's own leading '_'. The result points into vma_, which is filled
// only by the constructor, so it stays valid as long as the object does.
const uint32_t* module_symbols::find(const char* name) const {
  auto it = vma_.find(name);
  if (it == vma_.end()) it = vma_.find(std::string("_") + name);
  if (it == vma_.end() && name[0] == '_') it = vma_.find(name + 1);
  return it == vma_.end() ? nullptr : &it->second;
}

uint32_t module_symbols::vma(const char* name) const {
  const uint32_t* v = find(name);
  if (!v) {
    ADD_FAILURE() << "no symbol " << name << " in " << path_;
    return 0;
  }
  return *v;
}

// With an image base of 0x10000000, a symbol at 0x10003010 gives 0x3010.
uint32_t module_symbols::rva(const char* name) const {
  const uint32_t* v = find(name);
  if (!v) {
    ADD_FAILURE() << "no symbol " << name << " in " << path_;
    return 0;
  }
  return *v - image_base_;
}

void* module_symbols::address(HMODULE loaded, const char* name) const {
  const uint32_t* v = find(name);
  if (!v || !loaded) {
    ADD_FAILURE() << "no symbol " << name << " in " << path_ << (loaded ? "" : " (module not loaded)");
    return nullptr;
  }
  // The distance from the link-time base holds wherever the loader put the image: 0x3010 in a
  // module at 0x00A20000 is 0x00A23010.
  return reinterpret_cast<unsigned char*>(loaded) + (*v - image_base_);
}

void* symbol_address(HMODULE loaded, const char* name) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<module_symbols>> cache;
  char path[MAX_PATH] = {};
  if (!loaded || !GetModuleFileNameA(loaded, path, sizeof path)) {
    ADD_FAILURE() << "symbol " << name << ": the module is not loaded";
    return nullptr;
  }
  std::string syms = path;
  const size_t dot = syms.find_last_of('.');
  // Only a dot behind the last separator starts an extension; the one in C:\v1.2\mod belongs to a
  // folder and must stay.
  if (dot != std::string::npos && dot > syms.find_last_of("\\/")) syms.erase(dot);
  syms += ".syms";
  // Held through the parse and the look-up, so two threads asking for the same module cannot both
  // build its entry.
  std::lock_guard<std::mutex> hold(lock);
  std::unique_ptr<module_symbols>& entry = cache[syms];
  // An entry whose file could not be read is kept as well: the read failure is reported once, and
  // later look-ups in it fail without another attempt to open the file.
  if (!entry) entry = std::make_unique<module_symbols>(syms);
  return entry->address(loaded, name);
}

// --- imports -------------------------------------------------------------

void* replace_import(HMODULE module, const char* dll, const char* function, void* replacement) {
  void* old = patch_import(module, dll, function, replacement);
  if (!old) ADD_FAILURE() << "the module does not import " << dll << "!" << function;
  return old;
}

// --- stub section --------------------------------------------------------

section_info stub_section(HMODULE module) {
  if (module)
    for (const pe_section& s : pe_mapped(module).sections())
      if (s.name_field_zero)
        return section_info{reinterpret_cast<unsigned char*>(module) + s.rva, s.virtual_size, s.characteristics};
  return section_info{nullptr, 0, 0};
}

std::vector<unsigned char*> all_stubs(HMODULE module) {
  std::vector<unsigned char*> out;
  const section_info s = stub_section(module);
  if (!s.address) return out;
  // Stub after stub, by the length of each one's name, whatever its state.
  for (uint64_t at = 0; at + stub_name_offset < s.virtual_size;) {
    const char* name = reinterpret_cast<const char*>(s.address + at + stub_name_offset);
    // The loop condition keeps this difference above zero, so the unsigned subtraction cannot wrap
    // and the scan for the NUL ends with the section.
    const size_t length = strnlen(name, static_cast<size_t>(s.virtual_size - at - stub_name_offset));
    if (at + stub_size(length) > s.virtual_size) break;  // no NUL inside the section
    out.push_back(s.address + at);
    at = next_stub(at, length);
  }
  return out;
}

// The comparison is case-sensitive, and the first match in table order wins.
unsigned char* find_stub(HMODULE module, const char* entry_name) {
  for (unsigned char* stub : all_stubs(module))
    if (strcmp(reinterpret_cast<const char*>(stub + stub_name_offset), entry_name) == 0) return stub;
  return nullptr;
}

// --- loading away --------------------------------------------------------

HMODULE load_module_away(const char* path, DWORD flags) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  unsigned char head[4096] = {};
  DWORD got = 0;
  ReadFile(file, head, sizeof head, &got, nullptr);
  CloseHandle(file);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head);
  // Only the first 4096 bytes were read, so both headers have to lie within the bytes received;
  // otherwise nothing is loaded.
  if (got < sizeof *dos || dos->e_magic != IMAGE_DOS_SIGNATURE ||
      static_cast<DWORD>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > got)
    return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(head + dos->e_lfanew);
  const uintptr_t preferred = nt->OptionalHeader.ImageBase;
  const SIZE_T size = nt->OptionalHeader.SizeOfImage;
  // Reserve the preferred range and a margin below and above it, so no
  // placement near the preferred base fits either.
  const SIZE_T margin = 0x10000;
  // For a preferred base of 0x10000000 and a size of 0x30000 this takes 0x50000 bytes from
  // 0x0FFF0000. When the wider range is not free, the image's own range is tried alone.
  if (!VirtualAlloc(reinterpret_cast<void*>(preferred - margin), size + 2 * margin, MEM_RESERVE, PAGE_NOACCESS))
    VirtualAlloc(reinterpret_cast<void*>(preferred), size, MEM_RESERVE, PAGE_NOACCESS);
  return LoadLibraryExA(path, nullptr, flags);
}

// --- register-exact calls ------------------------------------------------

struct reg_call_frame {
  // In a 32-bit build the six fields lie at offsets 0, 4, 8, 12, 16 and 20. The assembler side
  // relies on that layout, so a field cannot be moved or resized on this side alone.
  const void* target;
  const reg_set* in;
  reg_set* out;
  const uint32_t* args;
  uint32_t nargs;
  uint32_t own_esp;
};
static_assert(sizeof(reg_call_frame) == 24, "layout used by reg_call.S");
static_assert(offsetof(reg_set, esp_at_call) == 32 && offsetof(reg_set, return_address) == 36,
              "layout used by reg_call.S");

namespace {
DWORD frame_slot() {
  // One slot index serves the whole process and is allocated on first use; the value behind it is
  // separate for each thread.
  static const DWORD slot = TlsAlloc();
  return slot;
}
}  // namespace

extern "C" void reg_call_enter(reg_call_frame* frame);
extern "C" reg_call_frame* reg_call_frame_of_thread() {
  // TlsGetValue resets the last error when it succeeds, so the earlier value is put back for
  // whoever reads it after this call.
  const DWORD error = GetLastError();
  auto* frame = static_cast<reg_call_frame*>(TlsGetValue(frame_slot()));
  SetLastError(error);
  return frame;
}

uint32_t call_with_registers(const void* target, const reg_set* in, reg_set* out, const uint32_t* args,
                             uint32_t nargs) {
  reg_set none = {}, ignored = {};
  // A null in means all registers zero and a null out means a discarded local, so neither frame
  // pointer is null. Without args the count is forced to 0.
  reg_call_frame frame = {target, in ? in : &none, out ? out : &ignored, args, args ? nargs : 0, 0};
  const DWORD slot = frame_slot();
  void* outer = TlsGetValue(slot);  // a target may call in again
  TlsSetValue(slot, &frame);
  reg_call_enter(&frame);
  TlsSetValue(slot, outer);
  return frame.out->eax;
}

// --- child processes -----------------------------------------------------

namespace {

// Starts the child (suspended while its journal is made, with_journal) and
// returns at once; a test failure, and no process, when it did not start.
started_process spawn_child(const char* gtest_filter, bool with_journal, const journal_control* control,
                            const char* env_name, const char* env_value, journal** log) {
  *log = nullptr;
  process_start how;
  how.keep_output = false;
  // Suspended, the child runs none of its own code before the journal and its control values are
  // in place.
  how.suspended = with_journal;
  if (env_name) how.environment.push_back({env_name, env_value ? env_value : ""});
  started_process p =
      start_process(exe_path(), {std::string("--gtest_filter=") + gtest_filter, "--gtest_also_run_disabled_tests"}, how);
  if (!p.pi.hProcess) {
    ADD_FAILURE() << "cannot start " << p.command << ": error " << p.error;
    return p;
  }
  if (with_journal) {
    *log = journal_create_for(p.pi.hProcess);
    // The child is resumed even without a journal; left suspended, it would just use up the
    // caller's timeout.
    if (!*log) ADD_FAILURE() << "cannot make the journal of child " << p.pi.dwProcessId;
    if (*log && control) (*log)->control = *control;
    resume_process(p);
  }
  return p;
}

child_run start_child(const char* gtest_filter, bool with_journal, const journal_control* control,
                      const char* env_name, const char* env_value, DWORD timeout_ms) {
  // The -2 stands until the child has ended in time, so a failed start and a timeout give the same
  // exit code.
  child_run result = {-2, nullptr, 0};
  started_process p = spawn_child(gtest_filter, with_journal, control, env_name, env_value, &result.log);
  if (!p.pi.hProcess) return result;
  result.process_id = p.pi.dwProcessId;
  const process_run run = wait_for_process(p, timeout_ms);
  if (!run.ran) ADD_FAILURE() << "child " << gtest_filter << " did not end within " << timeout_ms << " ms";
  else result.exit_code = static_cast<int>(run.code);
  return result;
}

}  // namespace

int run_child(const char* gtest_filter, const char* env_name, const char* env_value, DWORD timeout_ms) {
  return start_child(gtest_filter, false, nullptr, env_name, env_value, timeout_ms).exit_code;
}

child_run run_child_with_journal(const char* gtest_filter, const journal_control* control, const char* env_name,
                                 const char* env_value, DWORD timeout_ms) {
  return start_child(gtest_filter, true, control, env_name, env_value, timeout_ms);
}

started_child start_child_running(const char* gtest_filter, const char* env_name, const char* env_value) {
  journal* none;
  const started_process p = spawn_child(gtest_filter, false, nullptr, env_name, env_value, &none);
  if (!p.pi.hProcess) return {nullptr, 0};
  // The thread's handle is not passed on, so it is closed here; the process handle goes to the
  // caller open.
  CloseHandle(p.pi.hThread);
  return {p.pi.hProcess, p.pi.dwProcessId};
}

// --- hand-made stubs -----------------------------------------------------

unsigned char* make_test_stub(const void* binder_slot_address, const char* name) {
  const size_t n = strlen(name);
  // Rounding down to whole units still leaves room for the NUL: with the name at byte 6 and units
  // of 16, nine characters give 31 and so 16 bytes, while ten give 32.
  auto* stub = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, (stub_name_offset + n + stub_unit) & ~size_t{stub_unit - 1}, MEM_COMMIT | MEM_RESERVE,
                   PAGE_EXECUTE_READWRITE));
  if (!stub) {
    ADD_FAILURE() << "cannot allocate a stub for " << name;
    return nullptr;
  }
  // The stub holds the address of the slot, not the pointer stored in it, so the call goes through
  // whatever the slot contains at that moment.
  const uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(binder_slot_address));
  stub[0] = stub_call_byte0;
  stub[1] = stub_call_byte1;
  memcpy(stub + stub_slot_offset, &slot, 4);
  memcpy(stub + stub_name_offset, name, n + 1);
  return stub;
}
