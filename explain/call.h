// braxilon-explain --call: one real call of BRAXILON, in a child process.
// The child is this tool run again with the same options and the hidden
// call_child_flag; it sets up the host (HKLM mapping, libraries loaded
// first, search options) through the code the report uses, then loads the
// module and calls BRAXILON once, as a host without a call-site marker
// would, with a request block of its own. The run-time library's own calls
// are made for real. The child catches the module's failure box (its
// MessageBoxA import is replaced: the text is kept, nothing is shown) and a
// crash (a top-level exception filter), and writes what happened into a
// record shared with the parent, which reports it.
#pragma once
#include <cstdint>
#include <string>

// The hidden option that makes the tool the child; its value is the
// record's mapping handle, inherited from the parent.
inline constexpr char call_child_flag[] = "--call-child";

// In the tool: runs the child with argv[1..argc) forwarded, waits for it and
// prints what the call did, as text or JSON. Returns the exit code: 0 the
// call returned with status 4, 1 it did not (binding failure, crash, other
// status, or the child ended early), 2 the child refused its set-up (its
// one line is on the error stream already).
int call_in_child(const std::string& dll, int argc, char** argv, bool json);

// In the child, once its set-up is applied: loads dll and calls BRAXILON,
// writing the record named by record_handle. Returns the child's exit code.
int call_as_child(const std::string& dll, const std::string& record_handle);

// Calls program with block as a host without a call-site marker does
// (explain/call_program.S); returns the program's result.
extern "C" int32_t call_program(const void* program, void* block);
