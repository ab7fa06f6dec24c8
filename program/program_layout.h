/* braxilon: the byte layout of the program's records, shared by the
 * assembly files (through the preprocessor) and the C++ side. The run-time
 * library reads and writes these records, so every offset is fixed;
 * program_records.S checks each against the data it lays out.
 */
#ifndef BRAXILON_PROGRAM_LAYOUT_H
#define BRAXILON_PROGRAM_LAYOUT_H

/* program_descriptor */
#define PROGRAM_DESCRIPTOR_SIZE     92
#define PD_DESCRIPTOR_WORD          4   /* copied into chain_record at every activation */
#define PD_ALTERNATE_ENTRY          24
#define PD_CALL_NAME_TABLE          28
#define PD_CURRENCY_SIGN_ADDRESS    36
#define PD_DESCRIPTOR_FLAGS         48
#define PD_CURRENCY_SIGN            58
#define PD_LOADER_HANDLE            80
#define DESCRIPTOR_FLAGS            0x1D
#define INIT_ON_CALL                0x08

#define CALL_NAME_TABLE_SIZE        148
#define ENTRY_DESCRIPTOR_SIZE       6
#define INIT_TEMPLATE_SIZE          16  /* the names "braxilon" and "BRAXILON" follow */
#define INIT_TEMPLATE_ARG           32  /* handed to init_run_unit beside init_template */

/* static_area: frame_header, frame_base, working_data, without gaps */
#define FRAME_HEADER_SIZE           128
#define FRAME_BASE_SIZE             8
#define WORKING_DATA_SIZE           732
#define STATIC_AREA_SIZE            868

/* frame_header */
#define FH_SAVED_STACK              4   /* where the body's return address lies */
#define FH_SAVED_FRAME              8   /* the entry's frame pointer */
#define FH_PARAMETER_SLOTS_ADDRESS  16
#define FH_WORKING_DATA_ADDRESS     20
#define FH_CHAIN_RECORD_ADDRESS     24
#define FH_PROGRAM_ENTRY            28
#define FH_CALLER_DESCRIPTOR        36
#define FH_SAVED_ENTRY_DESCRIPTOR   48
#define FH_PARAMETER_SLOTS          56  /* four 32-bit slots */
#define FH_CHAIN_RECORD             72

/* chain_record */
#define CHAIN_RECORD_SIZE           56
#define CR_CALLER_LINK              0
#define CR_PROGRAM_DESCRIPTOR       8
#define CR_DESCRIPTOR_WORD          12
#define CR_CALLER_WORD              20  /* copied from the caller's chain record */
#define CR_FRAME_HEADER_A           24
#define CR_FRAME_HEADER_B           28
#define CR_ENTRY_WORD               40  /* cleared by BRAXILON after the activation */
#define CR_BYTE_48                  48
#define CR_ACTIVATION_FLAGS         50  /* 16 bits */
#define CR_WORD_54                  54  /* 16 bits */
#define ACTIVATION_BASE             0x0080
#define CALLER_UNKNOWN              0x8000

/* working_data */
#define WD_RETURN_CODE              672 /* big-endian */

/* The request block's status: 32 bits, native order, not aligned. */
#define REQUEST_STATUS              5
#define REQUEST_STATUS_VALUE        4

/* call_site_marker: F7 C2 (as a little-endian word, 0xC2F7), then a signed
 * 32-bit offset from the marker's first byte to the caller's marker_routine. */
#define MARKER_OPCODE_WORD          0xC2F7
#define MARKER_OFFSET               2

/* While a body runs, ebp is frame_base: frame_header lies below it,
 * working_data above it. */
#define FB_HEADER(offset)           ((offset) - FRAME_HEADER_SIZE)
#define FB_CHAIN(offset)            FB_HEADER(FH_CHAIN_RECORD + (offset))
#define FB_WORKING(offset)          (FRAME_BASE_SIZE + (offset))

#endif
