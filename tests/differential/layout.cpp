// Layouts and their plays: see layout.h.
#include "differential/layout.h"
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <sstream>
#include "support/harness.h"
#include "support/json.h"
#include "support/json_schema.h"
#include "support/process.h"

// Makes a random install from a seed and plays it twice, in a copied host program and through
// braxilon-explain, to compare what each recorded. make_layout only draws data, with folders left
// as {root}, {app} and {cwd}; describe and layout_tags report on that data as it stands.
// play_layout turns it into real folders below the temp directory and a private registry key, runs
// both sides, compares their records and clears up. It needs the result of read_tool_options,
// which tells it what the tool can be given. These folder names are shared by the drawing of files
// and the making of folders.
const char* const layout_folders[] = {"app", "cwd", "dd", "bin1", "bin2", "bin3", "else", "app\\rel", "cwd\\rel", "dd\\rel"};

namespace {

constexpr char product[] = "Software\\Talverin\\Quillmere";

// splitmix64: the same numbers from a seed with every compiler.
struct random_source {
  // All of a layout's choices come from this one stream, so adding, removing or reordering a draw
  // changes what follows it for the same seed.
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Takes a remainder, so the result is 0 to n - 1 and n must not be 0. chance builds on it:
  // chance(15) holds for the remainders 0 to 14 out of 100.
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T, size_t N>
  const T& pick(const T (&rows)[N]) { return rows[below(N)]; }
};

// The variant is the folder below tests/rt that the library is copied from, the file its name
// without .DLL. Several variants share one file name, so they can stand in for each other in a
// layout.
struct standin { const char* variant; const char* file; };
// Rows are drawn evenly, so repeating one raises its share: v40s and v50s stand here twice and
// come up 2 times in 12 each, the others once in 12.
const standin main_s[] = {{"v51s", "ZUMRILS"},  {"v52s", "ZUMRILS"},   {"v50s", "ZUMRILS"},      {"v40s", "ZUMRILS"},
                          {"v49s", "ZUMRILS"},  {"v60s", "ZUMRILS"},   {"noid_s", "ZUMRILS"},    {"missing_s", "ZUMRILS"},
                          {"v516s", "ZUMRILS"}, {"v40s", "ZUMRILS"},   {"noactive_s", "ZUMRILS"}, {"v50s", "ZUMRILS"}};
// No version record twice as often: after a refused S library it is judged
// by the version that library declared.
const standin main_m[] = {{"v51m", "ZUMRILM"}, {"v40m", "ZUMRILM"}, {"noid_m", "ZUMRILM"}, {"noid_m", "ZUMRILM"}};

// One BIN entry; "{root}" is the layout's folder.
std::string bin_entry(random_source& r) {
  // The number is drawn before the case is, and also for cases that don't use it, so an entry
  // takes two draws whichever form it gets.
  const std::string bin = "{root}\\bin" + std::to_string(1 + r.below(3));
  // Five of the twenty cases give the plain folder. The rest vary its spelling (trailing
  // backslash, quotes, leading blanks, a stray percent sign) or name a relative, missing, empty or
  // unrelated folder.
  switch (r.below(20)) {
    case 0: case 1: case 2: case 3: case 4: return bin;
    case 5: return bin + "\\";
    case 6: return "\"" + bin + "\"";
    case 7: return "   " + bin;
    case 8: return "%" + bin;
    case 9: return "%SystemRoot%\\system32";
    case 10: case 11: return "rel";
    case 12: return ".\\rel";
    case 13: return "rel\\";
    case 14: return "{root}\\nowhere";
    case 15: return "";
    case 16: return "{app}";
    case 17: return "{root}\\dd";
    case 18: return "\"{cwd}\\rel\"";
    default: return "  \"  " + bin + "\"";
  }
}

std::string bin_list(random_source& r) {
  std::string list;
  // Now and then longer than the module's buffer, so the value cannot be read.
  if (r.chance(4)) {
    // The length counts after {root} is expanded: with a root of 40 characters this makes 12 times
    // 49 plus 45, or 633 characters. The one folder that exists comes last.
    for (int i = 0; i < 12; ++i) list += "{root}\\nowhere;";
    return list + "{root}\\bin1";
  }
  // Zero to four entries. An entry may itself be empty, so two semicolons can meet or the whole
  // list can be empty; a list of no entries gets no trailing semicolon either.
  const unsigned n = r.below(5);
  for (unsigned i = 0; i < n; ++i) list += (i ? ";" : "") + bin_entry(r);
  if (n && r.chance(10)) list += ";";
  return list;
}

// A text as the module's ANSI calls would give it: what the code page
// cannot hold as '?', which names no folder.
std::string ansi(const std::string& utf8) {
  const std::wstring w = utf16_of(utf8);
  // With -1 as the length the count includes the closing zero, which the resize below cuts off
  // again. A failed conversion gives 0 and ends as an empty string.
  const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 1), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &out[0], n, nullptr, nullptr);
  out.resize(strlen(out.c_str()));
  return out;
}

