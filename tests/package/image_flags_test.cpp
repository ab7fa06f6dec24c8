// What a security scanner reads in each shipped image, pinned for the
// toolchain this tree is built with: DllCharacteristics, the subsystem
// version, every section's contents and access flags, the debug directory
// with the build id its debug file shares, the checksum, and the stack
// protection's routine, linked in and called. A row that no
// longer holds prints the image's whole section table as rows.
#include <windows.h>
#include <imagehlp.h>
#include <gtest/gtest.h>
#include <cstring>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>
#include "peimage/pe_view.h"
#include "shipping/image_layout.h"
#include "support/test_support.h"

// The records of shipping/image_layout.h lie as the system's do.
static_assert(sizeof(pe::debug_directory) == sizeof(IMAGE_DEBUG_DIRECTORY) &&
                  offsetof(pe::debug_directory, type) == offsetof(IMAGE_DEBUG_DIRECTORY, Type) &&
                  offsetof(pe::debug_directory, raw_offset) == offsetof(IMAGE_DEBUG_DIRECTORY, PointerToRawData),
              "debug directory entry");
static_assert(pe::directory_debug == IMAGE_DIRECTORY_ENTRY_DEBUG && pe::debug_codeview == IMAGE_DEBUG_TYPE_CODEVIEW,
              "debug directory");
static_assert(pe::dll_no_seh == IMAGE_DLLCHARACTERISTICS_NO_SEH &&
                  pe::dll_terminal_server_aware == IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE,
              "DllCharacteristics");

