// braxilon-explain: the parts of the JSON report shared by the report and
// --call, and the report's enums by their JSON names. Every document opens
// with its format and the tool's version; explain/report.schema.json
// describes both documents.
#pragma once
#include <cstdint>
#include <string>
#include "explain/model/call.h"
#include "explain/model/first_call.h"
#include "explain/model/verdict.h"

// The version of the JSON documents' layout: raised when a field changes
// its meaning or goes away (fields are only ever added within one).
inline constexpr int json_format = 2;

// "format" and "tool", without the braces around them.
std::string json_document_head();
// {"version","architecture","wow64"}
std::string json_windows(const windows_facts& w, bool wow64);
// {"selector_flags","version_rule","version","module_flags","text","sentence","rule","variants"}
std::string json_requirements(const binding_needs& n);
// [{"path","role","repeated"}]
std::string json_folders(const search_snapshot& folders);
// The host set-up applied, and the loader's search after it.
std::string json_host(const host_applied& h, const search_snapshot& search);
// The fix's arguments, one object per kind.
std::string fix_arguments(const fix_advice& f, const first_call& m);

// What versions the rule passes: "any", "exact", "at_least", "at_most", "at_least_and_at_most".
const char* version_rule_name(uint8_t rule);
// Which letters the selector flags pass: "either", "S_only", "M_only".
const char* selector_rule_name(uint8_t flags);
const char* candidate_result_name(judgement j, bool preloaded);
const char* text_fit_name(text_fit f);
const char* candidate_rule_name(candidate_rule r);
const char* load_failure_name(load_failure f);
const char* not_found_reason_name(not_found_reason r);
const char* null_reason_name(null_reason r);
const char* selector_reason_name(selector_reason r);
// A folder's role in the loader's search ("program").
const char* folder_role_name(folder_role r);
// The fix kind ("install_version"), a still condition ("preload"), --call's fix kind ("library_crashed").
const char* fix_kind_name(fix_kind k);
const char* still_name(still_condition c);
const char* call_fix_name(call_fix k);