// Where a layout's folders are on disk, in UTF-8.
struct places {
  // app and cwd are kept apart from root because places_of may lengthen or rename them, so they
  // can't be put together from root and a folder name.
  std::string root, app, cwd;
  // Only the start of the name is looked at, so it also takes a file below a folder:
  // app\rel\ZUMRILS.DLL becomes the host's folder followed by \rel\ZUMRILS.DLL. Names outside app
  // and cwd go directly below root.
  std::string folder(const std::string& f) const {
    if (f == "app" || f.rfind("app\\", 0) == 0) return app + f.substr(3);
    if (f == "cwd" || f.rfind("cwd\\", 0) == 0) return cwd + f.substr(3);
    return root + "\\" + f;
  }
  // Each placeholder is searched for again from the start until none is left, so the paths put in
  // must not contain a placeholder themselves.
  std::string expand(std::string text) const {
    for (const auto& [name, path] : {std::pair<const char*, const std::string*>{"{root}", &root}, {"{app}", &app}, {"{cwd}", &cwd}})
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, strlen(name), *path);
    return text;
  }
};

// The CJK suffix goes on first, so that the long folder counts it. Lengths are in UTF-16 units,
// not UTF-8 bytes. From 50 characters the loop adds levels of 60, 60, 60 and 2 letters, each with
// its backslash: 111, 172, 233, 236.
places places_of(const layout& l, const std::string& root) {
  places p{root, root + "\\app", root + "\\cwd"};
  if (l.wide_folders) p.app += "-\xE4\xB8\xAD", p.cwd += "-\xE6\x96\x87";  // CJK characters, in UTF-8
  // A host folder 236 characters long; each level short enough for CreateDirectory.
  for (size_t length; l.long_host_folder && (length = utf16_of(p.app).size()) < 236;)
    p.app += "\\" + std::string(std::min<size_t>(236 - length - 1, 60), 'h');
  return p;
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// --- on disk and in the registry --------------------------------------------

// Makes the folder and the folders above it below the layout's.
void make_folder(const std::string& dir, const std::string& root) {
  // Expects dir to lie below root. The first turn makes root itself and later ones each level that
  // ends at a backslash; the last level is made after the loop. Results are ignored because most
  // levels exist already.
  for (size_t at = root.size(); at != std::string::npos; at = dir.find('\\', at + 1))
    CreateDirectoryW(utf16_of(dir.substr(0, at)).c_str(), nullptr);
  CreateDirectoryW(utf16_of(dir).c_str(), nullptr);
}

// An empty name makes the key alone and ignores the data. Missing keys above it are made too.
bool set_value(HKEY root, const std::string& key, const std::string& name, const std::string& data) {
  HKEY k;
  if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = true;
  if (!name.empty()) {
    // The size of a REG_SZ value counts its closing zero, so an empty text is written as one byte.
    const std::string sz = data + std::string(1, '\0');
    ok = RegSetValueExA(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(sz.data()),
                        static_cast<DWORD>(sz.size())) == ERROR_SUCCESS;
  }
  RegCloseKey(k);
  return ok;
}

}  // namespace

