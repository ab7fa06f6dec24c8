// braxilon-explain's report child: sets up the host, loads the module,
// puts the watch in place, binds the stubs of the record's plan in order
// through the module's own binder, reads where each stub went, takes the
// facts about files, and writes the observation into the record.
#pragma once
#include <cstdint>
#include <string>
#include "explain/cli/options.h"
#include "explain/observe/child.h"

// Returns the child's exit code: 0 once the record is complete, 2 when the
// child refused (its refusal in the record).
int bind_child(const tool_options& options, const std::string& dll, child_record& record, uint8_t* bytes);
// The --call child (observe/call_child.cpp): the same, but it calls
// BRAXILON once. It writes its call_setup into bytes, once it has made the
// host's set-up.
int call_child(const tool_options& options, const std::string& dll, child_record& record, uint8_t* bytes);
