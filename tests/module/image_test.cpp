// The built module as a file and as mapped by the loader before its entry
// runs: file format, exports, imports, the stub section and its relocations,
// and the module records and binding state as they are at load.
#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include "support/harness.h"

namespace {

// The order is that of the stubs in the section: the checks work out each stub's offset from the
// lengths of the names before it. A stub added, renamed or moved in the module must change here
// too.
const char* const stub_names[] = {
    "_qXginitdat_dll",        "_qXgprogchain",          "_qXgprogcheckexit",
    "_qXgprogunchain",        "_qXgtypecheck",          "qX_ld_load_ldnames",
    "qX_ld_load_ldnames_lock", "qX_ld_load_ldnames_unlock", "qX_ld_dynlnk_lib_check",
    "qX_ld_dynlnk_lib_init",  "qX_ld_dynlnk_lib_deinit",
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Copies the bytes because the words read here need not be aligned, such as the address 2 bytes
// into a stub or 1 byte into a loader name record.
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The result points into the caller's vector, which must outlive it. Without a match it is null,
// and a second match fails the test.
const pe_section* stub_section_of(const std::vector<pe_section>& sections) {
  const pe_section* found = nullptr;
  for (const pe_section& s : sections)
    if (s.name_field_zero) {
      EXPECT_EQ(found, nullptr) << "more than one section without a name";
      found = &s;
    }
  return found;
}

TEST(ModuleImage, FileFormatExportsAndImports) {
  const std::vector<uint8_t> bytes = read_file_bytes(module_path(""));
  // Stops before parsing when little or nothing was read.
  ASSERT_GT(bytes.size(), 1024u);
  const pe_file pe(bytes);
  ASSERT_TRUE(pe.ok()) << pe.error();
  EXPECT_EQ(pe.file_header().machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_TRUE(pe.file_header().characteristics & IMAGE_FILE_DLL);
  EXPECT_EQ(pe.optional_header().magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);

  const module_symbols syms(syms_path(""));
  std::vector<pe_export> exports = pe.exports();
  // Sorted by ordinal so that the checks by index do not depend on the order in which the reader
  // lists the exports.
  std::sort(exports.begin(), exports.end(), [](auto& a, auto& b) { return a.ordinal < b.ordinal; });
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_EQ(exports[0].name, "BRAXILON");
  EXPECT_EQ(exports[0].ordinal, 1u);
  EXPECT_EQ(exports[0].rva, syms.rva("BRAXILON"));
  EXPECT_EQ(exports[1].name, "_qXdllinfo");
  EXPECT_EQ(exports[1].ordinal, 2u);
  EXPECT_EQ(exports[1].rva, syms.rva("_qXdllinfo"));
  EXPECT_EQ(pe.export_dll_name(), "braxilon.dll");

  // DLL names are compared in lower case because their spelling in the import table may vary.
  // Comparing whole sets catches an extra DLL as well as a lost one.
  std::set<std::string> imports;
  for (const std::string& dll : pe.import_dlls()) imports.insert(lower(dll));
  EXPECT_EQ(imports, (std::set<std::string>{"kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll"}));
  EXPECT_EQ(pe.directory(IMAGE_DIRECTORY_ENTRY_TLS).rva, 0u)
      << "a TLS directory makes DisableThreadLibraryCalls fail";
}

// The name of a section in an image file: a long name is "/<offset>" into the
// string table behind the COFF symbols.
std::string full_section_name(const std::vector<uint8_t>& bytes, const pe_file& pe, const pe_section& s) {
  if (s.name.empty() || s.name[0] != '/') return s.name;
  const pe::file_header& h = pe.file_header();
  // A COFF symbol record takes 18 bytes and the string table follows the last one. With the
  // symbols at 0x1000, two of them and the name "/4", the text is at 0x1000 + 36 + 4 = 0x1028. The
  // sum is made in 64 bits so that it cannot wrap before the range check.
  const uint64_t at = h.pointer_to_symbol_table + 18 * uint64_t{h.number_of_symbols} + std::stoul(s.name.substr(1));
  // Without a symbol table pointer, or with an offset past the end of the file, the short name is
  // returned unresolved.
  if (!h.pointer_to_symbol_table || at >= bytes.size()) return s.name;
  const char* name = reinterpret_cast<const char*>(bytes.data() + at);
  // The length is bounded by the bytes left, so a name without a terminator at the end of the file
  // is not read past it.
  return std::string(name, strnlen(name, static_cast<size_t>(bytes.size() - at)));
}

// The CRC-32 that a debug link carries (polynomial 0xEDB88320, as zlib's).
uint32_t debug_link_crc(const std::vector<uint8_t>& bytes) {
  // Starting from all ones and inverting at the end gives 0 for empty input.
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The subtraction turns the low bit into a mask: for 1 it is 0xFFFFFFFF and the polynomial is
    // mixed in, for 0 it is 0 and the step is a plain shift.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// What a user gets is the stripped link: no symbols, the linker's zero time
// stamp kept, no debug sections, and a debug link naming braxilon.dll.debug
// beside it with that file's CRC.
TEST(ModuleImage, StrippedWithItsDebugLink) {
  const std::vector<uint8_t> bytes = read_file_bytes(module_path(""));
  ASSERT_GT(bytes.size(), 1024u);
  const pe_file pe(bytes);
  ASSERT_TRUE(pe.ok()) << pe.error();
  EXPECT_EQ(pe.file_header().number_of_symbols, 0u) << "not stripped";
  EXPECT_EQ(pe.file_header().time_date_stamp, 0u);
  const pe_section* link = nullptr;
  // A copy that lives to the end of the test, since link points into it.
  const std::vector<pe_section> sections = pe.sections();
  for (const pe_section& s : sections) {
    const std::string name = full_section_name(bytes, pe, s);
    // rfind with position 0 tests for a prefix. The name must be resolved first: a long debug
    // section name is stored as "/" and a number, which would pass this check unseen.
    EXPECT_NE(name.rfind(".debug", 0), 0u) << name << " left in the stripped module";
    if (name == ".gnu_debuglink") link = &s;
  }
  ASSERT_NE(link, nullptr) << "no debug link";
  const char* file = reinterpret_cast<const char*>(bytes.data() + link->raw_offset);
  ASSERT_STREQ(file, "braxilon.dll.debug");
  uint32_t crc;
  // The CRC follows the name and its NUL at the next multiple of 4. "braxilon.dll.debug" has 18
  // characters, so 19 bytes are rounded up to offset 20.
  memcpy(&crc, file + ((strlen(file) + 1 + 3) & ~size_t{3}), 4);
  const std::vector<uint8_t> debug = read_file_bytes(module_path("") + ".debug");
  ASSERT_GT(debug.size(), bytes.size()) << "the debug file is missing or small";
  // The CRC is taken over the whole debug file, so a debug file rebuilt or changed after the link
  // was made fails here.
  EXPECT_EQ(crc, debug_link_crc(debug));
}

// The one resource the module carries is its version: a .rsrc section of
// initialised data, not executable, that the resource directory covers
// exactly, holding one type (RT_VERSION), one name (1) and one language
// (U.S. English). Its fields are read through the version API in
// tests/package/version_resource_test.cpp.
TEST(ModuleImage, VersionResourceSection) {
  const std::vector<uint8_t> bytes = read_file_bytes(module_path(""));
  ASSERT_GT(bytes.size(), 1024u);
  const pe_file pe(bytes);
  ASSERT_TRUE(pe.ok()) << pe.error();
  const pe::data_directory d = pe.directory(IMAGE_DIRECTORY_ENTRY_RESOURCE);
  const std::vector<pe_section>& sections = pe.sections();
  const pe_section* rsrc = nullptr;
  for (const pe_section& s : sections)
    if (s.name == ".rsrc") rsrc = &s;
  ASSERT_NE(rsrc, nullptr) << "no .rsrc section";
  // Equal start and size here and on the next line mean that the section holds nothing outside the
  // resource directory.
  EXPECT_EQ(d.rva, rsrc->rva);
  EXPECT_EQ(d.size, rsrc->virtual_size);
  EXPECT_TRUE(rsrc->characteristics & IMAGE_SCN_CNT_INITIALIZED_DATA);
  EXPECT_TRUE(rsrc->characteristics & IMAGE_SCN_MEM_READ);
  EXPECT_FALSE(rsrc->characteristics & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE));

  // Type, name and language level: each one entry, by id, leading to the next.
  const uint32_t want_ids[3] = {16 /* RT_VERSION */, 1, 0x0409};
  // Offsets of subdirectories and of the data entry count from the start of the resource
  // directory, so d.rva is added on every read.
  uint32_t dir_offset = 0;
  for (int level = 0; level < 3; ++level) {
    // Asks for the 16-byte directory header and the one 8-byte entry expected after it; the count
    // of entries is checked below before that entry is read.
    const uint8_t* dir = pe.at(d.rva + dir_offset, sizeof(IMAGE_RESOURCE_DIRECTORY) + 8);
    ASSERT_NE(dir, nullptr) << "level " << level;
    IMAGE_RESOURCE_DIRECTORY header;
    memcpy(&header, dir, sizeof header);
    EXPECT_EQ(header.NumberOfNamedEntries, 0u) << "level " << level;
    ASSERT_EQ(header.NumberOfIdEntries, 1u) << "level " << level;
    const uint32_t id = rd32(dir + sizeof header), target = rd32(dir + sizeof header + 4);
    EXPECT_EQ(id, want_ids[level]) << "level " << level;
    // The high bit of an entry's second word says that it leads to another directory. It must be
    // set for type and name and clear for the language, and it is masked off to get the offset.
    EXPECT_EQ((target & 0x80000000u) != 0, level < 2) << "level " << level << ": a directory, then the data entry";
    dir_offset = target & 0x7FFFFFFFu;
  }
  const uint8_t* entry = pe.at(d.rva + dir_offset, sizeof(IMAGE_RESOURCE_DATA_ENTRY));
  ASSERT_NE(entry, nullptr);
  IMAGE_RESOURCE_DATA_ENTRY data;
  memcpy(&data, entry, sizeof data);
  // Unlike the offsets of the levels above, OffsetToData is an address relative to the image base,
  // so it is compared with d.rva and not added to it.
  EXPECT_GE(data.OffsetToData, d.rva);
  EXPECT_LE(uint64_t{data.OffsetToData} + data.Size, uint64_t{d.rva} + d.size) << "data inside .rsrc";
  const uint8_t* version = pe.at(data.OffsetToData, data.Size);
  ASSERT_NE(version, nullptr);
  // VS_VERSIONINFO opens with its length, then the key L"VS_VERSION_INFO".
  EXPECT_EQ(version[0] | version[1] << 8, static_cast<int>(data.Size));
  const wchar_t key[] = L"VS_VERSION_INFO";
  // The key comes after three 16-bit words, hence offset 6. sizeof takes in the terminator, so a
  // longer key with the same beginning would not match.
  EXPECT_EQ(memcmp(version + 6, key, sizeof key), 0);
}

// Every function the module imports, and why it is there: what the module's
// code uses it for, or which step of the C run-time's start-up code (linked
// in from mingw's dllcrt2.o and its helpers) needs it. Nothing else may come
// in: a stray library call or a printf engine shows up here first.
struct import_row {
  // Written in lower case in the table, because the imported DLL names are lowered before the
  // comparison; function names must match exactly.
  const char* dll;
  const char* name;
  // Printed when the row's import has gone, to show which use of it to look for.
  const char* reason;
};
const import_row module_imports[] = {
    {"advapi32.dll", "RegOpenKeyExA", "discovery opens the product's registry keys"},
    {"advapi32.dll", "RegQueryValueExA", "discovery reads DefaultVersion, Selector, Version and BIN"},
    {"advapi32.dll", "RegCloseKey", "discovery closes every key it opened"},
    // libssp.a's guard and failure routine, the stack protection's (module/stack_guard.h).
    {"advapi32.dll", "CryptAcquireContextA", "stack protection: libssp's seeding of the guard, a constructor, which "
                                             "the module never runs (it seeds the guard itself at attach)"},
    {"advapi32.dll", "CryptGenRandom", "stack protection: libssp's seeding of the guard, never run in the module"},
    {"advapi32.dll", "CryptReleaseContext", "stack protection: libssp's seeding of the guard, never run in the module"},
    {"msvcrt.dll", "_open", "stack protection: a failed check opens the terminal for its message"},
    {"msvcrt.dll", "_write", "stack protection: a failed check writes its message"},
    {"msvcrt.dll", "_close", "stack protection: a failed check closes the terminal"},
    {"msvcrt.dll", "_exit", "stack protection: a failed check ends the process if its trap is caught and resumed"},
    {"kernel32.dll", "GetModuleHandleA", "a main or object-support library already loaded (discovery, binder, report); "
                                         "start-up: frame registration looks for libgcc"},
    {"kernel32.dll", "LoadLibraryA", "discovery loads the main library, the binder the object-support library"},
    {"kernel32.dll", "FreeLibrary", "discovery drops a refused library; detach releases the main library"},
    {"kernel32.dll", "GetProcAddress", "the binder looks entries up; the version check finds qX_QXid; detach finds "
                                       "qX_ld_dynlnk_check_active"},
    {"kernel32.dll", "GetModuleFileNameA", "the failure report names the loaded main library's file"},
    {"kernel32.dll", "GetLastError", "the binder tells why a look-up failed; start-up: pseudo-relocation code"},
    {"kernel32.dll", "Sleep", "every wait's pass between tries (binding lock, rewrite claims, the box's "
                             "dismissal, the exit-lock probe); start-up: waits on its start-up lock"},
    {"kernel32.dll", "GetSystemTime", "the binding lock's 10-second limit"},
    {"kernel32.dll", "GetCurrentThreadId", "the recovery point's thread: the entry records it, the report compares; "
                                           "the box's thread"},
    {"kernel32.dll", "ExitProcess", "the failure report ends the process from a library's entry point, where exit "
                                    "could wait for msvcrt's exit lock held by a thread that waits for the loader "
                                    "lock, and while another thread is inside exit"},
    {"kernel32.dll", "CreateThread", "the failure report's probe of msvcrt's exit lock: a thread of its own that "
                                     "may block in the lock instead of the failing thread"},
    {"kernel32.dll", "CloseHandle", "the probe thread's handle"},
    {"kernel32.dll", "GetTickCount", "the probe's 1-second limit; the 50 ms after which a waiter in a library's "
                                     "entry point counts discovery as held up by its loader lock"},
    {"kernel32.dll", "DisableThreadLibraryCalls", "the default library entry turns thread notifications off"},
    {"kernel32.dll", "VirtualProtect", "start-up: pseudo-relocation code makes pages writable"},
    {"kernel32.dll", "VirtualQuery", "start-up: pseudo-relocation code reads page protections"},
    {"user32.dll", "CharUpperA", "letters are compared without regard to case"},
    {"user32.dll", "MessageBoxA", "the binding failure report"},
    {"user32.dll", "PeekMessageA", "the failure report takes a pending WM_QUIT off the queue: it would hide the box"},
    {"user32.dll", "PostQuitMessage", "the failure report puts that WM_QUIT back after the box"},
    {"user32.dll", "SetTimer", "the box's first tick, from its modal loop, says that the box is up"},
    {"user32.dll", "KillTimer", "the failure report stops that timer"},
    {"msvcrt.dll", "_setjmp3", "setjmp: the entry saves the recovery point"},
    {"msvcrt.dll", "longjmp", "the failure report returns to the recovery point"},
    {"msvcrt.dll", "exit", "the failure report ends the process with -1"},
    {"msvcrt.dll", "strlen", "discovery's paths; start-up: section look-up by name"},
    {"msvcrt.dll", "strncpy", "discovery copies the search list it walks"},
    {"msvcrt.dll", "memchr", "discovery finds a registry text's terminator"},
#ifdef __clang__
    // GCC expands these copies inline; clang calls the C run-time for them.
    {"msvcrt.dll", "memcpy", "discovery copies directory entries and registry texts of varying length"},
#endif
    {"msvcrt.dll", "strncmp", "start-up: section look-up by name"},
    {"msvcrt.dll", "_initterm", "start-up: runs the initialiser tables"},
    {"msvcrt.dll", "_amsg_exit", "start-up: reports a start-up that cannot go on"},
    {"msvcrt.dll", "_lock", "the exit-lock probe takes msvcrt's exit lock; start-up: guards the table of exit "
                            "functions"},
    {"msvcrt.dll", "_unlock", "the exit-lock probe lets it go; start-up: guards the table of exit functions"},
    {"msvcrt.dll", "calloc", "start-up: the table of exit functions"},
    {"msvcrt.dll", "realloc", "start-up: the table of exit functions grows"},
    {"msvcrt.dll", "free", "termination: the table of exit functions"},
    {"msvcrt.dll", "_iob", "start-up: pseudo-relocation code's error report (stderr)"},
    {"msvcrt.dll", "vfprintf", "start-up: pseudo-relocation code's error report"},
    {"msvcrt.dll", "fwrite", "start-up: pseudo-relocation code's error report"},
    {"msvcrt.dll", "abort", "start-up: pseudo-relocation code's error report"},
};

// Compares the two sets in both directions, so a new import needs a row and a row whose import has
// gone must be removed. emplace reports false for a pair already there, which catches duplicates
// on either side.
TEST(ModuleImage, EveryImportOnTheTable) {
  const std::vector<uint8_t> bytes = read_file_bytes(module_path(""));
  ASSERT_GT(bytes.size(), 1024u);
  std::set<std::pair<std::string, std::string>> imported, listed;
  const pe_file pe(bytes);
  ASSERT_TRUE(pe.ok()) << pe.error();
  for (const pe_import& i : pe.imports())
    EXPECT_TRUE(imported.emplace(lower(i.dll), i.name).second) << i.dll << "!" << i.name << " imported twice";
  for (const import_row& row : module_imports) {
    EXPECT_TRUE(listed.emplace(row.dll, row.name).second) << row.name << " listed twice";
    EXPECT_TRUE(imported.count({row.dll, row.name})) << row.dll << "!" << row.name << " is no longer imported ("
                                                     << row.reason << ")";
  }
  for (const auto& [dll, name] : imported)
    EXPECT_TRUE(listed.count({dll, name})) << dll << "!" << name << " is imported but not on the table";
}

// Checks the stub table in an image whose binder_slot lies at slot_address.
void expect_stub_table(const uint8_t* table, uint32_t size, uint32_t slot_address) {
  // Each stub is FF 15 with a 4-byte address, an indirect call through binder_slot, followed by
  // the entry's name and a NUL. The call pushes the address of the byte after it, which is the
  // start of the name.
  uint32_t at = 0;
  for (const char* name : stub_names) {
    // Stubs begin on 16-byte boundaries. "_qXginitdat_dll" has 15 characters, so the first stub
    // ends at 6 + 15 + 1 = 22 and the second begins at 32.
    at = (at + 15) & ~15u;
    // Checked before the stub's bytes are read. A failure leaves only this helper; the calling
    // test goes on.
    ASSERT_LE(at + 7 + strlen(name), size) << name;
    EXPECT_EQ(table[at], 0xFF) << name;
    EXPECT_EQ(table[at + 1], 0x15) << name;
    EXPECT_EQ(rd32(table + at + 2), slot_address) << name;
    EXPECT_STREQ(reinterpret_cast<const char*>(table + at + 6), name);
    const uint32_t end = at + 7 + static_cast<uint32_t>(strlen(name));
    // The padding up to the next boundary must be zero. The size stops this loop for the last
    // stub, which has no padding within the section.
    for (uint32_t z = end; z < ((end + 15) & ~15u) && z < size; ++z) EXPECT_EQ(table[z], 0) << name << " offset " << z;
    at = end;
  }
  EXPECT_EQ(at, size) << "the section ends with the last name's NUL";
}

TEST(StubSection, InTheFile) {
  const std::vector<uint8_t> bytes = read_file_bytes(module_path(""));
  const pe_file pe(bytes);
  ASSERT_TRUE(pe.ok()) << pe.error();
  const std::vector<pe_section>& sections = pe.sections();
  const pe_section* s = stub_section_of(sections);
  ASSERT_NE(s, nullptr);
  // Ten stubs take 32 bytes each and the last, with a name of 23 characters, takes 30: 320 + 30 =
  // 350. A change to the list of stubs changes this number.
  EXPECT_EQ(s->virtual_size, 350u);
  // The section needs write access besides execute because a bound stub holds a jump in place of
  // its call.
  const uint32_t rwx = IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE;
  EXPECT_EQ(s->characteristics & rwx, rwx);

  const module_symbols syms(syms_path(""));
  const uint32_t image_base = pe.optional_header().image_base;
  const uint8_t* table = pe.at(s->rva, s->virtual_size);
  ASSERT_NE(table, nullptr);
  // In the file the operands hold addresses for the preferred base, so the expected slot is that
  // base plus the slot's offset.
  expect_stub_table(table, s->virtual_size, image_base + syms.rva("binder_slot"));

  const std::set<uint32_t>& relocs = pe.highlow_relocations();
  uint32_t at = 0;
  for (const char* name : stub_names) {
    at = (at + 15) & ~15u;
    // The call's operand, 2 bytes into the stub, is an absolute address. Without a relocation
    // entry a module moved from its preferred base would call through an address in its old place.
    EXPECT_TRUE(relocs.count(s->rva + at + 2)) << name;
    // The build's symbol for a stub is "stub_" before the whole entry name, so an entry with a
    // leading underscore gets two in a row.
    EXPECT_EQ(s->rva + at, syms.rva((std::string("stub_") + name).c_str())) << name;
    // Must advance just as expect_stub_table does: 6 bytes of call, the name and its NUL, with the
    // rounding left to the next turn.
    at += 7 + static_cast<uint32_t>(strlen(name));
  }
  // The slot itself also holds an absolute address, that of lazy_binder, and needs its own
  // relocation besides those of the stubs.
  EXPECT_TRUE(relocs.count(syms.rva("binder_slot"))) << "binder_slot is relocated";
  // The longest name fills its two units exactly; a short one leaves zeros.
  EXPECT_EQ(syms.rva("stub_qX_ld_load_ldnames_unlock") + 32, syms.rva("stub_qX_ld_dynlnk_lib_check"));
  // "_qXgtypecheck" needs 7 + 13 = 20 bytes, which leaves 12 zeros before the next stub at 32.
  EXPECT_EQ(syms.rva("stub__qXgtypecheck") + 32, syms.rva("stub_qX_ld_load_ldnames"));
}

// The image as the loader maps it, before its entry runs, at its preferred
// base or moved away from it.
class AsLoaded : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // This flag maps and relocates the image but neither resolves its imports nor calls its entry
    // point, so the tests see the data as it was linked. Code called in these tests must not
    // depend on an import or on start-up.
    handle = GetParam() ? load_module_away(module_path("").c_str(), DONT_RESOLVE_DLL_REFERENCES)
                        : LoadLibraryExA(module_path("").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use handle and
    // m unchecked.
    ASSERT_NE(handle, nullptr);
    const uint32_t preferred = pe_mapped(handle).nt()->OptionalHeader.ImageBase;
    if (GetParam()) {
      ASSERT_NE(reinterpret_cast<uintptr_t>(handle), preferred) << "not moved";
    }
    // Built only now because module_under_test has no default constructor and needs the handle.
    m.emplace(handle, "");
  }
  HMODULE handle = nullptr;
  std::optional<module_under_test> m;
};

TEST_P(AsLoaded, StubsReachTheRelocatedBinder) {
  const std::vector<pe_section> sections = pe_mapped(handle).sections();
  const pe_section* s = stub_section_of(sections);
  ASSERT_NE(s, nullptr);
  const auto* table = reinterpret_cast<const uint8_t*>(handle) + s->rva;
  // The operands are compared with the slot's address in the mapped image. In the moved case this
  // holds only if the loader applied the relocations checked in the file by StubSection.
  expect_stub_table(table, s->virtual_size, reinterpret_cast<uintptr_t>(m->symbol("binder_slot")));
  // Before a first call the slot already leads to the binder; no start-up code has to fill it.
  EXPECT_EQ(m->var<void*>("binder_slot"), m->symbol("lazy_binder"));
  EXPECT_EQ(*static_cast<const uint8_t*>(m->symbol("null_entry")), 0xC3) << "a lone ret";
  MEMORY_BASIC_INFORMATION info;
  ASSERT_TRUE(VirtualQuery(table, &info, sizeof info));
  // A writable image section is mapped copy-on-write until first written.
  EXPECT_TRUE(info.Protect == PAGE_EXECUTE_READWRITE || info.Protect == PAGE_EXECUTE_WRITECOPY) << info.Protect;
}

TEST_P(AsLoaded, ModuleRecordsByteForByte) {
  // Gives a symbol's address as the 32-bit word that the records store.
  const auto a = [&](const char* name) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m->symbol(name))); };
  const auto* prdata = static_cast<const uint8_t*>(m->symbol("_qXprdata"));
  const auto* dllinfo = static_cast<const uint8_t*>(m->symbol("_qXdllinfo"));
  // Fixes the layout of the two records: they are adjacent, so a field added to the first would
  // move the second.
  EXPECT_EQ(prdata + 88, dllinfo) << "_qXprdata ends where _qXdllinfo begins";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(prdata) % 4, 0u);

  // _qXdllinfo: nine words. Offsets 12 and 16 hold the two words of
  // module_records.cpp, found by their C++ names.
  const uint32_t word_a = a("_ZN12_GLOBAL__N_114dllinfo_word_aE"), word_b = a("_ZN12_GLOBAL__N_114dllinfo_word_bE");
  // The addresses are taken from the loaded image, so the moved case also proves that the pointers
  // in the record are relocated. The words at offsets 20 and 24 point into _qXprdata, at its
  // offsets 32 and 80.
  const uint32_t want_dllinfo[9] = {0x01000000, 1, 0, word_a, word_b, a("_qXprdata") + 32,
                                    a("_qXprdata") + 80, a("_qXldhandle"), 0};
  for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(rd32(dllinfo + 4 * i), want_dllinfo[i]) << "dllinfo offset " << 4 * i;
  // The two words must be separate storage, apart from each other and from _qXldhandle; sharing
  // one would let a write to it show up in another field.
  EXPECT_NE(word_a, word_b);
  for (uint32_t w : {word_a, word_b}) {
    EXPECT_EQ(rd32(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(w))), 0u);
    EXPECT_NE(w, a("_qXldhandle"));
  }
  EXPECT_EQ(m->var<uint32_t>("_qXldhandle"), 0u);

  // _qXprdata: 88 bytes.
  uint8_t want[88] = {};
  // These 12 bytes are copied from the image itself, so the comparison below does not check them.
  memcpy(want, prdata, 12);  // the identifier is the build's own
  const auto put = [&](unsigned off, uint32_t v) { memcpy(want + off, &v, 4); };
  // The fields set from here on are the only ones not zero after the identifier; the bytes between
  // them stay zero in want and are checked as such.
  put(36, 0xFFFFFFFF);
  put(56, 0x00020000);
  put(60, 0xFFFFFFFF);
  // The text "_qXprdata" of module_records.cpp. GCC marks the constant's
  // internal linkage in its mangled name (L), clang does not.
  put(64, a(m->has_symbol("_ZN12_GLOBAL__N_1L11prdata_nameE") ? "_ZN12_GLOBAL__N_1L11prdata_nameE"
                                                              : "_ZN12_GLOBAL__N_111prdata_nameE"));
  put(68, a("_qXprdata"));
  // The record points back into itself: the word at 80, to which _qXdllinfo's word at 24 leads,
  // holds the address of offset 56.
  put(80, a("_qXprdata") + 56);
  // Compared as vectors so that a failure prints the bytes of both sides.
  EXPECT_EQ(std::vector<uint8_t>(prdata, prdata + 88), std::vector<uint8_t>(want, want + 88));
  EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(rd32(prdata + 64))), "_qXprdata");

  // Still zero because the module's entry has not run.
  EXPECT_EQ(m->var<uint32_t>("module_handle"), 0u);
}

