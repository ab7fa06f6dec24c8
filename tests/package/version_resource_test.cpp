// The version resource of each shipped file as the system's version API
// reads it (GetFileVersionInfoA, VerQueryValueA), field by field against the
// project version that CMake gives this program (BRAXILON_PROJECT_VERSION);
// and the PE reader's reading of it (peimage/pe_version.cpp), which the
// tool uses, against the API's on files of every kind, and on damaged ones.
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>
#include "explain/observe/file_version.h"
#include "peimage/pe_version.h"
#include "peimage/pe_view.h"
#include "support/test_support.h"

namespace {

struct shipped_file {
  const char* path;  // relative to the build root
  const char* file_name;
  // Compared with the InternalName string and also the source of the test case's name, so two rows
  // must not share one.
  const char* internal_name;
  DWORD file_type;
  const char* description;
};

// googletest calls this to name the row in its messages; without it a row would print as a dump of
// raw bytes, pointers included.
void PrintTo(const shipped_file& f, std::ostream* out) { *out << f.path; }

const char product_name[] = "BRAXILON for the Quillmere run-time system";

const shipped_file shipped[] = {
    {"module/braxilon.dll", "braxilon.dll", "braxilon", VFT_DLL,
     "The program BRAXILON, called by the Quillmere run-time system"},
    {"module/braxilon-explain.exe", "braxilon-explain.exe", "braxilon-explain", VFT_APP,
     "Explains how braxilon.dll finds and binds its run-time library on this machine"},
};

struct project_version {
  unsigned major, minor, patch;
};

project_version cmake_version() {
  // Parts that sscanf does not reach keep this value, and the failed check below is not fatal, so
  // the tests go on and compare against numbers no real version would have.
  project_version v = {~0u, ~0u, ~0u};
  char end = 0;
  EXPECT_EQ(sscanf(BRAXILON_PROJECT_VERSION, "%u.%u.%u%c", &v.major, &v.minor, &v.patch, &end), 3)
      << "CMake's version " << BRAXILON_PROJECT_VERSION << " is not major.minor.patch";
  return v;
}

class VersionResource : public testing::TestWithParam<shipped_file> {};

TEST_P(VersionResource, EveryFieldFromTheProjectVersion) {
  const shipped_file& f = GetParam();
  const std::string path = build_path(f.path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << path << " has no version resource (error " << GetLastError() << ")";
  // VerQueryValueA hands out pointers into this buffer instead of copies, so it must stay alive
  // and unresized until the last string is compared.
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data())) << path;

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", &value, &length)) << "no fixed file information";
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  printf("%s FILEVERSION %u.%u.%u.%u, PRODUCTVERSION %u.%u.%u.%u, type %lu, OS 0x%lX\n", f.file_name,
         HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
         LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
         HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS), fixed->dwFileType, fixed->dwFileOS);
  const project_version v = cmake_version();
  // Each DWORD packs two 16-bit parts, the higher one first, and the fourth part is zero: 1.2.3
  // gives ms 0x00010002 and ls 0x00030000. Minor must stay below 65536, or its upper bits would
  // run into major.
  const DWORD ms = v.major << 16 | v.minor, ls = v.patch << 16;
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, ms) << "FILEVERSION";
  EXPECT_EQ(fixed->dwFileVersionLS, ls) << "FILEVERSION";
  EXPECT_EQ(fixed->dwProductVersionMS, ms) << "PRODUCTVERSION";
  EXPECT_EQ(fixed->dwProductVersionLS, ls) << "PRODUCTVERSION";
  // A flag bit counts only where the mask declares it valid, so the two are combined before the
  // comparison.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "no debug, pre-release or patched flag";
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, f.file_type);
  EXPECT_EQ(fixed->dwFileSubtype, 0u);

  // One language, U.S. English in Unicode, and its strings.
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", &value, &length)) << "no Translation";
  // Each translation is a pair of WORDs, language then code page, so four bytes mean exactly one;
  // a second language would make it eight. The check is fatal because both WORDs are read next.
  ASSERT_EQ(length, 4u);
  const auto* pair = static_cast<const WORD*>(value);
  EXPECT_EQ(pair[0], 0x0409);
  EXPECT_EQ(pair[1], 1200);
  char block[64];
  // The string table is named by the pair in hexadecimal, four digits each with leading zeros:
  // 0x0409 and 1200 (0x04B0) give "\StringFileInfo\040904b0\". The string's name is appended to
  // this in the loop.
  snprintf(block, sizeof block, "\\StringFileInfo\\%04x%04x\\", pair[0], pair[1]);

  const std::string version = BRAXILON_PROJECT_VERSION;
  const struct {
    const char* name;
    std::string want;
  } strings[] = {
      {"FileDescription", f.description}, {"FileVersion", version},
      {"InternalName", f.internal_name},  {"OriginalFilename", f.file_name},
      {"ProductName", product_name},      {"ProductVersion", version},
  };
  for (const auto& s : strings) {
    char* text = nullptr;
    UINT chars = 0;
    // On failure text may still be null, so both uses below depend on found. A missing string then
    // compares as empty, which fails again because every wanted text is non-empty.
    const bool found = VerQueryValueA(info.data(), (block + std::string(s.name)).c_str(),
                                      reinterpret_cast<void**>(&text), &chars);
    EXPECT_TRUE(found) << s.name << " missing";
    if (found) printf("%s %s: \"%s\" (%u characters with the NUL)\n", f.file_name, s.name, text, chars);
    EXPECT_EQ(found ? std::string(text) : std::string(), s.want) << s.name;
  }
}

