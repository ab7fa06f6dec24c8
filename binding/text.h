// owrtsglu: small text helpers shared by the binder, discovery, the version
// check and the failure report.
#pragma once
#include <windows.h>
#include <cstdint>

// One character through CharUpperA's single-character form: the code in the
// low 8 bits of the argument, the rest 0.
inline char upper_char(char c) {
  const auto code = static_cast<uintptr_t>(static_cast<uint8_t>(c));
  return static_cast<char>(reinterpret_cast<uintptr_t>(CharUpperA(reinterpret_cast<LPSTR>(code))));
}
