// owqxprinfo: the module records at load: _qXprdata followed directly by
// _qXdllinfo, _qXldhandle, the loader-names table with the binding
// requirements behind its end byte, and module_handle. The binding
// requirements come from the build settings of this variant of the module.
#include "module/module_records.h"

#ifndef BRAXILON_SELECTOR_FLAGS
#error "the build gives the binding requirements"
#endif

extern "C" int BRAXILON(void* request_block);

namespace {
// The two words that _qXdllinfo points to; the run-time library's, never the module's.
uint32_t dllinfo_word_a;
uint32_t dllinfo_word_b;
constexpr char prdata_name[] = "_qXprdata";
}  // namespace

extern "C" {

uint32_t _qXldhandle = 0;
HMODULE module_handle = nullptr;

program_records_block program_records = {
    .prdata =
        {
            .identifier = {'B', 'R', 'A', 'X', 'I', 'L', 'O', 'N', ' ', '0', '0', '1'},
            .reserved_12 = {},
            .dllinfo_target = 0,
            .minus_one_36 = 0xFFFFFFFF,
            .reserved_40 = {},
            .self_kind = 0x00020000,
            .minus_one_60 = 0xFFFFFFFF,
            .self_name = prdata_name,
            .self = &program_records.prdata,
            .reserved_72 = {},
            .self_description = &program_records.prdata.self_kind,
            .reserved_84 = 0,
        },
    .dllinfo =
        {
            .flags = 0x01000000,
            .one = 1,
            .zero_8 = 0,
            .word_a = &dllinfo_word_a,
            .word_b = &dllinfo_word_b,
            .prdata_32 = &program_records.prdata.dllinfo_target,
            .prdata_80 = &program_records.prdata.self_description,
            .loader_handle = &_qXldhandle,
            .zero_32 = 0,
        },
};

loader_names_block loader_names_table = {
    .program = {LOADER_NAME_CODE, reinterpret_cast<const void*>(&BRAXILON), LOADER_NAME_PROGRAM},
    .dllinfo = {LOADER_NAME_DATA, &program_records.dllinfo, LOADER_NAME_DLLINFO},
    .ldhandle = {LOADER_NAME_HANDLE, &_qXldhandle, LOADER_NAME_LDHANDLE},
    .prdata = {LOADER_NAME_DATA, &program_records.prdata, LOADER_NAME_PRDATA},
    .end = LOADER_NAME_END,
    .requirements =
        {
            .selector_flags = BRAXILON_SELECTOR_FLAGS,
            .version_rule = BRAXILON_VERSION_RULE,
            .required_major = BRAXILON_REQUIRED_MAJOR,
            .required_minor = BRAXILON_REQUIRED_MINOR,
            .module_flags = BRAXILON_MODULE_FLAGS,
        },
};

}  // extern "C"

// The exported _qXdllinfo and the binding requirements are names for places
// inside the two blocks above, so that what must be adjacent is.
asm(".globl __qXdllinfo\n"
    ".set __qXdllinfo, __qXprdata + 88\n"
    ".globl _binding_requirements\n"
    ".set _binding_requirements, _loader_names_table + 67\n");
