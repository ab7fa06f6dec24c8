// The first call of a process against the quick stand-in, next to the same
// system work made directly: the module probes, registry opens and reads,
// library loads and look-ups that one real first call made, recorded through
// the import recorders and replayed in the same order.
#pragma once

// The module built without stack protection, as module_path names it: the
// benchmarks set it beside the module as shipped.
inline constexpr char unprotected_variant[] = "unprotected";

// Runs the child mode named by argv[1] (--record, --first-call VARIANT,
// --own-work VARIANT, --replay, --entries) and returns its exit code; -1
// when argv names none.
int first_call_child(int argc, char** argv);

// Records one first call, samples every mode in fresh processes and prints
// the figures.
void print_first_call();
