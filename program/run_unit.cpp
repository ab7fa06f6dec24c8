// braxilon: init_run_unit and registration_hook. Every run-time call goes
// through its binding stub; the first of them, on the first call of the
// process, binds the run-time library.
#include "program/run_unit.h"
#include "binding/runtime_interface.h"
#include "module/module_records.h"

extern "C" {

volatile uint32_t run_unit_ready = 0;

// The call stays a call, though the hook does nothing: never inlined, and
// the empty asm keeps the compiler from finding it free of effects.
__attribute__((noinline)) uint32_t registration_hook() {
  asm volatile("");
  return 0;
}

uint32_t init_run_unit(const void* program_descriptor, void* working_data, uint32_t working_size,
                       uint32_t zero, const void* init_template, uint32_t template_arg,
                       const void* program_entry) {
  // Read without the lock: once set, the flag is never cleared.
  if (run_unit_ready == 0) {
    // Not under the lock: threads making their first calls together may
    // each ask, and each that finds the module unknown may initialise it.
    if (module_handle != nullptr && qX_ld_dynlnk_lib_check(module_handle) == 0)
      qX_ld_dynlnk_lib_init(module_handle, 1);
    qX_ld_load_ldnames_lock();
    if (run_unit_ready == 0) {  // another thread may have registered meanwhile
      run_unit_ready = 1;
      qX_ld_load_ldnames(get_loader_names_table());
      registration_hook();
    }
    qX_ld_load_ldnames_unlock();
  }
  return _qXginitdat_dll(program_descriptor, working_data, working_size, zero, init_template, template_arg,
                         program_entry);
}

}  // extern "C"
