// Every sentence of braxilon-explain: see words.h.
#include "explain/render/words.h"
#include <windows.h>
#include "binding/binding_layout.h"
#include "binding/binding_state.h"
#include "binding/candidate_directory.h"
#include "binding/failure_message.h"
#include "binding/runtime_interface.h"
#include "binding/search_list.h"
#include "binding/version_rule.h"
#include "explain/cli/options.h"
#include "explain/host/paths.h"
#include "explain/observe/loader_names.h"
#include "explain/text/directory_flags.h"
#include "explain/text/quote.h"
#include "program/program_layout.h"

namespace words {

namespace {

// One part of the module's own requirement clause (binding/failure_message.h).
std::string clause(size_t (*part)(const requirement_facts&, char*, size_t), const binding_needs& n, bool oo) {
  char text[failure_message_size];
  // The composer is told the buffer's size and the result is read back up to the terminator, so it
  // must leave a terminated text there. The requirement_facts are filled by position: flags, rule,
  // major, minor and the object-support switch have to keep that order.
  part({n.selector_flags, n.version_rule, n.required_major, n.required_minor, oo}, text, sizeof text);
  return text;
}

}  // namespace

std::string tool_version() { return BRAXILON_TOOL_VERSION; }
std::string version_line() { return "braxilon-explain " + tool_version() + "\n"; }

// --- refusals ---------------------------------------------------------------------

namespace {

std::string cannot_read(const std::string& path, const std::string& why) { return shown(path) + ": cannot be read (" + why + ")"; }
std::string not_a_dll(const std::string& path, const std::string& why) { return shown(path) + ": not a DLL (" + why + ")"; }
// One helper serves two refusals: wide is true for a 64-bit image, which gets its own wording
// because a reader can easily take a 64-bit DLL for the right file, and false for the other images
// that are not 32-bit x86.
std::string not_x86(const std::string& path, bool wide) {
  return shown(path) + (wide ? ": a 64-bit image; braxilon.dll is a 32-bit x86 DLL" : ": not a 32-bit x86 image");
}
std::string corrupt_image(const std::string& path, const std::string& why) {
  return shown(path) + ": a corrupt image (" + why + ")";
}
std::string not_this_module(const std::string& path, const std::string& why) {
  return shown(path) + ": not this module (" + why + ")";
}
// Goes through not_this_module, so the reason ends up inside the parentheses behind the path. The
// text passed must therefore read as a clause that starts in lower case and has no full stop.
std::string imports_other_library(const std::string& path, const std::string& library) {
  return not_this_module(path, "it imports from " + shown(library) +
                                   ", which is none of the system libraries the module is built against; the tool "
                                   "does not load it to find out");
}
std::string imports_missing_entry(const std::string& path, const std::string& library, const std::string& entry) {
  return corrupt_image(path, "it imports " + shown(entry) + " from " + shown(library) +
                                 ", which that library does not export; Windows would not load the file either");
}
std::string version_resource_damaged(const std::string& path) {
  return corrupt_image(path, "its version resource is damaged");
}
std::string no_stub_for(const std::string& entry) { return "the module has no stub for the entry " + shown(entry); }
std::string stub_not_unbound(const std::string& path, const std::string& entry) {
  return shown(path) + ": the stub of " + visible(entry) + " is not unbound";
}
std::string cannot_load(const std::string& path, uint32_t error) {
  return "cannot load " + shown(path) + " (error " + std::to_string(error) + ")";
}
// Shared by the flags that the tool passes to its own child processes. A person who types one is
// refused and told which option leads to the same child: the plain report for the binding child,
// --call for the calling one.
std::string child_flag_by_hand(const char* flag, const char* instead) {
  return std::string(flag) + " is the tool's own: use " + instead;
}
std::string host_dir_not_writable(const std::string& dir, uint32_t error) {
  return format("--host-dir %s: cannot place a copy of this tool there (error %u), so that folder cannot be searched "
                "as the program's; copy braxilon-explain.exe into it and run that copy instead",
                shown(dir).c_str(), error);
}
std::string host_dir_copy_not_started(const std::string& dir, uint32_t error) {
  return format("--host-dir %s: cannot start the copy of this tool placed there (error %u)", shown(dir).c_str(), error);
}
std::string host_dir_copy_changed(const std::string& dir) {
  return format("--host-dir %s: another program took or changed the copy of this tool placed there before it could "
                "start, so it was not started; run from a folder that only you can write to",
                shown(dir).c_str());
}
std::string host_dir_copy_hung(const std::string& dir, unsigned seconds) {
  return format("--host-dir %s: the copy of this tool placed there did not end within %u seconds and was stopped",
                shown(dir).c_str(), seconds);
}
std::string cannot_start_child(const std::string& self, uint32_t error) {
  return format("cannot start %s (error %u)", shown(self).c_str(), error);
}
std::string cannot_make_record(uint32_t error) { return format("cannot make the call's record (error %u)", error); }

// The caller passes the place already worded by fault_place, so this sentence holds the exception
// code once and the address with its module once. Like the other child refusals here it ends in
// "no report", because a child that ends this way leaves no complete record to print from.
std::string child_crashed(const std::string& path, uint32_t code, const std::string& where) {
  return format("%s: the module crashed the process that loaded it (exception 0x%08X at %s), no report",
                shown(path).c_str(), code, where.c_str());
}
std::string child_out_of_memory(const std::string& path) {
  return shown(path) + ": the process that loaded the module ran out of memory, no report";
}
std::string child_aborted(const std::string& path) {
  return shown(path) + ": the process that loaded the module was aborted, no report";
}
std::string child_hung(const std::string& path, unsigned seconds) {
  return format("%s: the process that loaded the module made no progress for %u seconds (no call to the system, no "
                "end) and was stopped, no report",
                shown(path).c_str(), seconds);
}
// Differs from child_hung in that the call is known: asked is the file the loader was asked for.
// The wording also tells that a second run, stopped before that call, did not give a report
// either.
std::string child_call_hung(const std::string& path, const std::string& asked, unsigned seconds) {
  return format("%s: the process that loaded the module was stopped: its call asking for %s did not come back within "
                "%u seconds, also when the binding was made again and stopped before that call, no report",
                shown(path).c_str(), shown(asked).c_str(), seconds);
}
std::string child_too_long(const std::string& path, unsigned seconds) {
  return format("%s: the process that loaded the module was still binding after %u seconds and was stopped, no report",
                shown(path).c_str(), seconds);
}
std::string child_wine_abort(const std::string& path, const std::string& line) {
  return shown(path) + ": Wine aborted the process that loaded the module (" + visible(line) + "), no report";
}
std::string child_incomplete(const std::string& path, int32_t exit_code) {
  return format("%s: the process that loaded the module ended with exit code %d before its record was complete, no "
                "report",
                shown(path).c_str(), exit_code);
}

// The first argument is a finished phrase, such as "this program's folder" with the folder quoted
// behind it, because options and folders need different openings. The number is the system's ANSI
// code page, named so that the reader can see which characters it lacks.
std::string outside_code_page(const std::string& what, uint32_t code_page) {
  return what + " has characters outside the ANSI code page (" + std::to_string(code_page) +
         ") of this system; the module's calls are ANSI ones and cannot name it";
}

std::string error_of(uint32_t error) { return "(error " + std::to_string(error) + ")"; }

// A single literal with static storage, so usage can hand out the pointer and nobody has to free
// it. The text is not a format string: a percent sign added here would be printed as it is. Option
// names and exit codes are typed by hand, so a change to either has to be made here too.
const char usage_text[] =
    "usage: braxilon-explain [--dll PATH] [--entry NAME]... [--json] [--hklm KEY] [--preload FILE]...\n"
    "                        [--dll-directory DIR] [--path LIST] [--default-dll-directories FLAGS]\n"
    "                        [--add-dll-directory DIR]... [--host-dir DIR] [--host-cwd DIR] [--call]\n"
    "       braxilon-explain --pid N [--json] [--hklm KEY]\n"
    "       braxilon-explain --version | --help\n"
    "  --dll PATH           the module to explain (default: braxilon.dll beside this program)\n"
    "  --entry NAME         bind only this entry of the module's stub table (repeatable, each once)\n"
    "  --json               print the report as one JSON document\n"
    "  --hklm KEY           read HKEY_LOCAL_MACHINE from the key HKEY_CURRENT_USER\\KEY instead\n"
    "  --preload FILE       load this library first, as a host that loads the run-time itself\n"
    "                       (repeatable, loaded in the order given)\n"
    "  --dll-directory DIR  what the host program passes to SetDllDirectoryA (may be empty)\n"
    "  --path LIST          the PATH the host program sets for itself before it loads the module (may be empty)\n"
    "  --default-dll-directories FLAGS\n"
    "                       what the host program passes to SetDefaultDllDirectories: a number, or the names\n"
    "                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR, LOAD_LIBRARY_SEARCH_USER_DIRS,\n"
    "                       LOAD_LIBRARY_SEARCH_SYSTEM32 and LOAD_LIBRARY_SEARCH_DEFAULT_DIRS joined by '|'\n"
    "  --add-dll-directory DIR\n"
    "                       what the host program passes to AddDllDirectory (repeatable, in the order given)\n"
    "  --host-dir DIR       the host program's own folder, searched first for bare and relative names;\n"
    "                       the tool runs from a copy of itself placed there for the time of the run\n"
    "  --host-cwd DIR       the host program's working directory\n"
    "  --call               call BRAXILON once, in a child process set up as above, and report the status, the\n"
    "                       return code, the failure box (captured, not shown) or the crash; the run-time\n"
    "                       library's own calls are made for real: run it only where that is safe\n"
    "  --pid N              report on the running 32-bit process N, as it is: each braxilon.dll it loaded,\n"
    "                       the library each one bound or refused and from where, every entry's stub, its\n"
    "                       box on the screen, its program's folder, working directory and PATH; then the\n"
    "                       report above, made with those, beside it. Read only: the process is not stopped\n"
    "                       or written to. The first thing to try while a program's box is on the screen\n"
    "  --version            print the tool's version\n"
    "exit codes:\n"
    "  0  every entry binds to a run-time library (--call: BRAXILON returned with status 4; --pid: every\n"
    "     entry of the process is bound to a run-time library or not bound yet)\n"
    "  1  an entry would end the process in the binding failure box or be dropped (--call: the call failed;\n"
    "     --pid: the process took the failure report, or an entry is bound to it or to the null entry)\n"
    "  2  bad use, a file the tool refuses, or a child that crashed, hung or was aborted (--pid: no such\n"
    "     process, access denied, a 64-bit process, no braxilon.dll in it, or it ended): one line on the\n"
    "     error stream, nothing on the output\n";

}  // namespace

// Turns a refusal record into its one line. The meaning of the record's fields depends on the
// kind: value is a code page, a set of flags, a number of seconds, a process id or an exit code,
// and name can hold an option, an entry, a library or a reason. The code that fills the record and
// the case here must agree on this. A kind without a case, like none, gives an empty string.
std::string refusal(const ::refusal& r) {
  switch (r.kind) {
    case refusal_kind::option_twice: return r.name + " is given twice";
    case refusal_kind::entry_twice: return "--entry " + shown(r.name) + " is given twice";
    case refusal_kind::dll_directory_twice: return "--dll-directory is given twice (a host has one DLL directory)";
    case refusal_kind::flags_unknown:
      return "--default-dll-directories " + shown(r.name) + ": neither a number nor LOAD_LIBRARY_SEARCH_ names joined by '|'";
    case refusal_kind::unknown_option: return "unknown option " + shown(r.name);
    case refusal_kind::unexpected_argument: return "unexpected argument " + shown(r.name);
    case refusal_kind::needs_value: return r.name + " needs a value";
    // The option stands in name and the value that was given for it in other; value carries the
    // code page.
    case refusal_kind::value_outside_code_page:
      return outside_code_page("the value of " + r.name + " (" + shown(r.other) + ")", r.value);
    case refusal_kind::program_outside_code_page:
      return outside_code_page("this program's folder (" + shown(r.path) + ")", r.value);
    case refusal_kind::no_host_dir: return "--host-dir " + shown(r.path) + ": no such folder";
    case refusal_kind::no_host_cwd: return "--host-cwd " + shown(r.path) + ": no such folder";
    case refusal_kind::call_with_entry: return "--call calls BRAXILON: it binds no single --entry";
    case refusal_kind::hklm_not_opened: return "cannot open " + shown("HKEY_CURRENT_USER\\" + r.name);
    case refusal_kind::hklm_not_mapped: return "cannot map HKEY_LOCAL_MACHINE onto " + shown("HKEY_CURRENT_USER\\" + r.name);
    case refusal_kind::preload_not_loaded: return "--preload " + shown(r.path) + ": cannot load it " + error_of(r.error);
    case refusal_kind::path_not_set: return "--path " + shown(r.name) + ": cannot be set " + error_of(r.error);
    case refusal_kind::dll_directory_refused:
      return "--dll-directory " + shown(r.path) + ": SetDllDirectoryA refused it " + error_of(r.error);
    case refusal_kind::no_directory_calls:
      return "--add-dll-directory and --default-dll-directories: this system has no AddDllDirectory and "
             "SetDefaultDllDirectories";
    case refusal_kind::default_directories_refused:
      // The flags are formatted first and the error is appended, so error_of keeps the same shape
      // "(error 87)" in the refusals that use it.
      return format("--default-dll-directories 0x%X: SetDefaultDllDirectories refused it ", r.value) + error_of(r.error);
    case refusal_kind::host_cwd_refused:
      return "--host-cwd " + shown(r.path) + ": cannot be made the working directory " + error_of(r.error);
    case refusal_kind::placed_copy_by_hand: return std::string(placed_copy_flag) + " is the tool's own: use --host-dir";
    case refusal_kind::bind_child_by_hand: return child_flag_by_hand(bind_child_flag, "the report alone");
    case refusal_kind::call_child_by_hand: return child_flag_by_hand(call_child_flag, "--call");
    case refusal_kind::host_dir_not_writable: return host_dir_not_writable(r.path, r.error);
    case refusal_kind::host_dir_copy_not_started: return host_dir_copy_not_started(r.path, r.error);
    case refusal_kind::host_dir_copy_changed: return host_dir_copy_changed(r.path);
    case refusal_kind::host_dir_copy_hung: return host_dir_copy_hung(r.path, r.value);
    case refusal_kind::cannot_read: return cannot_read(r.path, r.name);
    case refusal_kind::not_a_dll: return not_a_dll(r.path, r.name);
    // A program image is refused with the wording of any other file that is not a DLL; just the
    // reason is fixed here, so the record needs no name for this kind.
    case refusal_kind::program_image: return not_a_dll(r.path, "a program image");
    case refusal_kind::wide_image: return not_x86(r.path, true);
    case refusal_kind::not_x86: return not_x86(r.path, false);
    case refusal_kind::corrupt_image: return corrupt_image(r.path, r.name);
    case refusal_kind::stub_name_unterminated:
      return corrupt_image(r.path, "a stub's name does not end inside its section");
    case refusal_kind::imports_other_library: return imports_other_library(r.path, r.name);
    case refusal_kind::imports_missing_entry: return imports_missing_entry(r.path, r.name, r.other);
    case refusal_kind::missing_import: return not_this_module(r.path, "it does not import " + r.name);
    case refusal_kind::no_dllinfo_export: return not_this_module(r.path, "it exports no _qXdllinfo");
    case refusal_kind::no_loader_names_table:
      return not_this_module(r.path, "no loader-names table naming its _qXdllinfo");
    case refusal_kind::no_stub_section: return not_this_module(r.path, "no stub section");
    case refusal_kind::no_stub_for: return no_stub_for(r.name);
    case refusal_kind::version_resource_damaged: return version_resource_damaged(r.path);
    case refusal_kind::cannot_make_record: return cannot_make_record(r.error);
    case refusal_kind::cannot_start_child: return cannot_start_child(r.path, r.error);
    case refusal_kind::cannot_load: return cannot_load(r.path, r.error);
    case refusal_kind::no_program_export: return not_this_module(r.path, "it exports no BRAXILON");
    case refusal_kind::stub_not_unbound: return stub_not_unbound(r.path, r.name);
    case refusal_kind::too_many_events:
      return corrupt_image(r.path, "its binding made more events than the tool keeps");
    // The fault's place is worked out here rather than stored in the record: fault_place turns the
    // raw address into a module and an offset, or says that no module holds it.
    case refusal_kind::child_crashed: return child_crashed(r.path, r.fault.code, fault_place(r.fault));
    case refusal_kind::child_out_of_memory: return child_out_of_memory(r.path);
    case refusal_kind::child_aborted: return child_aborted(r.path);
    case refusal_kind::child_hung: return child_hung(r.path, r.value);
    case refusal_kind::child_call_hung: return child_call_hung(r.path, r.name, r.value);
    case refusal_kind::child_too_long: return child_too_long(r.path, r.value);
    case refusal_kind::child_wine_abort: return child_wine_abort(r.path, r.name);
    // The record keeps the exit code in an unsigned field. The cast brings back the sign, so
    // 0xFFFFFFFF is printed as -1.
    case refusal_kind::child_incomplete: return child_incomplete(r.path, static_cast<int32_t>(r.value));
    case refusal_kind::pid_not_a_number: return "--pid " + shown(r.name) + ": not a process id (a decimal number)";
    case refusal_kind::pid_with_option:
      return "--pid reads the process as it is: " + r.name + " does not go with it (--json and --hklm do)";
    case refusal_kind::no_such_process: return "no process " + std::to_string(r.value) + " is running";
    case refusal_kind::process_access_denied:
      return "process " + std::to_string(r.value) + ": access denied " + error_of(r.error) +
             ": run the tool as the user who runs the program";
    case refusal_kind::wide_process:
      return "process " + std::to_string(r.value) +
             " is a 64-bit process: the module is 32-bit, and only a 32-bit process loads it";
    case refusal_kind::no_module_in_process:
      return "process " + std::to_string(r.value) + " has no braxilon.dll among its libraries";
    case refusal_kind::process_ended: return "process " + std::to_string(r.value) + " has ended";
    case refusal_kind::process_ended_while_read:
      return "process " + std::to_string(r.value) + " ended while it was read, no report";
    case refusal_kind::process_unreadable:
      return "process " + std::to_string(r.value) + ": its records cannot be read " + error_of(r.error);
    case refusal_kind::none: break;
  }
  return "";
}

// Adds the pointer to --help to a refusal caused by the command line. It is kept out of refusal
// itself, because that function also words failures that no other option would cure.
std::string bad_option(const ::refusal& r) { return refusal(r) + " (--help lists the options)"; }

const char* usage() { return usage_text; }

// The address is one inside this tool, printed as a plain pointer without a module name, unlike a
// child's fault, which goes through fault_place.
std::string internal_fault(uint32_t code, const void* address) {
  return format("internal fault (exception 0x%08X at %p), no report", code, address);
}
std::string internal_fault_memory() { return "internal fault (out of memory), no report"; }
std::string internal_fault_aborted() { return "internal fault (aborted), no report"; }

// --- the report's head ------------------------------------------------------------

std::string file_version(const std::string& version) {
  return "version " + (version.empty() ? std::string("none (no version resource)") : version);
}
// The next three functions run the same helper with different composers: the whole clause, its
// version part and its file part. The version part passes false for oo because the function offers
// its callers no such choice.
std::string requirement_clause(const binding_needs& n, bool oo) { return clause(&compose_requirement_clause, n, oo); }
std::string required_version(const binding_needs& n) { return clause(&compose_required_version, n, false); }
std::string required_files(const binding_needs& n, bool oo) { return clause(&compose_required_files, n, oo); }

// Gives the requirement in words first and then the raw numbers it came from, so that a reader can
// check one against the other. The files named are those of the main library, as oo is false.
std::string requirements(const binding_needs& n) {
  return requirement_clause(n, false) + format(" (selector flags 0x%02X, version rule 0x%02X, module flags 0x%X)",
                                               n.selector_flags, n.version_rule, static_cast<unsigned>(n.module_flags));
}

// What the rules accept, found by asking them: the version required, one
// just newer and one just older, each selector letter.
std::string accepts(const binding_needs& n) {
  std::string out;
  // A rule that does not read versions is not asked about neighbours: its answer would be about
  // numbers the module never looks at.
  if (!version_rule_reads_version(n.version_rule)) {
    out = "any version (the version record is not read)";
  } else {
    const uint8_t ma = n.required_major, mi = n.required_minor;
    // The range ends have one neighbour missing: 255.255 has nothing newer and 0.0 nothing older.
    // Testing this first keeps the major number from leaving the range 0 to 255 in the two calls
    // below.
    const bool has_newer = ma != 255 || mi != 255, has_older = ma != 0 || mi != 0;
    // The neighbour carries over between minor and major: for 5.1 the versions asked are 5.2 here
    // and 5.0 below, for 4.255 the newer one is 5.0, and for 5.0 the older one is 4.255.
    const bool newer = has_newer && version_passes(n.version_rule, mi == 255 ? ma + 1 : ma, mi == 255 ? 0 : mi + 1, ma, mi);
    const bool older = has_older && version_passes(n.version_rule, mi == 0 ? ma - 1 : ma, mi == 0 ? 255 : mi - 1, ma, mi);
    out = "version " + version_text(ma, mi);
    // With 5.1 required and a rule that passes 5.2 but not 5.0, the result is "version 5.1 and
    // newer". If neither neighbour passes it is "version 5.1 only".
    out += newer && older ? ", newer and older" : newer ? " and newer" : older ? " and older" : " only";
  }
  // The variants are found in the same way, by asking the selector rule about each letter, so this
  // text follows the rule without a second reading of the flag bits.
  const bool s = selector_passes(n.selector_flags, selector_s), m = selector_passes(n.selector_flags, selector_m);
  out += s && m ? ", either variant" : s ? ", the S variant only" : m ? ", the M variant only" : ", no variant";
  return out;
}

std::string hklm_mapped(const std::string& key) { return "HKEY_LOCAL_MACHINE mapped onto " + shown("HKEY_CURRENT_USER\\" + key); }
std::string preload(const host_applied::preload& p) { return shown(p.asked) + ": loaded from " + shown(p.file); }
// An empty directory is tested before exists, since there is no folder whose absence could be
// reported: an empty argument to SetDllDirectoryA removes the working directory from the search.
// The note on a missing folder is for a name that was given.
std::string dll_directory(const std::string& dir, bool exists) {
  return shown(dir) + " (SetDllDirectoryA" +
         (dir.empty() ? ": the working directory is not searched" : exists ? "" : "; no such folder") + ")";
}
// The flag decides how far the search result can be relied on. With --host-dir the tool runs from
// a copy in the host's folder; without it the loader searches this tool's own folder first, and
// the text says so and names the option to give.
std::string program_folder(const host_applied& h) {
  return shown(h.program_folder) + " (" +
         (h.program_folder_is_host
              ? "the host's folder, --host-dir: searched from a copy of this tool placed there; the host program's "
                "own manifest and .local redirection are not applied"
              : "this tool's own folder, searched as the program's; the host's is not: give --host-dir") +
         ")";
}
std::string working_directory(const host_applied& h) {
  return shown(h.cwd) + " (" + (h.cwd_is_host ? "the host's, --host-cwd" : "this tool's; give --host-cwd for the host's") + ")";
}
// PATH is the answer for the path role and for a value outside the enumeration, so the function
// never returns an empty name.
std::string folder_role_words(folder_role r) {
  switch (r) {
    case folder_role::program: return "the program's folder";
    case folder_role::dll_directory: return "the DLL directory";
    case folder_role::added: return "an added directory";
    case folder_role::system: return "system";
    case folder_role::system16: return "16-bit system";
    case folder_role::windows: return "Windows";
    case folder_role::working: return "the working directory";
    case folder_role::path: break;
  }
  return "PATH";
}

// A folder that comes up a second time stays in the list, in its place, with "searched already"
// behind its role. The list therefore shows the full order and not merely the distinct folders. An
// empty snapshot gives an empty string.
std::string searched_folders(const search_snapshot& folders) {
  std::string out;
  for (const searched_folder& f : folders)
    out += (out.empty() ? "" : ", ") + shown(f.path) + " (" + folder_role_words(f.role) +
           (f.repeated ? ", searched already" : "") + ")";
  return out;
}

std::string search(const search_snapshot& folders) { return "bare and relative names, in order: " + searched_folders(folders); }

std::string path(const std::string& list) { return shown(list) + " (the host's PATH, --path)"; }

std::string default_directories(uint32_t flags) {
  return format("0x%X ", flags) + "(" + directory_flag_names(flags) + "; SetDefaultDllDirectories)";
}

// A directory that was added and one that was refused share the report's tag, so the wording alone
// tells them apart. A refused one is not an error of the run: the report goes on as a host would
// that ignores the failure.
std::string added_directory(const std::string& dir) { return shown(dir) + " (AddDllDirectory)"; }
std::string added_directory_refused(const std::string& dir, uint32_t error) {
  return shown(dir) + format(": AddDllDirectory failed (error %u); a host that ignores the failure goes on without it", error);
}

std::string module_imports(const std::vector<module_import>& imports) {
  std::string out = "the module's own, as the loader resolves them here: ";
  for (size_t i = 0; i < imports.size(); ++i) {
    const module_import& m = imports[i];
    out += (i ? ", " : "") + shown(m.library) + " ";
    // Two of the four cases use the folder: for a library loaded first by the host it is where
    // that copy came from, for one found by the search it is where the loader finds it. An import
    // out of reach is named here and explained by the verdict and by imports_fix.
    switch (m.reach) {
      case import_reach::always_loaded: out += "(in every process)"; break;
      case import_reach::loaded_first: out += "(loaded first by the host, " + shown(m.folder) + ")"; break;
      case import_reach::in_folder: out += "in " + shown(m.folder); break;
      case import_reach::out_of_reach: out += "in none of the folders searched"; break;
    }
  }
  return out;
}
std::string wow64(bool mapped) {
  return std::string("a 32-bit process on 64-bit Windows: HKLM\\Software is read in its 32-bit view") +
         (mapped ? " (here mapped by --hklm)" : "");
}
// The order matters to the reader because the first library asked for settles later look-ups.
// Without --entry the report follows a first call of BRAXILON and then adds the entries that such
// a call leaves unbound.
std::string bind_order(bool first_call_order) {
  return first_call_order ? "in the order a first call of BRAXILON binds (registration, activation, return), then the "
                            "entries it does not reach"
                          : "the entries named by --entry, in the order given";
}

// --- what the module did -------------------------------------------------------------

std::string version(const version_seen& v) {
  // An empty result means that no version was read, and the callers then leave out the comma and
  // the words. They have to test for it, as probe and candidate do.
  if (!v.read) return "";
  const std::string text = version_text(v.major, v.minor);
  if (v.own) return "version " + text;
  // A library without its own version record is judged by numbers left from before. The source of
  // those numbers is named when there is one: with a record of 4.0 read from another file, this
  // library counts as version 4.0 and can be refused for it.
  return "no version record: counts as version " + text +
         (v.from.empty() ? std::string(", as no record has been read yet")
                         : ", the version of the record last read (" + shown(v.from) + "), which carries over");
}

// Words for one outcome. The version and the needs are used for the refusals that quote them; the
// object-support outcomes say that no version check is made. An outcome of none gives an empty
// string, which candidate turns into no words at all.
std::string judgement(const judged& j, const version_seen& v, const binding_needs& n) {
  switch (j.kind) {
    case judgement::accepted: return "accepted";
    case judgement::refused_version:
      return "refused: version " + version_text(v.major, v.minor) + " does not meet " + required_version(n);
    case judgement::refused_variant:
      // The letter comes from the file judged, while the variant named as accepted comes from the
      // module's own flags through selector_of_flags.
      return std::string("refused: its selector letter is ") + j.letter + ", and the module takes only the " +
             selector_of_flags(n.selector_flags) + " variant";
    case judgement::refused: return "refused";
    case judgement::object_support_loaded: return "object-support library (no version check)";
    case judgement::object_support_found: return "object-support library, already loaded";
    case judgement::none: break;
  }
  return "";
}

// The version and the outcome belong to the preloaded library as a whole and are passed in for
// each probe line. They are printed solely on a line whose probe found something, so a name that
// was not loaded shows a plain "no".
std::string probe(const ::probe& p, const version_seen& v, const judged& outcome, const binding_needs& n) {
  if (!p.found) return shown(p.name) + ": no";
  const std::string version_words = version(v);
  return shown(p.name) + ": yes, " + shown(p.file) + (version_words.empty() ? "" : ", " + version_words) + ", " +
         judgement(outcome, v, n);
}

std::string key(const registry_line& l) {
  // Each status other than success is worded as missing, with the number behind it, so a key that
  // exists but could not be opened can be told by its error number.
  return shown(l.key) + ": " + (l.status == ERROR_SUCCESS ? std::string("opened") : format("missing (error %d)", l.status));
}

// Explains a key line whose result could puzzle the reader; without a hint the result is empty and
// the report writes no second line.
std::string key_words(const registry_line& l) {
  switch (l.hint_of_key) {
    case key_hint::empty_name: {
      // Opening an empty name gives the parent key again, and the recorded path then ends in a
      // backslash. Cutting at the last one shows the key that was really opened: "A\B\" becomes
      // "A\B".
      const size_t slash = l.key.find_last_of('\\');
      return "an empty name: the key opened is " + shown(slash == std::string::npos ? "" : l.key.substr(0, slash)) +
             " itself, once more";
    }
    case key_hint::only_in_64bit_view:
      return "missing in the 32-bit view of the registry that this 32-bit process reads; the key exists in the 64-bit "
             "view (a 64-bit installer wrote it)";
    case key_hint::in_neither_view:
      return "missing in both views of the registry, the 32-bit one read here and the 64-bit one";
    case key_hint::none: break;
  }
  return "";
}

std::string type_name(uint32_t type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return format("type %u", type);
  }
}

