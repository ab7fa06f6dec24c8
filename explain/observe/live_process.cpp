// braxilon-explain --pid: reading a live process: see live_process.h. Every
// number read from the process is hostile: each read is bounded, a walk of
// a list has a most, an image is parsed by peimage's checked parser.
#include "explain/observe/live_process.h"
#include <windows.h>
#include <winternl.h>
#include <cstring>
#include <map>
#include <memory>
#include "binding/binding_layout.h"
#include "binding/binding_state.h"
#include "binding/failure_message.h"
#include "binding/runtime_interface.h"
#include "binding/state_symbols.h"
#include "binding/version_rule.h"
#include "explain/host/system_library.h"
#include "explain/observe/built_module_layout.h"
#include "explain/observe/events.h"
#include "explain/observe/file_version.h"
#include "explain/observe/loader_names.h"
#include "explain/text/encoding.h"
#include "peimage/build_id.h"
#include "peimage/mapped_image.h"
#include "peimage/pe_file.h"

namespace {

// --- the process's own records, as a 32-bit process lays them out -----------

struct unicode_string32 {
  uint16_t length, maximum_length;  // in bytes
  uint32_t buffer;
};
struct list_entry32 {
  uint32_t flink, blink;
};
struct peb32 {
  uint8_t head[12];
  uint32_t ldr;                 // PEB_LDR_DATA
  uint32_t process_parameters;  // RTL_USER_PROCESS_PARAMETERS
};
struct ldr_data32 {
  uint8_t head[20];
  list_entry32 in_memory_order;  // the list head; an entry's links lie 8 bytes into it
};
struct ldr_entry32 {
  list_entry32 in_load_order, in_memory_order, in_initialization_order;
  uint32_t dll_base, entry_point, size_of_image;
  unicode_string32 full_name, base_name;
};
struct process_parameters32 {
  uint8_t head[0x24];
  unicode_string32 current_directory;
  uint32_t current_directory_handle;
  unicode_string32 dll_path, image_path, command_line;
  uint32_t environment;
  uint8_t middle[0x290 - 0x4C];
  uint32_t environment_size;
};
// The same places as the system's headers give them to a 32-bit program.
static_assert(offsetof(peb32, ldr) == offsetof(PEB, Ldr) && offsetof(peb32, ldr) == 0x0C);
static_assert(offsetof(peb32, process_parameters) == offsetof(PEB, ProcessParameters));
static_assert(offsetof(ldr_data32, in_memory_order) == offsetof(PEB_LDR_DATA, InMemoryOrderModuleList));
static_assert(offsetof(ldr_entry32, in_memory_order) == offsetof(LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks));
static_assert(offsetof(ldr_entry32, dll_base) == offsetof(LDR_DATA_TABLE_ENTRY, DllBase));
static_assert(offsetof(ldr_entry32, full_name) == offsetof(LDR_DATA_TABLE_ENTRY, FullDllName));
static_assert(offsetof(ldr_entry32, size_of_image) == 0x20 && offsetof(ldr_entry32, base_name) == 0x2C);
static_assert(offsetof(process_parameters32, image_path) == offsetof(RTL_USER_PROCESS_PARAMETERS, ImagePathName));
static_assert(offsetof(process_parameters32, command_line) == offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine));
static_assert(offsetof(process_parameters32, current_directory) == 0x24 &&
              offsetof(process_parameters32, environment) == 0x48 &&
              offsetof(process_parameters32, environment_size) == 0x290);
static_assert(sizeof(unicode_string32) == sizeof(UNICODE_STRING) && sizeof(void*) == 4, "a 32-bit tool");

// Walks and texts have a most: a list that does not come back to its head
// within it, or a text longer than it, is not the loader's.
constexpr unsigned most_libraries = 4096;
constexpr uint32_t most_environment = 1u << 20;
constexpr uint32_t header_page = 4096;
// selector_probe_order as the module is built with it, its NUL included.
constexpr char selector_probe_order_text[] = {selector_m, selector_s, 0};

