/* braxilon: the program entry BRAXILON (exported as ordinal 1).
 *
 * The program body is not part of this build yet: the entry takes its one
 * argument, the request block, from the caller's stack (cdecl: the caller
 * removes it), touches nothing, and returns 0 in eax.
 */
        .text
        .globl  _BRAXILON
_BRAXILON:
        xorl    %eax, %eax
        ret
