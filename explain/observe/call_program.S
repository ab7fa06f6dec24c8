/* call_program(program, block): calls program as a host of the run-time
   system calls BRAXILON without a call-site marker.
   In:  4(%esp) the program's entry, 8(%esp) the request block's address.
   Out: %eax, the program's result.
   cdecl: the block's address is pushed as the one argument and removed
   after the return; the bytes at the return address are those of
   `addl $4, %esp` (83 C4 04), which are not the marker's F7 C2. EBX, ESI,
   EDI and EBP are the callee's to keep; ECX, EDX and the flags are not
   kept. */
    .text
    .globl  _call_program
    .p2align 4
_call_program:
    movl    4(%esp), %eax           # the program's entry
    pushl   8(%esp)                 # its one argument: the request block
    call    *%eax
    addl    $4, %esp                # 83 C4 04 at the return address: no marker
    ret
