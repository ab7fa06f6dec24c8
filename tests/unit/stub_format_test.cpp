// Tests of the stub format's decoder against its encoder: every head a stub
// can have and some it cannot, the three stores of a rewrite one after the
// other, a reader outside the process that reads a stub twice around its
// claim, and which claim word a stub has.
#include <gtest/gtest.h>

#include <cstring>

#include "binding/stub_format.h"

namespace {

constexpr uint32_t slot = 0x6F449000;  // where binder_slot lies in the image
constexpr uint32_t at = 0x6F446020;    // the stub's address

struct head_case {
  const char* what;
  uint8_t bytes[6];
  stub_state state;
};

const head_case head_cases[] = {
    {"call through binder_slot", {0xFF, 0x15, 0x00, 0x90, 0x44, 0x6F}, stub_state::unbound},
    {"call through another slot", {0xFF, 0x15, 0x04, 0x90, 0x44, 0x6F}, stub_state::unknown},
    {"call through the slot a base away", {0xFF, 0x15, 0x00, 0x90, 0x45, 0x6F}, stub_state::unknown},
    {"jump to itself, first store", {0xEB, 0xFE, 0x00, 0x90, 0x44, 0x6F}, stub_state::being_rewritten},
    {"jump to itself, second store", {0xEB, 0xFE, 0x12, 0x34, 0x56, 0x00}, stub_state::being_rewritten},
    {"five-byte jump", {0xE9, 0x10, 0x20, 0x30, 0x40, 0x00}, stub_state::bound},
    {"five-byte jump with a stray sixth byte", {0xE9, 0xFE, 0xFF, 0xFF, 0xFF, 0x6F}, stub_state::bound},
    {"zeros", {0, 0, 0, 0, 0, 0}, stub_state::unknown},
    {"int3 filler", {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, stub_state::unknown},
    {"nops", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, stub_state::unknown},
    {"near call", {0xE8, 0x10, 0x20, 0x30, 0x40, 0x00}, stub_state::unknown},
    {"short jump elsewhere", {0xEB, 0x10, 0x00, 0x90, 0x44, 0x6F}, stub_state::unknown},
    {"jump through binder_slot", {0xFF, 0x25, 0x00, 0x90, 0x44, 0x6F}, stub_state::unknown},
    {"the call's bytes swapped", {0x15, 0xFF, 0x00, 0x90, 0x44, 0x6F}, stub_state::unknown},
    {"the self-jump's bytes swapped", {0xFE, 0xEB, 0x00, 0x90, 0x44, 0x6F}, stub_state::unknown},
};

const char* name_of(stub_state s) {
  switch (s) {
    case stub_state::unbound: return "unbound";
    case stub_state::being_rewritten: return "being rewritten";
    case stub_state::bound: return "bound";
    case stub_state::unknown: return "unknown";
  }
  return "?";
}

TEST(StubFormat, EveryHeadIsOneOfTheThreeOrUnknown) {
  for (const head_case& c : head_cases) {
    EXPECT_STREQ(name_of(stub_state_of(c.bytes, slot)), name_of(c.state)) << c.what;
    // Read twice with the claim free, the same.
    EXPECT_STREQ(name_of(stub_state_read(c.bytes, c.bytes, 0, slot)), name_of(c.state)) << c.what;
  }
}

// The three stores of rewrite_stub, as the binder makes them: each state in
// between reads as a rewrite under way, the last as the jump to the target.
TEST(StubFormat, EachStoreOfARewriteDecodes) {
  for (const uint32_t target : {0x10001000u, 0x6F4414B0u, at, at - 1, at + 5, 0u, 0xFFFFFFFFu}) {
    uint8_t stub[6] = {0xFF, 0x15, 0x00, 0x90, 0x44, 0x6F};
    ASSERT_EQ(stub_state_of(stub, slot), stub_state::unbound);
    const uint32_t d = jump_displacement(at, target);
    memcpy(stub, &stub_self_jump, 2);
    EXPECT_EQ(stub_state_of(stub, slot), stub_state::being_rewritten) << std::hex << target;
    const uint32_t tail = jump_tail(d);
    memcpy(stub + 2, &tail, 4);
    EXPECT_EQ(stub_state_of(stub, slot), stub_state::being_rewritten) << std::hex << target;
    const uint16_t head = jump_head(d);
    memcpy(stub, &head, 2);
    ASSERT_EQ(stub_state_of(stub, slot), stub_state::bound) << std::hex << target;
    EXPECT_EQ(jump_target(at, stub), target);
  }
}

// A reader that saw the bytes change, or the claim held, has met a rewrite;
// it never takes the mixture of two states for a jump.
TEST(StubFormat, TwoReadsAroundTheClaim) {
  const uint8_t unbound[6] = {0xFF, 0x15, 0x00, 0x90, 0x44, 0x6F};
  const uint8_t bound[6] = {0xE9, 0x10, 0x20, 0x30, 0x40, 0x00};
  // The head read before the first store, the tail after the second: the
  // call's opcode with a jump's displacement behind it.
  const uint8_t torn[6] = {0xFF, 0x15, 0x20, 0x30, 0x40, 0x00};
  EXPECT_EQ(stub_state_read(torn, bound, 0, slot), stub_state::being_rewritten);
  EXPECT_EQ(stub_state_read(unbound, bound, 0, slot), stub_state::being_rewritten);
  EXPECT_EQ(stub_state_read(bound, bound, 1, slot), stub_state::being_rewritten);
  EXPECT_EQ(stub_state_read(unbound, unbound, 1, slot), stub_state::being_rewritten);
  EXPECT_EQ(stub_state_read(bound, bound, 0, slot), stub_state::bound);
  EXPECT_EQ(stub_state_read(unbound, unbound, 0, slot), stub_state::unbound);
  // Read once, the torn bytes are no stub at all.
  EXPECT_EQ(stub_state_of(torn, slot), stub_state::unknown);
}

TEST(StubFormat, EachStubOfTheTableHasItsOwnClaimAndEveryOtherStubTheLast) {
  constexpr uint64_t table = 350;  // 22 units, the last one part-filled
  EXPECT_EQ(stub_claim_units(table), 22u);
  EXPECT_EQ(stub_claim_units(352), 22u);
  EXPECT_EQ(stub_claim_units(353), 23u);
  EXPECT_EQ(stub_claim_index(0, table), 0u);
  EXPECT_EQ(stub_claim_index(15, table), 0u);
  EXPECT_EQ(stub_claim_index(16, table), 1u);
  EXPECT_EQ(stub_claim_index(349, table), 21u);
  EXPECT_EQ(stub_claim_index(352, table), 22u);
  EXPECT_EQ(stub_claim_index(1u << 20, table), 22u);
  // Below the table, the offset wraps round.
  EXPECT_EQ(stub_claim_index(uint32_t(0) - 16u, table), 22u);
  EXPECT_EQ(stub_claim_index(uint64_t(0) - 16u, table), 22u);
}

}  // namespace
