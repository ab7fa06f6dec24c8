// Calling programs for the tests, in assembly (callers.S): each calls the
// entry in caller_in as a program of the run-time system would, with
// chosen bytes behind its call instruction, and notes what it finds after
// the return. The marker routines answer from marker_in and note how they
// were called in marker_out. One call at a time.
#pragma once
#include <cstdint>

extern "C" {

struct caller_setup {
  const void* entry;      // BRAXILON or alternate_entry
  uint32_t args[2];       // the caller's arguments, args[0] at the lower address
  uint32_t ebx, esi, edi; // loaded just before the call
};

struct caller_result {
  uint32_t eax;
  uint32_t ebx, esi, edi, ebp, esp;  // just after the return
  uint32_t frame;                    // ebp at the call: the caller's frame pointer
  uint32_t esp_at_call;              // esp just before the call: where args[0] lies
  uint32_t return_address;           // the address behind the call instruction
};

struct marker_answer {
  uint32_t descriptor;    // eax
  uint32_t chain_record;  // edx
};

struct marker_seen {
  uint32_t calls;
  uint32_t which;          // 1: marker_ahead, 2: marker_behind
  uint32_t argument;       // its one stack argument
  uint32_t return_address; // where it returns to
};

extern caller_setup caller_in;
extern caller_result caller_out;
extern marker_answer marker_in;
extern marker_seen marker_out;

// Behind the call, in turn: ordinary code; the marker F7 C2 with the offset
// to marker_ahead (positive) or to marker_behind (negative); F7 C3 and 81 C2,
// each followed by the offset to marker_ahead. Each returns the entry's eax.
uint32_t caller_plain();
uint32_t caller_marker_ahead();
uint32_t caller_marker_behind();
uint32_t caller_f7c3();
uint32_t caller_81c2();

// The two marker routines, for checking where the offsets lead.
void marker_ahead();
void marker_behind();

// program_exit on its own: exit_probe plays an entry that calls a body,
// which stores its stack position in *saved_stack and 0xF00DF00D in
// *saved_frame, pushes `depth` words, switches ebp to frame_base and jumps
// to program_exit; out notes what the entry finds when it is resumed.
struct exit_seen {
  uint32_t esp, ebp, eax;  // at the resumption
  uint32_t saved_stack;    // where the body's return address lay
};
void exit_probe(const void* program_exit, uint32_t* saved_stack, uint32_t* saved_frame, uint32_t frame_base,
                uint32_t depth, exit_seen* out);
}