using nt_query_process = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Reads another process's memory; the first failure is kept.
class process_reader {
 public:
  explicit process_reader(HANDLE process) : process_(process) {}
  bool read(uint32_t address, void* out, size_t size) {
    SIZE_T got = 0;
    if (size && ReadProcessMemory(process_, reinterpret_cast<const void*>(uintptr_t{address}), out, size, &got) &&
        got == size)
      return true;
    if (!error_) error_ = GetLastError() ? GetLastError() : ERROR_PARTIAL_COPY;
    return false;
  }
  template <class T>
  bool read(uint32_t address, T* out) {
    return read(address, out, sizeof *out);
  }
  std::string text(const unicode_string32& s) {
    if (!s.length || s.length % 2 || s.length > s.maximum_length) return "";
    std::wstring w(s.length / 2, L'\0');
    if (!read(s.buffer, &w[0], s.length)) return "";
    return utf8_of_wide(w);
  }
  HANDLE handle() const { return process_; }
  uint32_t error() const { return error_; }

 private:
  HANDLE process_;
  uint32_t error_ = 0;
};

bool still_running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The environment's PATH: the block up to the end of its region, at most
// most_environment bytes, "NAME=value" strings until an empty one.
bool environment_path(process_reader& r, uint32_t environment, std::string* path) {
  MEMORY_BASIC_INFORMATION region;
  if (!environment ||
      !VirtualQueryEx(r.handle(), reinterpret_cast<const void*>(uintptr_t{environment}), &region, sizeof region))
    return false;
  const uint64_t end = reinterpret_cast<uintptr_t>(region.BaseAddress) + uint64_t{region.RegionSize};
  uint64_t size = end > environment ? end - environment : 0;
  if (size > most_environment) size = most_environment;
  std::wstring block(static_cast<size_t>(size / 2), L'\0');
  if (block.empty() || !r.read(environment, &block[0], block.size() * 2)) return false;
  for (size_t at = 0; at < block.size() && block[at];) {
    size_t end_of = block.find(L'\0', at);
    if (end_of == std::wstring::npos) end_of = block.size();
    const std::wstring entry = block.substr(at, end_of - at);
    if (entry.size() >= 5 && _wcsnicmp(entry.c_str(), L"PATH=", 5) == 0) {
      *path = utf8_of_wide(entry.substr(5));
      return true;
    }
    at = end_of + 1;
  }
  return false;
}

// --- images, read as the loader mapped them ------------------------------------

struct mapped {
  std::vector<uint8_t> bytes;
  std::unique_ptr<pe_file> pe;  // over bytes; headers_ok() when it could be read as an image
};

// The image at base, size bytes, each section read where it is mapped; the
// parser then checks it as a file. Sections it cannot read stay zeros.
std::unique_ptr<mapped> read_image(process_reader& r, uint32_t base, uint32_t size) {
  auto m = std::make_unique<mapped>();
  if (!size || size > pe_file::max_file_size) return m;
  m->bytes.assign(size, 0);
  std::vector<mapped_section> sections;
  if (r.read(base, m->bytes.data(), size < header_page ? size : header_page) &&
      describe_mapping(m->bytes, base, &sections))
    for (const mapped_section& s : sections) r.read(base + s.rva, m->bytes.data() + s.rva, s.bytes);
  m->pe = std::make_unique<pe_file>(m->bytes);
  return m;
}

template <class T>
T value_at(const pe_file& pe, uint32_t rva) {
  T value{};
  if (const uint8_t* p = pe.at(rva, sizeof value)) memcpy(&value, p, sizeof value);
  return value;
}

std::string ansi_text_at(const pe_file& pe, uint32_t rva, size_t size) {
  const uint8_t* p = pe.at(rva, size);
  if (!p) return "";
  return utf8_of(std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size)));
}

// The export of the image at rva: the one named wanted when there is one.
bool export_at(const pe_file& pe, uint32_t rva, const std::string& wanted, std::string* name) {
  if (!pe.ok()) return false;
  bool found = false;
  for (const pe_export& e : pe.exports()) {
    if (e.rva != rva || e.name.empty()) continue;
    if (!found || e.name == wanted) *name = e.name;
    found = true;
  }
  return found;
}