// Words one value line in three stages: too long for the module's buffer, not readable at all, or
// read. The type and the length are printed for the first and the last, since both are known
// there.
std::string value(const registry_line& v) {
  std::string out = shown(v.key) + " " + shown(v.value) + ": ";
  // This test has to come before the general one below: ERROR_MORE_DATA is not success either, and
  // the value would otherwise be reported as missing although it is there.
  if (v.status == ERROR_MORE_DATA)
    return out + format("%s, %u bytes: longer than the module's %u-byte buffer, not read (error %d)",
                        type_name(v.type).c_str(), v.length, v.room, v.status);
  if (v.status != ERROR_SUCCESS) return out + format("missing (error %d)", v.status);
  std::string text;
  out += format("%s, %u bytes, ", type_name(v.type).c_str(), v.length);
  // A value that can be shown as text gets a note when its data holds no NUL, because registry
  // data need not be terminated.
  if (value_as_text(v.data, &text))
    return out + shown(utf8_of(text)) + (v.data.find('\0') == std::string::npos ? " (no terminator)" : "");
  // Data that is not plain text is shown as bytes, followed by the part up to the first NUL. With
  // no NUL in it, find returns npos and substr takes the whole data.
  return out + "bytes " + hex_bytes(v.data) + " (text " + shown(utf8_of(v.data.substr(0, v.data.find('\0')))) + ")";
}