layout make_layout(uint64_t seed) {
  // The seed is spread by an odd multiplier, so neighbouring seeds start from states far apart,
  // and seed 0 starts from 1.
  random_source r{seed * 0x2545F4914F6CDD1Dull + 1};
  layout l;
  l.seed = seed;
  const char* const modules[] = {"rule08", "sel05", "rule0c", "sel01", "rule02"};
  if (r.chance(15)) l.module = r.pick(modules);

  // The registry.
  if (r.chance(92)) {
    // An entry with an empty name stands for the key itself. About 8 layouts in 100 skip this
    // block and have no product key at all.
    l.registry.push_back({product, "", ""});
    const char* const defaults[] = {"6.0", "5.1", "7.7", "6.0"};
    if (r.chance(45)) l.registry.push_back({product, "DefaultVersion", r.pick(defaults)});
    const char* const versions[] = {"5.1", "6.0"};
    const unsigned version_chance[] = {70, 45};
    for (int v = 0; v < 2; ++v) {
      if (!r.chance(version_chance[v])) continue;
      const std::string version_key = std::string(product) + "\\" + versions[v];
      l.registry.push_back({version_key, "", ""});
      if (!r.chance(85)) continue;
      const std::string cobol = version_key + "\\COBOL";
      l.registry.push_back({cobol, "", ""});
      const char* const selectors[] = {nullptr, nullptr, nullptr, nullptr, nullptr, "S",
                                       "M",     "m",     "s",     "x",     "",      "M-longer-than-twenty-bytes"};
      // A null row leaves the value out, while the empty text writes a value that is empty: two
      // different cases for the module. Five rows in twelve leave it out.
      if (const char* s = r.pick(selectors)) l.registry.push_back({cobol, "Selector", s});
      const char* const names[] = {nullptr, nullptr, "5.1", "5.1", "6.0", "", "6.0-longer-than-twenty-bytes"};
      if (const char* n = r.pick(names)) l.registry.push_back({cobol, "Version", n});
      // Run-time version keys below COBOL, the empty name being COBOL itself.
      const char* const runtimes[] = {"5.1", "6.0", ""};
      const unsigned runtime_chance[] = {65, 30, 25};
      for (int k = 0; k < 3; ++k) {
        if (!r.chance(runtime_chance[k])) continue;
        // For the empty name this is the COBOL key itself, so the Install key below comes directly
        // under COBOL.
        const std::string runtime = cobol + (*runtimes[k] ? std::string("\\") + runtimes[k] : "");
        l.registry.push_back({runtime, "", ""});
        if (!r.chance(85)) continue;
        // The other branch makes the Install key without a BIN value, a different case from a BIN
        // that is there but empty.
        if (r.chance(85))
          l.registry.push_back({runtime + "\\Install", "BIN", bin_list(r)});
        else
          l.registry.push_back({runtime + "\\Install", "", ""});
      }
    }
  }

  // The libraries.
  for (const char* folder : layout_folders) {
    const std::string f = folder;
    // The chance of an S library; the others get fractions of it, rounded down. A bin folder has
    // 55, 44, 33 and 22 percent for S, M, WEXOS and WEXOM, the app, cwd and dd folders 22, 17, 13
    // and 8.
    const unsigned chance = starts_with(f, "bin") ? 55 : f == "else" ? 60 : 22;
    if (r.chance(chance)) {
      const standin& s = r.pick(main_s);
      l.files.push_back({f, s.variant, s.file});
    }
    if (r.chance(chance * 4 / 5)) {
      const standin& s = r.pick(main_m);
      l.files.push_back({f, s.variant, s.file});
    }
    if (r.chance(chance * 3 / 5)) l.files.push_back({f, "wexos", "WEXOS"});
    if (r.chance(chance * 2 / 5)) l.files.push_back({f, "wexom", "WEXOM"});
  }

  // What the host does first.
  const unsigned preloads = r.chance(55) ? 0 : r.chance(60) ? 1 : 2;
  // The check for files keeps below from being called with 0. The same file can be drawn twice,
  // and the path stays relative to the layout until play_layout places it.
  for (unsigned i = 0; i < preloads && !l.files.empty(); ++i) {
    const layout_file& f = l.files[r.below(static_cast<unsigned>(l.files.size()))];
    l.preloads.push_back(f.folder + "\\" + f.file + ".DLL");
  }
  l.dll_directory = r.chance(35);
  l.started_in_own_folder = r.chance(25);

  // The host's own search set-up: its PATH, default and added DLL directories.
  const char* const path_entries[] = {"{root}\\bin1", "{root}\\bin2", "{root}\\else", "{root}\\dd",
                                      "{app}\\rel",   "{cwd}",         "{root}\\nowhere"};
  if (r.chance(20)) {
    // Kept apart from the list because zero entries are possible: the host then gets an empty
    // PATH, which is not the same as keeping the one it inherits.
    l.sets_path = true;
    for (unsigned i = 0, n = r.below(4); i < n; ++i) l.path.push_back(r.pick(path_entries));
  }
  const char* const added[] = {"{root}\\bin1", "{root}\\bin3", "{root}\\else", "{root}\\dd", "{app}\\rel", "{cwd}"};
  const uint32_t flags[] = {0x1000, 0x1000, 0x1400, 0x0C00, 0x0E00, 0x0200, 0x0800};
  if (r.chance(20)) {
    // In the other 15 percent, directories may be added without the default set being changed,
    // which layout_tags counts under a tag of its own.
    if (r.chance(85)) l.default_directories = r.pick(flags);
    for (unsigned i = 0, n = r.below(3); i < n; ++i) l.added_directories.push_back(r.pick(added));
  }
  // Where the host program lies.
  l.wide_folders = r.chance(15);
  l.long_host_folder = r.chance(10);
  return l;
}

