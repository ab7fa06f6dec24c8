// The callable program through its two entries, called as programs of the
// run-time system call it (callers.S): how it identifies its caller, what
// the run-time library is handed and sees of the records, the switch to
// the static frame and back, the caller's registers and stack after the
// return, the request block and the return code; and program_exit on its
// own, behind bodies that leave the stack at different depths.
#include <climits>
#include <cstring>
#include "program_harness.h"

namespace {

constexpr uint32_t descriptor_d = 0xDE5C0001;
constexpr uint32_t earlier_word_20 = 0x11112222;  // offset 20 of chain_record before the call
constexpr uint32_t their_word_20 = 0x20202020;    // offset 20 of the caller's chain record

// A caller's chain record, as its marker routine hands it over.
struct their_chain {
  uint8_t bytes[56];
  explicit their_chain(uint32_t word_20 = their_word_20) {
    memset(bytes, 0x33, sizeof bytes);
    memcpy(bytes + 20, &word_20, 4);
  }
  uint32_t address() const { return as_address(bytes); }
};

// A request block: a pattern, with FF FF FF FF where the status goes.
struct request {
  uint8_t bytes[32];
  request() {
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
    memset(bytes + 5, 0xFF, 4);
  }
  // Only the status changed, to 04 00 00 00; or nothing at all.
  void expect(bool status_set) const {
    const request untouched;
    for (size_t i = 0; i < sizeof bytes; ++i) {
      const bool status = i >= 5 && i < 9;
      const uint8_t want = status && status_set ? (i == 5 ? 4 : 0) : untouched.bytes[i];
      EXPECT_EQ(bytes[i], want) << "block byte " << i;
    }
  }
};

void set32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool in_code_of(uint32_t address, const void* entry) {
  return address > as_address(entry) && address < as_address(entry) + 64;
}

// --- the kinds of caller, through both entries -------------------------

struct caller_row {
  const char* name;
  caller_fn caller;
  uint32_t marker;       // the routine the marker leads to: 1 ahead, 2 behind, 0 no marker
  bool gives_chain;      // the marker routine (would) give a chain record
};
void PrintTo(const caller_row& r, std::ostream* os) { *os << r.name; }

const caller_row caller_rows[] = {
    {"NoMarker", caller_plain, 0, false},
    {"MarkerAheadWithChain", caller_marker_ahead, 1, true},
    {"MarkerAheadWithoutChain", caller_marker_ahead, 1, false},
    {"MarkerBehindWithChain", caller_marker_behind, 2, true},
    {"MarkerBehindWithoutChain", caller_marker_behind, 2, false},
    // The right first byte, then the offset of a routine that would give a chain record.
    {"F7C3IsNoMarker", caller_f7c3, 0, true},
    // The right second byte.
    {"81C2IsNoMarker", caller_81c2, 0, true},
};

class CallerKind : public testing::TestWithParam<std::tuple<caller_row, bool>> {};

TEST_P(CallerKind, IdentifiesTheCallerAndSwitchesTheFrame) {
  const caller_row& row = std::get<0>(GetParam());
  const bool main_entry = std::get<1>(GetParam());
  program_fixture f;
  const their_chain theirs;
  marker_in = {descriptor_d, row.gives_chain ? theirs.address() : 0};
  uint8_t* chain = f.bytes("chain_record");
  set32(chain + 20, earlier_word_20);
  request block;
  const void* entry = main_entry ? f.braxilon() : f.alternate();
  const caller_result r = call_program(row.caller, entry, block.bytes);

  const bool marked = row.marker != 0;
  const bool known = marked && row.gives_chain;
  EXPECT_EQ(marker_out.calls, marked ? 1u : 0u);
  if (marked) {
    EXPECT_EQ(marker_out.which, row.marker);
    EXPECT_EQ(marker_out.argument, r.frame) << "the caller's frame pointer";
  }
  EXPECT_EQ(load32(chain + 0), known ? theirs.address() : 0u) << "caller_link";
  EXPECT_EQ(f.word("frame_header", 36), marked ? descriptor_d : 0u) << "caller_descriptor";
  EXPECT_EQ(load16(chain + 50), known ? 0x0080 : 0x8080) << "activation_flags";
  EXPECT_EQ(load32(chain + 20), known ? their_word_20 : earlier_word_20) << "offset 20 of chain_record";

  // The type check: its arguments, and the fields of steps 1 to 3 as it saw them.
  const auto typechecks = f.calls("_qXgtypecheck");
  ASSERT_EQ(typechecks.size(), 1u);
  const journal_call* tc = typechecks[0];
  EXPECT_EQ(tc->args[0], f.address("chain_record"));
  EXPECT_EQ(tc->args[1], f.address("parameter_slots"));
  EXPECT_EQ(tc->args[2], r.esp_at_call) << "the caller's argument list";
  EXPECT_EQ(tc->args[3], marked ? descriptor_d : 0u) << "call descriptor";
  EXPECT_EQ(tc->args[4], main_entry ? f.address("entry_descriptor") : 0u) << "entry descriptor";
  EXPECT_EQ(f.seen16(tc, 0, f.address("chain_record") + 50), known ? 0x0080 : 0x8080);
  EXPECT_EQ(f.seen(tc, 0, f.address("chain_record")), known ? theirs.address() : 0u);
  EXPECT_EQ(f.seen(tc, 0, f.address("frame_header") + 36), marked ? descriptor_d : 0u);

  // The frame: the entry's own for the type check and the unchain, whose
  // frame holds the caller's frame pointer and the return address;
  // frame_base for the chain and the exit check.
  const uint32_t entry_frame = tc->regs[5];
  EXPECT_LT(entry_frame, r.esp_at_call);
  EXPECT_EQ(f.seen(tc, RECORD_COPY_FRAME, entry_frame), r.frame);
  EXPECT_EQ(f.seen(tc, RECORD_COPY_FRAME, entry_frame + 4), r.return_address);
  const auto chains = f.calls("_qXgprogchain");
  const auto unchains = f.calls("_qXgprogunchain");
  ASSERT_EQ(chains.size(), 1u);
  ASSERT_EQ(unchains.size(), 1u);
  EXPECT_EQ(chains[0]->regs[5], f.address("frame_base"));
  EXPECT_EQ(unchains[0]->regs[5], entry_frame);
  EXPECT_EQ(unchains[0]->args[0], f.address("chain_record"));
  const auto exit_checks = f.calls("_qXgprogcheckexit");
  ASSERT_EQ(exit_checks.size(), main_entry ? 0u : 1u);
  if (!main_entry) {
    EXPECT_EQ(exit_checks[0]->regs[5], f.address("frame_base"));
    EXPECT_EQ(exit_checks[0]->args[0], f.address("chain_record"));
  }
  EXPECT_EQ(f.word("frame_base", 0), r.frame);
  EXPECT_EQ(f.word("frame_base", 4), r.return_address);

  // The caller's registers and stack are its own again.
  EXPECT_EQ(r.ebx, sentinel_ebx);
  EXPECT_EQ(r.esi, sentinel_esi);
  EXPECT_EQ(r.edi, sentinel_edi);
  EXPECT_EQ(r.ebp, r.frame);
  EXPECT_EQ(r.esp, r.esp_at_call) << "the caller removes its arguments";
  EXPECT_EQ(r.eax, 0u);
  block.expect(main_entry);
}

INSTANTIATE_TEST_SUITE_P(Rows, CallerKind, testing::Combine(testing::ValuesIn(caller_rows), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Braxilon" : "_Alternate");
                         });

// --- every field of an activation, as the run-time library sees it -----

// What an activation from a caller should have written, checked in the
// copies that _qXgprogchain (the last step) was handed; `previous` is the
// state the type check should still see of the fields of steps 5 to 8.
struct activation_view {
  uint32_t entry;              // the entry called
  uint32_t entry_descriptor;   // handed to the activation
  uint32_t caller_frame, return_address;
  uint32_t caller_descriptor, caller_link;
  uint16_t flags;
  uint32_t word_20;
};

void expect_activation(const program_fixture& f, const journal_call* chain_call, const activation_view& v) {
  const uint32_t header = f.address("frame_header");
  const uint32_t cr = f.address("chain_record");
  const uint32_t base = f.address("frame_base");
  const struct {
    const char* field;
    uint32_t got, want;
  } fields[] = {
      {"caller_link", f.seen(chain_call, 0, cr + 0), v.caller_link},
      {"chain_record+8", f.seen(chain_call, 0, cr + 8), f.address("program_descriptor")},
      {"chain_record+12", f.seen(chain_call, 0, cr + 12), f.word("program_descriptor", 4)},
      {"chain_record+20", f.seen(chain_call, 0, cr + 20), v.word_20},
      {"chain_record+24", f.seen(chain_call, 0, cr + 24), header},
      {"chain_record+28", f.seen(chain_call, 0, cr + 28), header},
      {"chain_record byte 48", f.seen(chain_call, 0, cr + 48) & 0xFF, 0},
      {"activation_flags", f.seen16(chain_call, 0, cr + 50), v.flags},
      {"chain_record word 54", f.seen16(chain_call, 0, cr + 54), 0},
      {"caller_descriptor", f.seen(chain_call, 0, header + 36), v.caller_descriptor},
      {"saved_entry_descriptor", f.seen(chain_call, 0, header + 48), v.entry_descriptor},
      {"frame_header+16", f.seen(chain_call, 0, header + 16), f.address("parameter_slots")},
      {"frame_header+20", f.seen(chain_call, 0, header + 20), f.address("working_data")},
      {"frame_header+24", f.seen(chain_call, 0, header + 24), cr},
      {"frame_header+28, whichever entry", f.seen(chain_call, 0, header + 28), f.address("BRAXILON")},
      {"frame_base: caller's frame", f.seen(chain_call, 0, base), v.caller_frame},
      {"frame_base: return address", f.seen(chain_call, 0, base + 4), v.return_address},
      {"slot 1", f.seen(chain_call, 0, f.address("parameter_slots") + 4), 0},
      {"slot 2", f.seen(chain_call, 0, f.address("parameter_slots") + 8), 0},
      {"slot 3", f.seen(chain_call, 0, f.address("parameter_slots") + 12), 0},
  };
  for (const auto& x : fields) EXPECT_EQ(x.got, x.want) << x.field << ", as " << chain_call->entry << " saw it";
}

class Activation : public testing::TestWithParam<bool> {};

TEST_P(Activation, RecordsAsTheRunTimeSeesThem) {
  const bool main_entry = GetParam();
  program_fixture f;
  uint8_t* chain = f.bytes("chain_record");
  set32(chain + 40, 0x40404040);
  request block;
  const void* entry = main_entry ? f.braxilon() : f.alternate();
  const caller_result r = call_program(caller_plain, entry, block.bytes);
  const journal_call* tc = f.calls("_qXgtypecheck").at(0);
  const journal_call* pc = f.calls("_qXgprogchain").at(0);
  const journal_call* uc = f.calls("_qXgprogunchain").at(0);
  const uint32_t header = f.address("frame_header");
  const uint32_t slots = f.address("parameter_slots");

  // The type check sees steps 1 to 3 done; frame_base, the saved words and
  // offsets 16 to 28 of frame_header still as before the first activation.
  for (uint32_t slot = 0; slot < 4; ++slot) EXPECT_EQ(f.seen(tc, 1, slots + 4 * slot), 0u) << "slot " << slot;
  for (uint32_t offset : {4u, 8u, 16u, 20u, 24u, 28u, 48u}) EXPECT_EQ(f.seen(tc, 0, header + offset), 0u) << offset;
  EXPECT_EQ(f.seen(tc, 0, f.address("frame_base")), 0u);
  EXPECT_EQ(f.seen(tc, 0, f.address("frame_base") + 4), 0u);
  EXPECT_EQ(f.seen(tc, 0, f.address("chain_record") + 24), header);

  // The chain sees everything.
  const activation_view want = {as_address(entry), main_entry ? f.address("entry_descriptor") : 0u,
                                r.frame, r.return_address, 0, 0, 0x8080, 0};
  expect_activation(f, pc, want);
  EXPECT_EQ(f.seen(pc, 0, slots), as_address(block.bytes)) << "slot 0, from the type check";
  EXPECT_EQ(f.seen(pc, 0, header + 8), tc->regs[5]) << "saved_frame: the entry's frame";
  // saved_stack: where activate_program's return address lay during the
  // type check, and where the body's lies while it runs.
  const uint32_t saved_stack = f.seen(pc, 0, header + 4);
  EXPECT_LT(saved_stack, tc->regs[5]);
  EXPECT_TRUE(in_code_of(f.seen(tc, RECORD_COPY_STACK, saved_stack), entry)) << "activate_program's return";
  if (!main_entry) {
    const journal_call* ec = f.calls("_qXgprogcheckexit").at(0);
    const uint32_t body_return = f.seen(ec, RECORD_COPY_STACK, saved_stack);
    EXPECT_TRUE(in_code_of(body_return, entry)) << "the body's return";
    EXPECT_NE(body_return, f.seen(tc, RECORD_COPY_STACK, saved_stack));
  }
  // Offset 40 of chain_record: 0 after BRAXILON's activation, untouched by the alternate entry.
  EXPECT_EQ(f.seen(pc, 0, f.address("chain_record") + 40), 0x40404040u);
  EXPECT_EQ(f.seen(uc, 0, f.address("chain_record") + 40), main_entry ? 0u : 0x40404040u);
  EXPECT_EQ(load32(chain + 40), main_entry ? 0u : 0x40404040u);
  EXPECT_TRUE(in_code_of(uc->return_address, entry));
  // Between calls the records keep the last activation's values.
  EXPECT_EQ(f.word("parameter_slots"), as_address(block.bytes));
  EXPECT_EQ(f.word("frame_header", 28), f.address("BRAXILON"));
  EXPECT_EQ(f.word("frame_header", 48), want.entry_descriptor);
}

INSTANTIATE_TEST_SUITE_P(Entry, Activation, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Braxilon" : "Alternate"); });

// --- two activations: nothing carried over, everything written again ---

struct call_kind {
  caller_fn caller;
  uint32_t descriptor;
  bool chain;  // the marker routine gives a chain record
};
const call_kind unmarked = {caller_plain, 0, false};
const call_kind known_caller = {caller_marker_ahead, 0xD0000001, true};
const call_kind other_known_caller = {caller_marker_behind, 0xD0000002, true};
const call_kind marked_without_chain = {caller_marker_behind, 0xD0000003, false};

struct sequence_row {
  const char* name;
  const char* runtime;
  call_kind first, second;
};
void PrintTo(const sequence_row& r, std::ostream* os) { *os << r.name; }

const sequence_row sequence_rows[] = {
    {"UnknownThenKnown", "v51s", unmarked, known_caller},
    {"KnownThenUnknown", "v51s", known_caller, unmarked},
    {"KnownThenMarkedWithoutChain", "v51s", known_caller, marked_without_chain},
    {"KnownThenOtherKnown", "v51s", known_caller, other_known_caller},
    // A run-time library that overwrites the records in its data
    // initialisation and its unchain.
    {"DirtiedUnknownThenKnown", "dirty_s", unmarked, known_caller},
    {"DirtiedKnownThenUnknown", "dirty_s", known_caller, unmarked},
    {"DirtiedKnownThenMarkedWithoutChain", "dirty_s", known_caller, marked_without_chain},
    {"DirtiedKnownThenKnown", "dirty_s", known_caller, other_known_caller},
};

class SecondActivation : public testing::TestWithParam<sequence_row> {};

TEST_P(SecondActivation, WritesEveryFieldAgain) {
  const sequence_row& row = GetParam();
  const bool dirty = strcmp(row.runtime, "dirty_s") == 0;
  program_fixture f(row.runtime);
  const their_chain first_chain(0x21212121), second_chain(0x22222222);
  request block1, block2;
  marker_in = {row.first.descriptor, row.first.chain ? first_chain.address() : 0};
  call_program(row.first.caller, f.braxilon(), block1.bytes);
  block1.expect(true);
  marker_in = {row.second.descriptor, row.second.chain ? second_chain.address() : 0};
  const caller_result r = call_program(row.second.caller, f.braxilon(), block2.bytes);
  block2.expect(true);
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.ebx, sentinel_ebx);
  EXPECT_EQ(r.esi, sentinel_esi);
  EXPECT_EQ(r.edi, sentinel_edi);
  EXPECT_EQ(r.ebp, r.frame);
  EXPECT_EQ(r.esp, r.esp_at_call);

  // Offset 20 keeps the value of the last known caller unless the run-time
  // library changed it since.
  uint32_t word_20 = dirty ? 0xA5A5A5A5 : row.first.chain ? 0x21212121 : 0;
  if (row.second.chain) word_20 = 0x22222222;
  const activation_view want = {as_address(f.braxilon()),
                                f.address("entry_descriptor"),
                                r.frame,
                                r.return_address,
                                row.second.descriptor,
                                row.second.chain ? second_chain.address() : 0,
                                static_cast<uint16_t>(row.second.chain ? 0x0080 : 0x8080),
                                word_20};
  const auto chains = f.calls("_qXgprogchain");
  ASSERT_EQ(chains.size(), 2u);
  expect_activation(f, chains[1], want);
  EXPECT_EQ(f.seen(chains[1], 0, f.address("parameter_slots")), as_address(block2.bytes));
  const auto typechecks = f.calls("_qXgtypecheck");
  ASSERT_EQ(typechecks.size(), 2u);
  EXPECT_EQ(typechecks[1]->args[3], row.second.descriptor);
  EXPECT_EQ(f.seen(chains[1], 0, f.address("frame_header") + 8), typechecks[1]->regs[5]) << "saved_frame";
  EXPECT_EQ(f.seen(f.calls("_qXgprogunchain").at(1), 0, f.address("chain_record") + 40), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, SecondActivation, testing::ValuesIn(sequence_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the return code ---------------------------------------------------

struct return_row {
  const char* name;
  uint32_t big_endian;  // the bytes of return_code, first byte highest
  int32_t result;
};
void PrintTo(const return_row& r, std::ostream* os) { *os << r.name; }

const return_row return_rows[] = {
    {"AtLoad", 0x00000000, 0},           {"Four", 0x00000004, 4},
    {"TwoHundredFiftyEight", 0x00000102, 258}, {"MinusOne", 0xFFFFFFFF, -1},
    {"AllBytesDiffer", 0x12345678, 0x12345678}, {"Lowest", 0x80000000, INT32_MIN},
};

class ReturnCode : public testing::TestWithParam<std::tuple<return_row, bool>> {};

TEST_P(ReturnCode, ComesBackInNativeOrder) {
  const return_row& row = std::get<0>(GetParam());
  const bool main_entry = std::get<1>(GetParam());
  program_fixture f;
  f.return_code_bytes(row.big_endian);
  uint8_t before[4];
  memcpy(before, f.bytes("return_code"), 4);
  request block;
  const caller_result r = call_program(caller_plain, main_entry ? f.braxilon() : f.alternate(), block.bytes);
  EXPECT_EQ(static_cast<int32_t>(r.eax), row.result);
  EXPECT_EQ(memcmp(f.bytes("return_code"), before, 4), 0) << "the program does not write it";
  block.expect(main_entry);  // the status is not byte-swapped
}

INSTANTIATE_TEST_SUITE_P(Rows, ReturnCode, testing::Combine(testing::ValuesIn(return_rows), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Braxilon" : "_Alternate");
                         });

// --- where the status goes ---------------------------------------------

struct block_row {
  const char* name;
  const char* runtime;   // what its type check puts into slot 0
  bool main_entry;
  bool callers_status;   // the caller's block gets the status
  bool others_status;    // the stand-in's own block gets it
};
void PrintTo(const block_row& r, std::ostream* os) { *os << r.name; }

const block_row block_rows[] = {
    {"CallersBlock", "v51s", true, true, false},
    {"AnotherBlockInSlotZero", "other_block_s", true, false, true},
    {"EmptySlotZero", "no_block_s", true, false, false},
    {"AlternateTouchesNoBlock", "v51s", false, false, false},
    {"AlternateTouchesNotEvenSlotZero", "other_block_s", false, false, false},
};

class StatusStore : public testing::TestWithParam<block_row> {};

TEST_P(StatusStore, GoesWhereSlotZeroPoints) {
  const block_row& row = GetParam();
  program_fixture f(row.runtime);
  f.return_code_bytes(0x00000102);
  request block;
  const caller_result r = call_program(caller_plain, row.main_entry ? f.braxilon() : f.alternate(), block.bytes);
  EXPECT_EQ(r.eax, 258u) << "returns normally";
  EXPECT_EQ(r.esp, r.esp_at_call);
  EXPECT_EQ(r.ebx, sentinel_ebx);
  block.expect(row.callers_status);
  if (strcmp(row.runtime, "other_block_s") == 0) {
    const auto* other = static_cast<const uint8_t*>(standin_export("ZUMRILS", "standin_other_block"));
    ASSERT_NE(other, nullptr);
    for (uint8_t i = 0; i < 16; ++i) {
      const bool status = i >= 5 && i < 9;
      const uint8_t want = status && row.others_status ? (i == 5 ? 4 : 0) : static_cast<uint8_t>(0xB0 + i);
      EXPECT_EQ(other[i], want) << "the other block's byte " << +i;
    }
  }
  EXPECT_EQ(f.calls("_qXgprogunchain").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, StatusStore, testing::ValuesIn(block_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// --- program_exit on its own ---------------------------------------------

struct exit_row {
  const char* name;
  uint32_t depth;       // words the body leaves on the stack
  uint32_t big_endian;  // return_code
  int32_t result;
};
void PrintTo(const exit_row& r, std::ostream* os) { *os << r.name; }

const exit_row exit_rows[] = {
    {"NothingLeft", 0, 0x00000102, 258},
    {"OneWordLeft", 1, 0xFFFFFFFF, -1},
    {"DeepBody", 4000, 0x04000000, 0x04000000},
};

class ProgramExit : public testing::TestWithParam<exit_row> {};

TEST_P(ProgramExit, ResumesTheEntryBehindItsCallOfTheBody) {
  const exit_row& row = GetParam();
  module_under_test m = load_module();
  uint8_t* rc = static_cast<uint8_t*>(m.symbol("return_code"));
  for (int i = 0; i < 4; ++i) rc[i] = static_cast<uint8_t>(row.big_endian >> (24 - 8 * i));
  exit_seen seen = {};
  exit_probe(m.symbol("program_exit"), &m.var<uint32_t>("saved_stack"), &m.var<uint32_t>("saved_frame"),
             as_address(m.symbol("frame_base")), row.depth, &seen);
  EXPECT_EQ(seen.esp, seen.saved_stack + 4) << "behind the call of the body, whatever the body left";
  EXPECT_EQ(seen.ebp, 0xF00DF00Du) << "saved_frame";
  EXPECT_EQ(static_cast<int32_t>(seen.eax), row.result);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProgramExit, testing::ValuesIn(exit_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Braxilon, TenCallsAsOne) {
  program_fixture f;
  for (int i = 0; i < 10; ++i) {
    request block;
    const caller_result r = call_program(caller_marker_ahead, f.braxilon(), block.bytes);
    EXPECT_EQ(r.eax, 0u) << "call " << i;
    EXPECT_EQ(r.esp, r.esp_at_call) << "call " << i;
    block.expect(true);
  }
  EXPECT_EQ(f.calls("_qXgprogunchain").size(), 10u);
}

}  // namespace
