// owrtsglu: the binding state shared by the binder, the lock, discovery, the
// version check, the failure report and detach processing. Defined once in
// binding_state.cpp; what each variable means and who writes it is said there.
#pragma once
#include <windows.h>
#include <cstdint>
#include "binding/binding_layout.h"

extern "C" {
extern HMODULE volatile rts_handle;
extern HMODULE volatile oo_handle;
extern volatile LONG bind_lock;
extern volatile LONG stub_claims[];
extern char rts_base_name[8];
extern char oo_base_name[6];
extern const char selector_probe_order[3];
extern uint8_t found_major;
extern uint8_t found_minor;
extern char rts_path[260];
extern char refused_path[260];
extern char version_key_text[20];
extern char version_value_text[20];
extern const char* volatile missing_entry_name;
extern volatile uint8_t report_shown;
extern volatile LONG box_stage;
extern volatile DWORD box_thread;
extern volatile uint8_t process_ending;
extern volatile LONG discovery_loader_calls;
extern uint8_t found_via_registry;
extern volatile uint8_t entry_missing;
extern uint8_t rts_preloaded;
extern uint8_t version_rejected;
extern uint8_t used_default_version;
}

// box_stage's values, in the order a box goes through them.
enum : LONG {
  box_not_started = 0,  // no thread has begun to show the box
  box_starting = 1,     // box_thread is bringing its box up: the window system may be loading its libraries
  box_up = 2,           // the box's modal loop runs: the box has been drawn and its queue has run dry
  box_returned = 3,     // the box has been dismissed (or could not be shown)
};