namespace {

// Why a value is not taken as text: see registry_text.h.
std::string unusable(const registry_line& l) {
  // There are two wordings for three possible states: whatever is not longer is worded as having
  // no end. The function must therefore be called for values already known to be unusable, as the
  // hints in value_words are.
  return l.fit == text_fit::longer ? format("it is longer than the module's %u-byte buffer", l.room)
                                   : format("it fills the module's %u-byte buffer without an end", l.room);
}

}  // namespace

std::string value_words(const registry_line& l) {
  // The text stops at the first NUL, as a C string would, so bytes behind it do not show up in the
  // name of the default version.
  const std::string text = utf8_of(l.data.substr(0, l.data.find('\0')));
  // Says what the module does as a consequence of the value, which the value line itself does not
  // show. For an empty version value, for example, the module opens the COBOL key again in place
  // of a version key and looks for the install key directly below it.
  switch (l.hint_of_value) {
    case value_hint::empty_version:
      return "an empty \"" + std::string(version_value) + "\": the module opens \"" + cobol_key_name +
             "\" itself once more as the run-time version key, so \"" + install_key_name +
             "\" is looked for right below it (a second install of COBOL may have emptied the value)";
    case value_hint::default_version_used:
      return "the version key the module asks for is missing: it uses the default installed version " + shown(text);
    case value_hint::default_version_without_key:
      return "the version key the module asks for is missing: the default installed version " + shown(text) +
             " has no key either";
    case value_hint::version_unusable: return unusable(l) + ": the module does not use it";
    // Differs from version_unusable in its consequence: the requested key is already missing here,
    // so an unusable default leaves the module with no version key to open.
    case value_hint::default_version_unusable:
      return "the version key the module asks for is missing, and " + unusable(l) +
             ": the module does not use it, so it opens no version key";
    // An unusable folder list does not end the search. The module falls back to the loader's
    // standard folders, which is why its failure box speaks of the system path.
    case value_hint::bin_unusable:
      return unusable(l) + ": the module does not read it, and searches only the loader's standard folders (the box "
                           "says \"on the system path\")";
    case value_hint::none: break;
  }
  return "";
}

// Says what became of one entry of the folder list. The order of the tests counts: an overflowing
// entry is reported before the blank test, as the module takes it for a blank one, and the reasons
// for skipping are looked at just for entries that were not tried.
std::string bin_entry_words(const ::bin_entry& e) {
  if (e.overflow) return format("longer than %u characters: taken as a blank entry", search_entry_limit);
  if (e.text.empty()) return "blank: the file name alone, through the loader's search";
  if (!e.tried && e.rule == candidate_rule::skipped_percent) return "not tried: it begins with '%'";
  // The limit quoted is the longest folder that still leaves room for the library's name in the
  // module's path buffer, counting the final backslash. An entry above it is skipped, not
  // shortened.
  if (!e.tried && e.rule == candidate_rule::skipped_too_long)
    return format("not tried: too long for a file name (%u characters; with the library's name the module's %u-byte "
                  "file name holds a folder of at most %u, its final '\\' included), so the module skips it",
                  static_cast<unsigned>(e.length), text_path_size,
                  static_cast<unsigned>(longest_candidate_directory));
  if (!e.tried) return "not tried";
  return "tried";
}

std::string bin_entry(unsigned number, const ::bin_entry& e) {
  return format("entry %u ", number) + shown(e.text) + ": " + bin_entry_words(e);
}

// Both numbers are printed so that a key left open can be seen: "5 of the 6 keys opened" means
// that one was not closed.
std::string keys_closed(int closed, int opened) { return format("%d of the %d keys opened", closed, opened); }

namespace {

// Why the loader refused a file that is there (error 193), from its header.
std::string image_words(const ::candidate& k) {
  // Works from what the tool found in the file's header, because the loader gives the same error
  // for several of these causes. A file whose header is that of a proper 32-bit DLL leaves no
  // better cause than the loader's refusal.
  switch (k.image) {
    case image_kind::unreadable: return "it cannot be read (" + k.unreadable_why + ")";
    case image_kind::not_pe: return "it is not a Windows library (no PE image)";
    case image_kind::wide: return "it is a 64-bit image, which a 32-bit program cannot load";
    case image_kind::other_machine: return format("it is an image for another processor (machine 0x%04X)", k.machine);
    case image_kind::program: return "it is a program image, not a DLL";
    case image_kind::dll: break;
  }
  return "the loader refused its image";
}

// The file a failed load names, quoted and followed by a blank, or nothing.
std::string named_file(const ::candidate& k) { return k.located.empty() ? std::string() : shown(k.located) + " "; }

// What is wrong with a library file that is there and did not load.
std::string unloadable_reason(const ::candidate& k) {
  // The last line is the answer for every failure not tested above it. It fits a library whose
  // imports are missing, the case in which load_failure comes here with not_found; callers must
  // not pass a candidate that loaded.
  if (k.failure == load_failure::bad_image) return image_words(k);
  if (k.failure == load_failure::import_missing) return "an entry it imports from another library is missing";
  if (k.failure == load_failure::start_up_crashed) return "its start-up code crashed";
  if (k.failure == load_failure::init_failed) return "its start-up code refused to start (its DllMain returned FALSE)";
  return "a library it imports is missing";
}

}  // namespace

// The reason behind a failed load, without the error number, which candidate adds. It is empty for
// none, for other and for values outside the enumerations; candidate then prints the number alone.
std::string load_failure(const ::candidate& k) {
  switch (k.failure) {
    case load_failure::not_found:
      // The loader reports a missing file and a missing import of a present file with the same
      // error 126, so the reason found by looking at the folders decides which of the two the
      // reader is told.
      switch (k.why) {
        case not_found_reason::imports_missing:
          // With the import known, the whole chain can be named: the library, the library between
          // them if there is one, and the file that was not found. For example, X imports Y, which
          // imports Z, which is in none of the folders. "it" replaces the path when the file was
          // asked for by that same path.
          if (!k.missing_import.empty())
            return (k.located == k.asked ? std::string("it") : shown(k.located)) + " imports " +
                   (k.missing_via.empty() ? "" : shown(k.missing_via) + ", which imports ") + shown(k.missing_import) +
                   ", which is in none of the folders searched" +
                   (k.import_beside.empty() ? std::string()
                                            : "; a copy lies beside it, " + shown(k.import_beside) +
                                                  ", where the loader does not look for it");
          return "the file " + shown(k.located) + " is there, but " + unloadable_reason(k);
        case not_found_reason::in_no_folder: return "in none of the folders searched";
        case not_found_reason::folder_missing: return "the folder " + shown(k.folder) + " does not exist";
        case not_found_reason::folder_lacks_file: return "the folder " + shown(k.folder) + " has no " + shown(k.leaf);
      }
      break;
    // A load that failed for its image can leave the tool without a located file. The short
    // sentence is used then, because image_words would speak about a header that belongs to no
    // named file.
    case load_failure::bad_image:
      return k.located.empty() ? "the file is not a library for this process"
                               : "the file " + shown(k.located) + " is there, but " + unloadable_reason(k);
    case load_failure::import_missing: return "the file " + named_file(k) + "is there, but " + unloadable_reason(k);
    case load_failure::access_denied: return "the file " + named_file(k) + "cannot be read by this user";
    case load_failure::init_failed:
    // Both start-up failures share one sentence, and unloadable_reason tells them apart: a crash
    // in the start-up code or a DllMain that returned FALSE.
    case load_failure::start_up_crashed:
      return k.located.empty() ? unloadable_reason(k) : "the file is there, but " + unloadable_reason(k);
    case load_failure::is_folder: return "it is a folder, not a library file";
    // The limit is kept in milliseconds and printed in whole seconds; the integer division drops
    // any rest.
    case load_failure::start_up_hung:
      return format("did not return within %u seconds: its start-up code does not end; the binding was stopped here",
                    start_up_limit_ms / 1000);
    case load_failure::none:
    case load_failure::other: break;
  }
  return "";
}

// Describes what one request to the loader came to. An empty file means that nothing was loaded,
// and that branch gives the error and its reason; otherwise the version and the judgement follow
// the path. The entry the request was made for, if any, stands at the end of each form.
std::string candidate(const ::candidate& k, const binding_needs& n) {
  const std::string for_entry = k.for_entry.empty() ? "" : " (for " + visible(k.for_entry) + ")";
  if (k.file.empty()) {
    // This request asked whether the library was already in the process, not to load it, so a
    // negative answer is no failure and has no error number.
    if (k.loaded_probe) return "not loaded" + for_entry;
    const std::string why = load_failure(k);
    // A load that did not return has no error number, so the sentence stands without one.
    if (k.failure == load_failure::start_up_hung) return why + for_entry;
    // True when the file is known to exist although it did not load. Error 126 alone would lead to
    // "not found" for a library that is present and lacks an import, which would send the reader
    // looking for the wrong file.
    const bool there = (k.failure == load_failure::not_found && k.why == not_found_reason::imports_missing) ||
                       ((k.failure == load_failure::start_up_crashed || k.failure == load_failure::init_failed) &&
                        !k.located.empty());
    return format(there                             ? "cannot be loaded (error %u)"
                  : k.error == ERROR_MOD_NOT_FOUND ? "not found (error %u)"
                                                    : "not loadable (error %u)",
                  k.error) +
           (why.empty() ? "" : ": " + why) + for_entry;
  }
  std::string out = "found " + shown(k.file);
  // Returns before the version and the judgement are worded: the module faults on the record, so
  // it never reached either of them.
  if (k.record_unreadable)
    return out + ", its version record " + version_record_export +
           " lies outside its image: the module faults reading it; the binding was stopped here" + for_entry;
  const std::string v = version(k.version);
  if (!v.empty()) out += ", " + v;
  const std::string outcome = judgement(k.outcome, k.version, n);
  if (!outcome.empty()) out += ", " + outcome;
  return out + for_entry;
}

// Puts the sentence together from one main reason and up to three remarks. The cases for flags,
// registry value and first try use letters[0], so the choice must hold at least one letter there.
std::string selector_why(const selector_choice& s) {
  std::string why;
  switch (s.why) {
    case selector_reason::preloaded:
      why = "the library already loaded in the process (looked for";
      for (size_t i = 0; i < s.probed.size(); ++i) why += (i ? ", " : " ") + shown(s.probed[i]);
      why += ", in that order)";
      break;
    case selector_reason::nothing_asked: why = "no library file was asked for"; break;
    case selector_reason::module_flags:
      why = format("the module's selector flags 0x%02X chose the %c variant", s.flags, s.letters[0]);
      break;
    case selector_reason::registry_value:
      why = "the \"" + std::string(selector_value) + "\" value " + shown(s.value_text) + " of " + shown(s.value_key) +
            " chose the " + std::string(1, s.letters[0]) + " variant";
      break;
    case selector_reason::both_variants:
      why = "nothing narrowed the search: the ";
      // For the letters S and M this gives "the S, then the M variant", in the order in which they
      // were tried.
      for (size_t i = 0; i < s.letters.size(); ++i) why += std::string(i ? ", then the " : "") + s.letters[i];
      why += " variant";
      break;
    case selector_reason::first_tried: why = std::string("the ") + s.letters[0] + " variant was tried first"; break;
  }
  if (s.value_chose_nothing) why += "; the \"" + std::string(selector_value) + "\" value " + shown(s.value_text) + " chose nothing";
  // Put in front, not behind, so that the failure is read before the reason for the search. The
  // remark below, on the other variant's library, is still appended at the end.
  if (!s.accepted) why = "no library accepted; " + why;
  if (!s.other_variant.empty()) why += "; the other variant's library is present, not tried: " + shown(s.other_variant);
  return why;
}