// --- one copy of the module -------------------------------------------------------

class module_reader {
 public:
  module_reader(process_reader& r, const live_library& library, const mapped& image, live_module& out)
      : r_(r), base_(library.base), pe_(*image.pe), out_(out) {}

  void read() {
    out_.layout = match_layout();
    if (out_.layout == layout_match::same_build) read_state();
    read_stubs();
  }

 private:
  uint32_t rva(state_symbol s) const { return built_module_layout.at(s); }
  bool bytes_are(uint32_t at, const char* text, size_t size) const {
    const uint8_t* p = pe_.at(at, size);
    return p && memcmp(p, text, size) == 0;
  }

  layout_match match_layout() {
    pe::codeview_rsds id;
    if (!pe_.headers_ok() || !build_id_of(pe_, &id)) return layout_match::no_build_id;
    if (memcmp(id.guid, built_module_layout.build_id, sizeof id.guid) != 0 || id.age != built_module_layout.build_age)
      return layout_match::other_build;
    // What the build puts there, whatever the module has done since.
    const uint32_t handle = value_at<uint32_t>(pe_, rva(state_symbol::module_handle));
    if (!bytes_are(rva(state_symbol::rts_base_name), rts_base_letters, sizeof rts_base_letters - 1) ||
        !bytes_are(rva(state_symbol::oo_base_name), oo_base_letters, sizeof oo_base_letters - 1) ||
        !bytes_are(rva(state_symbol::selector_probe_order), selector_probe_order_text, sizeof selector_probe_order_text) ||
        value_at<uint32_t>(pe_, rva(state_symbol::binder_slot)) != base_ + rva(state_symbol::lazy_binder) ||
        (handle && handle != base_))
      return layout_match::records_moved;
    return layout_match::same_build;
  }

  void read_state() {
    live_state& s = out_.state;
    s.rts_handle = value_at<uint32_t>(pe_, rva(state_symbol::rts_handle));
    s.oo_handle = value_at<uint32_t>(pe_, rva(state_symbol::oo_handle));
    s.bind_lock = value_at<uint32_t>(pe_, rva(state_symbol::bind_lock));
    s.rts_base_name = ansi_text_at(pe_, rva(state_symbol::rts_base_name), sizeof ::rts_base_name);
    s.oo_base_name = ansi_text_at(pe_, rva(state_symbol::oo_base_name), sizeof ::oo_base_name);
    s.found_major = value_at<uint8_t>(pe_, rva(state_symbol::found_major));
    s.found_minor = value_at<uint8_t>(pe_, rva(state_symbol::found_minor));
    s.rts_path = ansi_text_at(pe_, rva(state_symbol::rts_path), sizeof ::rts_path);
    s.refused_path = ansi_text_at(pe_, rva(state_symbol::refused_path), sizeof ::refused_path);
    s.version_key_text = ansi_text_at(pe_, rva(state_symbol::version_key_text), sizeof ::version_key_text);
    s.version_value_text = ansi_text_at(pe_, rva(state_symbol::version_value_text), sizeof ::version_value_text);
    s.missing_entry_address = value_at<uint32_t>(pe_, rva(state_symbol::missing_entry_name));
    const uint32_t table = base_ + rva(state_symbol::stub_table), end = base_ + rva(state_symbol::stub_table_end);
    if (s.missing_entry_address >= table && s.missing_entry_address < end)
      s.missing_entry = ansi_text_at(pe_, s.missing_entry_address - base_, end - s.missing_entry_address);
    const auto flag = [&](state_symbol f) { return value_at<uint8_t>(pe_, rva(f)) != 0; };
    s.report_shown = flag(state_symbol::report_shown);
    s.box_stage = value_at<uint32_t>(pe_, rva(state_symbol::box_stage));
    s.box_thread = value_at<uint32_t>(pe_, rva(state_symbol::box_thread));
    s.process_ending = flag(state_symbol::process_ending);
    s.discovery_loader_calls = value_at<uint32_t>(pe_, rva(state_symbol::discovery_loader_calls));
    s.found_via_registry = flag(state_symbol::found_via_registry);
    s.entry_missing = flag(state_symbol::entry_missing);
    s.rts_preloaded = flag(state_symbol::rts_preloaded);
    s.version_rejected = flag(state_symbol::version_rejected);
    s.used_default_version = flag(state_symbol::used_default_version);
    s.second_box_shown = flag(state_symbol::second_box_shown);
    s.entry_guard_active = flag(state_symbol::entry_guard_active);
    s.entry_guard_thread = value_at<uint32_t>(pe_, rva(state_symbol::entry_guard_thread));
    s.needs = value_at<binding_requirements_record>(pe_, rva(state_symbol::binding_requirements));
    out_.needs = s.needs;
    out_.needs_known = true;
    // The text is complete once the flag is set, and never changes after:
    // the flag is read first, the text after it.
    uint8_t ready = 0;
    char text[failure_message_size] = {};
    if (r_.read(base_ + rva(state_symbol::report_text_ready), &ready) && ready &&
        r_.read(base_ + rva(state_symbol::report_text), text, sizeof text)) {
      s.report_text_ready = true;
      s.report_text = utf8_of(std::string(text, strnlen(text, sizeof text)));
    }
    out_.state_read = true;
  }

