// The texts of the module's binding failure box, as the end-to-end failure
// tests and the braxilon-explain tests expect them. "{path}" stands for the
// main library's file at the time of the box.
#pragma once
#include <string>

namespace failure_text {

inline const char head[] = "Dynamic binding error on run-time entry point ";
inline const char needs_main[] =
    "\nThe dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere run-time library "
    "ZUMRILS.DLL or ZUMRILM.DLL\n";
inline const char needs_oo[] =
    "\nThe dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere run-time library "
    "WEXOS.DLL or WEXOM.DLL\n";
inline const char not_found[] =
    "The entry point was not found in the compatible run-time library that is already loaded. An updated "
    "version of this run-time library may be required\n";

// No run-time library anywhere.
inline std::string none(const std::string& entry) {
  return head + entry + "\n\n"
         "An attempt was made to bind to a run-time library for Quillmere (on the system path) but the "
         "library could not be found or the product was not installed correctly\n" + needs_main;
}
// A main library of version 4.0 already loaded.
inline std::string loaded40(const std::string& entry) {
  return head + entry + "\n\n"
         "The dynamic binding requirements for this EXE/DLL are incompatible with the run-time library "
         "that is already loaded\n\nThe run-time library (version 4.0) is already loaded from {path}\n" + needs_main;
}
// A main library of version 4.0 found through the registry's version key 5.1.
inline std::string registry40(const std::string& entry) {
  return head + entry + "\n\n"
         "An attempt was made to bind to a run-time library for Quillmere version 5.1 (using the "
         "defined binding version) but that library is version 4.0 and does not meet the necessary "
         "dynamic binding requirements\n" + needs_main;
}
// The registry's version key 5.1 found, but no library in the folders of its BIN value.
inline std::string registry_not_found(const std::string& entry) {
  return head + entry + "\n\n"
         "An attempt was made to bind to a run-time library for Quillmere version 5.1 (using the defined binding "
         "version) but the library could not be found\n" + needs_main;
}
// An entry missing from an accepted main library of version 5.1.
inline std::string missing51(const std::string& entry) {
  return head + entry + "\n\n" + not_found + "\nThe run-time library (version 5.1) is already loaded from {path}\n" +
         needs_main;
}

}  // namespace failure_text