std::string selector(const selector_choice& s) {
  // A zero letter means that no variant was settled; it is replaced by a word because a NUL
  // character would end up in the text otherwise.
  return (s.letter ? std::string(1, s.letter) : std::string("none")) + ": " + selector_why(s);
}

std::string library(const std::string& file) { return file.empty() ? "none accepted" : shown(file); }

namespace {

const char* bound_word(entry_bound b) {
  switch (b) {
    case entry_bound::main_library: return "main library";
    case entry_bound::object_support: return "object-support library";
    case entry_bound::null_entry: return "null entry";
    case entry_bound::failure: return "failure";
    case entry_bound::not_reached: return "not reached";
    case entry_bound::not_bound: break;
  }
  return "not bound";
}

std::string misses(const entry_line& e) {
  std::string out;
  // Lists each library in which the entry was looked up in vain. One whose file is not known is
  // named by its handle. Both arms of the last choice close the parenthesis, so error 127, which
  // means that the export does not exist, gets its explanation inside it.
  for (const lookup_miss& m : e.misses)
    out += (out.empty() ? "" : ", ") +
           (m.file.empty() ? format("the library 0x%08X", m.handle) : shown(m.file)) +
           (m.version.empty() ? "" : " (version " + m.version + ")") + format(" (error %u", m.error) +
           (m.error == ERROR_PROC_NOT_FOUND ? ": it has no such entry)" : ")");
  return out;
}

}  // namespace

std::string bound(entry_bound b) { return bound_word(b); }

// The look-up failures carry an error number; the remaining reasons are worded as the lock not
// being had. Call it for an entry bound to the null entry, since for another entry that last
// sentence would be untrue.
std::string null_why(const entry_line& e) {
  switch (e.why) {
    case null_reason::findp_missing:
      return format("the look-up failed with error %u and the library has no %s either", e.null_error, findp_export);
    case null_reason::lookup_failed: return format("the look-up failed with error %u", e.null_error);
    case null_reason::lock_timeout:
    case null_reason::none: break;
  }
  return "the binding lock was not had in time";
}

std::string entry(const entry_line& e, bool ends_without_box) {
  std::string out = visible(e.name) + ": " + bound_word(e.bound);
  // Leaves early, since an entry that was not reached has no library, no failed look-up and no
  // reason to tell.
  if (e.bound == entry_bound::not_reached) return out + ": the binding stopped at it or before it, where a program waits";
  // The file is left out for an entry bound to the failure report: the call would go to that
  // report and not into the library.
  if (!e.file.empty() && e.bound != entry_bound::failure) out += ", " + shown(e.file);
  if (!e.misses.empty()) out += " (not in " + misses(e) + ")";
  // The null entry returns without doing anything, so a program would go on without an error. The
  // report therefore says why the entry was dropped.
  if (e.bound == entry_bound::null_entry) out += ": the call would do nothing, because " + null_why(e);
  if (e.searched_again) out += " (the run-time library was looked for again, as above)";
  if (ends_without_box) out += "; ends the process at once, without a box";
  return out;
}

std::string not_in(const entry_line& e) { return misses(e); }

// Speaks of what the box would say, because the report captures the text and does not put the box
// on the screen. The caller prints the box's lines directly below it, hence the colon.
std::string box_heading(const std::string& caption, uint32_t style) {
  return format("the message box would read (caption %s, style 0x%X), then the process ends with -1:", shown(caption).c_str(),
                style);
}
std::string no_line_feed() { return "(no line feed at the end)"; }
std::string box_note() { return "would end the process, no message"; }

// --- the verdict -----------------------------------------------------------------

std::string verdict(const ::verdict& v, const first_call& m) {
  // Success is decided by the exit code alone. The blocker and the counts below are looked at for
  // a failure and do not change the result.
  if (!v.exit_code) return "OK: all " + std::to_string(v.total) + " entries bind to the run-time library " + shown(m.library);
  const std::string all = "all " + std::to_string(v.total) + " entries bind to the run-time library " + shown(m.library);
  switch (v.blocked) {
    // Here the module was never loaded, so no entry could be counted and the sentence gives no
    // numbers.
    case blocker::module_unloadable:
      return "FAILS: a host with this set-up cannot load the module: its own imports are in none of the folders the "
             "loader searches";
    case blocker::binding_stops: {
      // The index of the stopped entry can be negative or beyond the list when the stop came
      // before an entry was recorded; the text then speaks of the first entry.
      const std::string name = m.stop_entry >= 0 && static_cast<size_t>(m.stop_entry) < m.entries.size()
                                   ? visible(m.entries[static_cast<size_t>(m.stop_entry)].name)
                                   : std::string("the first entry");
      return "FAILS: the binding of " + name + " does not end (" +
             (m.stop.kind == stop_kind::start_up_hung ? "a library's start-up code does not end"
                                                      : "the module faults reading a library's version record") +
             format("), and %d entries are not reached", v.not_reached);
    }
    case blocker::windows_refuses:
      // This blocker gets its own sentence only when no entry failed. With failures or null
      // entries the switch is left, and the counts at the end are the more useful answer. The same
      // holds for end_hangs below.
      if (!v.failures && !v.nulls)
        return "FAILS: " + all + " under Wine, but Windows does not load that library: it imports an entry its DLL "
                                 "does not export";
      break;
    case blocker::end_hangs:
      if (!v.failures && !v.nulls) return "FAILS: " + all + ", but the process did not end after binding";
      break;
    case blocker::none: break;
  }
  // With 20 entries, 3 failures and 1 null entry it says that of 20 entries 3 would end the
  // process and 1 would be dropped. Entries in neither group are not mentioned.
  return format("FAILS: of %u entries, %d would end the process in the binding failure report and %d would be dropped "
                "(null entry)",
                v.total, v.failures, v.nulls);
}

namespace {

// Names joined as a sentence lists them: "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? (i + 1 == items.size() ? " and " : ", ") : "") + items[i];
  return out;
}

std::string of_value(const registry_line& l) { return "\"" + l.value + "\" value of " + shown(l.key); }

// Names every entry the advice lists and adjusts "entry" and "them" to their number. The ways
// offered are a complete main library and, when the advice points at an object-support candidate,
// that library as well.
std::string entry_missing_fix(const fix_advice& f, const first_call& m) {
  std::vector<std::string> names;
  for (int e : f.entries) names.push_back(visible(m.entries[static_cast<size_t>(e)].name));
  const bool many = names.size() > 1;
  const std::string them = many ? "them" : "it";
  const int file = f.file;
  // The file index can be negative. The version is then unknown, and the replacement is described
  // by the version the module requires instead of by the version of the file it replaces.
  const ::library_file* l = file >= 0 ? &m.library_files[static_cast<size_t>(file)] : nullptr;
  std::string out = shown(m.library) +
                    (l && l->version_known ? " (version " + version_text(l->major, l->minor) + ")" : std::string()) +
                    " lacks the entr" + (many ? "ies " : "y ") + listed(names) +
                    ", which the module binds: replace it by a complete 32-bit " + base_name(m.library) + " of " +
                    (l && l->version_known ? "version " + version_text(l->major, l->minor) : required_version(m.needs)) +
                    " that exports " + them;
  if (f.object_support < 0) return out;
  const ::candidate& oo = m.candidates[static_cast<size_t>(f.object_support)];
  // An object-support library that was found but lacks the entries has to be replaced. One that
  // was not found has to be put somewhere, and the place depends on how it was asked for: with a
  // folder in its name it goes beside the main library, as a bare name into a searched folder.
  if (f.object_support_found) return out + ", or replace the object-support library " + shown(oo.file) + " by one that has " + them;
  if (!searched_name(oo.asked))
    return out + ", or put the object-support library " + shown(oo.asked) + " that has " + them + " beside it";
  return out + ", or put the object-support library " + with_extension(oo.asked) + " that has " + them +
         " in one of the folders the loader searches";
}

// The two ways out depend on what chose the letter. If the module's flags chose it, nothing on the
// machine can change that and installing the variant is the single way. If a registry value chose
// it, the value can be changed instead.
std::string other_variant_fix(const fix_advice& f, const first_call& m) {
  const selector_choice& s = m.selector;
  const char letter = s.letters[0];
  std::string out = "only the other variant's library " + shown(s.other_variant) + " is present: install the " +
                    std::string(1, letter) + " variant";
  if (s.why == selector_reason::module_flags) return out + format(" (the module's selector flags 0x%02X choose it)", s.flags);
  const fix_step* set = first_step(f);
  // The first step of the advice holds the new value. f.registry must be a valid index for this
  // kind of step, as it is used without a test; the old value comes from the selector's own
  // record.
  if (set && set->kind == step_kind::set_value)
    return out + ", or change the " + of_value(m.registry[static_cast<size_t>(f.registry)]) + " from " +
           shown(s.value_text) + " to " + shown(set->text);
  return out + ", or change what chose it";
}


std::string unusable_value_fix(const fix_advice& f, const first_call& m) {
  const registry_line& l = m.registry[static_cast<size_t>(f.registry)];
  const std::string why = l.fit == text_fit::longer ? format("it is longer than the module's %u-byte buffer (%u bytes)", l.room, l.length)
                                                    : format("it fills the module's %u-byte buffer without an end", l.room);
  if (f.kind == fix_kind::bin_unusable)
    return format("shorten the %s to at most %u bytes: ", of_value(l).c_str(), l.room - 1) + why +
           ", so the module does not read it and searches only the loader's standard folders";
  std::vector<std::string> keys;
  // The version keys found on this machine are offered as valid choices. When there are none, the
  // parenthesis is left out and the sentence still reads correctly.
  for (const std::string& k : m.version_keys) keys.push_back(shown(k));
  return "correct the " + of_value(l) + ": " + why +
         ", so the module does not use it and finds no version key; make it name the key of an installed version" +
         (keys.empty() ? std::string() : " (the keys there: " + listed(keys) + ")");
}

// Uses f.registry and f.bin_entry as indices without a test, so the advice must carry both. The
// entry is printed counting from one: bin_entry 2 is "entry 3".
std::string too_long_fix(const fix_advice& f, const first_call& m) {
  const registry_line& l = m.registry[static_cast<size_t>(f.registry)];
  const ::bin_entry& e = l.bin[static_cast<size_t>(f.bin_entry)];
  return format("the %s names a folder too long for a file name (entry %d, %u characters; the module takes at most %u, "
                "its final '\\' included): put ",
                of_value(l).c_str(), f.bin_entry + 1, static_cast<unsigned>(e.length),
                static_cast<unsigned>(longest_candidate_directory)) +
         required_files(m.needs, false) + " of " + required_version(m.needs) +
         " into a folder with a shorter path, and name that one in it";
}


// The replacement a fix names in its first way (a file in place of its
// library): a working 32-bit file of its name, of the version that way
// names (the file's own, when the module's rule takes it), or of the
// version required.
std::string working_file(const fix_advice& f, const first_call& m, const std::string& name) {
  // The step is taken from the advice so that this sentence names the same version as the step
  // itself; with no step, or one without a version, the module's requirement is used.
  const fix_step* put = first_step(f);
  return "a working 32-bit " + name + " of " +
         (put && !put->version.empty() ? "version " + put->version : required_version(m.needs));
}

// "(version 5.1, 32-bit)": what a library file is, from its bytes.
std::string file_is(const first_call& m, int l) {
  if (l < 0) return "";
  const ::library_file& f = m.library_files[static_cast<size_t>(l)];
  // Only the 64-bit image kind is told apart and the rest counts as 32-bit, so the words fit files
  // already known to be libraries.
  const std::string bits = f.facts.image == image_kind::wide ? "64-bit" : "32-bit";
  return f.version_known ? "(version " + version_text(f.major, f.minor) + ", " + bits + ")" : "(" + bits + ")";
}

std::string file_path(const first_call& m, int l, const ::candidate* k) {
  // The inventory's path comes first. Without an inventory index the candidate's loaded file is
  // taken and, if it never loaded, the place where it was located. With neither, the path is
  // empty.
  if (l >= 0) return m.library_files[static_cast<size_t>(l)].facts.path;
  return k ? (k->file.empty() ? k->located : k->file) : std::string();
}

// Covers the libraries that exist but stop the module: an unreadable version record, a start-up
// that does not end, one that refuses and one that crashes. The cause is chosen first, and one
// common sentence with the replacement follows.
std::string will_not_start_fix(const fix_advice& f, const first_call& m) {
  const ::candidate* k = f.candidate >= 0 ? &m.candidates[static_cast<size_t>(f.candidate)] : nullptr;
  const std::string path = file_path(m, f.file, k);
  std::string cause;
  // Tested before the load failures, because this library was loaded and the crash came
  // afterwards, when the module read its record.
  if (k && k->record_unreadable)
    cause = std::string("its version record ") + version_record_export +
            " lies outside its image, and the module crashes reading it (the report stopped the binding there)";
  else if (k && k->failure == load_failure::start_up_hung)
    cause = format("its start-up code did not end within %u seconds (the report stopped the binding there; a program "
                   "waits for it for ever)",
                   m.stop.limit_s);
  else if (k && k->failure == load_failure::init_failed)
    cause = format("its start-up code refused to start (its DllMain returned FALSE, error %u)", k->error);
  else
    cause = format("its start-up code crashed (error %u)", k ? k->error : 0u);
  const std::string is = file_is(m, f.file);
  return shown(path) + (is.empty() ? "" : " " + is) + " is there but will not start: " + cause +
         "; repair or replace that library by " + working_file(f, m, base_name(path));
}

