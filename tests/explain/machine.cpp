// See machine.h.
#include "explain/machine.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include "explain/corrupt_image.h"
#include "support/process.h"

namespace {

// Machines of one process, numbered, so that a row can make a fresh one.
unsigned machines_made = 0;

// The file offset of the export address table's entry for the named export.
uint32_t export_slot(const image& m, const char* name) {
  const uint32_t dir = m.exports();
  for (uint32_t i = 0; i < m.rd32(dir + exp_name_count); ++i) {
    const uint32_t text = m.offset_of(m.rd32(m.offset_of(m.rd32(dir + exp_names)) + 4 * i));
    if (text && text < m.b.size() && strcmp(reinterpret_cast<const char*>(&m.b[text]), name) == 0) {
      const uint16_t ordinal = static_cast<uint16_t>(m.rd32(m.offset_of(m.rd32(dir + exp_ordinals)) + 2 * i) & 0xFFFF);
      return m.offset_of(m.rd32(dir + exp_functions)) + 4u * ordinal;
    }
  }
  ADD_FAILURE() << "no export " << name;
  return 0;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string standin_file(const std::string& from) {
  if (from.find('\\') != std::string::npos) return build_path("tests/rt/") + from;
  // The one library of the stand-in's folder.
  WIN32_FIND_DATAA found;
  const std::string dir = build_path("tests/rt/") + from;
  HANDLE h = FindFirstFileA((dir + "\\*.DLL").c_str(), &found);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << dir;
  if (h == INVALID_HANDLE_VALUE) return "";
  FindClose(h);
  return dir + "\\" + found.cFileName;
}

void set_value(registry_sandbox& sandbox, const std::string& key, const std::string& name, const std::string& text,
               DWORD type = REG_SZ) {
  sandbox.set(std::string(product_key) + (key.empty() ? "" : "\\" + key), name.c_str(), type, sz(text));
}

}  // namespace

std::vector<uint8_t> pe64_library(const char* dll_name, uint8_t major, uint8_t minor) {
  constexpr uint32_t file_align = 0x200, section_rva = 0x1000;
  std::vector<uint8_t> b(2 * file_align, 0);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(b.data());
  dos->e_magic = IMAGE_DOS_SIGNATURE;
  dos->e_lfanew = 0x40;
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(b.data() + 0x40);
  nt->Signature = IMAGE_NT_SIGNATURE;
  nt->FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
  nt->FileHeader.NumberOfSections = 1;
  nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
  nt->FileHeader.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE | IMAGE_FILE_DLL;
  IMAGE_OPTIONAL_HEADER64& o = nt->OptionalHeader;
  o.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  o.ImageBase = 0x180000000ull;
  o.SectionAlignment = section_rva;
  o.FileAlignment = file_align;
  o.MajorOperatingSystemVersion = 6;
  o.MajorSubsystemVersion = 6;
  o.SizeOfImage = 2 * section_rva;
  o.SizeOfHeaders = file_align;
  o.Subsystem = IMAGE_SUBSYSTEM_WINDOWS_GUI;
  o.DllCharacteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  o.SizeOfStackReserve = 0x100000, o.SizeOfStackCommit = 0x1000, o.SizeOfHeapReserve = 0x100000, o.SizeOfHeapCommit = 0x1000;
  o.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  auto* s = reinterpret_cast<IMAGE_SECTION_HEADER*>(b.data() + 0x40 + sizeof(IMAGE_NT_HEADERS64));
  memcpy(s->Name, ".rdata", 6);
  s->VirtualAddress = section_rva;
  s->SizeOfRawData = file_align;
  s->PointerToRawData = file_align;
  s->Characteristics = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
  // The section: the export directory, its three tables, the names, the record.
  uint8_t* d = b.data() + file_align;
  const uint32_t functions = 0x40, names = 0x44, ordinals = 0x48, name = 0x50, export_name = 0x60, record = 0x80;
  auto* e = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(d);
  e->Name = section_rva + name;
  e->Base = 1;
  e->NumberOfFunctions = 1;
  e->NumberOfNames = 1;
  e->AddressOfFunctions = section_rva + functions;
  e->AddressOfNames = section_rva + names;
  e->AddressOfNameOrdinals = section_rva + ordinals;
  const uint32_t record_rva = section_rva + record, export_name_rva = section_rva + export_name;
  memcpy(d + functions, &record_rva, 4);
  memcpy(d + names, &export_name_rva, 4);
  strcpy(reinterpret_cast<char*>(d + name), dll_name);
  strcpy(reinterpret_cast<char*>(d + export_name), "qX_QXid");
  d[record + 88] = major;
  d[record + 89] = minor;
  s->Misc.VirtualSize = record + 128;
  o.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT] = {section_rva, record};
  return b;
}

