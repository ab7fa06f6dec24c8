// Every sentence braxilon-explain writes, one function per kind of fact,
// kept apart from the code that decides, as the .NET host keeps its
// resolver's messages apart from the resolver. The observe stage's
// refusals, the model and the verdict hand in names, paths, numbers and
// enums; the words come back. Values are quoted here (text/quote.h), so that
// no value can end a line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "explain/model/first_call.h"
#include "explain/model/verdict.h"
#include "explain/model/call.h"
#include "explain/model/live_model.h"

namespace words {

// The tool's own version ("1.0.0"), and the line --version prints.
std::string tool_version();
std::string version_line();

// --- refusals, and a fault left in the tool (one line, exit code 2) --------
// The line for a refusal: a file the tool refuses, a set-up it cannot make,
// a child that went wrong.
std::string refusal(const ::refusal& r);
// The line for bad use of the command line, which points to --help.
std::string bad_option(const ::refusal& r);
std::string internal_fault(uint32_t code, const void* address);
std::string internal_fault_memory();
std::string internal_fault_aborted();

// What --help prints: the options and the exit codes.
const char* usage();

// --- the report's head --------------------------------------------------------
std::string file_version(const std::string& version);
std::string requirement_clause(const binding_needs& n, bool object_support);  // "at least version 5.1 of the ..."
std::string required_version(const binding_needs& n);                         // "at least version 5.1"
std::string required_files(const binding_needs& n, bool object_support);      // "ZUMRILS.DLL or ZUMRILM.DLL"
std::string requirements(const binding_needs& n);
std::string accepts(const binding_needs& n);
std::string hklm_mapped(const std::string& key);
std::string preload(const host_applied::preload& p);
std::string dll_directory(const std::string& dir, bool exists);
std::string program_folder(const host_applied& h);
std::string working_directory(const host_applied& h);
std::string search(const search_snapshot& folders);
// A folder's role in the loader's search, in words ("the program's folder").
std::string folder_role_words(folder_role r);
// The folders of a search, each shown with its role and marked when it is
// searched again.
std::string searched_folders(const search_snapshot& folders);
std::string path(const std::string& list);
std::string default_directories(uint32_t flags);
std::string added_directory(const std::string& dir);
std::string added_directory_refused(const std::string& dir, uint32_t error);
// The module's own imports, as the loader resolves them in the set-up.
std::string module_imports(const std::vector<module_import>& imports);
std::string wow64(bool mapped);
std::string bind_order(bool first_call_order);

// --- what the module did --------------------------------------------------------
std::string probe(const probe& p, const version_seen& v, const judged& outcome, const binding_needs& n);
std::string key(const registry_line& l);
std::string key_words(const registry_line& l);
std::string value(const registry_line& l);
std::string value_words(const registry_line& l);
std::string bin_entry(unsigned number, const ::bin_entry& e);
std::string bin_entry_words(const ::bin_entry& e);
std::string keys_closed(int closed, int opened);
// The version-key rule as the module applies it.
std::string key_rule(const version_key_rule& r, const binding_needs& n);
// The heading of the installed versions.
std::string installed_heading();
// An installed version: what it is to the module; its "BIN" value; one entry of it.
std::string installed(const installed_version& v);
std::string installed_bin(const installed_version& v);
std::string installed_entry(unsigned number, const ::installed_entry& e, const first_call& m);
// A copy of a run-time library found: what it is, and what it is to the module; their heading.
std::string library_files_heading();
std::string library_file(const ::library_file& l, const first_call& m);
// The process did not end once the binding was over.
std::string end_hung();
std::string type_name(uint32_t type);
std::string version(const version_seen& v);
std::string judgement(const judged& j, const version_seen& v, const binding_needs& n);
std::string candidate(const ::candidate& k, const binding_needs& n);
std::string load_failure(const ::candidate& k);
std::string selector(const selector_choice& s);      // "S: <why>"
std::string selector_why(const selector_choice& s);
std::string library(const std::string& file);
std::string bound(entry_bound b);
std::string not_in(const entry_line& e);
std::string entry(const entry_line& e, bool ends_without_box);
std::string null_why(const entry_line& e);
std::string box_heading(const std::string& caption, uint32_t style);
std::string no_line_feed();
std::string box_note();

// --- the verdict ----------------------------------------------------------------
std::string verdict(const verdict& v, const first_call& m);
std::string fix(const fix_advice& f, const first_call& m);
std::string still(uint8_t conditions);

// --- --call --------------------------------------------------------------------
std::string fault_place(const child_fault& f);                 // "0x... , "FILE"+0x..." or ", in no loaded module"
// The exception, its kind and its place, with the export nearest below it ("" none).
std::string fault_text(const child_fault& f, const std::string& nearest = "", uint32_t nearest_offset = 0);
std::string call_fix_words(const call_facts& facts, const child_end& end);
std::string call_verdict(const call_outcome& o, const call_part& c, const child_fault& f, int32_t child_exit);
std::string call_heading();
std::string call_not_made();
std::string call_no_return();
std::string call_box_heading(const std::string& caption, uint32_t style);
std::string call_more_boxes(uint32_t more);
std::string call_stopped();

// --- what a child printed ---------------------------------------------------------
// Its output (UTF-8), its controls shown, with a line that says where it was
// cut when more was dropped.
std::string relayed_output(const std::string& output, uint64_t dropped);

// --- --pid: a live process ------------------------------------------------------
std::string live_process(const ::live_process& p);                  // "1234, a 32-bit process ..."
std::string live_path(const ::live_process& p);
std::string live_library(const ::live_library& l);
std::string live_module_heading(const live_model& m, size_t copy);
std::string live_build(layout_match layout);
// The binding state of a copy, line by line.
std::vector<std::string> live_state(const live_model& m, const live_copy& c);
std::string live_message_heading();
std::string live_entry(const live_model& m, const live_copy& c, const ::live_entry& e, const live_stub& s);
std::string live_box(const ::live_box& b, bool the_reports);
std::string live_box_of_copy(const live_model& m, const live_copy& c);
std::string live_verdict(const live_model& m, const live_copy& c);
std::string live_fix(const live_model& m, const live_copy& c);
std::string live_prediction_heading();
std::string live_prediction_ran(const live_prediction& p);
std::string live_prediction_not_run(const live_prediction& p);
std::string live_prediction_without_folder(const live_prediction& p);
std::string live_comparison(const live_model& m, const live_prediction& p);

}  // namespace words
