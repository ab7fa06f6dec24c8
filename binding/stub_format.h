// opstubs: the byte format of a binding stub, written by the binder and read
// by the binder's recovery at exit, braxilon-explain and the tests. One
// stub, 16-byte aligned:
//   unbound  FF 15 <binder_slot, 4 bytes>  <name> 00  zeros to the next unit
//   being rewritten  EB FE ...  (a jump to itself while the rest is written)
//   bound    E9 <displacement, 4 bytes> <1 byte, unread>  <name> 00
//   anything else: unknown, never taken for one of the three
// The encoder (the three stores of rewrite_stub) and the decoder sit side by
// side here, so that what is written and what is read cannot drift apart.
// Platform-free.
#pragma once
#include <cstdint>
#include <cstring>
#include "binding/binding_layout.h"

// EB FE, `jmp .`, as one little-endian 16-bit store: bytes 0-1 while a
// rewrite runs.
inline constexpr uint16_t stub_self_jump = 0xFEEB;
// FF 15, `call *[abs32]`, as one little-endian 16-bit store: an unbound stub.
inline constexpr uint16_t stub_call_word = uint16_t{stub_call_byte0} | uint16_t{stub_call_byte1} << 8;

enum class stub_state : uint8_t { unbound, being_rewritten, bound, unknown };

// What the first two bytes of the stub at stub say: FF 15 unbound, EB FE
// being rewritten, E9 bound, anything else unknown. The call's operand is
// not looked at: see the form below, which does.
inline stub_state stub_state_of(const uint8_t* stub) {
  uint16_t head;
  memcpy(&head, stub, 2);
  if (head == stub_call_word) return stub_state::unbound;
  if (head == stub_self_jump) return stub_state::being_rewritten;
  return stub[0] == stub_jump_byte ? stub_state::bound : stub_state::unknown;
}

// The state of the stub whose first six bytes are at stub, in an image whose
// binder_slot lies at the address slot. Unbound only as the call through
// that slot: FF 15 through any other address is no stub of this image,
// and reads as unknown, as does every head that is none of the three.
inline stub_state stub_state_of(const uint8_t* stub, uint32_t slot) {
  const stub_state head = stub_state_of(stub);
  if (head != stub_state::unbound) return head;
  uint32_t through;
  memcpy(&through, stub + stub_slot_offset, 4);
  return through == slot ? stub_state::unbound : stub_state::unknown;
}

// --- the rewrite claims ------------------------------------------------------

// stub_claims holds a word per unit of the stub table and one more, shared
// by every stub elsewhere (a copy of the table, or a test's own stub). A
// rewrite holds its stub's word from before its first store until after its
// last. table_size: the table's bytes, up to the NUL of its last name.
inline constexpr uint64_t stub_claim_units(uint64_t table_size) { return (table_size + stub_unit - 1) / stub_unit; }
// The claim of the stub at offset `at` from the table's first byte; an
// address below the table, taken modulo 2^32 or 2^64, is far beyond it.
inline constexpr uint64_t stub_claim_index(uint64_t at, uint64_t table_size) {
  return at / stub_unit < stub_claim_units(table_size) ? at / stub_unit : stub_claim_units(table_size);
}

// --- reading a stub from outside its process --------------------------------

// A reader in another process sees the stub's bytes neither whole nor in
// the order they were stored. It reads them (first), then the stub's claim
// word, then the bytes again (second). A rewrite that overlapped the first
// read still holds the claim at the claim's read, or has finished, and then
// the second read has the bytes it left: equal reads with the claim free
// are a state the stub really had, and anything else is a rewrite under
// way, never a torn jump. Without the claim word (another build), pass 0.
inline stub_state stub_state_read(const uint8_t* first, const uint8_t* second, uint32_t claim, uint32_t slot) {
  if (memcmp(first, second, stub_name_offset) != 0 || claim != 0) return stub_state::being_rewritten;
  return stub_state_of(second, slot);
}

// The bytes of a stub whose name has name_length characters: the call, the
// name and its NUL.
inline constexpr uint64_t stub_size(uint64_t name_length) { return stub_name_offset + name_length + 1; }

// Where the next stub of the table starts: the first unit boundary after
// the NUL of the name of the stub at offset at.
inline constexpr uint64_t next_stub(uint64_t at, uint64_t name_length) {
  return (at + stub_size(name_length) + stub_unit - 1) & ~uint64_t{stub_unit - 1};
}

// --- the jump: encoder -----------------------------------------------------

// The displacement of a jump from the stub at stub_address to target: the
// target minus the end of the five-byte jump, modulo 2^32.
inline constexpr uint32_t jump_displacement(uint32_t stub_address, uint32_t target) {
  return target - (stub_address + stub_jump_size);
}
// Bytes 2-5 of the bound stub (the second store): displacement bytes 1-3
// and one byte that nothing reads.
inline constexpr uint32_t jump_tail(uint32_t displacement) { return displacement >> 8; }
// Bytes 0-1 of the bound stub (the third store): E9 and displacement byte 0.
inline constexpr uint16_t jump_head(uint32_t displacement) {
  return static_cast<uint16_t>(stub_jump_byte | (displacement & 0xFF) << 8);
}

// --- the jump: decoder -----------------------------------------------------

// Where the bound stub at stub_address, whose bytes are at stub, jumps to.
inline uint32_t jump_target(uint32_t stub_address, const uint8_t* stub) {
  uint32_t displacement;
  memcpy(&displacement, stub + 1, 4);
  return stub_address + stub_jump_size + displacement;
}
