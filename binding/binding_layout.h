// owrtsglu and opstubs: the names and byte layouts that the binder, the stub
// table's generator and finisher (stub_table.pl, shipping/post_link.cpp), the
// tool beside the module and the tests share. Platform-free.
#pragma once
#include <cstdint>

// The run-time libraries' base names; the selector letter follows the
// letters, and the loader supplies library_extension for a bare name.
inline constexpr char rts_base_letters[] = "ZUMRIL";
inline constexpr char oo_base_letters[] = "WEXO";
inline constexpr unsigned rts_selector_index = sizeof rts_base_letters - 1;
inline constexpr unsigned oo_selector_index = sizeof oo_base_letters - 1;
inline constexpr char library_extension[] = ".DLL";
// An entry whose name begins with these letters, in either case, is looked
// up in the object-support library.
inline constexpr char routing_prefix[] = "WEX";

// The binding state's text buffers: file paths and directory lists, and
// version texts read from the registry.
inline constexpr unsigned text_path_size = 260;
inline constexpr unsigned text_version_size = 20;

// The product's registry keys and values below HKEY_LOCAL_MACHINE, each key
// below the one before it: product key, version key, "COBOL" (with the
// values "Selector" and "Version"), run-time version key, "Install" (with
// the value "BIN").
inline constexpr char product_key_name[] = "Software\\Talverin\\Quillmere";
inline constexpr char default_version_value[] = "DefaultVersion";
inline constexpr char cobol_key_name[] = "COBOL";
inline constexpr char selector_value[] = "Selector";
inline constexpr char version_value[] = "Version";
inline constexpr char install_key_name[] = "Install";
inline constexpr char bin_value[] = "BIN";

// A stub before binding: FF 15 and the absolute address of binder_slot
// (so the call pushes the name's address), the name and its NUL, zeros to
// the next unit. After binding: E9 and a 32-bit displacement.
inline constexpr unsigned stub_unit = 16;
inline constexpr uint8_t stub_call_byte0 = 0xFF;
inline constexpr uint8_t stub_call_byte1 = 0x15;
inline constexpr unsigned stub_slot_offset = 2;
inline constexpr unsigned stub_name_offset = 6;
inline constexpr uint8_t stub_jump_byte = 0xE9;
inline constexpr unsigned stub_jump_size = 5;
static_assert(stub_name_offset == stub_slot_offset + 4, "the call is exactly 6 bytes");
static_assert((stub_unit & (stub_unit - 1)) == 0, "units are a power of two");
