/* braxilon: alternate_entry, the program's second entry, and its body
 * exit_check_procedure. Not exported: the run-time library finds the entry
 * at offset 24 of program_descriptor.
 *
 * alternate_entry (cdecl)
 *   in:    [esp] the return address into the caller, where a
 *          call_site_marker may begin; [esp+4] on: whatever the caller
 *          passes. The program reads none of it; the type check receives
 *          its address, with no entry descriptor.
 *   out:   eax the return code in native order; ebx, esi, edi, ebp and esp
 *          as the caller had them; ecx, edx and the flags not kept.
 *   frame: as BRAXILON's (braxilon_entry.S): [ebp] the caller's ebp,
 *          [ebp+4] the return address, [ebp+8] the caller's arguments;
 *          activate_program and the body at the same stack depth.
 *
 * exit_check_procedure: entered on the static frame (ebp = frame_base),
 * asks the run-time library's exit check and ends in program_exit, which
 * also drops the check's argument.
 */
#include "program/program_layout.h"
#include "program/entry_frame.inc"

        .text
        .globl  _alternate_entry
        .p2align 4
_alternate_entry:
        entry_enter
        pushl   $0                      /* no entry descriptor */
        call    _activate_program       /* back on the static frame */
        call    _exit_check_procedure   /* back through program_exit: eax, our ebp */
        entry_leave

        .globl  _exit_check_procedure
        .p2align 4
_exit_check_procedure:
        leal    FB_HEADER(FH_CHAIN_RECORD)(%ebp), %eax
        pushl   %eax
        call    stub__qXgprogcheckexit
        jmp     _program_exit
