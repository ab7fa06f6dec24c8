/* braxilon: BRAXILON, the program entry (exported as ordinal 1), and its
 * body main_procedure.
 *
 * BRAXILON (cdecl)
 *   in:    [esp] the return address into the caller, where a
 *          call_site_marker may begin; [esp+4] the address of the caller's
 *          request block. The caller removes the argument.
 *   out:   eax the return code in native order; ebx, esi, edi, ebp and esp
 *          as the caller had them; ecx, edx and the flags not kept.
 *   frame: the entry's own, kept until activate_program switches it:
 *          [ebp] the caller's ebp, [ebp+4] the return address, [ebp+8] the
 *          caller's arguments. activate_program and the body are called at
 *          the same stack depth, with the entry descriptor pushed below the
 *          saved registers for both, so that program_exit can come back
 *          behind the body's call from saved_stack.
 *
 * main_procedure: entered on the static frame (ebp = frame_base), ends in
 * program_exit. Slot 0 of parameter_slots holds the request block, as the
 * type check left it; a caller that passed none leaves it 0, and then there
 * is nothing to store.
 */
#include "program/program_layout.h"
#include "program/entry_frame.inc"

        .text
        .globl  _BRAXILON
        .p2align 4
_BRAXILON:
        entry_enter
        pushl   $_entry_descriptor
        call    _activate_program       /* back on the static frame */
        movl    $0, FB_CHAIN(CR_ENTRY_WORD)(%ebp)
        call    _main_procedure         /* back through program_exit: eax, our ebp */
        entry_leave

        .globl  _main_procedure
        .p2align 4
_main_procedure:
        movl    FB_HEADER(FH_PARAMETER_SLOTS)(%ebp), %eax
        testl   %eax, %eax
        jz      1f
        movl    $REQUEST_STATUS_VALUE, REQUEST_STATUS(%eax)
1:      jmp     _program_exit
