// braxilon-explain: applying the host set-up of the options to the process
// that loads the module (the report's child, or the --call child), so that
// both make the same host. The program folder is the one thing a process
// cannot set for itself: for --host-dir the tool runs from a copy of itself
// placed in that folder (host/spawn.h), and this checks that it does.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "explain/cli/options.h"

// What the applied set-up is, for the report's head.
struct host_applied {
  std::string hklm;  // as in host_setup
  struct preload {
    std::string asked, file;  // as given; the file the loader gave
  };
  std::vector<preload> preloads;
  bool has_dll_directory = false;
  std::string dll_directory;
  bool has_path = false;
  std::string path;                          // the PATH the host set
  bool has_default_directories = false;
  uint32_t default_directories = 0;          // what the host passed to SetDefaultDllDirectories
  std::vector<std::string> added_directories;  // what it passed to AddDllDirectory, in order, and the system took
  struct refused_directory {
    std::string folder;
    uint32_t error;
  };
  std::vector<refused_directory> added_refused;  // what it passed and AddDllDirectory refused; the host went on
  std::string program_folder;  // the folder the loader searches as the program's
  bool program_folder_is_host = false;
  bool cwd_is_host = false;
  std::string cwd;  // the working directory the loads see
};

// For the tool's own process and its copy placed in a host's folder: every
// library the process loads from now on comes from the system folder only
// (SetDefaultDllDirectories), never from the tool's folder, the working
// directory or PATH, where someone may have put one. A child that loads
// the module must search as the host would and does not call this. False
// on a system without SetDefaultDllDirectories, which keeps the loader's
// order; the tool's image imports only libraries the system protects.
bool load_only_from_the_system_folder();

// Applies the set-up to this process: HKLM mapping, working directory, DLL
// directory, then the preloads in order. False with the refusal.
bool apply_host_setup(const host_setup& host, host_applied* applied, refusal* why);
