// braxilon: the first-call run-unit initialisation, as activate_program
// calls it (cdecl, seven arguments, removed by the caller).
#pragma once
#include <cstdint>

extern "C" {
// 0 until the first call registers the module with the run-time library;
// then 1 for the life of the process.
extern volatile uint32_t run_unit_ready;

// Registers the module once per process, then hands the seven arguments,
// unchanged, to the run-time library's data initialisation and returns its
// result.
uint32_t init_run_unit(const void* program_descriptor, void* working_data, uint32_t working_size,
                       uint32_t zero, const void* init_template, uint32_t template_arg,
                       const void* program_entry);

// Called once, at the end of the registration. Does nothing.
uint32_t registration_hook();
}