std::string damaged_import_fix(const fix_advice& f, const first_call& m) {
  const std::string path = file_path(m, f.file, nullptr);
  const damaged_import* d = nullptr;
  // Takes the first damaged import recorded for this file; the test of d keeps later ones from
  // replacing it. Paths are compared without regard to case, as Windows file names are, because
  // the two records may spell the same file differently.
  for (const damaged_import& i : m.damaged_imports)
    if (!d && _stricmp(i.file.c_str(), path.c_str()) == 0) d = &i;
  const std::string is = file_is(m, f.file);
  // Both systems are mentioned because they act differently: Windows refuses the library at load
  // time with error 127, while Wine loads it and ends the process when the missing entry is
  // called.
  return shown(path) + (is.empty() ? "" : " " + is) + " imports " + shown(d ? d->entry : "") + " from " +
         shown(d ? d->library : "") +
         ", which that library does not export: Windows does not load it (error 127), and under Wine a call of it "
         "aborts the process; repair or replace that library by " + working_file(f, m, base_name(path));
}

std::string detach_fix(const fix_advice& f, const first_call& m) {
  // The file named is the run-time library, given as one of the libraries loaded here. The
  // sentence says that the detach code of a library does not end and offers this one as the
  // candidate to replace.
  const std::string path = file_path(m, f.file, nullptr);
  return format("the process that loaded the module did not end within %u seconds after binding: the detach code of a "
                "library loaded here does not end (",
                end_limit_ms / 1000) +
         shown(path) + ", the run-time library), and a program hangs at its end; repair or replace that library by " +
         working_file(f, m, base_name(path));
}

// The version-key rule, and what came of it: "the module reads the version
// key "5.1" first and, as it is missing, the one the "DefaultVersion" value
// names, "4.0", whose library ... is version 4.0".
std::string keys_read(const fix_advice& f, const first_call& m) {
  std::string out = "the module reads the version key " + shown(m.keys.defined) +
                    " first and, as it is missing, the one the \"" + default_version_value + "\" value names";
  // A negative index means that the value was never read, another status that reading it failed.
  // In both cases there is no default version to quote.
  if (m.keys.default_value < 0 || m.registry[static_cast<size_t>(m.keys.default_value)].status != ERROR_SUCCESS)
    return out + "; there is no such value";
  out += ", " + shown(m.keys.default_text);
  // The value was read but the module did not go on with it, so the sentence ends with the version
  // that is not installed and does not speak of its library.
  if (!m.keys.default_used) return out + ", which is not installed";
  // With a candidate at hand the default version's library can be named with its real version,
  // which shows why it did not do: for instance a key "4.0" whose library is version 4.0 while 5.1
  // is needed.
  if (f.candidate >= 0) {
    const ::candidate& k = m.candidates[static_cast<size_t>(f.candidate)];
    out += ", whose library " + shown(k.file) + " is version " + version_text(k.version.major, k.version.minor);
  }
  return out;
}

// The key is built from the same constants and the same defined version that the module reads, so
// the text names exactly the key whose absence started the trouble.
std::string install_required_words(const first_call& m) {
  return "install the Quillmere run-time of version " + m.keys.defined + " (its installer writes the key " +
         shown(std::string("HKLM\\") + product_key_name + "\\" + m.keys.defined) + ")";
}

std::string default_value_of_product() {
  return "the \"" + std::string(default_version_value) + "\" value of " + shown(std::string("HKLM\\") + product_key_name);
}

// For a machine that has a fitting version installed but not chosen. f.version and the version's
// taken file are used as indices without a test, so this kind of advice needs both.
std::string set_default_version_fix(const fix_advice& f, const first_call& m) {
  const ::installed_version& v = m.installed[static_cast<size_t>(f.version)];
  const ::library_file& l = m.library_files[static_cast<size_t>(v.taken)];
  std::string out = keys_read(f, m) + "; the installed version " + shown(v.name) + " meets " + required_version(m.needs) +
                    " (its library " + shown(l.facts.path) +
                    (l.version_known ? " is version " + version_text(l.major, l.minor) : std::string()) + "): set " +
                    default_value_of_product();
  // The old value is named only if it exists. Without it the sentence reads "set the value to
  // 5.2", which also fits creating it.
  if (m.keys.default_value >= 0 && m.registry[static_cast<size_t>(m.keys.default_value)].status == ERROR_SUCCESS)
    out += " from " + shown(m.keys.default_text);
  return out + " to " + shown(v.name) + "; or " + install_required_words(m);
}

std::string install_version_fix(const fix_advice& f, const first_call& m) {
  std::string out = keys_read(f, m) + "; no installed version has a library the module takes (" +
                    required_files(m.needs, false) + " of " + required_version(m.needs) + "): " + install_required_words(m);
  // One way means that installing the required version is the sole cure, so nothing is said about
  // other versions.
  if (f.ways.size() < 2) return out;  // no second way: no other version would do
  const uint8_t rule = m.needs.version_rule;
  // The rule's two flags decide the word: at-least alone gives "a later", at-most alone "an
  // earlier". With both set, or with a rule that does not read the version, any other version may
  // do and the word is "another".
  const bool newer = rule & RULE_AT_LEAST, older = rule & RULE_AT_MOST;
  const char* which = !version_rule_reads_version(rule) || (newer && older) ? "another" : newer ? "a later" : "an earlier";
  return out + "; or install one of " + which + " version and set " + default_value_of_product() + " to it";
}

std::string bin_entry_of(const ::installed_version& v, int e) {
  return format("entry %d ", e + 1) + shown(v.entries[static_cast<size_t>(e)].text) + " of the \"" + bin_value +
         "\" value of " + shown(v.bin_key);
}

// "ZUMRILS.DLL of version 5.1": the library the module would take from the version, in the folder of its entry.
std::string taken_in(const first_call& m, const ::installed_version& v, const ::installed_entry& e) {
  // Looks for the version's taken file among the files of this one entry. If the entry does not
  // hold it the result is empty, so the callers use it for an entry known to contain it. Negative
  // slots stand for files that are not there.
  for (int f : e.files)
    if (f >= 0 && f == v.taken) {
      const ::library_file& l = m.library_files[static_cast<size_t>(f)];
      return base_name(l.facts.path) + (l.version_known ? " of version " + version_text(l.major, l.minor) : std::string());
    }
  return "";
}

// The module compares no environment variables: an entry that begins with '%' is passed over. The
// tool expands it to show that the folder is right and that writing it out in full is the whole
// cure.
std::string unexpanded_fix(const fix_advice& f, const first_call& m) {
  const ::installed_version& v = m.installed[static_cast<size_t>(f.version)];
  const ::installed_entry& e = v.entries[static_cast<size_t>(f.bin_entry)];
  const fix_step* set = first_step(f);
  // The step's text is the whole new value, with the other entries kept as the advice decided. The
  // expanded folder alone is the fallback when there is no such step.
  const std::string text = set ? set->text : e.folder;
  return bin_entry_of(v, f.bin_entry) + " begins with '%', and the module skips it without expanding it; expanded here it "
         "is " + shown(e.folder) + ", which holds " + taken_in(m, v, e) + ": set the value to " + shown(text);
}

std::string bin_folder_fix(const fix_advice& f, const first_call& m) {
  const std::string need = "a 32-bit " + required_files(m.needs, false) + " of " + required_version(m.needs);
  // Without a version and an entry no folder can be named, so the advice stays general. With both,
  // the two kinds part below: a folder that is missing or one that exists but holds no fitting
  // library.
  if (f.version < 0 || f.bin_entry < 0)
    return "put " + need + " into a folder the \"" + bin_value + "\" value names, or correct it";
  const ::installed_version& v = m.installed[static_cast<size_t>(f.version)];
  const ::installed_entry& e = v.entries[static_cast<size_t>(f.bin_entry)];
  const std::string where = "the folder " + shown(e.folder) + format(", entry %d of the \"", f.bin_entry + 1) + bin_value +
                            "\" value of " + shown(v.bin_key) + ",";
  if (f.kind == fix_kind::bin_folder_missing)
    return where + " does not exist: put " + need + " into " + shown(e.folder) +
           ", or make the value name the folder the run-time was moved to";
  return where + " has no run-time library the module takes: put " + need + " into it";
}

// A folder can carry the very name of the library file. The loader cannot load it, and a file
// cannot be put there until it is gone, hence the order: remove it first, then put the library in.
std::string folder_in_place_fix(const fix_advice& f, const first_call& m) {
  const ::candidate& k = m.candidates[static_cast<size_t>(f.candidate)];
  return shown(k.located) + " is a folder, not a library file: remove it and put a 32-bit " +
         required_files(m.needs, false) + " of " + required_version(m.needs) + " in its place";
}

std::string import_fix(const fix_advice& f, const first_call& m) {
  const ::candidate& k = m.candidates[static_cast<size_t>(f.candidate)];
  // The library between the two is named when the missing file is not a direct import, since the
  // reader would otherwise look for it in vain among the first library's imports.
  std::string out = shown(k.located) + " imports " + (k.missing_via.empty() ? "" : shown(k.missing_via) + ", which imports ") +
                    shown(k.missing_import) +
                    ", which the loader looks for in the folders it searches for a bare name (listed under that load), "
                    "not beside that library";
  // Readers tend to trust a copy beside the library, so the sentence says that the loader passes
  // it over. This explains why the cure asks for a file that seems to be there already.
  if (!k.import_beside.empty()) out += "; the copy beside it, " + shown(k.import_beside) + ", is not looked at";
  // The program's folder can be named only if it was given with --host-dir. Otherwise the folder
  // in the report is this tool's own, and naming it would send the file to the wrong place.
  if (m.host.program_folder_is_host)
    return out + ": put " + shown(k.missing_import) + " into the program's folder " +
           shown(without_final_slash(m.host.program_folder));
  return out + ": put " + shown(k.missing_import) +
         " into the folder of the program that loads the module, or into another of the folders listed under that load";
}

std::string unloadable_fix(const fix_advice& f, const first_call& m) {
  const ::candidate& k = m.candidates[static_cast<size_t>(f.candidate)];
  const std::string name = base_name(k.located);
  if (k.image == image_kind::wide) {
    const ::library_file* l = k.library_file >= 0 ? &m.library_files[static_cast<size_t>(k.library_file)] : nullptr;
    // If the 64-bit file's version is known, the 32-bit file of that same version is asked for, by
    // the same name; if it is not, the version the module requires takes its place.
    const bool known = l && l->version_known;
    const std::string v = known ? "version " + version_text(l->major, l->minor) : std::string();
    return shown(k.located) + " is a 64-bit image" + (known ? " of " + v : std::string()) +
           ", which a 32-bit program cannot load: put " +
           (known ? "the 32-bit " + name + " of " + v : "a 32-bit " + name + " of " + required_version(m.needs)) +
           " in its place";
  }
  return shown(k.located) + " is there, but " + unloadable_reason(k) + ": put a 32-bit " + name + " of " +
         required_version(m.needs) + " that loads in its place";
}