  // The stub section, walked by its names (which no rewrite touches), each
  // stub's bytes read a second time after its claim word.
  void read_stubs() {
    const uint32_t rwx = pe::scn_read | pe::scn_write | pe::scn_execute;
    const pe_section* section = nullptr;
    for (const pe_section& s : pe_.sections())
      if (s.name_field_zero && (s.characteristics & rwx) == rwx) section = &s;
    if (!section) return;
    out_.stubs_found = true;
    const bool known = out_.layout == layout_match::same_build;
    const uint32_t first = section->rva;
    uint32_t size = section->virtual_size;
    if (known && rva(state_symbol::stub_table) == first) size = rva(state_symbol::stub_table_end) - first;
    // The slot every unbound stub calls through: the build's, or else the
    // first stub's own.
    uint32_t slot = known ? base_ + rva(state_symbol::binder_slot) : 0;
    for (uint64_t at = 0; at + stub_name_offset < size;) {
      std::string name;
      if (!pe_.text_at(first + static_cast<uint32_t>(at) + stub_name_offset, &name) || name.empty()) break;
      live_stub s;
      s.name = utf8_of(name);
      s.address = base_ + first + static_cast<uint32_t>(at);
      if (const uint8_t* b = pe_.at(first + static_cast<uint32_t>(at), sizeof s.bytes)) memcpy(s.bytes, b, sizeof s.bytes);
      if (!slot && stub_state_of(s.bytes) == stub_state::unbound) memcpy(&slot, s.bytes + stub_slot_offset, 4);
      out_.stubs.push_back(s);
      at = next_stub(at, name.size());
    }
    std::vector<uint32_t> claims;
    if (known) {
      claims.assign(stub_claim_units(size) + 1, 0);
      r_.read(base_ + rva(state_symbol::stub_claims), claims.data(), claims.size() * 4);
    }
    for (live_stub& s : out_.stubs) {
      uint8_t again[sizeof s.bytes] = {};
      const uint32_t claim = claims.empty() ? 0 : claims[stub_claim_index(s.address - base_ - first, size)];
      s.claim_held = claim != 0;
      // A stub that cannot be read again is no state the tool has seen.
      if (!r_.read(s.address, again, sizeof again)) continue;
      s.changed = memcmp(again, s.bytes, sizeof again) != 0;
      s.state = stub_state_read(s.bytes, again, claim, slot);
      if (s.state == stub_state::bound) s.target = jump_target(s.address, s.bytes);
    }
  }

  process_reader& r_;
  uint32_t base_;
  const pe_file& pe_;
  live_module& out_;
};