void make_machine_file(const std::string& path, const std::string& from) {
  CreateDirectoryA(path.substr(0, path.find_last_of('\\')).c_str(), nullptr);
  if (from == "folder") {
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path;
  } else if (from.rfind("pe64:", 0) == 0) {
    const std::string v = from.substr(5);
    write_file(path, pe64_library(path.substr(path.find_last_of('\\') + 1).c_str(),
                                  static_cast<uint8_t>(std::stoi(v)), static_cast<uint8_t>(std::stoi(v.substr(2)))));
  } else if (from == "qxid-outside") {
    image m = image_of(read_file_bytes(standin_file("v51s")));
    m.wr32(export_slot(m, "qX_QXid"), 0x7FF00000);
    write_file(path, m.b);
  } else if (from == "import-damaged") {
    std::vector<uint8_t> b = read_file_bytes(standin_file("v51s"));
    const std::string name = "VirtualQuery";
    const auto at = std::search(b.begin(), b.end(), name.c_str(), name.c_str() + name.size() + 1);
    ASSERT_NE(at, b.end());
    at[name.size() - 1] = 'X';
    write_file(path, b);
  } else {
    ASSERT_TRUE(CopyFileA(standin_file(from).c_str(), path.c_str(), FALSE)) << from;
  }
}

machine::machine(const std::vector<installed_version>& versions, const std::vector<machine_file>& files,
                 const std::vector<machine_value>& values) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  made_ = std::string(temp) + "braxilon-machine-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(++machines_made);
  remove_tree(utf16_of(made_));
  CreateDirectoryA(made_.c_str(), nullptr);
  for (const installed_version& v : versions) {
    const std::string folder = made_ + "\\" + v.version;
    CreateDirectoryA(folder.c_str(), nullptr);
    if (!v.library.empty()) {
      const std::string from = v.library;
      const bool own = from.rfind("pe64:", 0) == 0 || from == "qxid-outside" || from == "import-damaged" || from == "folder";
      const std::string file = own ? std::string("ZUMRILS.DLL") : standin_file(from).substr(standin_file(from).find_last_of('\\') + 1);
      make_machine_file(folder + "\\" + file, from);
    }
    set_value(sandbox_, v.version + "\\COBOL", "Version", v.version);
    set_value(sandbox_, v.version + "\\COBOL\\" + v.version + "\\Install", "BIN", v.bin.empty() ? folder : expand(v.bin),
              v.bin_type);
    if (v.is_default) set_value(sandbox_, "", "DefaultVersion", v.version);
  }
  for (const machine_file& f : files) make_machine_file(made_ + "\\" + f.path, f.from);
  for (const machine_value& v : values) set_value(sandbox_, v.key, v.name, expand(v.data));
}

machine::~machine() { remove_tree(utf16_of(made_)); }

std::string machine::expand(std::string text) const {
  for (size_t at; (at = text.find("{made}")) != std::string::npos;) text.replace(at, 6, made_);
  // The machine's folder through the variable TEMP, as an installer may write it.
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string through_temp = "%TEMP%\\" + made_.substr(strlen(temp));
  for (size_t at; (at = text.find("{%made}")) != std::string::npos;) text.replace(at, 7, through_temp);
  return expand_folders(text);
}
