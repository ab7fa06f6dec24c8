// What the stand-in run-time libraries do for the program's tests, called
// directly on a static area of the test's own: the copies of the records
// they are handed, of their frame and of their stack, and what the type
// check and the dirtying variant do to the records.
#include <cstring>
#include "program_harness.h"

namespace {

// A static area laid out as the program's: frame_header (chain record at
// 72, parameter slots at 56), frame_base, working_data.
struct fake_area {
  uint8_t bytes[868];
  fake_area() {
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  }
  uint8_t* chain() { return bytes + 72; }
  uint8_t* slots() { return bytes + 56; }
  uint8_t* working() { return bytes + 136; }
};

template <class F>
F entry(HMODULE h, const char* name) {
  void* p = reinterpret_cast<void*>(GetProcAddress(h, name));
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F>(p);
}

HMODULE load_standin(const char* variant) {
  HMODULE h = LoadLibraryA(build_path((std::string("tests/rt/") + variant + "/ZUMRILS.DLL").c_str()).c_str());
  EXPECT_NE(h, nullptr) << variant;
  return h;
}

using typecheck_fn = uint32_t (*)(void*, void*, void*, uint32_t, const void*);
using one_fn = uint32_t (*)(void*);
using initdat_fn = uint32_t (*)(const void*, void*, uint32_t, uint32_t, const void*, uint32_t, const void*);

TEST(StandinRecords, CopiesArgumentsFrameAndStack) {
  journal* j = journal_create();
  record_copies* k = record_copies_create();
  ASSERT_NE(k, nullptr);
  HMODULE h = load_standin("v51s");
  fake_area area;
  // A second argument that is no address (below 64 KiB), rather than
  // whatever the compiler left on the stack above the first.
  using chain_and_number_fn = uint32_t (*)(void*, uint32_t);
  const auto chain = entry<chain_and_number_fn>(h, "_qXgprogchain");
  chain(area.chain(), 0x1234);
  const journal_call* c = journal_find(j, "ZUMRILS", "_qXgprogchain", 0);
  ASSERT_NE(c, nullptr);
  const call_copies* cc = record_copies_of(k, j, c);
  const uint8_t* seen = record_copy_bytes(cc, 0, as_address(area.chain()) - 72, 136 + 24);
  ASSERT_NE(seen, nullptr) << "128 bytes below the address to 160 above";
  EXPECT_EQ(memcmp(seen, area.bytes, 136 + 24), 0);
  EXPECT_EQ(record_copy_bytes(cc, 0, as_address(area.chain()) - 129, 1), nullptr);
  EXPECT_EQ(record_copy_bytes(cc, 0, as_address(area.chain()) + 160, 1), nullptr);
  const uint8_t* stack = record_copy_bytes(cc, RECORD_COPY_STACK, c->regs[4], 8);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(load32(stack), c->return_address);
  EXPECT_EQ(load32(stack + 4), as_address(area.chain()));
  EXPECT_NE(record_copy_bytes(cc, RECORD_COPY_FRAME, c->regs[5], 4), nullptr);
  EXPECT_EQ(c->args[1], 0x1234u);
  EXPECT_EQ(record_copy_bytes(cc, 1, c->args[1], 4), nullptr) << "not an address";
}

struct variant_row {
  const char* name;
  const char* variant;
  int slot0;    // what slot 0 holds after the type check: 0 nothing, 1 the first argument, 2 the other block
  bool dirty;   // initdat and unchain overwrite frame_header and frame_base
};
void PrintTo(const variant_row& r, std::ostream* os) { *os << r.name; }

const variant_row variant_rows[] = {
    {"FirstArgument", "v51s", 1, false},
    {"OtherBlock", "other_block_s", 2, false},
    {"NoBlock", "no_block_s", 0, false},
    {"Dirty", "dirty_s", 1, true},
};

class StandinVariant : public testing::TestWithParam<variant_row> {};

TEST_P(StandinVariant, TypeCheckAndRecords) {
  const variant_row& row = GetParam();
  journal_create();
  HMODULE h = load_standin(row.variant);
  fake_area area;
  memset(area.slots(), 0, 16);
  uint32_t arguments[2] = {0x12340000, 0x56780000};
  entry<typecheck_fn>(h, "_qXgtypecheck")(area.chain(), area.slots(), arguments, 0, nullptr);
  const void* other = reinterpret_cast<const void*>(GetProcAddress(h, "standin_other_block"));
  EXPECT_EQ(other != nullptr, row.slot0 == 2) << "exported by that variant only";
  const uint32_t want_slot0 = row.slot0 == 1 ? arguments[0] : row.slot0 == 2 ? as_address(other) : 0;
  EXPECT_EQ(load32(area.slots()), want_slot0);
  EXPECT_EQ(load32(area.slots() + 4), 0u);

  const fake_area untouched;
  memcpy(area.bytes, untouched.bytes, sizeof area.bytes);
  entry<initdat_fn>(h, "_qXginitdat_dll")(nullptr, area.working(), 732, 0, nullptr, 32,
                                                                     nullptr);
  for (size_t i = 0; i < sizeof area.bytes; ++i)
    ASSERT_EQ(area.bytes[i], row.dirty && i < 136 ? 0xA5 : untouched.bytes[i]) << "after initdat, byte " << i;
  memcpy(area.bytes, untouched.bytes, sizeof area.bytes);
  entry<one_fn>(h, "_qXgprogunchain")(area.chain());
  for (size_t i = 0; i < sizeof area.bytes; ++i)
    ASSERT_EQ(area.bytes[i], row.dirty && i < 136 ? 0xA5 : untouched.bytes[i]) << "after unchain, byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, StandinVariant, testing::ValuesIn(variant_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