// --- the boxes ------------------------------------------------------------------------

// user32's calls that the boxes are read with, from the system folder
// (host/system_library.h): the tool's image imports nothing of user32.
struct window_calls {
  decltype(&EnumWindows) enum_windows = system_function<decltype(&EnumWindows)>(L"user32.dll", "EnumWindows");
  decltype(&GetWindowThreadProcessId) window_thread =
      system_function<decltype(&GetWindowThreadProcessId)>(L"user32.dll", "GetWindowThreadProcessId");
  decltype(&GetClassNameA) class_name = system_function<decltype(&GetClassNameA)>(L"user32.dll", "GetClassNameA");
  decltype(&IsWindowVisible) visible = system_function<decltype(&IsWindowVisible)>(L"user32.dll", "IsWindowVisible");
  decltype(&SendMessageTimeoutW) send = system_function<decltype(&SendMessageTimeoutW)>(L"user32.dll", "SendMessageTimeoutW");
  decltype(&GetDlgItem) dialog_item = system_function<decltype(&GetDlgItem)>(L"user32.dll", "GetDlgItem");
  decltype(&GetWindowTextW) window_text = system_function<decltype(&GetWindowTextW)>(L"user32.dll", "GetWindowTextW");
  bool all() const {
    return enum_windows && window_thread && class_name && visible && send && dialog_item && window_text;
  }
};

struct window_search {
  const window_calls* calls;
  DWORD pid;
  std::vector<std::pair<HWND, DWORD>> found;  // each dialog window with its thread
};

BOOL CALLBACK note_window(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<window_search*>(context);
  const window_calls& w = *search->calls;
  DWORD pid = 0;
  const DWORD thread = w.window_thread(window, &pid);
  char kind[16] = {};
  if (pid == search->pid && w.class_name(window, kind, sizeof kind) && strcmp(kind, "#32770") == 0 && w.visible(window))
    search->found.emplace_back(window, thread);
  return TRUE;
}

// The window's text, asked of its thread, which has box_answer_ms to answer.
bool ask_text(const window_calls& w, HWND window, std::string* text) {
  wchar_t buffer[4096] = {};
  DWORD_PTR length = 0;
  if (!w.send(window, WM_GETTEXT, sizeof buffer / sizeof *buffer, reinterpret_cast<LPARAM>(buffer),
              SMTO_ABORTIFHUNG | SMTO_BLOCK, box_answer_ms, &length))
    return false;
  *text = utf8_of_wide(buffer, length < sizeof buffer / sizeof *buffer ? length : sizeof buffer / sizeof *buffer - 1);
  return true;
}

std::vector<live_box> read_boxes(uint32_t pid) {
  std::vector<live_box> boxes;
  const window_calls w;
  if (!w.all()) return boxes;
  window_search search{&w, pid, {}};
  w.enum_windows(&note_window, reinterpret_cast<LPARAM>(&search));
  for (const auto& found : search.found) {
    live_box b;
    b.window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(found.first));
    b.thread = found.second;
    b.answered = ask_text(w, found.first, &b.caption);
    if (b.answered) {
      // A message box's text is its static control, dialog item 0xFFFF.
      HWND text = w.dialog_item(found.first, 0xFFFF);
      b.answered = text && ask_text(w, text, &b.text);
    } else {
      // The caption the system keeps for the window, asked of no thread.
      wchar_t caption[512] = {};
      const int n = w.window_text(found.first, caption, sizeof caption / sizeof *caption);
      b.caption = utf8_of_wide(caption, n > 0 ? static_cast<size_t>(n) : 0);
    }
    boxes.push_back(b);
  }
  return boxes;
}

// --- the process ---------------------------------------------------------------------

refusal process_refusal(refusal_kind kind, uint32_t pid, uint32_t error = 0) {
  return {.kind = kind, .error = error, .value = pid};
}

