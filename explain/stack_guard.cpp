// braxilon-explain: seeds the stack protection's guard (module/stack_guard.h)
// among the C run-time's first initialisers, which run before any
// constructor and before main, so no protected function of the tool has
// stored the guard yet; libssp's constructor then finds it set.
#include "module/stack_guard.h"

namespace {

__attribute__((no_stack_protector)) void seed_at_start() { seed_stack_guard(); }

// The C run-time's initialisers lie between .CRT$XIA and .CRT$XIZ, in name order.
__attribute__((section(".CRT$XIB"), used)) void (*seed_initialiser)() = seed_at_start;

}  // namespace
