/* braxilon: program_exit, the end of every body.
 *
 *   in:    ebp = frame_base (the static frame); esp anywhere below the
 *          entry's: whatever the body left on the stack is dropped.
 *          Reached by a jump, never returns to the body.
 *   out:   resumes the entry directly behind its call of the body, with
 *          esp = saved_stack + 4 and ebp = saved_frame (the entry's frame
 *          again) and eax the return code converted from big-endian to
 *          native order: the body's result. ebx, esi, edi not kept.
 */
#include "program/program_layout.h"

        .text
        .globl  _program_exit
        .p2align 4
_program_exit:
        movl    FB_WORKING(WD_RETURN_CODE)(%ebp), %eax
        bswap   %eax
        movl    FB_HEADER(FH_SAVED_STACK)(%ebp), %esp
        movl    FB_HEADER(FH_SAVED_FRAME)(%ebp), %ebp
        ret                             /* the body's return address, at saved_stack */
