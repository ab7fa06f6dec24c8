/* Register-exact calls for the tests: reg_call_enter(frame) pushes the
   arguments, loads the caller-chosen registers and enters the target by a
   return, so that no register of ours is live across the call. Afterwards it
   finds its frame again through reg_call_frame_of_thread (a TLS slot), saves
   what the target left in the registers, and restores its own. */

/* struct reg_call_frame: 0 target, 4 in, 8 out, 12 args, 16 nargs, 20 own esp
   struct reg_set: 0 eax, 4 ecx, 8 edx, 12 ebx, 16 esp, 20 ebp, 24 esi,
   28 edi, 32 esp_at_call, 36 return_address */

    .text
    .globl _reg_call_enter
    .p2align 4
_reg_call_enter:
    pushl   %ebp
    pushl   %ebx
    pushl   %esi
    pushl   %edi
    movl    20(%esp), %eax          /* frame */
    movl    %esp, 20(%eax)
    movl    16(%eax), %ecx
    movl    12(%eax), %edx
1:  testl   %ecx, %ecx
    jz      2f
    pushl   -4(%edx,%ecx,4)
    decl    %ecx
    jmp     1b
2:  movl    8(%eax), %edx           /* out */
    movl    %esp, 32(%edx)
    movl    $3f, 36(%edx)
    pushl   $3f
    pushl   0(%eax)                 /* target, entered by the ret below */
    movl    4(%eax), %eax           /* in */
    movl    4(%eax), %ecx
    movl    8(%eax), %edx
    movl    12(%eax), %ebx
    movl    20(%eax), %ebp
    movl    24(%eax), %esi
    movl    28(%eax), %edi
    movl    0(%eax), %eax
    ret
3:  pushl   %eax
    pushl   %ecx
    pushl   %edx
    call    _reg_call_frame_of_thread  /* keeps ebx, esi, edi, ebp */
    movl    8(%eax), %ecx           /* out */
    popl    8(%ecx)
    popl    4(%ecx)
    popl    0(%ecx)
    movl    %ebx, 12(%ecx)
    movl    %esp, 16(%ecx)
    movl    %ebp, 20(%ecx)
    movl    %esi, 24(%ecx)
    movl    %edi, 28(%ecx)
    movl    20(%eax), %esp
    movl    0(%ecx), %eax
    popl    %edi
    popl    %esi
    popl    %ebx
    popl    %ebp
    ret
