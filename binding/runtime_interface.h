// owrtsglu: what the module calls in the Quillmere run-time libraries.
// Every entry is reached through its binding stub (stub_table.S, generated
// from entries.txt); the declarations below name the stubs. Arguments are
// 32-bit, pushed last first and removed by the caller; results are 32-bit.
// Only the result of qX_ld_dynlnk_lib_check is used.
#pragma once
#include <cstdint>

#define BRAXILON_STUB(entry) asm("stub_" #entry)

extern "C" {
uint32_t _qXgtypecheck(void* chain_record, void* parameter_slots, void* caller_arguments,
                       uint32_t call_descriptor, const void* entry_descriptor)
    BRAXILON_STUB(_qXgtypecheck);
uint32_t _qXgprogchain(void* chain_record) BRAXILON_STUB(_qXgprogchain);
uint32_t _qXgprogcheckexit(void* chain_record) BRAXILON_STUB(_qXgprogcheckexit);
uint32_t _qXgprogunchain(void* chain_record) BRAXILON_STUB(_qXgprogunchain);
uint32_t _qXginitdat_dll(const void* program_descriptor, void* working_data, uint32_t working_size,
                         uint32_t zero, const void* init_template, uint32_t template_arg,
                         const void* program_entry) BRAXILON_STUB(_qXginitdat_dll);
// 0: the run-time library has not initialised the module yet.
uint32_t qX_ld_dynlnk_lib_check(void* module) BRAXILON_STUB(qX_ld_dynlnk_lib_check);
uint32_t qX_ld_dynlnk_lib_init(void* module, uint32_t one) BRAXILON_STUB(qX_ld_dynlnk_lib_init);
uint32_t qX_ld_load_ldnames_lock() BRAXILON_STUB(qX_ld_load_ldnames_lock);
uint32_t qX_ld_load_ldnames(const uint8_t* loader_names) BRAXILON_STUB(qX_ld_load_ldnames);
uint32_t qX_ld_load_ldnames_unlock() BRAXILON_STUB(qX_ld_load_ldnames_unlock);
uint32_t qX_ld_dynlnk_lib_deinit(void* instance, uint32_t process_terminating)
    BRAXILON_STUB(qX_ld_dynlnk_lib_deinit);
}

// Exports looked up by name with GetProcAddress.
// In the main library: a function without arguments; 0 means no longer in
// use, so the library may be unloaded.
inline constexpr char check_active_export[] = "qX_ld_dynlnk_check_active";
typedef uint32_t (*check_active_fn)();
// In every library examined: the version record; byte 88 major, 89 minor.
inline constexpr char version_record_export[] = "qX_QXid";
inline constexpr unsigned version_record_major_offset = 88;
inline constexpr unsigned version_record_minor_offset = 89;
// In the main library: asked only after a look-up failed with code 126.
inline constexpr char findp_export[] = "_qXfindp";
