// One play of a first call, as both sides tell it: the host program that
// ran it (host.cpp) and braxilon-explain's JSON report on the same install.
// Both are put into the same lines, so that they can be set side by side:
//
//   outcome    OK (BRAXILON returned) or FAILS (the process was ended)
//   box        the first message box: caption, style and text
//   registry   each key opened and value read, in order, with its status
//   libraries  each probe for a loaded library and each library load, in
//              order, with the file it found or the error, and for a main
//              run-time library what the module made of it: accepted,
//              refused as the version it judged (X.Y), or refused for the
//              variant (its version passed)
#pragma once
#include <string>
#include <vector>

struct play_record {
  std::string outcome;
  std::string box;
  std::vector<std::string> registry;
  std::vector<std::string> libraries;
};

std::string play_probe_line(const std::string& name, const std::string& file);
std::string play_load_line(const std::string& asked, const std::string& file, unsigned long error);
std::string play_key_line(const std::string& path, long status);
std::string play_value_line(const std::string& path, const std::string& name, long status, const std::string& data);
std::string play_box_line(const std::string& caption, unsigned long style, const std::string& text);
std::string play_refused_as(const std::string& version);
std::string play_refused_for_variant();

void write_play_record(const std::string& path, const play_record& r);
// False when the file is missing or not a record.
bool read_play_record(const std::string& path, play_record* r);

// The tool's JSON report and exit code in the same terms; false (with why)
// when the output is not the report.
bool tool_play_record(const std::string& json, int exit_code, play_record* r, std::string* why);

// The parts in which two records differ: "outcome", "box", "registry",
// "libraries" (empty: they agree).
std::vector<std::string> play_differences(const play_record& host, const play_record& tool);

// A record as lines, for a report.
std::string play_text(const play_record& r);
