// The program's records as the module is loaded, at its preferred base and
// relocated: program_descriptor, call_name_table, entry_descriptor,
// init_template and the program's names, static_area and where its fields
// lie, and the exports; and a call of the relocated module.
#include <cstring>
#include "program_harness.h"

namespace {

// Stores in the machine's own byte order, little-endian on x86; memcpy allows any alignment.
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Stops at the first difference, so one shifted field gives one failure and not dozens.
// ADD_FAILURE lets the calling test go on, and the unary plus prints a byte as a number, not as a
// character.
void expect_bytes(const uint8_t* got, const uint8_t* want, size_t n, const char* what) {
  for (size_t i = 0; i < n; ++i)
    if (got[i] != want[i]) {
      ADD_FAILURE() << what << ": byte " << i << " is " << std::hex << +got[i] << ", not " << +want[i];
      return;
    }
}

// Answers only for the page that holds p. Copy-on-write counts as writable, since that is how
// Windows maps the data pages of an image until the first write.
bool writable(const void* p) {
  MEMORY_BASIC_INFORMATION mbi;
  if (!VirtualQuery(p, &mbi, sizeof mbi)) return false;
  return (mbi.Protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Runs each test with the module at its preferred base (false) and moved elsewhere (true).
// Expected pointers are built from symbol addresses in the loaded module, so a pointer field that
// is not relocated fails in the second run.
class ProgramRecords : public testing::TestWithParam<bool> {
 protected:
  // A failed ASSERT here is fatal, and googletest then skips the test body, so no test runs
  // without a module.
  void SetUp() override {
    if (GetParam()) {
      handle_ = load_module_away(module_path("").c_str());
      ASSERT_NE(handle_, nullptr);
      const module_symbols syms(syms_path(""));
      ASSERT_NE(reinterpret_cast<uintptr_t>(handle_), syms.image_base()) << "not relocated";
    } else {
      handle_ = LoadLibraryA(module_path("").c_str());
      ASSERT_NE(handle_, nullptr);
    }
  }
  module_under_test m() const { return module_under_test(handle_, ""); }
  uint32_t at(const char* name) const { return as_address(m().symbol(name)); }
  HMODULE handle_ = nullptr;
};

TEST_P(ProgramRecords, ProgramDescriptor) {
  const auto* d = static_cast<const uint8_t*>(m().symbol("program_descriptor"));
  // Starts as zeros, so the bytes not filled in below, such as 4 to 23 and 72 to 79, are also
  // checked to be 0.
  uint8_t want[92] = {};
  put32(want + 0, at("init_template") + 16);
  put32(want + 24, at("alternate_entry"));
  put32(want + 28, at("call_name_table"));
  // The descriptor points into itself: middle starts at offset 40 and its byte 18 is 0x24, so 40 +
  // 18 = 58 is the string "$".
  put32(want + 36, at("program_descriptor") + 58);
  const uint8_t middle[] = {0x02, 0x00, 0x94, 0x00, 0x00, 0x21, 0x00, 0x00, 0x1D, 0, 0, 0,
                            'C',  'R',  'D',  'B',  0x2E, 0x2C, 0x24, 0x00, 20,   0, 3, 0,
                            0x30, 0x01, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x40};
  memcpy(want + 40, middle, sizeof middle);
  put32(want + 80, at("_qXldhandle"));
  expect_bytes(d, want, sizeof want, "program_descriptor");
  EXPECT_EQ(as_address(d) % 4, 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(load32(d))), "braxilon");
  EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(load32(d + 36))), "$");
  EXPECT_EQ(d[48] & 0x08, 0x08) << "INIT_ON_CALL";
}

TEST_P(ProgramRecords, EntryDescriptorAndInitTemplate) {
  const auto* e = static_cast<const uint8_t*>(m().symbol("entry_descriptor"));
  const uint8_t entry_want[] = {0x01, 0x00, 0x12, 0x00, 0x00, 0x00};
  expect_bytes(e, entry_want, sizeof entry_want, "entry_descriptor");
  const auto* t = static_cast<const uint8_t*>(m().symbol("init_template"));
  // The first name starts at byte 16, behind the template's own bytes; offset 0 of
  // program_descriptor points there.
  const uint8_t template_want[] = {0x81, 0x82, 0x7C, 0x82, 0x04, 0x00, 0x81, 0x20, 0x82, 0x04, 0x00, 0x82,
                                   0x02, 0x00, 0x87, 0x10, 'b',  'r',  'a',  'x',  'i',  'l',  'o',  'n',
                                   0,    'B',  'R',  'A',  'X',  'I',  'L',  'O',  'N',  0};
  expect_bytes(t, template_want, sizeof template_want, "init_template and the names");
}

