// The observation as bytes: see events.h. Numbers are 32-bit little-endian,
// texts a 32-bit length and their bytes, lists a 32-bit count and their
// items. The reader checks every length against what is left, so bytes from
// a child that went wrong give false, never a read past them.
#include <cstring>
#include <type_traits>
#include "explain/observe/events.h"

namespace {

struct writer {
  std::string out;
  // Appends the value as it lies in memory, which on x86 is the little-endian order of the format.
  void u32(uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out += s;
  }
};

// Once ok is false it stays so, and reading goes on with zeros, empty texts or leftover bytes.
// Callers therefore need not test each read, but must test ok before using what was read.
struct reader {
  const uint8_t* p;
  size_t left;
  bool ok = true;
  uint32_t u32() {
    uint32_t v = 0;
    if (left < 4) return ok = false, 0;
    memcpy(&v, p, 4);
    p += 4, left -= 4;
    return v;
  }
  std::string str() {
    const uint32_t n = u32();
    // Compares the length with what is left instead of adding it to the pointer, which could
    // overflow. After a failed u32 the length is 0 and the text is empty.
    if (n > left) return ok = false, std::string();
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n, left -= n;
    return s;
  }
  // A count of items, each at least 4 bytes: no more than the bytes left allow.
  uint32_t count() {
    const uint32_t n = u32();
    // Keeps a damaged count from growing a huge list: with 40 bytes left, a count above 10 is
    // refused before any item is made.
    if (n > left / 4) return ok = false, 0;
    return n;
  }
};

// One function per type, both ways: io(writer&, const T&) and io(reader&, T&).
void io(writer& w, const std::string& s) { w.str(s); }
void io(reader& r, std::string& s) { s = r.str(); }
// Each number type has its own pair, because the reader's reference binds to the exact type alone.
// Narrow types and bool also take four bytes, which keeps the minimum that count() relies on.
void io(writer& w, uint32_t v) { w.u32(v); }
void io(reader& r, uint32_t& v) { v = r.u32(); }
void io(writer& w, int32_t v) { w.u32(static_cast<uint32_t>(v)); }
void io(reader& r, int32_t& v) { v = static_cast<int32_t>(r.u32()); }
void io(writer& w, bool v) { w.u32(v); }
void io(reader& r, bool& v) { v = r.u32() != 0; }
void io(writer& w, uint8_t v) { w.u32(v); }
void io(reader& r, uint8_t& v) { v = static_cast<uint8_t>(r.u32()); }
void io(writer& w, uint16_t v) { w.u32(v); }
void io(reader& r, uint16_t& v) { v = static_cast<uint16_t>(r.u32()); }
template <typename E>
  requires std::is_enum_v<E>
void io(writer& w, E v) {
  w.u32(static_cast<uint32_t>(v));
}
template <typename E>
  requires std::is_enum_v<E>
void io(reader& r, E& v) {
  v = static_cast<E>(r.u32());
}

// The reader takes the first form. The writer gets its records as const, to which the first form
// cannot bind, so it takes the second.
template <typename S, typename T> void io(S& s, std::vector<T>& v);
template <typename T> void io(writer& w, const std::vector<T>& v);

template <typename S, typename A, typename B>
void io(S& s, std::pair<A, B>& p) { io(s, p.first), io(s, p.second); }
template <typename A, typename B>
void io(writer& w, const std::pair<A, B>& p) { io(w, p.first), io(w, p.second); }

// The fields of each record, in one list for both ways.
#define FIELDS(T, ...)                                        \
  void io(writer& w, const T& x) { fields(w, __VA_ARGS__); } \
  void io(reader& r, T& x) { fields(r, __VA_ARGS__); }

// The fold over the comma runs from left to right, so the fields are written and read in the order
// listed.
template <typename S, typename... F> void fields(S& s, F&&... f) { (io(s, f), ...); }

FIELDS(searched_folder, x.path, x.role, x.repeated)
FIELDS(library_call, x.asked, x.handle, x.error, x.file, x.search)
FIELDS(lookup_call, x.name, x.library, x.found, x.error, x.file, x.has_version, x.major, x.minor, x.record_unreadable,
       x.record_address)
FIELDS(registry_call, x.name, x.path, x.status, x.type, x.length, x.room, x.data)
FIELDS(box_call, x.text, x.caption, x.style)
FIELDS(event, x.kind, x.entry, x.library, x.lookup, x.registry, x.box, x.exit_code)
FIELDS(bound_stub, x.ended, x.end)
FIELDS(load_fact, x.event, x.located, x.folder_exists, x.image, x.machine, x.why, x.missing_import, x.located_is_folder,
       x.missing_via, x.import_beside)
FIELDS(binding_stop, x.kind, x.event, x.limit_s)
FIELDS(module_import, x.library, x.reach, x.folder)
FIELDS(damaged_import, x.file, x.library, x.entry)
FIELDS(library_file_facts, x.path, x.exists, x.is_folder, x.image, x.machine, x.unreadable_why, x.record, x.major, x.minor,
       x.record_rva, x.exports, x.import_dlls)
FIELDS(installed_runtime_key, x.name, x.install_status, x.bin, x.whole)
FIELDS(installed_version_facts, x.name, x.cobol_status, x.selector, x.version, x.runtime_keys)
FIELDS(folder_facts, x.path, x.exists, x.files)
FIELDS(expanded_entry, x.entry, x.expanded)
FIELDS(inventory_facts, x.product_key, x.versions, x.folders, x.expansions)
FIELDS(host_applied::refused_directory, x.folder, x.error)
FIELDS(host_applied::preload, x.asked, x.file)
FIELDS(host_applied, x.hklm, x.preloads, x.has_dll_directory, x.dll_directory, x.has_path, x.path,
       x.has_default_directories, x.default_directories, x.added_directories, x.added_refused, x.program_folder,
       x.program_folder_is_host, x.cwd_is_host, x.cwd)
FIELDS(windows_facts, x.version, x.architecture)
FIELDS(file_facts, x.wow64, x.windows, x.dll_directory_exists, x.module_version, x.module_version_damaged, x.loads, x.keys_in_64bit_view, x.present,
       x.files_now, x.final_search, x.version_keys, x.module_imports, x.damaged_imports, x.inventory)
FIELDS(observation, x.host, x.host_search, x.searches, x.events, x.stubs, x.stop, x.facts)
FIELDS(call_setup, x.host, x.host_search, x.windows, x.wow64, x.module_imports)

template <typename S, typename T>
void io(S& s, std::vector<T>& v) {
  // Only the reader has count(), so this body serves reading alone.
  const uint32_t n = s.count();
  v.clear();
  // Stops at the first item that fails, rather than filling the list up to the count with empty
  // ones.
  for (uint32_t i = 0; i < n && s.ok; ++i) {
    v.emplace_back();
    io(s, v.back());
  }
}

template <typename T>
void io(writer& w, const std::vector<T>& v) {
  // The count goes first, matching what the reader's count() takes back.
  w.u32(static_cast<uint32_t>(v.size()));
  for (const T& x : v) io(w, x);
}

}  // namespace

namespace {

template <typename T>
std::string encoded(const T& x) {
  writer w;
  io(w, x);
  return w.out;
}

template <typename T>
bool decoded(const uint8_t* bytes, size_t size, T* x) {
  reader r{bytes, size};
  io(r, *x);
  // Bytes left over are a failure too, since they mean that the two sides disagree about the
  // layout. On false *x may be partly filled and should not be used.
  return r.ok && r.left == 0;
}

}  // namespace

std::string encode_observation(const observation& o) { return encoded(o); }
bool decode_observation(const uint8_t* bytes, size_t size, observation* o) { return decoded(bytes, size, o); }
std::string encode_call_setup(const call_setup& s) { return encoded(s); }
bool decode_call_setup(const uint8_t* bytes, size_t size, call_setup* s) { return decoded(bytes, size, s); }

std::vector<std::string> folder_paths(const search_snapshot& s) {
  std::vector<std::string> out;
  // Folders marked as repeated are kept, so positions match those in the snapshot.
  for (const searched_folder& f : s) out.push_back(f.path);
  return out;
}