// Placeholders stay unexpanded, so the text of a layout is the same wherever it was played, and
// its seed is enough to make it again.
std::string describe(const layout& l) {
  std::ostringstream out;
  out << "  layout " << l.seed << ": module " << (l.module.empty() ? "as built" : l.module)
      << (l.dll_directory ? ", DLL directory {root}\\dd" : "")
      << (l.started_in_own_folder ? ", started in {app}" : ", started in {cwd}")
      << (l.wide_folders ? ", {app} and {cwd} outside the ANSI code page" : "")
      << (l.long_host_folder ? ", {app} 236 characters long" : "") << "\n";
  if (l.sets_path) {
    out << "    PATH    \"";
    for (size_t i = 0; i < l.path.size(); ++i) out << (i ? ";" : "") << l.path[i];
    out << "\"\n";
  }
  if (l.default_directories) out << "    SetDefaultDllDirectories 0x" << std::hex << l.default_directories << std::dec << "\n";
  for (const std::string& a : l.added_directories) out << "    AddDllDirectory " << a << "\n";
  for (const layout_value& v : l.registry)
    if (v.name.empty())
      out << "    key     HKLM\\" << v.key << "\n";
    else
      out << "    value   HKLM\\" << v.key << " \"" << v.name << "\" = \"" << v.data << "\"\n";
  for (const layout_file& f : l.files) out << "    file    {root}\\" << f.folder << "\\" << f.file << ".DLL (" << f.variant << ")\n";
  for (const std::string& p : l.preloads) out << "    preload {root}\\" << p << "\n";
  return out.str();
}