// The process, opened to query it and read its memory, and nothing else,
// and whether it is a WoW64 process; null with the refusal. A 32-bit tool
// on 64-bit Windows is a WoW64 process: so is every 32-bit process there,
// and one that is not is 64-bit.
HANDLE open_live(uint32_t pid, bool* wow64, refusal* why) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid);
  if (!process) {
    const DWORD error = GetLastError();
    *why = process_refusal(error == ERROR_INVALID_PARAMETER ? refusal_kind::no_such_process
                           : error == ERROR_ACCESS_DENIED   ? refusal_kind::process_access_denied
                                                            : refusal_kind::process_unreadable,
                           pid, error);
    return nullptr;
  }
  BOOL its_wow64 = FALSE;
  IsWow64Process(process, &its_wow64);
  *wow64 = its_wow64 != FALSE;
  if (!still_running(process)) *why = process_refusal(refusal_kind::process_ended, pid);
  else if (running_wow64() && !*wow64) *why = process_refusal(refusal_kind::wide_process, pid);
  else return process;
  CloseHandle(process);
  return nullptr;
}

struct closer {
  HANDLE h;
  ~closer() { CloseHandle(h); }
};

// The process's environment block and its process parameters.
bool read_parameters(process_reader& r, peb32* peb, process_parameters32* parameters) {
  const auto query = reinterpret_cast<nt_query_process>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION basic = {};
  ULONG got = 0;
  return query && query(r.handle(), ProcessBasicInformation, &basic, sizeof basic, &got) == 0 &&
         r.read(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(basic.PebBaseAddress)), peb) &&
         r.read(peb->process_parameters, parameters);
}

bool read_libraries(process_reader& r, uint32_t ldr, std::vector<live_library>* out) {
  ldr_data32 data;
  if (!r.read(ldr, &data)) return false;
  const uint32_t head = ldr + offsetof(ldr_data32, in_memory_order);
  uint32_t link = data.in_memory_order.flink;
  for (unsigned n = 0; link != head; ++n) {
    if (n == most_libraries) return false;
    ldr_entry32 e;
    if (!r.read(link - offsetof(ldr_entry32, in_memory_order), &e)) return false;
    live_library l;
    l.base = e.dll_base;
    l.size = e.size_of_image;
    l.path = r.text(e.full_name);
    out->push_back(l);
    link = e.in_memory_order.flink;
  }
  return true;
}

bool is_runtime_library(const std::string& leaf) {
  const std::string l = lower(leaf);
  for (const std::string& base : {lower(rts_base_letters), lower(oo_base_letters)})
    for (const char* letter : {"s", "m"})
      if (l == base + letter + lower(library_extension)) return true;
  return false;
}

}  // namespace

bool read_live_program(uint32_t pid, std::string* program, refusal* why) {
  bool wow64 = false;
  HANDLE process = open_live(pid, &wow64, why);
  if (!process) return false;
  closer close_it{process};
  process_reader r(process);
  peb32 peb;
  process_parameters32 parameters;
  if (!read_parameters(r, &peb, &parameters) || (*program = r.text(parameters.image_path)).empty())
    return *why = process_refusal(still_running(process) ? refusal_kind::process_unreadable : refusal_kind::process_ended,
                                  pid, r.error()),
           false;
  return true;
}

