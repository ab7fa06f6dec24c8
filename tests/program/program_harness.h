// What the tests of the callable program share: the loaded module with a
// stand-in run-time, its journal and the copies of the records the stand-in
// was handed, the program's records by name, and calls through the
// assembly callers (callers.S).
#pragma once
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>
#include "callers.h"
#include "support/harness.h"
#include "standin/record_copies.h"

// The journal and copies of this process, the stand-in run-time folder
// (below tests/rt) on the search path, and the module loaded.
struct program_fixture {
  explicit program_fixture(const char* runtime = "v51s");

  uint32_t address(const char* name) const;  // a symbol of the module, as loaded
  uint8_t* bytes(const char* name) const { return static_cast<uint8_t*>(m.symbol(name)); }
  uint32_t word(const char* name, uint32_t offset = 0) const;
  const void* braxilon() const;          // the export
  const void* alternate() const;         // from offset 24 of program_descriptor
  uint32_t return_code_bytes(uint32_t big_endian_value) const;  // stores it; gives the value back

  // The records of the main stand-in, in order, with their entry names.
  std::vector<const journal_call*> calls(const char* entry = nullptr) const;
  std::vector<std::string> sequence() const { return journal_sequence(log, "ZUMRILS"); }
  // The 32-bit word at address as the entry of record c saw it, through the
  // copy `which`; a test failure and 0xBAADF00D when it was not copied.
  uint32_t seen(const journal_call* c, int which, uint32_t address) const;
  uint16_t seen16(const journal_call* c, int which, uint32_t address) const;

  journal* log;
  record_copies* copies;
  module_under_test m;
};

using caller_fn = uint32_t (*)();

// Calls entry through caller with args {arg0, arg1} and the register
// sentinels below in ebx, esi and edi; marker_in answers the marker routines.
caller_result call_program(caller_fn caller, const void* entry, const void* arg0, uint32_t arg1 = 0x0A0A0A0A);
constexpr uint32_t sentinel_ebx = 0xB0B0B0B0, sentinel_esi = 0x51515151, sentinel_edi = 0xD1D1D1D1;

uint32_t as_address(const void* p);
uint32_t load32(const void* p);
