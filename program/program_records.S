/* braxilon: the program's records: program_descriptor, call_name_table,
 * entry_descriptor, init_template with the program's two names behind it,
 * and static_area (frame_header, frame_base, working_data).
 *
 * The run-time library reads and writes these at the offsets given in
 * program_layout.h; `field` stops the build when a field is out of place.
 * Every address is absolute, adjusted by base relocations.
 */
#include "program/program_layout.h"

/* field base, offset: the next byte must lie at base + offset. */
.macro field base, offset
        .if (. - \base) - (\offset)
        .error "a field of \base is out of place"
        .endif
.endm

/* An entry of call_name_table: a slot for the run-time library (0 at load),
 * the name's length as a big-endian 16-bit number, the name and a space. */
.macro call_name text
        .long   0
        .byte   (2f - 1f) >> 8, (2f - 1f) & 0xFF
1:      .ascii  "\text"
2:      .byte   ' '
.endm

        .section .rdata,"dr"

        .balign 4
        .globl  _program_descriptor
_program_descriptor:
        .long   _program_name           /* the name in lower case */
        field   _program_descriptor, PD_DESCRIPTOR_WORD
        .long   0
        .long   0, 0, 0, 0
        field   _program_descriptor, PD_ALTERNATE_ENTRY
        .long   _alternate_entry
        field   _program_descriptor, PD_CALL_NAME_TABLE
        .long   _call_name_table
        .long   0
        field   _program_descriptor, PD_CURRENCY_SIGN_ADDRESS
        .long   _program_descriptor + PD_CURRENCY_SIGN
        .byte   0x02, 0x00, 0x94, 0x00
        .byte   0x00, 0x21, 0x00, 0x00
        field   _program_descriptor, PD_DESCRIPTOR_FLAGS
        .byte   DESCRIPTOR_FLAGS, 0, 0, 0
        .ascii  "CRDB"                  /* editing symbols, no terminator */
        .byte   '.', ','                /* decimal point, separator */
        field   _program_descriptor, PD_CURRENCY_SIGN
        .asciz  "$"
        .short  20, 3
        .long   304
        .byte   0x1A, 0x00, 0x00, 0x40
        .long   0, 0
        field   _program_descriptor, PD_LOADER_HANDLE
        .long   __qXldhandle
        .long   0, 0
        field   _program_descriptor, PROGRAM_DESCRIPTOR_SIZE

        .balign 4
        .globl  _entry_descriptor
_entry_descriptor:
        .short  1, 18, 0
        field   _entry_descriptor, ENTRY_DESCRIPTOR_SIZE

        .balign 4
        .globl  _init_template
        .globl  _program_name
_init_template:
        .byte   0x81, 0x82, 0x7C, 0x82, 0x04, 0x00, 0x81, 0x20
        .byte   0x82, 0x04, 0x00, 0x82, 0x02, 0x00, 0x87, 0x10
        field   _init_template, INIT_TEMPLATE_SIZE
_program_name:
        .asciz  "braxilon"
        .asciz  "BRAXILON"

        .data

        .balign 4
        .globl  _call_name_table
_call_name_table:
        .long   CALL_NAME_TABLE_SIZE - 4        /* bytes that follow */
        call_name "BRAXILON"
        call_name "BRAXILON-ALTERNATE-ENTRY"
        call_name "MAIN-PROCEDURE"
        call_name "EXIT-CHECK-PROCEDURE"
        call_name "REQUEST-BLOCK-STATUS"
        call_name "RETURN-CODE-WORD"
        field   _call_name_table, CALL_NAME_TABLE_SIZE

        .bss

        .balign 16
        .globl  _static_area
        .globl  _frame_header
        .globl  _frame_base
        .globl  _working_data
/* One reservation, its parts at their offsets: not every assembler can
 * measure reserved space for `field`, and the sizes are checked below. */
_static_area:
_frame_header:
        .skip   STATIC_AREA_SIZE
        .set    _frame_base, _static_area + FRAME_HEADER_SIZE
        .set    _working_data, _frame_base + FRAME_BASE_SIZE

/* Names for the fields the program and its tests use. */
        .globl  _saved_stack
        .globl  _saved_frame
        .globl  _caller_descriptor
        .globl  _saved_entry_descriptor
        .globl  _parameter_slots
        .globl  _chain_record
        .globl  _caller_link
        .globl  _activation_flags
        .globl  _return_code
        .set    _saved_stack, _frame_header + FH_SAVED_STACK
        .set    _saved_frame, _frame_header + FH_SAVED_FRAME
        .set    _caller_descriptor, _frame_header + FH_CALLER_DESCRIPTOR
        .set    _saved_entry_descriptor, _frame_header + FH_SAVED_ENTRY_DESCRIPTOR
        .set    _parameter_slots, _frame_header + FH_PARAMETER_SLOTS
        .set    _chain_record, _frame_header + FH_CHAIN_RECORD
        .set    _caller_link, _chain_record + CR_CALLER_LINK
        .set    _activation_flags, _chain_record + CR_ACTIVATION_FLAGS
        .set    _return_code, _working_data + WD_RETURN_CODE

        .if     FH_CHAIN_RECORD + CHAIN_RECORD_SIZE - FRAME_HEADER_SIZE
        .error  "chain_record does not end where frame_base begins"
        .endif
        .if     FRAME_HEADER_SIZE + FRAME_BASE_SIZE + WORKING_DATA_SIZE - STATIC_AREA_SIZE
        .error  "static_area is not its three parts"
        .endif
