/* owrtsglu: loader_lock_held, whether the calling thread holds the loader's
 * lock, read from the process's own records, without a call.
 *
 * cdecl, no arguments. Returns in eax 1 when the thread owns the lock
 * (inside any library entry point: attach, detach at FreeLibrary and at the
 * process's end), else 0. Changes eax, ecx and the flags; every other
 * register and the stack are kept.
 *
 * fs:[0x30] is the process environment block; its field at 0xA0 points to
 * the loader's RTL_CRITICAL_SECTION, whose OwningThread (offset 0x0C) holds
 * the owner's thread id while the lock is held, and 0 when it is free.
 * fs:[0x24] is this thread's id. Only the owner ever stores its own id
 * there, so the comparison needs no lock: another thread's id, or 0, means
 * not held here.
 */
        .text
        .globl  _loader_lock_held
_loader_lock_held:
        movl    %fs:0x30, %ecx          /* the process environment block */
        movl    0xA0(%ecx), %ecx        /* its LoaderLock */
        xorl    %eax, %eax
        testl   %ecx, %ecx
        jz      1f                      /* no lock named: not held */
        movl    0x0C(%ecx), %ecx        /* OwningThread */
        cmpl    %fs:0x24, %ecx          /* this thread's id */
        sete    %al
1:      ret