bool read_live_process(uint32_t pid, live_process* out, refusal* why) {
  live_process p;
  p.pid = pid;
  HANDLE process = open_live(pid, &p.wow64, why);
  if (!process) return false;
  closer close_it{process};
  // Once it has been opened, a process that ends has ended while it was read.
  const auto gone = [&] { return *why = process_refusal(refusal_kind::process_ended_while_read, pid), false; };

  process_reader r(process);
  peb32 peb;
  process_parameters32 parameters;
  const bool records = read_parameters(r, &peb, &parameters);
  // The loader's list changes while libraries load and unload: a walk that
  // met a link in flux is made again.
  bool listed = false;
  for (int tries = 0; records && !listed && tries < 3; ++tries) {
    p.libraries.clear();
    listed = read_libraries(r, peb.ldr, &p.libraries);
  }
  if (!records || !listed) {
    if (!still_running(process)) return gone();
    return *why = process_refusal(refusal_kind::process_unreadable, pid, r.error()), false;
  }
  p.program = r.text(parameters.image_path);
  p.cwd = r.text(parameters.current_directory);
  p.command_line = r.text(parameters.command_line);
  p.has_path = environment_path(r, parameters.environment, &p.path);

  std::map<size_t, std::unique_ptr<mapped>> images;
  const auto image_of = [&](size_t i) -> const mapped& {
    std::unique_ptr<mapped>& m = images[i];
    if (!m) m = read_image(r, p.libraries[i].base, p.libraries[i].size);
    return *m;
  };
  for (size_t i = 0; i < p.libraries.size(); ++i) {
    if (lower(base_name(p.libraries[i].path)) != "braxilon.dll") continue;
    live_module m;
    m.library = static_cast<int>(i);
    m.file_version = file_version(p.libraries[i].path);
    module_reader(r, p.libraries[i], image_of(i), m).read();
    p.modules.push_back(std::move(m));
  }
  if (p.modules.empty()) {
    if (!still_running(process)) return gone();
    return *why = process_refusal(refusal_kind::no_module_in_process, pid), false;
  }

  // Where each bound stub jumps, and the version records of the run-time
  // libraries the modules hold or could have taken.
  const auto library_at = [&](uint32_t address) {
    for (size_t i = 0; i < p.libraries.size(); ++i)
      if (address >= p.libraries[i].base && address - p.libraries[i].base < p.libraries[i].size)
        return static_cast<int>(i);
    return -1;
  };
  for (live_module& m : p.modules) {
    const uint32_t base = p.libraries[static_cast<size_t>(m.library)].base;
    const int main = m.state_read && m.state.rts_handle ? library_at(m.state.rts_handle) : -1;
    for (live_stub& s : m.stubs) {
      if (s.state == stub_state::unbound && main >= 0 && p.libraries[static_cast<size_t>(main)].base == m.state.rts_handle) {
        const pe_file& pe = *image_of(static_cast<size_t>(main)).pe;
        if (pe.ok())
          for (const pe_export& e : pe.exports()) s.in_main_library = s.in_main_library || e.name == s.name;
      }
      if (s.state != stub_state::bound) continue;
      const int in = library_at(s.target);
      if (in == m.library) {
        const bool known = m.layout == layout_match::same_build;
        s.kind = !known ? live_target::module_itself
                 : s.target == base + built_module_layout.at(state_symbol::null_entry)    ? live_target::null_entry
                 : s.target == base + built_module_layout.at(state_symbol::failure_entry) ? live_target::failure_entry
                                                                                           : live_target::module_itself;
      } else if (in < 0) {
        s.kind = live_target::outside;
      } else {
        s.library = in;
        const pe_file& pe = *image_of(static_cast<size_t>(in)).pe;
        s.kind = export_at(pe, s.target - p.libraries[static_cast<size_t>(in)].base, s.name, &s.export_name)
                     ? live_target::library_export
                     : live_target::library_code;
      }
    }
  }
  for (size_t i = 0; i < p.libraries.size(); ++i) {
    bool held = is_runtime_library(base_name(p.libraries[i].path));
    for (const live_module& m : p.modules)
      held = held || (m.state_read && (m.state.rts_handle == p.libraries[i].base || m.state.oo_handle == p.libraries[i].base));
    if (!held) continue;
    const pe_file& pe = *image_of(i).pe;
    if (!pe.ok()) continue;
    for (const pe_export& e : pe.exports())
      if (e.name == version_record_export)
        if (const uint8_t* record = pe.at(e.rva, version_record_minor_offset + 1)) {
          p.libraries[i].has_version = true;
          p.libraries[i].major = record[version_record_major_offset];
          p.libraries[i].minor = record[version_record_minor_offset];
        }
  }

  p.boxes = read_boxes(pid);
  // A process that ended meanwhile may have left any of it half read.
  if (!still_running(process)) return gone();
  *out = std::move(p);
  return true;
}