TEST_P(AsLoaded, LoaderNamesWalk) {
  const auto* table = static_cast<const uint8_t*>(m->symbol("loader_names_table"));
  using get_table_fn = uint8_t* (*)();
  // Called although the entry has not run and the imports are not resolved, so this function may
  // rely on neither; the same goes for get_module_flags below.
  EXPECT_EQ(reinterpret_cast<get_table_fn>(m->symbol("get_loader_names_table"))(), table);
  struct row { uint8_t kind; const char* symbol; const char* stored; };
  const row want[] = {{0x20, "BRAXILON", "_BRAXILON"},
                      {0x40, "_qXdllinfo", "__qXdllinfo"},
                      {0x80, "_qXldhandle", "__qXldhandle"},
                      {0x40, "_qXprdata", "__qXprdata"}};
  unsigned at = 0, count = 0;
  // A record is a kind byte, a 4-byte address and a NUL-terminated name; a kind of 0 ends the
  // table. The count limits the walk if that end byte is lost, and the assertion below stops it
  // before want is read past its fourth row.
  while (table[at] != 0 && count < 8) {
    ASSERT_LT(count, 4u);
    EXPECT_EQ(table[at], want[count].kind) << want[count].stored;
    EXPECT_EQ(rd32(table + at + 1), reinterpret_cast<uintptr_t>(m->symbol(want[count].symbol))) << want[count].stored;
    const char* name = reinterpret_cast<const char*>(table + at + 5);
    EXPECT_STREQ(name, want[count].stored);
    // Each stored name is the symbol's own name with one more underscore in front.
    EXPECT_EQ(std::string("_") + want[count].symbol, name);
    // The first record takes 5 + 9 + 1 = 15 bytes. The others take 17, 18 and 16, which puts the
    // end byte at 66.
    at += 5 + static_cast<unsigned>(strlen(name)) + 1;
    ++count;
  }
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(at, 66u) << "end byte";
  // The requirements follow the end byte directly, with no padding, so a longer name in the table
  // moves them and the offsets 66, 67 and 75 here.
  EXPECT_EQ(static_cast<const void*>(table + 67), m->symbol("binding_requirements"));
  const uint8_t requirements[8] = {0x00, 0x04, 5, 1, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(table + 67, table + 75), std::vector<uint8_t>(requirements, requirements + 8));
  using flags_fn = uint32_t (*)();
  EXPECT_EQ(reinterpret_cast<flags_fn>(m->symbol("get_module_flags"))(), 0u);
}

