/* Calling programs for the tests (callers.h). Each caller keeps the C
   caller's ebx, esi, edi and ebp, sets up a frame of its own, pushes
   caller_in.args, loads caller_in.ebx/esi/edi, calls caller_in.entry through
   memory, and notes the registers it finds after the return, before it
   puts anything back. Its own stack position is kept in memory, so that an
   entry that returns with a wrong esp shows in caller_out instead of
   crashing the test. */

/* caller_setup */
#define IN_ENTRY 0
#define IN_ARG0 4
#define IN_ARG1 8
#define IN_EBX 12
#define IN_ESI 16
#define IN_EDI 20
/* caller_result */
#define OUT_EAX 0
#define OUT_EBX 4
#define OUT_ESI 8
#define OUT_EDI 12
#define OUT_EBP 16
#define OUT_ESP 20
#define OUT_FRAME 24
#define OUT_ESP_AT_CALL 28
#define OUT_RETURN_ADDRESS 32
/* marker_answer, marker_seen */
#define ANSWER_DESCRIPTOR 0
#define ANSWER_CHAIN 4
#define SEEN_CALLS 0
#define SEEN_WHICH 4
#define SEEN_ARGUMENT 8
#define SEEN_RETURN_ADDRESS 12

        .data
        .balign 4
        .globl  _caller_in, _caller_out, _marker_in, _marker_out
_caller_in:     .skip 24
_caller_out:    .skip 36
_marker_in:     .skip 8
_marker_out:    .skip 16
own_esp:        .long 0

        .text

/* marker_routine: cdecl, [esp+4] the caller's frame pointer; eax the call
   descriptor, edx the chain record; keeps ebx, esi, edi, ebp, and spoils
   ecx to show that nobody relies on it. */
.macro marker name, which
        .globl  _\name
        .p2align 4
_\name:
        incl    _marker_out + SEEN_CALLS
        movl    $\which, _marker_out + SEEN_WHICH
        movl    4(%esp), %eax
        movl    %eax, _marker_out + SEEN_ARGUMENT
        movl    (%esp), %eax
        movl    %eax, _marker_out + SEEN_RETURN_ADDRESS
        movl    $0x5EC0BAD1, %ecx
        movl    _marker_in + ANSWER_DESCRIPTOR, %eax
        movl    _marker_in + ANSWER_CHAIN, %edx
        ret
.endm

/* A caller; `behind` lays the bytes that begin at its return address. */
.macro caller name, behind:vararg
        .globl  _\name
        .p2align 4
_\name:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    %esp, own_esp
        pushl   _caller_in + IN_ARG1
        pushl   _caller_in + IN_ARG0
        movl    %ebp, _caller_out + OUT_FRAME
        movl    %esp, _caller_out + OUT_ESP_AT_CALL
        movl    $\name\()_return, _caller_out + OUT_RETURN_ADDRESS
        movl    _caller_in + IN_EBX, %ebx
        movl    _caller_in + IN_ESI, %esi
        movl    _caller_in + IN_EDI, %edi
        call    *_caller_in + IN_ENTRY
\name\()_return:
        \behind
        movl    %eax, _caller_out + OUT_EAX
        movl    %ebx, _caller_out + OUT_EBX
        movl    %esi, _caller_out + OUT_ESI
        movl    %edi, _caller_out + OUT_EDI
        movl    %ebp, _caller_out + OUT_EBP
        movl    %esp, _caller_out + OUT_ESP
        movl    own_esp, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
.endm

/* Two marker bytes and the offset from the first of them to routine. */
.macro behind_bytes b0, b1, routine
1:      .byte   \b0, \b1
        .long   \routine - 1b
.endm

        marker  marker_behind, 2
        caller  caller_plain
        caller  caller_marker_ahead, behind_bytes 0xF7, 0xC2, _marker_ahead
        caller  caller_marker_behind, behind_bytes 0xF7, 0xC2, _marker_behind
        caller  caller_f7c3, behind_bytes 0xF7, 0xC3, _marker_ahead
        caller  caller_81c2, behind_bytes 0x81, 0xC2, _marker_ahead
        marker  marker_ahead, 1

/* uint32_t exit_probe(const void* program_exit, uint32_t* saved_stack,
                       uint32_t* saved_frame, uint32_t frame_base,
                       uint32_t depth, exit_seen* out)
   Plays an entry and its body around program_exit: calls a "body" that
   records its stack position in saved_stack (and a made-up frame pointer
   in saved_frame), pushes `depth` words, takes ebp = frame_base and jumps
   to program_exit. Notes esp, ebp and eax where program_exit resumes it,
   and the stack position behind its call of the body. */
        .globl  _exit_probe
        .p2align 4
_exit_probe:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    %esp, own_esp
        movl    20(%esp), %eax
        movl    24(%esp), %ecx
        movl    28(%esp), %edx
        movl    32(%esp), %ebx
        movl    36(%esp), %esi
        movl    40(%esp), %edi
        movl    $0xF00DF00D, (%edx)
        movl    %esp, 12(%edi)          /* where the body's return address goes, + 4 */
        subl    $4, 12(%edi)
        call    2f
1:      movl    %esp, 0(%edi)           /* resumed here */
        movl    %ebp, 4(%edi)
        movl    %eax, 8(%edi)
        movl    own_esp, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
2:      movl    %esp, (%ecx)            /* saved_stack: the body's return address */
3:      testl   %esi, %esi
        jz      4f
        pushl   $0xDEADDEAD
        decl    %esi
        jmp     3b
4:      movl    %ebx, %ebp
        jmp     *%eax
