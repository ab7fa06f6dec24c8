// owqxprinfo: the records the module offers the Quillmere run-time loader.
// Their layouts are the loader's; every address in them is an absolute
// address in the image, adjusted by base relocations.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include "binding/binding_requirements.h"

static_assert(sizeof(void*) == 4, "the records hold 32-bit addresses");

struct program_info_record {          // _qXprdata
  char identifier[12];                //  0: the program's identifier
  uint32_t reserved_12[5];            // 12
  uint32_t dllinfo_target;            // 32: offset 20 of _qXdllinfo points here
  uint32_t minus_one_36;              // 36: 0xFFFFFFFF
  uint32_t reserved_40[4];            // 40
  uint32_t self_kind;                 // 56: 0x00020000; 56-71 describe the record itself
  uint32_t minus_one_60;              // 60: 0xFFFFFFFF
  const char* self_name;              // 64: "_qXprdata"
  const void* self;                   // 68: offset 0 of this record
  uint32_t reserved_72[2];            // 72
  const uint32_t* self_description;   // 80: offset 56 of this record
  uint32_t reserved_84;               // 84
};
static_assert(sizeof(program_info_record) == 88);
static_assert(offsetof(program_info_record, dllinfo_target) == 32);
static_assert(offsetof(program_info_record, self_kind) == 56);
static_assert(offsetof(program_info_record, self_name) == 64);
static_assert(offsetof(program_info_record, self_description) == 80);

struct module_info_record {           // _qXdllinfo
  uint32_t flags;                     //  0: 0x01000000; attach may set 0x80000
  uint32_t one;                       //  4: 1
  uint32_t zero_8;                    //  8
  uint32_t* word_a;                   // 12: a word of its own, 0
  uint32_t* word_b;                   // 16: another, 0
  uint32_t* prdata_32;                // 20: offset 32 of _qXprdata
  const uint32_t* const* prdata_80;   // 24: offset 80 of _qXprdata
  uint32_t* loader_handle;            // 28: _qXldhandle
  uint32_t zero_32;                   // 32
};
static_assert(sizeof(module_info_record) == 36);
static_assert(offsetof(module_info_record, loader_handle) == 28);

// _qXprdata ends exactly where _qXdllinfo begins: one block, whose symbol is
// _qXprdata; _qXdllinfo is a symbol 88 bytes into it (module_records.cpp).
struct program_records_block {
  program_info_record prdata;
  module_info_record dllinfo;
};
static_assert(offsetof(program_records_block, dllinfo) == 88);

enum : uint8_t {
  LOADER_NAME_END = 0x00,
  LOADER_NAME_CODE = 0x20,
  LOADER_NAME_DATA = 0x40,
  LOADER_NAME_HANDLE = 0x80,
};

// The names of the loader-names table's rows, in table order: each thing's
// name with one '_' in front.
#define LOADER_NAME_PROGRAM "_BRAXILON"
#define LOADER_NAME_DLLINFO "__qXdllinfo"
#define LOADER_NAME_LDHANDLE "__qXldhandle"
#define LOADER_NAME_PRDATA "__qXprdata"

template <size_t N>
struct __attribute__((packed)) loader_name_entry {
  uint8_t kind;
  const void* address;                // not aligned
  char name[N];                       // the thing's name with one '_' in front, NUL
};

// The loader-names table and, directly behind its end byte, the binding
// requirements.
struct __attribute__((packed)) loader_names_block {
  loader_name_entry<sizeof LOADER_NAME_PROGRAM> program;
  loader_name_entry<sizeof LOADER_NAME_DLLINFO> dllinfo;
  loader_name_entry<sizeof LOADER_NAME_LDHANDLE> ldhandle;
  loader_name_entry<sizeof LOADER_NAME_PRDATA> prdata;
  uint8_t end;
  binding_requirements_record requirements;
};
static_assert(offsetof(loader_names_block, end) == 66);
static_assert(offsetof(loader_names_block, requirements) == 67);
static_assert(sizeof(loader_names_block) == 75);

extern "C" {
extern program_records_block program_records asm("__qXprdata");
extern uint32_t _qXldhandle asm("__qXldhandle");
extern loader_names_block loader_names_table;
// The module's instance handle; 0 until process attach stores it.
extern HMODULE module_handle;

// owldptr
uint8_t* get_loader_names_table();
uint32_t get_module_flags();
}