std::string imports_fix(const first_call& m) {
  std::vector<std::string> names;
  // Only the imports out of reach are named; those loaded in every process, loaded by the host or
  // found in a folder need no cure.
  for (const module_import& i : m.module_imports)
    if (i.reach == import_reach::out_of_reach) names.push_back(shown(i.library));
  const bool many = names.size() > 1;
  std::string out = std::string("the module's own import") + (many ? "s " : " ") + listed(names) + (many ? " are" : " is") +
                    " in none of the folders the loader searches with this set-up";
  const host_applied& h = m.host;
  // True when the host narrowed the search without the system folder. The default-directories flag
  // counts as including it, since it stands for the program's folder, the added directories and
  // System32 together.
  const bool system_left_out = h.has_default_directories &&
                               !(h.default_directories & (LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
  if (system_left_out) out += format(" (SetDefaultDllDirectories 0x%X leaves out the system folder)", h.default_directories);
  out += ", so the module cannot be loaded (error 126) by a host that has not loaded " + std::string(many ? "them" : "it") +
         " itself: ";
  // Offers the host's own flags with the system folder added: 0x200 becomes 0xA00. The other way,
  // loading the imports before the module, follows in either case, because the loader takes a
  // library that is already loaded.
  if (system_left_out)
    out += format("add LOAD_LIBRARY_SEARCH_SYSTEM32 to the flags the host passes to SetDefaultDllDirectories (0x%X), or ",
                  h.default_directories | LOAD_LIBRARY_SEARCH_SYSTEM32);
  return out + "have the host load " + (many ? "them" : "it") + " before the module";
}

std::string bin_unusable_fix(const fix_advice& f, const first_call& m) {
  // f.registry has to be valid here, while version and entry may be negative; the sentence then
  // stops after the limit.
  const registry_line& l = m.registry[static_cast<size_t>(f.registry)];
  std::string out = "the " + of_value(l) +
                    (l.fit == text_fit::longer ? format(" is longer than the module's %u-byte buffer (%u bytes)", l.room, l.length)
                                               : format(" fills the module's %u-byte buffer without an end", l.room)) +
                    format(", so the module does not read it and searches only the loader's standard folders: shorten it "
                           "to at most %u characters (%u bytes with its end)",
                           l.room - 1, l.room);
  if (f.version < 0 || f.bin_entry < 0) return out;
  const ::installed_version& v = m.installed[static_cast<size_t>(f.version)];
  const ::installed_entry& e = v.entries[static_cast<size_t>(f.bin_entry)];
  // Points out which of the many entries is the one that matters, so that shortening the value
  // does not drop it. A ready value follows when the advice has one.
  out += format("; entry %d ", f.bin_entry + 1) + shown(e.text) + " holds " + taken_in(m, v, e) + ", which the module takes";
  if (const fix_step* set = first_step(f)) out += ": for instance set it to " + shown(set->text);
  return out;
}

}  // namespace

// Chooses the sentence for the advice and leaves the longer ones to the helpers above. An unknown
// kind and none give an empty string.
std::string fix(const fix_advice& f, const first_call& m) {
  const binding_needs& n = m.needs;
  const std::string files = required_files(n, false), need = required_version(n);
  // A negative index gives a null pointer. The cases for a dropped entry and an unbound stub use
  // e, and the one for a refused library uses k, without a further test, so advice of these kinds
  // has to carry its index.
  const entry_line* e = f.entry >= 0 ? &m.entries[static_cast<size_t>(f.entry)] : nullptr;
  const ::candidate* k = f.candidate >= 0 ? &m.candidates[static_cast<size_t>(f.candidate)] : nullptr;
  switch (f.kind) {
    case fix_kind::dropped_entry:
      return "the entry " + visible(e->name) + " is dropped because " + null_why(*e) +
             ": the main run-time library was unloaded after the module accepted it; find what in the process frees "
             "it (the host, or a library's start-up code)";
    case fix_kind::preloaded_refused:
      // Takes the last probe as the one that found the library, so probes must not be empty for
      // this kind. The module keeps a library that is already loaded, which is why the cure lies
      // with the host and not with the folders.
      return "the process already holds " + shown(m.probes.back().file) + " (" + version(m.preloaded_version) +
             "), which the module refuses and never replaces: have the host load " + files + " of " + need +
             " instead, or no run-time library at all";
    case fix_kind::entry_missing: return entry_missing_fix(f, m);
    case fix_kind::default_version_unusable: return unusable_value_fix(f, m);
    case fix_kind::bin_unusable: return bin_unusable_fix(f, m);
    case fix_kind::other_variant: return other_variant_fix(f, m);
    case fix_kind::install_version: return install_version_fix(f, m);
    case fix_kind::replace_refused:
      return "replace " + shown(k->file) + " (" + version(k->version) + ") by " + files + " of " + need +
             ", or put such a library where it is found first";
    case fix_kind::provide_import: return import_fix(f, m);
    case fix_kind::replace_unloadable: return unloadable_fix(f, m);
    case fix_kind::bin_entry_too_long: return too_long_fix(f, m);
    case fix_kind::put_in_bin_folder:
    case fix_kind::bin_folder_missing: return bin_folder_fix(f, m);
    case fix_kind::module_imports_out_of_reach: return imports_fix(m);
    case fix_kind::library_will_not_start: return will_not_start_fix(f, m);
    case fix_kind::library_imports_missing_entry: return damaged_import_fix(f, m);
    case fix_kind::detach_hangs: return detach_fix(f, m);
    case fix_kind::set_default_version: return set_default_version_fix(f, m);
    case fix_kind::bin_entry_unexpanded: return unexpanded_fix(f, m);
    case fix_kind::library_path_is_folder: return folder_in_place_fix(f, m);
    case fix_kind::stub_left_unbound:
      return "the stub of the entry " + visible(e->name) +
             " was left unbound after its binding, which the module's binder never does: this copy of the module is "
             "damaged; put the braxilon.dll of its package in its place";
    // A 32-bit process sees its own view of HKLM\Software on 64-bit Windows, so keys that a
    // registry editor shows can still be missing for the module.
    case fix_kind::keys_only_in_64bit_view:
      return "the product's keys are only in the 64-bit view of the registry: install the run-time with its 32-bit "
             "installer, or write the keys in the 32-bit view (WOW6432Node)";
    case fix_kind::keys_without_bin:
      return "the product's keys below " + shown(std::string("HKLM\\") + product_key_name) + " lead to no \"" + bin_value +
             "\" value: repair the run-time's installation, or put " + files + " of " + need +
             " in one of the folders the loader searches";
    case fix_kind::install_runtime:
      return "install the Quillmere run-time (" + files + ", " + need + "), or put the library in one of the folders "
             "the loader searches";
    case fix_kind::install_library: return "install a run-time library of " + need + " (" + files + ")";
    case fix_kind::none: break;
  }
  return "";
}

// Each bit stands for something this run did not cover, and all but the last add an option to
// rerun with. With the bits for PATH and the call set, the result names --path, then a semicolon,
// then the remark on --call. No bits give an empty string, and the report leaves the line out.
std::string still(uint8_t conditions) {
  std::vector<std::string> rerun;
  if (conditions & still_preload) rerun.push_back("--preload FILE for each run-time library the host loads first");
  if (conditions & still_dll_directory) rerun.push_back("--dll-directory DIR if it calls SetDllDirectoryA");
  if (conditions & still_default_directories)
    rerun.push_back("--default-dll-directories FLAGS and --add-dll-directory DIR if it calls SetDefaultDllDirectories "
                    "and AddDllDirectory");
  if (conditions & still_path) rerun.push_back("--path LIST for the PATH it sets");
  if (conditions & still_host_dir) rerun.push_back("--host-dir DIR for its own folder");
  if (conditions & still_host_cwd) rerun.push_back("--host-cwd DIR for its working directory");
  std::string out;
  if (!rerun.empty())
    out = "the program can still fail here if its host loads a run-time library first or searches otherwise; rerun "
          "with " + listed(rerun);
  // Kept apart from the list above because it is no matter of set-up: binding an entry does not
  // run it. The semicolon is written only if something stands before it.
  if (conditions & still_call)
    out += std::string(out.empty() ? "" : "; ") +
           "the run-time library's own code was not run: an entry can still fail when it is called, which --call "
           "shows with one real call of BRAXILON";
  return out;
}

}  // namespace words

namespace words {

// --- --call ----------------------------------------------------------------------

std::string fault_place(const child_fault& f) {
  std::string out = format("0x%08X", f.address);
  // The offset from the module's base stays the same when the library is loaded elsewhere:
  // 0x10001234 in a module at 0x10000000 is shown as +0x1234. A base of zero means that no module
  // holds the address.
  if (f.module_base) return out + ", " + shown(f.module) + format("+0x%X", f.address - f.module_base);
  return out + ", in no loaded module";
}

// Words a fault from the general to the particular: code, kind, place and, if one is known, the
// nearest export with the distance from it.
std::string fault_text(const child_fault& f, const std::string& nearest, uint32_t nearest_offset) {
  std::string what;
  const char* const access[] = {"reading", "writing"};
  // An access violation carries two parameters: the kind of access, where 0 is reading, 1 writing
  // and 8 executing, and the address touched. The test against 2 comes before the array is
  // indexed, so another number cannot read past its two names.
  if (f.code == EXCEPTION_ACCESS_VIOLATION && f.params == 2)
    what = format("access violation, %s address 0x%08X",
                  f.info[0] < 2 ? access[f.info[0]] : f.info[0] == 8 ? "executing" : "at", f.info[1]);
  const struct {
    uint32_t code;
    const char* name;
  } names[] = {{EXCEPTION_ACCESS_VIOLATION, "access violation"}, {EXCEPTION_ILLEGAL_INSTRUCTION, "illegal instruction"},
               {EXCEPTION_INT_DIVIDE_BY_ZERO, "integer division by zero"}, {EXCEPTION_STACK_OVERFLOW, "stack overflow"},
               {EXCEPTION_BREAKPOINT, "breakpoint"}, {EXCEPTION_PRIV_INSTRUCTION, "privileged instruction"}};
  // Fills in a name only if none was set above. An access violation without its two parameters
  // thus still gets its plain name here, and an unknown code leaves what empty, so just the number
  // is printed.
  for (const auto& n : names)
    if (what.empty() && n.code == f.code) what = n.name;
  std::string out = format("exception 0x%08X", f.code);
  if (!what.empty()) out += " (" + what + ")";
  out += " at " + fault_place(f);
  if (!nearest.empty()) out += " (" + visible(nearest) + format("+0x%X)", nearest_offset);
  return out;
}

namespace {

std::string fault_in(const call_facts& facts, const child_fault& f) {
  // Subtracts the base without testing it, unlike fault_place, so it is meant for faults known to
  // lie in a module, as in the two crash cases that call it.
  std::string place = shown(f.module) + format("+0x%X", f.address - f.module_base);
  if (!facts.fault_export.empty()) place += " (" + visible(facts.fault_export) + format("+0x%X)", facts.fault_export_offset);
  return place;
}

}  // namespace

// The advice for a --call run. Where the cause lies in the set-up it sends the reader back to the
// plain report, which looks at that in detail; where code failed it names the library to replace
// or the vendor to ask.
std::string call_fix_words(const call_facts& facts, const child_end& end) {
  const child_fault& f = end.record.fault;
  switch (facts.fix) {
    case call_fix::binding_failed:
      return "a binding fails as the box says: run braxilon-explain again without --call, with the same options, for "
             "what the module found and what to change";
    case call_fix::library_crashed:
      return "the run-time library's own code crashed at " + fault_in(facts, f) + ", where the module called it: replace " +
             shown(f.module) + " by a run-time library of " + required_version(facts.needs) +
             " that works, or send this report to the run-time's vendor";
    case call_fix::module_crashed:
      return "the module itself crashed at " + fault_in(facts, f) + ": send this report and braxilon.txt to the module's vendor";
    case call_fix::crashed_elsewhere:
      // The address belongs to no library, so there is no module to name as the culprit. It is
      // printed raw, and the advice turns to the run-time library in general.
      return format("the call jumped to 0x%08X, which lies in no loaded library: a run-time entry returned into "
                    "nothing; replace the run-time library by one of ",
                    f.address) + required_version(facts.needs) + " that works";
    case call_fix::no_return:
      return format("BRAXILON did not return within %u seconds: a run-time entry waits or loops; run it with a "
                    "debugger attached, or send this report to the run-time's vendor",
                    call_timeout_ms / 1000);
    case call_fix::other_status:
      // The status is stored by the program's body, so a wrong status shows that the body did not
      // run although the call came back.
      return "the run-time library returned from the call without running the program's body, which stores the "
             "status: check that the run-time library is one of " + required_version(facts.needs) + " that activates programs";
    case call_fix::ended_early:
      return format("the process ended with exit code %d before BRAXILON returned, without a box: a run-time entry "
                    "ended it; send this report to the run-time's vendor",
                    end.exit_code);
    case call_fix::exit_after:
      return format("BRAXILON returned, but the process then ended with exit code %d: the module's detach or the "
                    "run-time library's own end failed; send this report to the module's vendor",
                    end.exit_code);
    case call_fix::module_imports_out_of_reach: {
      std::vector<std::string> names;
      for (const module_import& i : facts.out_of_reach) names.push_back(shown(i.library));
      return "the module's own imports " + listed(names) +
             " are in none of the folders the loader searches with this set-up, so it was not loaded nor called: run "
             "braxilon-explain again without --call, with the same options, for what to change";
    }
    case call_fix::library_will_not_start:
      // A non-zero error means that the load returned and failed, and the error tells a refusal,
      // ERROR_DLL_INIT_FAILED, from a crash. Zero means that it did not return within the limit,
      // which is worded below as a wait without end.
      if (facts.start_up_error)
        return format("the module's load of %s failed with error %u: the library is there, but its start-up code %s, so "
                      "the binding fails as the box says; repair or replace that library by a working 32-bit ",
                      shown(facts.hung_load).c_str(), facts.start_up_error,
                      facts.start_up_error == ERROR_DLL_INIT_FAILED ? "refused to start" : "crashed") +
               required_files(facts.needs, false) + " of " + required_version(facts.needs);
      return format("the module's load of %s did not return within %u seconds: the start-up code of that library (or of "
                    "one it imports) does not end, and a program waits for it for ever; repair or replace that library "
                    "by a working 32-bit ",
                    shown(facts.hung_load).c_str(), start_up_limit_ms / 1000) +
             required_files(facts.needs, false) + " of " + required_version(facts.needs);
    case call_fix::end_hangs:
      // The library that hangs is not known for certain, so the run-time library is given only as
      // one that was loaded, and the parenthesis is left out when there is none.
      return format("BRAXILON returned, but the process did not end within %u seconds after it: the detach code of a "
                    "library does not end",
                    call_end_limit_ms / 1000) +
             (facts.runtime_library.empty() ? std::string()
                                            : " (" + shown(facts.runtime_library) + " was loaded as the run-time library)") +
             ", and a program hangs at its end; repair or replace that library, or send this report to its vendor";
    case call_fix::version_record_unreadable:
      return "the module crashed reading the version record " + std::string(version_record_export) + " of " +
             shown(facts.unreadable_record) +
             ", which lies outside that library's image: repair or replace that library by a working 32-bit " +
             base_name(facts.unreadable_record) + " of " + required_version(facts.needs);
    case call_fix::missing_import_called:
      return "a library called " + shown(facts.stub_library + "!" + facts.stub_entry) +
             ", which it imports and that DLL does not export (Wine's stub for it stopped the call; Windows does not load "
             "such a library at all): run braxilon-explain again without --call, which names the library to replace";
    case call_fix::none: break;
  }
  return "";
}

std::string call_verdict(const call_outcome& o, const call_part& c, const child_fault& f, int32_t child_exit) {
  // One line for each result of the call. The fault is used for a crash, the exit code for a child
  // that ended badly, and the return code only where BRAXILON did come back.
  switch (o.result) {
    case call_result::crashed: return format("FAILS: the call crashed the child process (exception 0x%08X)", f.code);
    case call_result::box:
      return "FAILS: a run-time entry could not be bound: a program calling BRAXILON here shows this box and ends "
             "with exit code -1";
    case call_result::timed_out:
      return format("FAILS: BRAXILON did not return within %u seconds; the child was stopped", call_timeout_ms / 1000);
    case call_result::ended_early:
      return format("FAILS: the child ended with exit code %d before BRAXILON returned", child_exit);
    case call_result::other_status:
      return format("FAILS: BRAXILON returned with status %d, not %d", o.status, REQUEST_STATUS_VALUE);
    // The call itself went well here. It still counts as a failure because the process ended with
    // an unexpected exit code after it, which a program would show as well.
    case call_result::exit_after:
      return format("FAILS: BRAXILON returned with status %d, but the child then ended with exit code %d",
                    REQUEST_STATUS_VALUE, child_exit);
    case call_result::not_loadable:
      return "FAILS: a host with this set-up cannot load the module: its own imports are in none of the folders the "
             "loader searches";
    case call_result::start_up_hung:
      return format("FAILS: the module's load of a library did not return within %u seconds; the child was stopped",
                    start_up_limit_ms / 1000);
    case call_result::end_hung:
      return format("FAILS: BRAXILON returned with status %d and return code %d, but the child did not end within %u "
                    "seconds after it and was stopped",
                    o.status, c.return_code, call_end_limit_ms / 1000);
    case call_result::ok: break;
  }
  return format("OK: BRAXILON returned with status %d and return code %d", REQUEST_STATUS_VALUE, c.return_code);
}

std::string call_heading() {
  return "BRAXILON, once, in a child process with the set-up of the report; the run-time library's own calls were "
         "made for real";
}
std::string call_not_made() { return "not made: the child ended before it"; }
std::string call_no_return() { return "none: BRAXILON did not return"; }
std::string call_box_heading(const std::string& caption, uint32_t style) {
  return format("the message box would read (caption %s, style 0x%X); it was captured, not shown:", shown(caption).c_str(),
                style);
}
std::string call_more_boxes(uint32_t more) { return format("(and %u more boxes)", more); }
std::string call_stopped() { return format("none: stopped after %u seconds", call_timeout_ms / 1000); }

}  // namespace words