// A layout can carry several tags, so the counts by tag overlap and don't add up to the number of
// layouts.
std::vector<std::string> layout_tags(const layout& l) {
  std::vector<std::string> tags;
  if (l.preloads.size() == 2) tags.push_back("2 preloads");
  if (l.preloads.size() == 1) tags.push_back("1 preload");
  if (l.dll_directory) tags.push_back("DLL directory");
  bool relative = false;
  for (const layout_value& v : l.registry)
    if (v.name == "BIN") {
      // The semicolon put in front lets the first entry match like the later ones: rel;{root}\bin1
      // is searched as ;rel;{root}\bin1.
      std::string rest = ";" + v.data;
      relative = relative || rest.find(";rel") != std::string::npos || rest.find(";.\\rel") != std::string::npos;
    }
  if (relative) tags.push_back("relative BIN entry");
  if (relative && l.dll_directory) tags.push_back("relative BIN entry and DLL directory");
  bool beside_host = false, in_cwd = false, in_dd = false;
  for (const layout_file& f : l.files) {
    beside_host = beside_host || starts_with(f.folder, "app");
    // A host started in its own folder has app as its working directory, so files in app then
    // count for both tags and those in cwd for neither.
    in_cwd = in_cwd || starts_with(f.folder, l.started_in_own_folder ? "app" : "cwd");
    in_dd = in_dd || starts_with(f.folder, "dd");
  }
  if (beside_host) tags.push_back("a library in or below the host's folder");
  if (in_cwd) tags.push_back("a library in or below the working directory");
  if (in_dd && l.dll_directory) tags.push_back("a library in or below the DLL directory");
  if (l.started_in_own_folder) tags.push_back("started in the host's folder");
  if (!l.module.empty()) tags.push_back("module " + l.module);
  if (l.sets_path) tags.push_back("host PATH");
  if (l.default_directories) tags.push_back("default DLL directories");
  if (!l.added_directories.empty()) tags.push_back(l.default_directories ? "added DLL directories" : "added DLL directories alone");
  if (l.wide_folders) tags.push_back("host folder and working directory outside the code page");
  if (l.long_host_folder) tags.push_back("long host folder");
  return tags;
}

// Goes by the option names in the tool's help text. An option not found there is still given to
// the host but not to the tool, so its effect can show up as a difference. The two options for
// default and added directories share one flag.
tool_options read_tool_options() {
  const process_run help = run_process(build_path("module/braxilon-explain.exe"), {"--help"});
  tool_options o;
  o.dll_directory = help.out.find("--dll-directory") != std::string::npos;
  o.host_dir = help.out.find("--host-dir") != std::string::npos;
  o.host_cwd = help.out.find("--host-cwd") != std::string::npos;
  o.path = help.out.find("--path") != std::string::npos;
  o.default_directories = help.out.find("--default-dll-directories") != std::string::npos;
  return o;
}

