/* braxilon: activate_program, the step before a body: run unit and data
 * initialised, records prepared, caller identified by its call-site marker,
 * arguments handed to the type check, static frame taken, program chained.
 *
 *   in:    [esp] the return address into the entry, which is where the
 *          body's return address will lie (the entry calls the body at the
 *          same depth); [esp+4] the entry descriptor, or 0.
 *          ebp is the entry's frame: [ebp] the caller's ebp, [ebp+4] the
 *          entry's return address into the caller, [ebp+8] the caller's
 *          arguments. Nothing here changes ebp until the switch, so the type
 *          check runs on the entry's frame.
 *   out:   ebp = frame_base, the static frame; esp as on entry minus the
 *          return address. eax, ecx, edx, ebx, esi, edi and the flags not
 *          kept (the entry keeps the caller's).
 *
 * A caller's marker_routine is called cdecl with one argument, the caller's
 * frame pointer, and gives back the call descriptor in eax and the caller's
 * chain record, or 0, in edx; it keeps ebx, esi, edi and ebp.
 */
#include "program/program_layout.h"

        .text
        .globl  _activate_program
        .p2align 4
_activate_program:
        /* 1: the run unit, while the descriptor asks for it */
        testb   $INIT_ON_CALL, _program_descriptor + PD_DESCRIPTOR_FLAGS
        jz      1f
        pushl   $_BRAXILON              /* also for the alternate entry */
        pushl   $INIT_TEMPLATE_ARG
        pushl   $_init_template
        pushl   $0
        pushl   $WORKING_DATA_SIZE
        pushl   $_working_data
        pushl   $_program_descriptor
        call    _init_run_unit
        addl    $28, %esp
1:
        /* 2: the records */
        movl    $_program_descriptor, _chain_record + CR_PROGRAM_DESCRIPTOR
        movl    _program_descriptor + PD_DESCRIPTOR_WORD, %eax
        movl    %eax, _chain_record + CR_DESCRIPTOR_WORD
        movl    $_frame_header, _chain_record + CR_FRAME_HEADER_A
        movl    $_frame_header, _chain_record + CR_FRAME_HEADER_B
        xorl    %eax, %eax
        movl    %eax, _chain_record + CR_CALLER_LINK
        movb    %al, _chain_record + CR_BYTE_48
        movw    %ax, _chain_record + CR_WORD_54
        movw    $ACTIVATION_BASE, _chain_record + CR_ACTIVATION_FLAGS
        movl    %eax, _parameter_slots
        movl    %eax, _parameter_slots + 4
        movl    %eax, _parameter_slots + 8
        movl    %eax, _parameter_slots + 12

        /* 3: the caller, by the bytes at the entry's return address */
        movl    4(%ebp), %ecx
        cmpw    $MARKER_OPCODE_WORD, (%ecx)
        jne     3f
        movl    MARKER_OFFSET(%ecx), %eax
        addl    %ecx, %eax              /* the caller's marker_routine */
        pushl   0(%ebp)                 /* the caller's frame pointer */
        call    *%eax
        addl    $4, %esp
        movl    %eax, _caller_descriptor
        movl    %edx, _caller_link
        testl   %edx, %edx
        jz      2f
        movl    CR_CALLER_WORD(%edx), %ecx
        movl    %ecx, _chain_record + CR_CALLER_WORD
        jmp     4f
2:      orw     $CALLER_UNKNOWN, _chain_record + CR_ACTIVATION_FLAGS
        jmp     4f
3:      xorl    %eax, %eax              /* no marker: no call descriptor */
        movl    %eax, _caller_descriptor
        orw     $CALLER_UNKNOWN, _chain_record + CR_ACTIVATION_FLAGS
4:
        /* 4: the type check, on the entry's frame; eax is the call descriptor */
        pushl   4(%esp)                 /* the entry descriptor */
        pushl   %eax
        leal    8(%ebp), %ecx
        pushl   %ecx                    /* the caller's argument list */
        pushl   $_parameter_slots
        pushl   $_chain_record
        call    stub__qXgtypecheck
        addl    $20, %esp

        /* 5: the caller's frame pointer and return address */
        movl    0(%ebp), %eax
        movl    %eax, _frame_base
        movl    4(%ebp), %eax
        movl    %eax, _frame_base + 4

        /* 6: what program_exit needs to come back to the entry */
        movl    %esp, _saved_stack
        movl    %ebp, _saved_frame
        movl    4(%esp), %eax
        movl    %eax, _saved_entry_descriptor

        /* 7: the static frame */
        movl    $_frame_base, %ebp

        /* 8 */
        movl    $_chain_record, FB_HEADER(FH_CHAIN_RECORD_ADDRESS)(%ebp)
        movl    $_working_data, FB_HEADER(FH_WORKING_DATA_ADDRESS)(%ebp)
        movl    $_BRAXILON, FB_HEADER(FH_PROGRAM_ENTRY)(%ebp)
        movl    $_parameter_slots, FB_HEADER(FH_PARAMETER_SLOTS_ADDRESS)(%ebp)

        /* 9: chained, on the static frame */
        pushl   $_chain_record
        call    stub__qXgprogchain
        addl    $4, %esp

        /* 10 */
        ret