namespace {

// The bits of a section's characteristics that say what it holds and how
// it is mapped; the rest (alignment, linker notes) mean nothing in an image.
constexpr uint32_t access_mask = IMAGE_SCN_CNT_CODE | IMAGE_SCN_CNT_INITIALIZED_DATA |
                                 IMAGE_SCN_CNT_UNINITIALIZED_DATA | IMAGE_SCN_MEM_DISCARDABLE |
                                 IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;
constexpr uint32_t code = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
constexpr uint32_t read_only = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
constexpr uint32_t read_write = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;
constexpr uint32_t discarded = read_only | IMAGE_SCN_MEM_DISCARDABLE;
// The module's unnamed stub section: the stubs rewrite themselves in place.
constexpr uint32_t stubs = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;

struct section_row {
  const char* name;  // as the string table gives a long one; lld cuts its own to 8 bytes
  uint32_t access;
};

// Neither image registers a structured exception handler (a frame on
// fs:[0]): NO_SEH (tests/package/seh_frames_test.sh checks the code).
constexpr uint16_t dll_flags = IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE | IMAGE_DLLCHARACTERISTICS_NX_COMPAT |
                               IMAGE_DLLCHARACTERISTICS_NO_SEH;

#ifdef __clang__
// lld: 6.0, a DLL marked for the GUI subsystem and a program
// terminal-server aware, by default.
constexpr uint16_t subsystem_major = 6, program_flags = dll_flags | IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE;
constexpr uint16_t module_subsystem = IMAGE_SUBSYSTEM_WINDOWS_GUI;
const section_row module_sections[] = {
    {".text", code},             {".rdata", read_only}, {".buildid", read_only}, {".data", read_write},
    {".eh_fram", read_only},    {"", stubs},           {".rsrc", read_only},    {".reloc", discarded},
    {".gnu_debuglink", discarded},
};
const section_row program_sections[] = {
    {".text", code},        {".rdata", read_only},    {".buildid", read_only}, {".data", read_write},
    {".eh_fram", read_only}, {".gcc_exc", read_only}, {".gcc_exc", read_write}, {".tls", read_write},
    {".rsrc", read_only},   {".reloc", discarded},    {".gnu_debuglink", discarded},
};
#else
// GNU ld: 4.0, a DLL marked for the console subsystem; its code sections
// also say they hold initialised data.
constexpr uint16_t subsystem_major = 4, program_flags = dll_flags;
constexpr uint16_t module_subsystem = IMAGE_SUBSYSTEM_WINDOWS_CUI;
constexpr uint32_t gnu_code = code | IMAGE_SCN_CNT_INITIALIZED_DATA;
constexpr uint32_t zeroed = IMAGE_SCN_CNT_UNINITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;
const section_row module_sections[] = {
    {".text", gnu_code},  {".data", read_write}, {"", stubs},          {".buildid", read_only},
    {".eh_frame", read_only}, {".bss", zeroed},  {".edata", read_only}, {".idata", read_write},
    {".CRT", read_write}, {".rsrc", read_only},  {".reloc", discarded}, {".gnu_debuglink", discarded},
};
const section_row program_sections[] = {
    {".text", gnu_code},  {".data", read_write}, {".rdata", read_only},  {".buildid", read_only},
    {".eh_frame", read_only}, {".bss", zeroed},  {".idata", read_write}, {".CRT", read_write},
    {".tls", read_write}, {".rsrc", read_only},  {".reloc", discarded},  {".gnu_debuglink", discarded},
};
#endif

struct shipped_image {
  const char* path;    // relative to the build root
  const char* linked;  // its unstripped link, with its COFF symbols; the same sections
  uint16_t subsystem, dll_characteristics;
  const section_row* sections;
  size_t section_count;
};

void PrintTo(const shipped_image& i, std::ostream* out) { *out << i.path; }

const shipped_image images[] = {
    {"module/braxilon.dll", "braxilon-link/braxilon.dll", module_subsystem, dll_flags, module_sections,
     std::size(module_sections)},
    {"module/braxilon-explain.exe", "explain/braxilon_explain-link/braxilon-explain.exe", IMAGE_SUBSYSTEM_WINDOWS_CUI,
     program_flags, program_sections, std::size(program_sections)},
};

class ShippedImage : public testing::TestWithParam<shipped_image> {
 protected:
  void SetUp() override {
    bytes = read_file_bytes(build_path(GetParam().path));
    ASSERT_GT(bytes.size(), 1024u) << GetParam().path;
    pe.emplace(bytes);
    ASSERT_TRUE(pe->ok()) << pe->error();
  }
  std::vector<uint8_t> bytes;
  std::optional<pe_file> pe;
};

TEST_P(ShippedImage, HeaderFlagsAndEverySection) {
  const pe::optional_header32& o = pe->optional_header();
  EXPECT_EQ(o.dll_characteristics, GetParam().dll_characteristics) << std::hex << o.dll_characteristics;
  EXPECT_EQ(o.subsystem, GetParam().subsystem);
  EXPECT_EQ(o.major_subsystem_version, subsystem_major);
  EXPECT_EQ(o.minor_subsystem_version, 0);
  EXPECT_EQ(o.major_os_version, subsystem_major);
  EXPECT_EQ(o.minor_os_version, 0);
  EXPECT_EQ(pe->file_header().time_date_stamp, 0u);
  EXPECT_EQ(pe->directory(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG).rva, 0u) << "SafeSEH and CFG tables need one";

  std::ostringstream actual;
  bool same = pe->sections().size() == GetParam().section_count;
  for (size_t i = 0; i < pe->sections().size(); ++i) {
    const pe_section& s = pe->sections()[i];
    const std::string name = pe::full_section_name(*pe, s, bytes.data(), bytes.size());
    const uint32_t access = s.characteristics & access_mask;
    actual << "    {\"" << name << "\", 0x" << std::hex << access << "},\n";
    if (i < GetParam().section_count)
      same = same && name == GetParam().sections[i].name && access == GetParam().sections[i].access;
    // The stub section is the one part both writable and executable.
    if ((access & IMAGE_SCN_MEM_WRITE) && (access & IMAGE_SCN_MEM_EXECUTE)) {
      EXPECT_EQ(name, "") << "writable code";
    }
  }
  EXPECT_TRUE(same) << GetParam().path << " has these sections, in order:\n" << actual.str();
}

// The CodeView record a debug directory entry points to, read from the file.
struct build_id {
  bool found = false;
  uint8_t guid[16] = {};
  uint32_t age = 0;
  std::string file_name;
};

build_id build_id_of(const pe_file& pe, const std::vector<uint8_t>& bytes) {
  build_id id;
  const pe::data_directory d = pe.directory(IMAGE_DIRECTORY_ENTRY_DEBUG);
  EXPECT_EQ(d.size, sizeof(pe::debug_directory)) << "one entry";
  // The debug file keeps the section's bytes at another file offset: find
  // the entry through its section.
  for (const pe_section& s : pe.sections()) {
    if (d.rva < s.rva || uint64_t{d.rva} + d.size > uint64_t{s.rva} + s.raw_size || !s.raw_size) continue;
    EXPECT_FALSE(s.characteristics & IMAGE_SCN_MEM_DISCARDABLE) << "the loader maps the build id";
    pe::debug_directory entry;
    memcpy(&entry, bytes.data() + s.raw_offset + (d.rva - s.rva), sizeof entry);
    EXPECT_EQ(entry.type, pe::debug_codeview);
    EXPECT_EQ(entry.time_date_stamp, 0u);
    EXPECT_GE(entry.rva, s.rva);
    const uint64_t record = uint64_t{s.raw_offset} + (entry.rva - s.rva);
    if (entry.size_of_data < sizeof(pe::codeview_rsds) + 1 || record + entry.size_of_data > bytes.size() ||
        entry.rva + uint64_t{entry.size_of_data} > uint64_t{s.rva} + s.raw_size) {
      ADD_FAILURE() << "the CodeView record lies outside its section";
      return id;
    }
    pe::codeview_rsds rsds;
    memcpy(&rsds, bytes.data() + record, sizeof rsds);
    EXPECT_EQ(memcmp(rsds.signature, "RSDS", 4), 0);
    memcpy(id.guid, rsds.guid, sizeof id.guid);
    id.age = rsds.age;
    const char* name = reinterpret_cast<const char*>(bytes.data() + record + sizeof rsds);
    id.file_name.assign(name, strnlen(name, entry.size_of_data - sizeof rsds));
    id.found = true;
  }
  return id;
}

TEST_P(ShippedImage, BuildIdThatItsDebugFileShares) {
  const build_id shipped = build_id_of(*pe, bytes);
  ASSERT_TRUE(shipped.found) << "no debug directory in a mapped section";
  EXPECT_NE(std::vector<uint8_t>(shipped.guid, shipped.guid + 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(shipped.age, 1u);
  EXPECT_EQ(shipped.file_name, "") << "no PDB is named";

  const std::vector<uint8_t> debug_bytes = read_file_bytes(build_path(GetParam().path) + ".debug");
  const pe_file debug(debug_bytes);
  ASSERT_TRUE(debug.headers_ok()) << debug.error();
  const build_id kept = build_id_of(debug, debug_bytes);
  ASSERT_TRUE(kept.found) << "the debug file has no build id";
  EXPECT_EQ(memcmp(kept.guid, shipped.guid, 16), 0) << "the debug file is not this image's";
  EXPECT_EQ(kept.age, shipped.age);
}

// The checksum as the system computes it (imagehlp), not as the build does.
TEST_P(ShippedImage, ChecksumOfTheFileItself) {
  DWORD stored = 0, computed = 0;
  ASSERT_NE(CheckSumMappedFile(bytes.data(), static_cast<DWORD>(bytes.size()), &stored, &computed), nullptr);
  EXPECT_EQ(stored, pe->optional_header().checksum);
  EXPECT_EQ(computed, stored) << std::hex << "computed 0x" << computed << ", stored 0x" << stored;
}

// Stack protection: the image holds libssp's failure routine and guard
// (linked in: no libssp DLL is imported), and its own code calls the
// routine, from the functions the compiler protected.
TEST_P(ShippedImage, StackProtectionRoutineLinkedInAndCalled) {
  const std::vector<uint8_t> linked_bytes = read_file_bytes(build_path(GetParam().linked));
  const pe_file linked(linked_bytes);
  ASSERT_TRUE(linked.ok()) << linked.error();
  uint32_t routine = 0, guard = 0;
  ASSERT_TRUE(pe::symbol_rva(linked, linked_bytes.data(), linked_bytes.size(), "___stack_chk_fail", &routine))
      << GetParam().linked << " has no __stack_chk_fail";
  ASSERT_TRUE(pe::symbol_rva(linked, linked_bytes.data(), linked_bytes.size(), "___stack_chk_guard", &guard))
      << GetParam().linked << " has no __stack_chk_guard";
  for (const std::string& dll : pe->import_dlls()) EXPECT_EQ(dll.find("ssp"), std::string::npos) << dll;

  // Calls (E8 and a displacement) to the routine in the shipped image's code.
  unsigned calls = 0;
  bool in_code = false;
  for (const pe_section& s : pe->sections()) {
    if (!(s.characteristics & IMAGE_SCN_MEM_EXECUTE) || s.raw_offset + uint64_t{s.raw_size} > bytes.size()) continue;
    in_code = in_code || (routine >= s.rva && routine < s.rva + s.virtual_size);
    for (uint32_t i = 0; i + 5 <= s.raw_size && i + 5 <= s.virtual_size; ++i) {
      if (bytes[s.raw_offset + i] != 0xE8) continue;
      int32_t displacement;
      memcpy(&displacement, &bytes[s.raw_offset + i + 1], 4);
      if (s.rva + i + 5 + static_cast<uint32_t>(displacement) == routine) ++calls;
    }
  }
  EXPECT_TRUE(in_code) << "__stack_chk_fail lies in no code section";
  EXPECT_GT(calls, 0u) << "no function of " << GetParam().path << " is protected";
  printf("%s: %u calls of __stack_chk_fail\n", GetParam().path, calls);
}

// The module seeds its guard at process attach, before anything protected
// runs: loaded here, its guard is set, with its lowest byte 0.
TEST(ShippedModule, StackGuardSeededAtAttach) {
  HMODULE m = LoadLibraryA(build_path("module/braxilon.dll").c_str());
  ASSERT_NE(m, nullptr);
  const module_symbols syms(build_path("module/braxilon.syms"));
  const auto* guard = static_cast<const uint32_t*>(syms.address(m, "___stack_chk_guard"));
  ASSERT_NE(guard, nullptr);
  EXPECT_NE(*guard, 0u) << "the guard is the unseeded 0";
  EXPECT_EQ(*guard & 0xFF, 0u) << std::hex << *guard;
}

INSTANTIATE_TEST_SUITE_P(Shipped, ShippedImage, testing::ValuesIn(images), [](const auto& info) {
  return info.index == 0 ? std::string("braxilon") : std::string("braxilon_explain");
});

}  // namespace