// googletest accepts only letters, digits and underscores in a parameter's name, so
// "braxilon-explain" becomes "braxilon_explain".
INSTANTIATE_TEST_SUITE_P(Shipped, VersionResource, testing::ValuesIn(shipped), [](const auto& info) {
  std::string name = info.param.internal_name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
});

// The explain report's header line: the file version as the tool reads it,
// and nothing for a file without a version resource or no file at all.
TEST(VersionResource, FileVersionAsTheToolReadsIt) {
  const project_version v = cmake_version();
  const std::string want = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) + ".0";
  EXPECT_EQ(file_version(build_path("module/braxilon.dll")), want);
  EXPECT_EQ(file_version(build_path("module/braxilon-explain.exe")), want);
  EXPECT_EQ(file_version(build_path("tests/rt/v51s/ZUMRILS.DLL")), "") << "the stand-in has no version resource";
  EXPECT_EQ(file_version(build_path("module/no-such-file.dll")), "");
}

// The file version as the version API gives it, or "".
std::string api_version(const std::string& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (!size) return "";
  std::vector<char> info(size);
  void* value = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data()) || !VerQueryValueA(info.data(), "\\", &value, &length) ||
      length < sizeof(VS_FIXEDFILEINFO))
    return "";
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

// The module, the tool, a stand-in without a version resource, and the
// system's own libraries: the reader finds what the API finds.
TEST(VersionResource, PeReaderAgreesWithTheVersionApi) {
  char system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryA(system, sizeof system), 0u);
  const std::string files[] = {build_path("module/braxilon.dll"), build_path("module/braxilon-explain.exe"),
                               build_path("tests/rt/v51s/ZUMRILS.DLL"), std::string(system) + "\\kernel32.dll",
                               std::string(system) + "\\user32.dll", std::string(system) + "\\version.dll",
                               std::string(system) + "\\msvcrt.dll", std::string(system) + "\\shell32.dll"};
  for (const std::string& f : files) {
    const std::vector<uint8_t> bytes = read_file_bytes(f);
    ASSERT_FALSE(bytes.empty()) << f;
    const file_version_info v = version_of(pe_file(bytes));
    EXPECT_NE(v.state, version_found::damaged) << f;
    EXPECT_EQ(version_text(v), api_version(f)) << f;
    printf("%s: \"%s\"\n", f.c_str(), version_text(v).c_str());
  }
}

// The module's version resource damaged where its data entry or its block
// lie: a size or an address past the image is damage, a block that is not
// VS_VERSIONINFO is no version.
TEST(VersionResource, PeReaderOnADamagedResource) {
  const std::vector<uint8_t> good = read_file_bytes(build_path("module/braxilon.dll"));
  const pe_file pe(good);
  ASSERT_TRUE(pe.ok()) << pe.error();
  // The data entry: below the root, RT_VERSION, then its first number and language.
  const uint32_t root = pe.directory(pe::directory_resource).rva;
  const auto file_offset = [&](uint32_t rva) -> size_t {
    for (const pe_section& s : pe.sections())
      if (rva >= s.rva && rva < s.rva + s.raw_size) return s.raw_offset + (rva - s.rva);
    ADD_FAILURE() << "rva " << rva << " in no section";
    return 0;
  };
  const auto first_below = [&](uint32_t directory) {
    uint32_t offset;
    memcpy(&offset, &good[file_offset(root + directory) + sizeof(pe::resource_directory) + 4], 4);
    return offset & ~pe::resource_subdirectory;
  };
  const size_t data = file_offset(root + first_below(first_below(first_below(0))));
  uint32_t block_rva;
  memcpy(&block_rva, &good[data], 4);
  const size_t block = file_offset(block_rva);
  ASSERT_EQ(version_text(version_of(pe)), "1.0.0.0") << "the module's own, before any damage";

  struct row {
    const char* what;
    size_t at;
    uint32_t value;
    version_found want;
  } rows[] = {
      {"the size past the section", data + 4, 0x10000, version_found::damaged},
      {"the size beyond any version resource", data + 4, 0xFFFFFFF0, version_found::damaged},
      {"the address past the image", data, 0x7FFF0000, version_found::damaged},
      {"the block's key", block + 6, 0x00580058, version_found::none},
      {"the fixed information's signature", block + 40, 0x12345678, version_found::none},
      {"the block's length shorter than its value", block, 0x00340020, version_found::none},
  };
  for (const row& r : rows) {
    std::vector<uint8_t> bytes = good;
    memcpy(&bytes[r.at], &r.value, 4);
    const file_version_info v = version_of(pe_file(bytes));
    EXPECT_EQ(static_cast<int>(v.state), static_cast<int>(r.want)) << r.what;
    EXPECT_EQ(version_text(v), "") << r.what;
  }
}

}  // namespace
