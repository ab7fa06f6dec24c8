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
// Both children: the host's set-up applied to this process, the loader's
// search right after it, and how the loader would resolve each of the
// module's own imports in it (the known DLLs read before --hklm maps
// HKLM). False with the refusal.
bool set_up_as_host(const tool_options& options, const std::string& dll, host_applied* host, search_snapshot* search,
                    std::vector<module_import>* imports, refusal* why);
// The --call child (observe/call_child.cpp): the same, but it calls
// BRAXILON once. It writes its call_setup into bytes, once it has made the
// host's set-up.
int call_child(const tool_options& options, const std::string& dll, child_record& record, uint8_t* bytes);
