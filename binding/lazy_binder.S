/* owrtsglu: lazy_binder, the way in and out of the binder.
 *
 * Entered only by an unbound stub's `call *binder_slot`:
 *   [esp]      address of the stub's name (stub + 6), pushed by that call
 *   [esp+4]    the caller's return address, then the caller's arguments,
 *              all untouched.
 * Saves every general-purpose register, turns its own return address into
 * the stub's first byte, and calls bind_stub(stub) (cdecl, C++), which
 * rewrites the stub. Then restores every register and returns into the stub,
 * whose new jump takes the caller's call, with the caller's stack and
 * registers, to the target. The flags are not kept.
 */
        .text
        .globl  _lazy_binder
_lazy_binder:
        pushal                          /* eax ecx edx ebx esp ebp esi edi: 32 bytes */
        movl    32(%esp), %eax          /* the stub's name */
        subl    $6, %eax                /* the stub's first byte */
        movl    %eax, 32(%esp)          /* return there */
        movl    %esp, %ebp              /* keep the saved block reachable */
        andl    $-16, %esp              /* the C++ side may assume an aligned stack */
        subl    $12, %esp
        pushl   %eax
        cld
        call    _bind_stub
        movl    %ebp, %esp
        popal
        ret
