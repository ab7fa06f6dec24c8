// braxilon-explain: starting copies of itself. The report and --call each
// run in a child process of the tool; with --host-dir the whole tool runs
// from a copy of itself placed in the host's folder, because the loader
// searches the folder of a process's own program first and a process cannot
// change its own.
#pragma once
#include <windows.h>
#include <string>
#include "explain/cli/options.h"

// Starts exe with the command line in cwd ("": ours), inheriting our
// inheritable handles; its input is ours, its output and error streams are
// output and error (null: ours). It starts suspended, so that the caller
// can put it into a job first: the caller resumes pi->hThread. False with
// the system's error in *error.
bool start_tool_process(const std::string& exe, const std::string& command, HANDLE output, HANDLE error_stream,
                        const std::string& cwd, PROCESS_INFORMATION* pi, DWORD* error);

// A job that holds the process and stops it when its last handle closes:
// when this process ends, however it ends, the process ends with it. Null
// when the system gives none.
HANDLE job_that_ends_with_us(HANDLE process);

// With --host-dir and not yet the placed copy: copies this tool into the
// host's folder under an 8.3 name (which fits wherever a program fits),
// runs it there with the same options (the module's path and the folders
// made absolute) and the host's working directory, and gives its exit code;
// its output goes straight to ours. False with the refusal when the copy
// cannot be placed, started or ends in time, or another program took or
// changed it before it started. From its check until the copy has ended,
// the file is held so that no other program may write, rename or delete
// it; it starts only once it has been found to be the bytes written. The
// copy runs in a job that stops it when this process ends, and its file is
// open to be deleted on close: it is removed on every path out, also when
// this process is stopped.
bool run_from_host_dir(const tool_options& options, int* exit_code, refusal* why);
