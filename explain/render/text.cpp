// The text report: see render.h. The lines in the order a person reads
// them: the head (module, requirements, host set-up), libraries already
// loaded, registry, files asked of the loader, selector, library, each
// entry with the box under the one that shows it, verdict, fix or still.
#include "explain/render/render.h"
#include "explain/text/quote.h"
#include "explain/render/words.h"

namespace {

// Gathers the whole report in one string. Tag and text are joined as they stand, so a tag carries
// its own padding up to the text column and, where a new section begins, a leading line feed that
// leaves a blank line before it.
struct lines {
  std::string out;
  void add(const std::string& line) { out += line + "\n"; }
  void add(const char* tag, const std::string& rest) { add(std::string(tag) + rest); }
};

void head(lines& o, const first_call& m) {
  o.add("module   ", shown(m.dll));
  o.add("file     ", words::file_version(m.file_version));
  o.add("requires ", words::requirements(m.needs));
  o.add("accepts  ", words::accepts(m.needs));
  const host_applied& h = m.host;
  if (!h.hklm.empty()) o.add("hklm     ", words::hklm_mapped(h.hklm));
  for (const host_applied::preload& p : h.preloads) o.add("preload  ", words::preload(p));
  // The flag is tested, not the string: an empty directory is a real argument to SetDllDirectoryA,
  // which takes the working directory out of the search, so it must still get its line.
  if (h.has_dll_directory) o.add("dlldir   ", words::dll_directory(h.dll_directory, m.dll_directory_exists));
  for (const std::string& d : h.added_directories) o.add("adddir   ", words::added_directory(d));
  for (const host_applied::refused_directory& d : h.added_refused)
    o.add("adddir   ", words::added_directory_refused(d.folder, d.error));
  if (h.has_default_directories) o.add("dirs     ", words::default_directories(h.default_directories));
  if (h.has_path) o.add("path     ", words::path(h.path));
  o.add("program  ", words::program_folder(h));
  o.add("cwd      ", words::working_directory(h));
  o.add("search   ", words::search(m.host_search));
  if (!m.module_imports.empty()) o.add("imports  ", words::module_imports(m.module_imports));
  if (m.wow64) o.add("wow64    ", words::wow64(!h.hklm.empty()));
  o.add("bind     ", words::bind_order(m.first_call_order));
}

void loaded_and_registry(lines& o, const first_call& m) {
  o.add("\nLibraries already loaded in the process:");
  for (const probe& p : m.probes) o.add("  loaded?  ", words::probe(p, m.preloaded_version, m.preloaded_outcome, m.needs));
  o.add("\nRegistry (HKLM as the module sees it):");
  if (m.registry.empty()) o.add("  (not read)");
  for (const registry_line& l : m.registry) {
    o.add(l.is_value ? "  value    " : "  key      ", l.is_value ? words::value(l) : words::key(l));
    // Both word functions return an empty string for a line without a hint, and then no second
    // line is written.
    const std::string w = l.is_value ? words::value_words(l) : words::key_words(l);
    if (!w.empty()) o.add("           ", w);
    // Entries count from one in the report and from zero in the model: l.bin[0] is printed as
    // entry 1.
    for (size_t i = 0; i < l.bin.size(); ++i) o.add("           ", words::bin_entry(static_cast<unsigned>(i + 1), l.bin[i]));
  }
  if (m.keys_opened) o.add("  closed   ", words::keys_closed(m.keys_closed, m.keys_opened));
  // Every installed version the product's key names, with the folders of its "BIN".
  o.add("\n" + words::installed_heading());
  o.add("  rule     ", words::key_rule(m.keys, m.needs));
  if (m.installed.empty()) o.add("  (none)");
  for (const installed_version& v : m.installed) {
    o.add("  version  ", words::installed(v));
    o.add("           ", words::installed_bin(v));
    for (size_t i = 0; i < v.entries.size(); ++i)
      o.add("           ", words::installed_entry(static_cast<unsigned>(i + 1), v.entries[i], m));
  }
}

void library_files(lines& o, const first_call& m) {
  if (m.library_files.empty()) return;
  o.add("\n" + words::library_files_heading());
  for (const library_file& l : m.library_files) o.add("  file     ", words::library_file(l, m));
}

void files_and_entries(lines& o, const first_call& m, const verdict& v) {
  o.add("\nFiles asked of the loader, in order:");
  if (m.candidates.empty()) o.add("  (none)");
  for (const candidate& k : m.candidates) {
    o.add(k.loaded_probe ? "  loaded?  " : "  load     ", shown(k.asked) + ": " + words::candidate(k, m.needs));
    if (!k.searched.empty()) o.add("           searched ", words::searched_folders(k.searched));
    // The folders searched for the import are kept apart from those searched for the library
    // itself: a library asked for by its full path needs no search, while the bare names it
    // imports do.
    if (!k.missing_import.empty())
      o.add("           searched for " + shown(k.missing_import) + ": " + words::searched_folders(k.import_searched));
  }
  o.add("\nselector ", words::selector(m.selector));
  o.add("library  ", words::library(m.library));
  o.add("\nEntries, in the order bound:");
  for (size_t e = 0; e < m.entries.size(); ++e) {
    const entry_line& l = m.entries[e];
    o.add("  entry    ", words::entry(l, ends_without_box(v, m, e)));
    // box_entry is signed and compared as an int, so a negative value matches no entry and no box
    // is printed. Otherwise the box stands directly under the entry that shows it.
    if (static_cast<int>(e) != v.box_entry) continue;
    o.add("           ", words::box_heading(l.box_caption, l.box_style));
    o.out += box_lines(l.box_text);
  }
}

}  // namespace

std::string box_lines(const std::string& text) {
  std::string out;
  // Cuts at each line feed: "a\nb" gives the lines a and b and then the note, because b has no
  // line feed; "a\n" gives one line, after which at equals the size and the loop ends. An empty
  // text gives nothing, not even the note.
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    out += "           | " + visible(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at)) + "\n";
    if (nl == std::string::npos) {
      out += "           " + words::no_line_feed() + "\n";
      break;
    }
    at = nl + 1;
  }
  return out;
}

std::string report_text(const first_call& m, const verdict& v) {
  lines o;
  head(o, m);
  loaded_and_registry(o, m);
  library_files(o, m);
  files_and_entries(o, m, v);
  if (m.end_hung) o.add("\nend      ", words::end_hung());
  o.add("\nverdict  ", words::verdict(v, m));
  // The exit code decides between the two closing lines: non-zero gives the fix, zero gives what
  // can still go wrong. The second is left out when still returns no words.
  if (v.exit_code) o.add("fix      ", words::fix(v.fix, m));
  const std::string still = v.exit_code ? std::string() : words::still(v.still);
  if (!still.empty()) o.add("still    ", still);
  return o.out;
}
