// braxilon: the run-time entries that a process's first call of BRAXILON
// reaches, in the order it reaches them, when the run-time library has not
// initialised the module yet: the run unit's registration (run_unit.cpp),
// the activation (activate_program.S) and the return (entry_frame.inc).
// The program's test of the first call checks this order against a real
// call; braxilon-explain binds in it, so that its first failure is the one
// a program meets.
#pragma once

inline constexpr const char* first_call_entries[] = {
    "qX_ld_dynlnk_lib_check", "qX_ld_dynlnk_lib_init", "qX_ld_load_ldnames_lock", "qX_ld_load_ldnames",
    "qX_ld_load_ldnames_unlock", "_qXginitdat_dll", "_qXgtypecheck", "_qXgprogchain", "_qXgprogunchain",
};
