// braxilon-explain's options, and the host set-up they describe: the
// HKEY_LOCAL_MACHINE mapping, the libraries a host loads first, its DLL
// directory, its working directory and its program folder. Parsed and
// applied here only, so that the report and the --call child make the same
// host.
//
// The program folder is the one thing a process cannot set for itself: the
// loader searches the folder of the process's own program first. For
// --host-dir the tool places a copy of itself in that folder and runs the
// rest there (run_from_host_dir); the copy is removed when it ends.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

struct host_setup {
  std::string hklm;                   // key below HKEY_CURRENT_USER that HKLM is mapped onto; "": none
  std::vector<std::string> preloads;  // libraries loaded first, in order, as the host names them
  bool has_dll_directory = false;     // --dll-directory given (its value may be empty)
  std::string dll_directory;          // what the host passes to SetDllDirectoryA
  std::string host_dir;               // the host program's folder; "": this tool's own
  std::string host_cwd;               // the host's working directory; "": the tool's
  std::string placed_from;            // in the copy placed in host_dir: the tool it was copied from
};

struct tool_options {
  std::string dll;                   // --dll as given; "": braxilon.dll beside the tool
  std::vector<std::string> entries;  // --entry, in order, each once
  bool json = false;
  bool call = false;
  std::string call_record;  // set in the child of --call
  host_setup host;
};

// Hidden option of the copy in the host's folder; its value is the path of
// the tool it was copied from.
inline constexpr char placed_copy_flag[] = "--placed-copy";

extern const char usage_text[];

// Reads argv. False with one line saying why (without the tool's name).
// Every argument must be expressible in the ANSI code page: the module's
// calls are all ANSI ones.
bool parse_options(int argc, char** argv, tool_options* out, std::string* why);

// The folder the tool was started from, with its final '\' (the original
// tool's for a placed copy).
std::string tool_folder(const host_setup& host);

// What the applied set-up is, for the report's head.
struct host_applied {
  std::string hklm;  // as in host_setup
  struct preload {
    std::string asked, file;  // as given; the file the loader gave
  };
  std::vector<preload> preloads;
  bool has_dll_directory = false;
  std::string dll_directory;
  std::string program_folder;  // the folder the loader searches as the program's
  bool program_folder_is_host = false;
  bool cwd_is_host = false;
  std::string cwd;  // the working directory the loads see
};

// Applies the set-up to this process: HKLM mapping, working directory, DLL
// directory, then the preloads in order. False with one line in *why.
bool apply_host_setup(const host_setup& host, host_applied* applied, std::string* why);

// The folders the loader searches, in order, for a bare or relative name
// in this process as it is set up now (the loader's own answer where it
// gives one). "." stands for the working directory and is given resolved.
std::vector<std::string> loader_search_folders();

// With --host-dir and not yet the placed copy: copies this tool into the
// host's folder, runs it there with the same options (the module's path
// made absolute) and the working directory of the host, and returns its
// exit code; its output goes straight to ours. 2 with one line on the
// error stream when the copy cannot be placed or started.
int run_from_host_dir(const tool_options& options);

// One argument of a command line, as the C run-time's parser reads it back.
std::string command_arg(const std::string& arg);
// Starts exe with the command line in cwd ("": ours), inheriting our
// inheritable handles; its input and error streams are ours, its output
// stream ours of output_from (STD_OUTPUT_HANDLE or STD_ERROR_HANDLE).
// False with the system's error in *error.
bool start_tool_process(const std::string& exe, const std::string& command, DWORD output_from,
                        const std::string& cwd, PROCESS_INFORMATION* pi, DWORD* error);

// Whether the path names a folder that exists.
bool is_folder(const std::string& path);
// path made absolute against the working directory; path itself when it cannot be.
std::string full_path(const std::string& path);