layout_play play_layout(const layout& l, int index, const tool_options& options) {
  layout_play p;
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string root = std::string(temp) + "braxilon-diff-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(index);
  const places at = places_of(l, root);
  const auto carried = [&] {
    // A library without a version record that the module judged by the
    // version an earlier library declared.
    for (const std::string& line : p.host.libraries) {
      const size_t as = line.find(", refused as "), colon = line.find(": ");
      if (as == std::string::npos || colon == std::string::npos || line.compare(as + 13, 4, "1.0") == 0) continue;
      const std::string file = line.substr(colon + 2, as - colon - 2);
      for (const layout_file& f : l.files)
        if (starts_with(f.variant, "noid") && _stricmp(file.c_str(), (at.folder(f.folder) + "\\" + f.file + ".DLL").c_str()) == 0)
          return true;
    }
    return false;
  };
  p.root = root;
  remove_tree(utf16_of(root));
  CreateDirectoryA(root.c_str(), nullptr);
  for (const char* folder : layout_folders) make_folder(at.folder(folder), root);
  for (const layout_file& f : l.files)
    CopyFileW(utf16_of(build_path(("tests/rt/" + f.variant).c_str()) + "\\" + f.file + ".DLL").c_str(),
              utf16_of(at.folder(f.folder) + "\\" + f.file + ".DLL").c_str(), FALSE);
  const std::string host = at.app + "\\host.exe";
  CopyFileW(utf16_of(build_path("tests/diff_host.exe")).c_str(), utf16_of(host).c_str(), FALSE);

  const std::string key = "Software\\BraxilonTests\\diff-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(index);
  RegDeleteTreeA(HKEY_CURRENT_USER, key.c_str());
  HKEY key_root;
  RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_root, nullptr);
  // The registry holds what an ANSI installer can write there.
  for (const layout_value& v : l.registry)
    if (!set_value(key_root, v.key, v.name, ansi(at.expand(v.data)))) p.error = "cannot write " + v.key;

  const std::string module = module_path(l.module.c_str());
  const std::string cwd = l.started_in_own_folder ? at.app : at.cwd, dd = root + "\\dd";
  std::vector<std::string> host_args = {"--module", module, "--hklm", key, "--log", root + "\\host.log"};
  std::vector<std::string> tool_args = {"--dll", module, "--hklm", key, "--json"};
  const auto both = [&](std::initializer_list<std::string> a, bool tool_takes) {
    host_args.insert(host_args.end(), a);
    if (tool_takes) tool_args.insert(tool_args.end(), a);
  };
  // The host program has the module's own imports loaded (its own imports bring them): the tool is told so
  // where its search would not find them, or it judges the module unloadable, as it is for a host without them.
  const uint32_t system_folder = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (l.default_directories && !(l.default_directories & system_folder))
    for (const char* own : {"ADVAPI32.dll", "msvcrt.dll", "USER32.dll"}) tool_args.insert(tool_args.end(), {"--preload", own});
  for (const std::string& preload : l.preloads) both({"--preload", at.folder(preload)}, true);
  if (l.dll_directory) both({"--dll-directory", dd}, options.dll_directory);
  if (l.sets_path) {
    std::string list;
    for (size_t i = 0; i < l.path.size(); ++i) list += (i ? ";" : "") + at.expand(l.path[i]);
    both({"--path", list}, options.path);
  }
  for (const std::string& a : l.added_directories) both({"--add-dll-directory", at.expand(a)}, options.default_directories);
  if (l.default_directories)
    both({"--default-dll-directories", std::to_string(l.default_directories)}, options.default_directories);
  if (options.host_dir) tool_args.insert(tool_args.end(), {"--host-dir", at.app});
  if (options.host_cwd) tool_args.insert(tool_args.end(), {"--host-cwd", cwd});
  std::vector<std::wstring> host_wide, tool_wide;
  for (const std::string& a : host_args) host_wide.push_back(utf16_of(a));
  for (const std::string& a : tool_args) tool_wide.push_back(utf16_of(a));

  if (p.error.empty()) {
    const process_run h = run_process(utf16_of(host), host_wide, utf16_of(cwd));
    if (!h.ran || !read_play_record(root + "\\host.log", &p.host))
      p.error = "the host gave no record (exit code " + std::to_string(h.code) + "): " + h.err;
  }
  if (p.error.empty()) {
    const process_run t = run_process(utf16_of(build_path("module/braxilon-explain.exe")), tool_wide, utf16_of(cwd));
    std::string why;
    if (!t.ran || !tool_play_record(t.out, static_cast<int>(t.code), &p.tool, &why))
      p.error = "the tool gave no report (" + why + "): " + t.err;
    if (p.error.empty()) {
      bool ok = false;
      for (const std::string& problem : schema_problems(parse_json(t.out, &ok), report_schema()))
        p.error += (p.error.empty() ? "the report breaks its schema: " : "; ") + problem;
    }
  }
  if (p.error.empty()) p.differences = play_differences(p.host, p.tool);
  p.carried_version = carried();

  RegCloseKey(key_root);
  RegDeleteTreeA(HKEY_CURRENT_USER, key.c_str());
  if (!GetEnvironmentVariableA("BRAXILON_DIFF_KEEP", temp, sizeof temp)) remove_tree(utf16_of(root));
  return p;
}
