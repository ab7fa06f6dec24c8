/* opstubs: binder_slot and null_entry, the two fixed points of the stubs.
 *
 * binder_slot: ordinary writable data, holding the address of lazy_binder
 * (relocated with the image); every unbound stub calls through it and
 * nothing writes it at run time.
 *
 * null_entry: entered by a jump from a bound stub, with the caller's return
 * address on top of the stack. It returns straight to the caller and changes
 * no register, no flag and no memory.
 */
        .data
        .balign 4
        .globl  _binder_slot
_binder_slot:
        .long   _lazy_binder

        .text
        .globl  _null_entry
_null_entry:
        ret
