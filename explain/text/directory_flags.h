// The flags a host passes to SetDefaultDllDirectories, by their names: as
// --default-dll-directories reads them and as the report writes them, from
// one table.
#pragma once
#include <cstdint>
#include <string>

// A number, or the LOAD_LIBRARY_SEARCH_ names joined by '|'; false when the
// text is neither.
bool read_directory_flags(const std::string& text, uint32_t* flags);
// The names of the flags set, joined by " | ", and the bits without a name
// after them as one hex number ("0x0" when no bit is set).
std::string directory_flag_names(uint32_t flags);
