// braxilon-explain's command line: its options, the host set-up they
// describe (HKEY_LOCAL_MACHINE mapping, libraries loaded first, DLL
// directory, working directory, program folder) and the hidden options by
// which the tool starts copies of itself. Parsed here only, so that the
// report, its child and the --call child all read one set-up.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct refusal;

struct host_setup {
  std::string hklm;                   // key below HKEY_CURRENT_USER that HKLM is mapped onto; "": none
  std::vector<std::string> preloads;  // libraries loaded first, in order, as the host names them
  bool has_dll_directory = false;     // --dll-directory given (its value may be empty)
  std::string dll_directory;          // what the host passes to SetDllDirectoryA
  std::string host_dir;               // the host program's folder; "": this tool's own
  std::string host_cwd;               // the host's working directory; "": the tool's
  bool has_path = false;              // --path given (its value may be empty)
  std::string path;                   // the PATH the host sets before it loads the module
  bool has_default_directories = false;
  uint32_t default_directories = 0;   // what the host passes to SetDefaultDllDirectories
  std::vector<std::string> added_directories;  // what it passes to AddDllDirectory, in order
  std::string placed_from;            // in the copy placed in host_dir: the tool it was copied from
};

struct tool_options {
  std::string dll;                   // --dll as given; "": braxilon.dll beside the tool
  std::vector<std::string> entries;  // --entry, in order, each once
  bool json = false;
  bool call = false;
  bool has_pid = false;                // --pid: report on this live process instead
  uint32_t pid = 0;
  bool help = false;                   // --help: nothing else is read
  bool version = false;                // --version
  std::vector<std::string> arguments;  // the arguments after the program's name, as given (UTF-8): what a
                                       // child of the tool is given again
  std::string call_record;  // in the --call child: its record's handle
  std::string bind_record;  // in the report's child: its record's handle
  host_setup host;
};

// The hidden options: the child of --call, the child that binds for the
// report (each given its record's mapping handle), and the copy placed in
// the host's folder (given the path of the tool it was copied from).
inline constexpr char call_child_flag[] = "--call-child";
inline constexpr char bind_child_flag[] = "--bind-child";
inline constexpr char placed_copy_flag[] = "--placed-copy";

// Reads the command line (argv, as the system holds it in UTF-16), into
// UTF-8. False with the refusal. A value that the module itself must name
// (--dll, --entry) must be expressible in the ANSI code page: the module's
// calls are ANSI ones. The others name folders and files the host or the
// loader opens.
bool parse_options(int argc, char** argv, tool_options* out, refusal* why);
// Whether the command line starts one of the children that load the module
// (--call-child, --bind-child given as an option, not as another's value):
// read before anything else, it decides how the process searches for its
// own libraries.
bool starts_a_child(int argc, char** argv);

// --call binds no single --entry; checked once the module's file and the
// entries named are read. False with the refusal.
bool call_options_agree(const tool_options& options, refusal* why);

// The folder the tool was started from, with its final '\' (the original
// tool's for a placed copy).
std::string tool_folder(const host_setup& host);
// The module's full path: --dll, or braxilon.dll beside the tool.
std::string module_path(const tool_options& options);