namespace words {

// --- what a child printed ----------------------------------------------------------

std::string relayed_output(const std::string& output, uint64_t dropped) {
  std::string out = relayed(output);
  // With nothing dropped the output is passed on without a remark. Otherwise a line feed is added
  // if the last line was cut in the middle, so that the remark starts on a line of its own.
  if (!dropped) return out;
  if (!out.empty() && out.back() != '\n') out += '\n';
  // The first number counts the bytes kept from the child, not the length of the text as relayed,
  // which may differ from it.
  return out + format("braxilon-explain: the output of the process that loaded the module is cut here, after %u bytes; "
                      "%llu more bytes were not shown\n",
                      static_cast<unsigned>(output.size()), static_cast<unsigned long long>(dropped));
}

}  // namespace words

namespace words {

// --- the inventory ---------------------------------------------------------------------

std::string key_rule(const version_key_rule& r, const binding_needs& n) {
  // The version rule decides whether the default installed version is looked at. If it is not, a
  // missing defined key ends the registry search, and the text quotes the rule's number as the
  // reason.
  if (!r.reads_default)
    return "the module reads only the version key " + shown(r.defined) +
           format(" (the defined binding version): its version rule 0x%02X keeps it from the default installed version",
                  n.version_rule);
  return "the module reads the version key " + shown(r.defined) + " (the defined binding version) first and, only when "
         "it is missing, the one the \"" + default_version_value + "\" value names";
}

std::string installed_heading() {
  return "Installed versions (the version keys below " + shown(std::string("HKLM\\") + product_key_name) + "):";
}

std::string installed(const ::installed_version& v) {
  // Tells for each installed version whether the module looks at it. A version that is not read
  // can hold a perfectly good library and still be of no use, which explains many failures on
  // machines with several versions.
  switch (v.role) {
    case version_role::defined: return shown(v.name) + ": the defined binding version, read by the module";
    case version_role::default_version:
      return shown(v.name) + ": named by \"" + default_version_value + "\", read by the module as the default installed version";
    case version_role::not_read: break;
  }
  return shown(v.name) + ": not read by the module";
}

std::string installed_bin(const ::installed_version& v) {
  // The returns follow the path down the registry: without the COBOL key there can be no folder
  // list, and without the list there is no text to quote. The first thing missing is the one
  // reported.
  if (!v.has_cobol) return std::string("no \"") + cobol_key_name + "\" key below it";
  if (!v.has_bin)
    return std::string("no \"") + bin_value + "\" value below its run-time version key " + shown(v.runtime_key) + " and its \"" +
           install_key_name + "\" key";
  std::string out = std::string("\"") + bin_value + "\" " + shown(v.bin_text) + " of " + shown(v.bin_key);
  // The value is quoted even when it does not fit, followed by the remark that the module does not
  // read it. Too long and without an end are told apart, as the cure for the first is to shorten
  // it.
  if (v.bin_fit == text_fit::longer) out += format(": longer than the module's %u-byte buffer (%u bytes), not read", v.bin_room, v.bin_length);
  if (v.bin_fit == text_fit::no_end) out += format(": it fills the module's %u-byte buffer without an end, not read", v.bin_room);
  return out;
}

namespace {

std::string what_file(const ::library_file& l) {
  const library_file_facts& f = l.facts;
  // A folder and an unreadable file are sorted out first, because nothing read from a header would
  // be meaningful for them.
  if (f.is_folder) return "a folder";
  if (!f.unreadable_why.empty()) return "cannot be read (" + f.unreadable_why + ")";
  // The version is worded before the image kind is known to need it; only the 32-bit and 64-bit
  // libraries use it. A record outside the image is kept apart from no record at all, since the
  // module faults on the first.
  std::string version = l.version_known ? "version " + version_text(l.major, l.minor)
                        : f.record == version_record_kind::outside ? "a version record outside its image"
                                                                   : "no version record";
  switch (f.image) {
    case image_kind::dll: return version + ", 32-bit";
    case image_kind::wide: return version + ", 64-bit";
    case image_kind::program: return "a program image, not a DLL";
    case image_kind::other_machine: return format("an image for another processor (machine 0x%04X)", f.machine);
    case image_kind::not_pe: return "no library image";
    case image_kind::unreadable: break;
  }
  return "cannot be read";
}

}  // namespace

std::string installed_entry(unsigned number, const ::installed_entry& e, const first_call& m) {
  std::string out = format("entry %u ", number) + shown(e.text) + ": ";
  if (e.text.empty()) return out + "blank";
  // A skipped entry is still looked into if its folder is known, so the reader can see whether a
  // library lies there that the module passes by. One that could not be expanded ends here,
  // because there is no folder to check.
  if (e.rule == candidate_rule::skipped_percent)
    out += e.expanded ? "begins with '%', not tried; expanded here " + shown(e.folder) + ", " : "begins with '%', not tried";
  else if (e.rule == candidate_rule::skipped_too_long)
    out += "too long for a file name, not tried; ";
  if (e.rule == candidate_rule::skipped_percent && !e.expanded) return out;
  if (!e.exists) return out + "no such folder";
  std::vector<std::string> files;
  // A negative number marks a slot without a file; the others index the shared inventory, so a
  // file is described here in the same words as in the list of library files.
  for (int f : e.files)
    if (f >= 0) {
      const ::library_file& l = m.library_files[static_cast<size_t>(f)];
      files.push_back(base_name(l.facts.path) + " (" + what_file(l) + ")");
    }
  return out + (files.empty() ? "a folder with no run-time library" : "a folder with " + listed(files));
}

std::string library_files_heading() {
  return "Run-time library files found (in the folders the versions name, the loader searches and libraries came from):";
}

std::string library_file(const ::library_file& l, const first_call& m) {
  std::string out = shown(l.facts.path) + ": " + what_file(l) + ": ";
  // The candidate is the request that led to this file, and it may be missing. The refused case
  // then falls back to a bare "refused", and the not-loadable case gives no reason.
  const ::candidate* k = l.candidate >= 0 ? &m.candidates[static_cast<size_t>(l.candidate)] : nullptr;
  switch (l.mark) {
    case file_mark::used: return out + "the one the module uses";
    case file_mark::used_object_support: return out + "the object-support library the module loaded";
    case file_mark::refused: return out + (k ? judgement(k->outcome, k->version, m.needs) : std::string("refused"));
    case file_mark::not_loadable: return out + "not loaded: " + (k ? load_failure(*k) : std::string());
    case file_mark::stopped_at: return out + "the binding stops at it: a program does not get past it";
    case file_mark::not_tried: return out + "not tried: the module's search ended before it";
    // The file was found by the tool's own inventory and not by the module. The version is named
    // so that the reader sees which key the module would have to read to get there; a negative
    // index leaves the name empty.
    case file_mark::not_read:
      return out + "not looked at: it is in the folder of the version " +
             shown(l.version >= 0 ? m.installed[static_cast<size_t>(l.version)].name : "") +
             ", which the module does not read";
    case file_mark::not_searched: break;
  }
  // The rest are files in places the module does not look for them. An object-support library gets
  // its own reason: even a fitting one is taken solely from beside the main library and when an
  // entry needs it.
  if (l.object_support)
    return out + "not used: the module loads an object-support library only from the folder of the main library it "
                 "uses, for an entry that needs it";
  return out + "not looked at: it is in no folder the module searches";
}

std::string end_hung() {
  return format("the process that loaded the module did not end within %u seconds after binding, and was stopped: the "
                "detach code of a library loaded here does not end",
                end_limit_ms / 1000);
}

}  // namespace words

// --- --pid: a live process ----------------------------------------------------------