TEST_P(ProgramRecords, CallNameTable) {
  const auto* t = static_cast<const uint8_t*>(m().symbol("call_name_table"));
  ASSERT_EQ(load32(t), 144u);
  size_t at = 4, names = 0, total = 0;
  // An entry is a 4-byte slot, a 2-byte length, the name and a space, so 7 bytes plus the name.
  // Six entries with 102 name bytes make 6 * 7 + 102 = 144, the size in the first word, which does
  // not count itself: the walk must end at exactly 148.
  while (at < 148) {
    EXPECT_EQ(load32(t + at), 0u) << "slot of entry " << names;
    const size_t length = static_cast<size_t>(t[at + 4]) << 8 | t[at + 5];  // big-endian
    ASSERT_GT(length, 0u);
    // Must stop the test before the name is read, or a wrong length would lead the loop out of the
    // table.
    ASSERT_LE(at + 6 + length + 1, 148u) << "entry " << names << " runs past the table";
    for (size_t i = 0; i < length; ++i) EXPECT_TRUE(t[at + 6 + i] > ' ' && t[at + 6 + i] < 0x7F);
    EXPECT_EQ(t[at + 6 + length], ' ') << "entry " << names << " ends in a space";
    total += length;
    ++names;
    at += 6 + length + 1;
  }
  EXPECT_EQ(at, 148u);
  EXPECT_EQ(names, 6u);
  EXPECT_EQ(total, 102u);
  EXPECT_TRUE(writable(t));
}

TEST_P(ProgramRecords, StaticAreaAndItsFields) {
  const uint32_t area = at("static_area");
  const auto* bytes = static_cast<const uint8_t*>(m().symbol("static_area"));
  for (size_t i = 0; i < 868; ++i)
    if (bytes[i]) {
      ADD_FAILURE() << "static_area byte " << i << " is not 0 at load";
      break;
    }
  EXPECT_TRUE(writable(bytes));
  // 868 bytes are less than a page and so touch at most two; checking the first and last byte
  // covers the whole area.
  EXPECT_TRUE(writable(bytes + 867));
  const struct {
    const char* name;
    uint32_t offset;
  } fields[] = {
      {"frame_header", 0},          {"saved_stack", 4},       {"saved_frame", 8},
      {"caller_descriptor", 36},    {"saved_entry_descriptor", 48}, {"parameter_slots", 56},
      {"chain_record", 72},         {"caller_link", 72},      {"activation_flags", 72 + 50},
      {"frame_base", 128},          {"working_data", 136},    {"return_code", 136 + 672},
  };
  // Differences from the start of the area do not depend on the load address, so one table serves
  // both runs.
  for (const auto& f : fields) EXPECT_EQ(at(f.name) - area, f.offset) << f.name;
  EXPECT_EQ(m().var<uint32_t>("run_unit_ready"), 0u);
}

TEST_P(ProgramRecords, OnlyBraxilonIsExported) {
  EXPECT_EQ(as_address(reinterpret_cast<const void*>(GetProcAddress(handle_, "BRAXILON"))), at("BRAXILON"));
  // Ordinal 1 must lead to the same routine as the name.
  EXPECT_EQ(as_address(reinterpret_cast<const void*>(GetProcAddress(handle_, MAKEINTRESOURCEA(1)))), at("BRAXILON"));
  for (const char* hidden : {"alternate_entry", "_alternate_entry", "main_procedure", "activate_program",
                             "program_exit", "init_run_unit", "static_area"})
    EXPECT_EQ(GetProcAddress(handle_, hidden), nullptr) << hidden;
}

TEST_P(ProgramRecords, ACallWorks) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  use_runtime({"v51s"});
  const auto* entry = reinterpret_cast<const void*>(GetProcAddress(handle_, "BRAXILON"));
  uint8_t block[16];
  memset(block, 0xFF, sizeof block);
  const caller_result r = call_program(caller_plain, entry, block);
  EXPECT_EQ(r.eax, 0u);
  // The status 4 lies little-endian at offsets 5 to 8, and the 0xFF bytes on both sides show that
  // the store is neither wider nor misplaced.
  const uint8_t want[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0, 0xFF, 0xFF};
  expect_bytes(block, want, sizeof want, "block");
  EXPECT_EQ(m().var<uint32_t>("frame_base"), r.frame);
  EXPECT_EQ(journal_count(j, "ZUMRILS", "_qXgprogunchain"), 1);
}

INSTANTIATE_TEST_SUITE_P(Base, ProgramRecords, testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Relocated" : "Preferred"); });

}  // namespace
