// The shared pieces of the program's tests.
#include "program_harness.h"
#include <cstring>

// Lossless only in a 32-bit process, where a pointer fits the uint32_t that the caller and marker
// records use.
uint32_t as_address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Copies the bytes instead of dereferencing, so p may be unaligned; the value comes out in the
// processor's little-endian order.
uint32_t load32(const void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

namespace {
journal* fresh_journal() {
  journal* j = journal_create();
  EXPECT_NE(j, nullptr);
  return j;
}

// The run-time is chosen before the module is loaded; a helper keeps the two in that order within
// the constructor's initialiser list.
module_under_test load_with(const char* runtime) {
  use_runtime({runtime});
  return load_module();
}
}  // namespace

program_fixture::program_fixture(const char* runtime)
    : log(fresh_journal()), copies(record_copies_create()), m(load_with(runtime)) {
  EXPECT_NE(copies, nullptr);
}

uint32_t program_fixture::address(const char* name) const { return as_address(m.symbol(name)); }

uint32_t program_fixture::word(const char* name, uint32_t offset) const { return load32(bytes(name) + offset); }

const void* program_fixture::braxilon() const {
  return reinterpret_cast<const void*>(GetProcAddress(m.handle, "BRAXILON"));
}

// The alternate entry is reached through its address, stored in the word at byte 24 of
// program_descriptor.
const void* program_fixture::alternate() const {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(word("program_descriptor", 24)));
}

// Stores the value with its highest byte first, so 0x01020304 lies as 01 02 03 04 and load32 would
// read it back as 0x04030201. Returns the argument unchanged, not the swapped form.
uint32_t program_fixture::return_code_bytes(uint32_t big_endian_value) const {
  uint8_t* rc = bytes("working_data") + 672;
  for (int i = 0; i < 4; ++i) rc[i] = static_cast<uint8_t>(big_endian_value >> (24 - 8 * i));
  return big_endian_value;
}

std::vector<const journal_call*> program_fixture::calls(const char* entry) const {
  return journal_calls(log, "ZUMRILS", entry);
}

// When the copy does not cover the four bytes, the test fails but goes on with a recognisable
// filler value.
uint32_t program_fixture::seen(const journal_call* c, int which, uint32_t at) const {
  const uint8_t* p = record_copy_bytes(record_copies_of(copies, log, c), which, at, 4);
  if (!p) {
    ADD_FAILURE() << "no copy of " << std::hex << at << " in " << (c ? c->entry : "?") << " copy " << which;
    return 0xBAADF00D;
  }
  return load32(p);
}

uint16_t program_fixture::seen16(const journal_call* c, int which, uint32_t at) const {
  const uint8_t* p = record_copy_bytes(record_copies_of(copies, log, c), which, at, 2);
  if (!p) {
    ADD_FAILURE() << "no copy of " << std::hex << at << " in " << (c ? c->entry : "?") << " copy " << which;
    return 0xF00D;
  }
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The setup and both result records are cleared first, so nothing from an earlier call can pass
// for this one's. marker_in is left alone: a test sets the markers' answers before calling. The
// result is returned by value and survives the next call.
caller_result call_program(caller_fn caller, const void* entry, const void* arg0, uint32_t arg1) {
  caller_in = {};
  caller_in.entry = entry;
  caller_in.args[0] = as_address(arg0);
  caller_in.args[1] = arg1;
  caller_in.ebx = sentinel_ebx;
  caller_in.esi = sentinel_esi;
  caller_in.edi = sentinel_edi;
  caller_out = {};
  marker_out = {};
  caller();
  return caller_out;
}
