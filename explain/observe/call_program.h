// Calls program with block as a host of the run-time system calls BRAXILON
// without a call-site marker (explain/observe/call_program.S); returns the
// program's result.
#pragma once
#include <cstdint>

extern "C" int32_t call_program(const void* program, void* block);