TEST_P(AsLoaded, BindingStateAtLoad) {
  for (const char* zero : {"rts_handle", "oo_handle", "bind_lock", "missing_entry_name", "entry_guard_active"})
    EXPECT_EQ(m->var<uint32_t>(zero), 0u) << zero;
  EXPECT_EQ(std::string(static_cast<const char*>(m->symbol("rts_base_name")), 8), std::string("ZUMRIL\0\0", 8));
  EXPECT_EQ(std::string(static_cast<const char*>(m->symbol("oo_base_name")), 6), std::string("WEXO\0\0", 6));
  EXPECT_EQ(std::string(static_cast<const char*>(m->symbol("selector_probe_order")), 3), std::string("MS\0", 3));
  EXPECT_EQ(m->var<uint8_t>("found_major"), 1);
  EXPECT_EQ(m->var<uint8_t>("found_minor"), 0);
  for (const char* flag : {"report_shown", "found_via_registry", "entry_missing", "rts_preloaded",
                           "version_rejected", "used_default_version"})
    EXPECT_EQ(m->var<uint8_t>(flag), 0) << flag;
  for (const char* text : {"rts_path", "refused_path", "version_key_text", "version_value_text"})
    EXPECT_EQ(m->var<char>(text), 0) << text;
}

// Each AsLoaded test runs twice, and the value given to GetParam decides in SetUp whether the
// image is loaded away from its preferred base.
INSTANTIATE_TEST_SUITE_P(Base, AsLoaded, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Moved" : "Preferred"; });

}  // namespace