namespace words {

namespace {

std::string hex32(uint32_t v) { return format("0x%08X", v); }

// Does not test the index, so callers check for a negative number first wherever a copy may lack
// the library. The reference points into the model and lives as long as it does.
const ::live_library& library_of(const live_model& m, int index) {
  return m.process.libraries[static_cast<size_t>(index)];
}

std::string library_words(const live_model& m, int index) {
  const ::live_library& l = library_of(m, index);
  return shown(l.path) + (l.has_version ? " (version " + version_text(l.major, l.minor) + ")" : "");
}

// The numbers index the entries of this copy, not those of the module's table or of another copy
// in the same process.
std::string entries_named(const live_copy& c, const std::vector<int>& entries) {
  std::vector<std::string> names;
  for (int e : entries) names.push_back(visible(c.entries[static_cast<size_t>(e)].name));
  return listed(names);
}

const live_module& module_of(const live_model& m, const live_copy& c) {
  return m.process.modules[static_cast<size_t>(c.module)];
}

// Chooses between the two phrases by number: 1 gives the first, and 0 and higher numbers the
// second.
std::string counted(unsigned n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }
const char* is_are(unsigned n) { return n == 1 ? " is" : " are"; }

}  // namespace

std::string live_process(const ::live_process& p) {
  return std::to_string(p.pid) + (p.wow64 ? ", a 32-bit process on 64-bit Windows (WoW64)" : ", a 32-bit process") +
         ", read as it runs: not stopped, not written to";
}

std::string live_path(const ::live_process& p) {
  // A process without a PATH is told apart from one whose PATH is empty, which is shown as an
  // empty quoted string.
  return p.has_path ? shown(p.path) : std::string("none: the process has no PATH");
}

std::string live_library(const ::live_library& l) {
  return shown(l.path) + " at " + hex32(l.base) +
         (l.has_version ? ", version " + version_text(l.major, l.minor) + " (its version record)" : "");
}

std::string live_module_heading(const live_model& m, size_t copy) {
  // A process can hold several copies of the module, each with its own state, so the heading
  // counts them from one and gives the base address, which differs even if the paths look alike.
  const live_module& module = module_of(m, m.copies[copy]);
  const ::live_library& l = library_of(m, module.library);
  return format("Module %u of %u: ", static_cast<unsigned>(copy + 1), static_cast<unsigned>(m.copies.size())) +
         shown(l.path) + " at " + hex32(l.base);
}

std::string live_build(layout_match layout) {
  // The binding state can be read only if its records lie where this tool expects them; the other
  // cases say so and why. The stubs are read in all of them, because their format does not depend
  // on the build.
  switch (layout) {
    case layout_match::same_build: return "the build this tool was built with: its binding state is read";
    case layout_match::other_build:
      return "another build than this tool's: its binding state is not read, its stubs are, through the stub format "
             "every build shares; the braxilon-explain.exe of that module's package reads its state";
    case layout_match::no_build_id: return "no build id in the image: its binding state is not read, its stubs are";
    case layout_match::records_moved:
      return "this tool's build id, but its records are not where that build keeps them: its binding state is not "
             "read, its stubs are";
  }
  return "";
}

// Returns the remarks on the module's own records, one string per line, in the order discovery,
// libraries, failure report, ending. The list is empty if the state could not be read.
std::vector<std::string> live_state(const live_model& m, const live_copy& c) {
  const live_module& module = module_of(m, c);
  std::vector<std::string> out;
  if (!module.state_read) return out;
  const ::live_state& s = module.state;
  const binding_needs& n = module.needs;
  switch (c.outcome) {
    case live_outcome::not_read: break;
    case live_outcome::not_yet: out.push_back("discovery has not run: no entry has been called yet"); break;
    case live_outcome::under_way:
      // An odd count is taken as a call into the loader that has begun and not yet returned: 3
      // means that one call is over and the second is running. It is worth telling because such a
      // call holds the loader lock and can block other threads.
      out.push_back(std::string("bind_lock is held: discovery, or the choice of the object-support library's file, is "
                                "under way") +
                    (s.discovery_loader_calls % 2 ? ", inside a call into the loader (which takes the loader lock)" : ""));
      break;
    case live_outcome::accepted:
      // The library is looked up by its index if it is still in the process. Without an index the
      // text says "a library", and the name under which the module took it is given in either
      // case.
      out.push_back("accepted " + (c.main_library >= 0 ? library_words(m, c.main_library) : "a library") + " as " +
                    shown(s.rts_base_name) +
                    (s.rts_preloaded ? ", found already loaded in the process"
                     : s.found_via_registry ? ", from the install folders of the product's registry keys (version key " + shown(s.version_key_text) + ")"
                                            : ", through the loader's search for its bare name"));
      break;
    case live_outcome::refused:
      // The reason is the variant or the version, never both. How the library was come by decides
      // the last part: one that the program had loaded stays loaded and ends the search, while one
      // found by the bare name was unloaded again.
      out.push_back("refused " + shown(c.refused_file) + " (version " + version_text(s.found_major, s.found_minor) +
                    (c.refused_for_variant ? ": not the variant it takes" : ": not " + required_version(n)) + ")" +
                    (c.refused_loaded ? ", which the program had loaded itself: the module takes a library already "
                                        "loaded and looks no further"
                     : s.found_via_registry ? ", from the install folders of the product's registry keys"
                                            : ", the first its search for the bare name found; it unloaded it"));
      break;
    case live_outcome::none_found:
      // If registry keys led the search, both the folders and the bare name were tried in vain;
      // otherwise there were no keys and the bare name was the last try.
      out.push_back(s.found_via_registry ? "found no library in the install folders of the product's registry keys "
                                           "(version key " + shown(s.version_key_text) + "), nor by its bare name"
                                         : "found no library: none loaded, no product keys, none by its bare name");
      break;
  }
  // The module keeps the handle it accepted. If no library lies there any more, the bound stubs
  // lead to memory that has been given up, which live_entry and live_fix then explain.
  if (c.main_handle_stale)
    out.push_back("the main library it accepted, at " + hex32(s.rts_handle) + ", is no longer loaded");
  if (c.object_support >= 0) out.push_back("object-support library " + library_words(m, c.object_support));
  else if (s.oo_handle) out.push_back("object-support library at " + hex32(s.oo_handle) + ", no longer loaded");
  if (s.report_shown) {
    const std::string thread = s.box_thread ? std::to_string(s.box_thread) : std::string();
    // The stages run from not begun through starting and up to dismissed. The thread is named for
    // the two in the middle and left out when it is not recorded, so the words are chosen around
    // an empty string.
    out.push_back("the failure report was taken" +
                  (s.missing_entry.empty() ? std::string() : ", for the entry " + visible(s.missing_entry)) + "; " +
                  (s.box_stage == box_not_started ? "its box is not begun yet"
                   : s.box_stage == box_starting  ? "its box is being brought up" + (thread.empty() ? "" : " by thread " + thread)
                   : s.box_stage == box_up        ? "its box is up" + (thread.empty() ? "" : ", on thread " + thread)
                                                  : "its box has been dismissed") +
                  (s.second_box_shown ? "; a second box was shown" : ""));
  }
  if (s.process_ending) out.push_back("the process has begun to end");
  if (s.entry_guard_active) out.push_back("the module entry is running its attach or detach");
  return out;
}

std::string live_message_heading() { return "the failure message as the module composed it:"; }

std::string live_entry(const live_model& m, const live_copy& c, const ::live_entry& e, const live_stub& s) {
  const std::string name = visible(e.name) + ": ";
  // Three forms: an address that matches no export is given as a number, an export of the entry's
  // own name needs no words, and a different export name is quoted, since the stub then leads
  // somewhere the reader would not expect.
  const std::string at = e.export_name.empty() ? " at " + hex32(s.target) + ", at no export of it"
                                               : e.export_name == e.name ? "" : " at its export " + visible(e.export_name);
  switch (e.end) {
    case live_end::not_bound:
      // Without a main library nothing can be foretold. With one, its exports already tell whether
      // the first call will bind the entry there or will have to look further.
      if (c.main_library < 0) return name + "not bound yet";
      return name + "not bound yet; " + (e.in_main ? "its first call binds it in " : "its first call does not find it in ") +
             shown(library_of(m, c.main_library).path);
    case live_end::main_library: return name + "bound to the run-time library " + shown(library_of(m, e.library).path) + at;
    case live_end::object_support:
      return name + "bound to the object-support library " + shown(library_of(m, e.library).path) + at;
    case live_end::other_library: return name + "bound into " + shown(library_of(m, e.library).path) + at + ", no run-time library of the module's";
    case live_end::null_entry: return name + "bound to the null entry: its calls do nothing";
    case live_end::failure_entry: return name + "bound to the failure report";
    case live_end::module_itself:
      // In another build the addresses of the null entry and of the failure report are not known,
      // so a target inside the module can be either, and the text leaves it open.
      return name + "bound into the module itself, at " + hex32(s.target) +
             ": the null entry or the failure report (another build: which is not known)";
    // The cause is given only if the accepted main library is known to be gone; without that, the
    // address is all that can be told.
    case live_end::outside:
      return name + "jumps to " + hex32(s.target) + ", in no loaded library" +
             (c.main_handle_stale ? ": the main run-time library it was bound to has been unloaded, and a call of it "
                                    "crashes"
                                  : "");
    case live_end::being_rewritten:
      // The first two bytes show that the rewrite is under way. The claim and changing bytes are
      // told apart because they are separate signs of it, and either or both may be seen.
      return name + "in the middle of its rewrite (" + hex_bytes(s.bytes, 2) +
             (s.claim_held ? ", its claim held" : "") + (s.changed ? ", its bytes changing" : "") +
             "): a call of it waits there";
    case live_end::unknown: return name + "bytes that are no state of a stub (" + hex_bytes(s.bytes, sizeof s.bytes) + ")";
  }
  return name;
}

// the_reports tells whether this box belongs to the module's failure report, as a program can show
// boxes of its own. A thread that gave no answer in time leaves the text unread, and the remark
// says how long it was given.
std::string live_box(const ::live_box& b, bool the_reports) {
  return shown(b.caption) + ", thread " + std::to_string(b.thread) + (the_reports ? ", the module's failure report" : "") +
         (b.answered ? "" : format(": its thread did not answer within %u ms; its text is not read", box_answer_ms));
}

std::string live_box_of_copy(const live_model& m, const live_copy& c) {
  // A negative index means that no box on the screen belongs to this copy. Otherwise the box's
  // text is compared with the module's message only if it could be read, so the unread case comes
  // first.
  if (c.box < 0) return "";
  const ::live_box& b = m.process.boxes[static_cast<size_t>(c.box)];
  return "its report's box is on the screen (" + shown(b.caption) + ", thread " + std::to_string(b.thread) + ")" +
         (!b.answered ? ", its text not read" : c.box_text_is_report ? ": its text is the module's message"
                                                                     : ": its text is not the module's message");
}

std::string live_verdict(const live_model& m, const live_copy& c) {
  const live_module& module = module_of(m, c);
  const unsigned total = static_cast<unsigned>(c.entries.size());
  const unsigned main = count_of(c, live_end::main_library), oo = count_of(c, live_end::object_support),
                 unbound = count_of(c, live_end::not_bound);
  if (!c.exit_code) {
    // An exit code of zero with nothing bound is a process that has not called the module yet.
    // That counts as good but proves little, so it gets a sentence of its own.
    if (main + oo == 0) return "OK: of " + std::to_string(total) + " entries none is bound yet";
    // The counts are given apart: 18 bound to the main library, 1 to the object-support library
    // and 3 not bound yet make 22. The last two groups are left out when they are empty.
    std::string out = "OK: of " + std::to_string(total) + " entries, " + std::to_string(main) + is_are(main) + " bound to the run-time library " +
                      (c.main_library >= 0 ? shown(library_of(m, c.main_library).path) : std::string("of the process"));
    if (oo) out += ", " + std::to_string(oo) + " to the object-support library";
    if (unbound) out += " and " + std::to_string(unbound) + is_are(unbound) + " not bound yet";
    return out;
  }
  std::string out = "FAILS: ";
  // The report is mentioned first because it explains why the program stands still. This needs the
  // module's state; for another build the sentence starts with the counts from the stubs.
  if (module.state_read && module.state.report_shown)
    out += "the module took its failure report" +
           (module.state.missing_entry.empty() ? std::string() : " on the entry " + visible(module.state.missing_entry)) +
           (c.box >= 0 ? ", and its box is on the screen" : module.state.box_stage == box_returned ? ", and its box was dismissed" : "") + "; ";
  const unsigned failures = count_of(c, live_end::failure_entry);
  out += "of " + std::to_string(total) + " entries, " + std::to_string(failures) + is_are(failures) +
         " bound to the failure report and " + std::to_string(count_of(c, live_end::null_entry)) + " to the null entry";
  // Gathers the ends that are neither a good binding, nor the failure report or null entry, nor
  // unbound. With them the numbers account for what the first two counts leave out, and the line
  // is added only if there are some.
  const unsigned odd = count_of(c, live_end::being_rewritten) + count_of(c, live_end::unknown) +
                       count_of(c, live_end::outside) + count_of(c, live_end::module_itself) +
                       count_of(c, live_end::other_library);
  if (odd) out += ", " + counted(odd, "other is neither bound to a run-time library nor unbound", "others are neither bound to a run-time library nor unbound");
  return out;
}

// The advice for one copy in a running process. It rests on what the process really did, unlike
// fix above, which works from a prediction. The requirement and the version are worded once here
// and used by several cases.
std::string live_fix(const live_model& m, const live_copy& c) {
  const ::live_fix& f = c.fix;
  const binding_needs& n = module_of(m, c).needs;
  const std::string needed = requirement_clause(n, false);
  const std::string version = version_text(f.major, f.minor);
  switch (f.kind) {
    case live_fix_kind::none: return "";
    case live_fix_kind::replace_refused:
      // If the program loaded the library itself, no change of search order helps, since the
      // module takes what is there. Otherwise removing the file is a second way, as the search
      // then goes on to the next folder.
      if (f.loaded)
        return "the program loads " + shown(f.file) + " (version " + version +
               ") itself, before its first call of the module, which takes a library already loaded: replace that file "
               "with " + needed + ", or have the program load such a one";
      return "replace " + shown(f.file) + " (version " + version + "), which the program's own search finds first, with " +
             needed + ", or remove it so that the search goes on to one";
    case live_fix_kind::entry_missing: {
      const bool many = f.entries.size() > 1;
      // The object-support library's name is derived from the accepted one: its own leading
      // letters, then the main name from the selector position on, then the extension. The variant
      // letter is thus the same in both.
      std::string out = shown(f.file) + " (version " + version + ") lacks the entr" + (many ? "ies " : "y ") +
                        entries_named(c, f.entries) + ": replace it with a run-time library that has " +
                        (many ? "them" : "it") + ", or put the object-support library " +
                        shown(std::string(oo_base_letters) + module_of(m, c).state.rts_base_name.substr(rts_selector_index) +
                              library_extension) +
                        " that has " + (many ? "them" : "it") + " beside it";
      // If an object-support library is already loaded it lacks the entries as well, and saying so
      // keeps the reader from putting the same file there again.
      if (f.object_support >= 0)
        out += "; the object-support library " + shown(library_of(m, f.object_support).path) + " lacks " + (many ? "them" : "it") + " too";
      return out;
    }
    case live_fix_kind::put_in_program_folder:
      return "the program's own search finds no library: put " + needed + " into the program's folder " +
             shown(f.folder) + ", which its search takes first";
    case live_fix_kind::put_in_bin_folder:
      return "no library was found in the install folders of the product's registry keys (version key " + shown(f.key) +
             "): put " + needed + " into a folder its \"" + bin_value + "\" value names, or correct that value";
    case live_fix_kind::library_unloaded:
      return "the entr" + std::string(f.entries.size() > 1 ? "ies " : "y ") + entries_named(c, f.entries) +
             " are dropped (null entry): the main run-time library was unloaded after the module accepted it; find what "
             "in the process frees it (the program, or a library's start-up code)";
    case live_fix_kind::lock_not_had:
      // The lock's present state is added because it tells two cases apart: a hold that has passed
      // and one that goes on and will drop further entries.
      return "the entr" + std::string(f.entries.size() > 1 ? "ies " : "y ") + entries_named(c, f.entries) +
             " are dropped (null entry): their first call waited for bind_lock in vain while another thread held it" +
             (module_of(m, c).state.bind_lock ? ", as one still does" : "");
    case live_fix_kind::rewrite_stopped:
      // The bytes of a half-written stub make a caller wait and not fail, so a program in this
      // state hangs without a box.
      return "the stub of " + entries_named(c, f.entries) +
             " is held in the middle of its rewrite: a thread stopped inside the binder holds up every call of it";
    case live_fix_kind::unknown_stub:
      return "the stubs of " + entries_named(c, f.entries) +
             " hold what the module never writes there: something else in the process wrote to the module";
    case live_fix_kind::other_build:
      return "run the braxilon-explain.exe from this module's own package: it reads the state of its build";
  }
  return "";
}

std::string live_prediction_heading() {
  return "Prediction: the report without --pid, made with the process's own program folder, working directory and PATH:";
}

std::string live_prediction_ran(const live_prediction& p) {
  std::string line = "braxilon-explain";
  // Options, which begin with "--", are printed as they are and the other arguments are quoted by
  // shown, so a folder with blanks in its name can be read as one argument.
  for (const std::string& a : p.arguments) line += " " + (a.rfind("--", 0) == 0 ? a : shown(a));
  return line;
}

// Uses the same sentences as a refused run of the tool, since the prediction is made the same way
// and can be refused for the same reasons.
std::string live_prediction_not_run(const live_prediction& p) { return "not made: " + refusal(p.why); }

// The prediction was made, but with a smaller search. The remark matters because the program's
// folder comes first in the loader's order, so a library there would be missed.
std::string live_prediction_without_folder(const live_prediction& p) {
  return "made without the program's folder, which it does not search: " + refusal(p.placed_why);
}

// Sets the first library the process found against the one the prediction finds. An empty file
// name on either side means that no library was found there.
std::string live_comparison(const live_model& m, const live_prediction& p) {
  const std::string found = p.live_file.empty() ? std::string("no library") : shown(p.live_file);
  const std::string predicted = p.predicted_file.empty() ? std::string("none") : shown(p.predicted_file);
  // Agreement has three forms. Two empty sides agree on finding nothing, a process that has not
  // looked yet agrees only as far as can be told, and otherwise both name the same library. p.copy
  // must be a valid index here.
  if (p.agrees)
    return p.live_file.empty() && p.predicted_file.empty()
               ? std::string("agrees: the process found no library, and the prediction finds none")
           : m.copies[static_cast<size_t>(p.copy)].outcome == live_outcome::not_yet
               ? "agrees as far as it goes: the process has not looked yet; the prediction finds " + predicted
               : "agrees: it finds " + found + " first, as the process did";
  // Closes the sentences on a difference. The fix for the live process and the one in the
  // prediction can then contradict each other, and this says that the first is the one to follow.
  const std::string then = "; the fix above is for what the process really found";
  switch (p.difference) {
    case live_difference::none: break;
    case live_difference::preloaded:
      return "differs: the program loaded " + found + " itself before its first call of the module, which a prediction "
             "from outside does not do; it finds " + predicted + then;
    case live_difference::search_changed:
      // The process found another library than the loader's rules give for its folders and PATH,
      // so the program must have changed its search from within, which cannot be seen from
      // outside.
      return "differs: the program's own search found " + found + " first, where the loader's search for this program "
             "finds " + predicted + ": the program changed its DLL search itself (SetDllDirectory, or "
             "AddDllDirectory with SetDefaultDllDirectories)" + then;
    case live_difference::search_narrowed:
      // The opposite case: the predicted library lies in a folder that the program's search left
      // out. The folder's role is named when it is known, since it shows which part of the search
      // was cut off.
      return "differs: the prediction finds " + predicted +
             (p.predicted_role_known ? " in " + folder_role_words(p.predicted_role) : std::string()) +
             ", which the program's own search did not reach: the program narrowed its DLL search itself "
             "(SetDefaultDllDirectories leaves out the working directory and PATH, SetDllDirectory the working "
             "directory)" + then;
    case live_difference::registry:
      return "differs: the process read the product's registry keys otherwise than the prediction did (it maps "
             "HKEY_LOCAL_MACHINE elsewhere, or --hklm names another key); it found " + found + ", the prediction " +
             predicted + then;
    case live_difference::other:
      return "differs: the process found " + found + " first, the prediction " + predicted + then;
  }
  return "";
}

}  // namespace words
