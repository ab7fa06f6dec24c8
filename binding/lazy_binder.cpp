// owrtsglu: the lazy binder. bind_stub chooses the library that serves a
// stub's entry (running discovery on first use), looks the entry up by the
// name the stub carries and rewrites the stub into a direct jump. It holds
// bind_lock only around discovery and the object-support library's load,
// never across a look-up or a rewrite; a rewrite holds only its stub's claim.
#include "binding/binder.h"
#include "binding/binding_state.h"
#include "binding/runtime_interface.h"
#include "binding/stub_format.h"
#include "binding/text.h"
#include <cstring>

namespace {

typedef uint32_t __attribute__((aligned(1), may_alias)) unaligned_u32;

uintptr_t stub_table_size() {
  return reinterpret_cast<uintptr_t>(stub_table_end) - reinterpret_cast<uintptr_t>(stub_table);
}

// Tests one letter at a time, so a name shorter than the prefix is never read
// past its NUL.
bool routed_to_oo_library(const char* name) {
  for (unsigned i = 0; routing_prefix[i]; ++i)
    if (upper_char(name[i]) != routing_prefix[i]) return false;
  return true;
}

}  // namespace

extern "C" {

volatile LONG* stub_claim(const uint8_t* stub) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(stub) - reinterpret_cast<uintptr_t>(stub_table);
  // Below the table, `at` wraps round to a large value: elsewhere too.
  return &stub_claims[stub_claim_index(at, stub_table_size())];
}

void rewrite_stub(uint8_t* stub, const void* target) {
  const uint32_t d = jump_displacement(reinterpret_cast<uintptr_t>(stub), reinterpret_cast<uintptr_t>(target));
  // Two threads may rewrite one stub to different targets (a waiter that gave
  // up binds null_entry while the lock holder binds the entry). Interleaved,
  // one's E9 d0 would land on the other's d1-d3: a jump to neither. The claim
  // keeps each rewrite's three stores together, so the last whole jump stands.
  // Each stub has a claim of its own: a rewrite that never finishes holds up
  // its own stub only, as its EB FE alone would.
  // A rewrite holds its claim for a few dozen instructions, so the wait
  // spins first; a claim whose holder the process's end has stopped is let
  // go by the recovery that process_end_seen runs.
  volatile LONG* const claim = stub_claim(stub);
  for (unsigned passes = 0; InterlockedExchange(claim, 1) == 1;) {
    do {
      if (process_end_seen()) break;
      wait_pass(&passes);
    } while (__atomic_load_n(claim, __ATOMIC_RELAXED));
  }
  // 1. EB FE: the stub jumps to itself while the rest is written.
  __atomic_store_n(reinterpret_cast<uint16_t*>(stub), stub_self_jump, __ATOMIC_RELEASE);
  // 2. Bytes 2-5: d1 d2 d3 and a byte that nothing reads. The stub is 16-byte
  //    aligned, so this store stays inside one cache line.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  *reinterpret_cast<volatile unaligned_u32*>(stub + 2) = jump_tail(d);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  // 3. E9 d0: the five-byte jump to the target is complete.
  __atomic_store_n(reinterpret_cast<uint16_t*>(stub), jump_head(d), __ATOMIC_RELEASE);
  __atomic_store_n(claim, 0, __ATOMIC_RELEASE);
}

uint32_t load_oo_library() {
  if (oo_handle) return 1;
  // The lock guards the choice of the name, not the load: both look-ups take
  // the loader lock, which a thread in a library's entry point holds while
  // it may wait here. So the name is copied under bind_lock and the library
  // loaded without it; the first handle published stands.
  char base_name[sizeof oo_base_name];
  char file_name[sizeof rts_path];
  if (!acquire_bind_lock_untimed()) return 0;
  oo_base_name[oo_selector_index] = rts_base_name[rts_selector_index];
  if (!rts_path[0]) memcpy(rts_path, oo_base_name, sizeof oo_base_name);
  memcpy(base_name, oo_base_name, sizeof base_name);
  memcpy(file_name, rts_path, sizeof file_name);
  release_bind_lock();
  if (oo_handle) return 1;
  HMODULE found = GetModuleHandleA(base_name);
  const bool referenced = !found;  // GetModuleHandleA takes no reference
  if (referenced) found = LoadLibraryA(file_name);
  if (!found) return 1;
  HMODULE none = nullptr;
  if (!__atomic_compare_exchange_n(&oo_handle, &none, found, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) &&
      referenced)
    FreeLibrary(found);  // another thread published first: give back this load's reference
  return 1;
}

void recover_from_ended_threads() {
  process_ending = 1;
  const uintptr_t size = stub_table_size();
  const uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&binder_slot));
  for (uintptr_t at = 0; at + stub_name_offset < size;) {
    uint8_t* const stub = stub_table + at;
    // EB FE: a rewrite stopped after its first or second store. Bytes 2-5
    // first, then FF 15: `call *binder_slot`, so the next call binds.
    if (__atomic_load_n(reinterpret_cast<uint16_t*>(stub), __ATOMIC_RELAXED) == stub_self_jump) {
      *reinterpret_cast<volatile unaligned_u32*>(stub + stub_slot_offset) = slot;
      __atomic_store_n(reinterpret_cast<uint16_t*>(stub), stub_call_word, __ATOMIC_RELEASE);
    }
    uintptr_t name = 0;
    while (at + stub_name_offset + name < size && stub[stub_name_offset + name]) ++name;
    at = next_stub(at, name);
  }
  for (uintptr_t i = 0; i <= stub_claim_units(stub_table_size()); ++i)
    __atomic_store_n(&stub_claims[i], 0, __ATOMIC_RELEASE);
}

void bind_stub(uint8_t* stub) {
  const char* const name = reinterpret_cast<const char*>(stub + stub_name_offset);
  const void* target = nullptr;
  HMODULE chosen;

  if (!rts_handle) {
    if (!acquire_bind_lock()) {
      rewrite_stub(stub, reinterpret_cast<const void*>(&null_entry));
      return;
    }
    if (!rts_handle) discover_runtime();
    release_bind_lock();
    chosen = rts_handle;
  } else if (routed_to_oo_library(name)) {
    if (!load_oo_library()) {
      rewrite_stub(stub, reinterpret_cast<const void*>(&null_entry));
      return;
    }
    chosen = oo_handle;
  } else {
    chosen = rts_handle;
  }

  if (chosen) {
    target = reinterpret_cast<const void*>(GetProcAddress(chosen, name));
    if (!target) {
      const DWORD code = GetLastError();
      const bool in_main = chosen == rts_handle;
      if ((code == ERROR_MOD_NOT_FOUND && in_main && !GetProcAddress(chosen, findp_export)) ||
          code == ERROR_INVALID_HANDLE) {
        target = reinterpret_cast<const void*>(&null_entry);
      } else {
        entry_missing = 1;
        if (in_main) {
          if (!load_oo_library())
            target = reinterpret_cast<const void*>(&null_entry);
          else if (oo_handle)
            target = reinterpret_cast<const void*>(GetProcAddress(oo_handle, name));
          if (target) entry_missing = 0;
        }
      }
    }
  }
  if (!target) {
    target = reinterpret_cast<const void*>(&failure_entry);
    missing_entry_name = name;
  }
  rewrite_stub(stub, target);
}

}  // extern "C"
