// The report: see report.h. Everything here is worded from what the watch
// saw the module do, and every reason comes from the module's own rules
// (binding/: version_passes, selector_passes, the version text, the
// tokenizer, the failure text); the tool decides nothing the module decides.
#include "explain/report.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "binding/binding_layout.h"
#include "binding/failure_message.h"
#include "binding/runtime_interface.h"
#include "binding/search_list.h"
#include "binding/text.h"
#include "binding/version_rule.h"
#include "binding/version_text.h"
#include "explain/file_version.h"
#include "explain/watch.h"
#include "peimage/pe_view.h"

// The result is built in a 512-byte buffer, so anything past 511 characters is cut. Callers
// therefore keep it for numbers and short fixed words, and join paths and registry text to its
// result with + instead of passing them through %s.
std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

namespace {

// Declared ahead of its definition because host_json, which stands earlier in the printing part,
// already calls it.
std::string json(const std::string& s);

// Takes either kind of slash: "C:\Q\ZUMRILS.DLL" gives "ZUMRILS.DLL". A path without a slash comes
// back whole, and one that ends in a slash gives an empty name, which is why callers test the
// length before they index into the result.
std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The slash itself is dropped: "C:\Q\ZUMRILS.DLL" gives "C:\Q", and a bare name gives an empty
// string. It serves registry key paths too, where it takes off the last part of the key.
std::string folder_part(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Compared as the module compares letters: through CharUpperA.
bool starts_with_nocase(const std::string& text, const char* prefix) {
  // Only the letters of text are raised, so prefix has to be given in upper case. A text shorter
  // than the prefix fails on the size test before it is indexed, and an empty prefix matches every
  // text.
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= text.size() || upper_char(text[i]) != prefix[i]) return false;
  return true;
}

// For paths put together here against paths reported for a loaded module, which may name the same
// file in different case.
bool same_nocase(const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) == 0; }

// Goes through the module's own formatter, so that a version in the report reads exactly as it
// would in the module's failure text.
std::string version_text(uint8_t major, uint8_t minor) {
  char text[version_text_size];
  format_version_text(text, sizeof text, major, minor);
  return text;
}

// The letter is made a string first, because a char added to a const char* would move the pointer
// and not join text. With the letter S the result is a name such as ZUMRILS.DLL.
std::string library_file(const char* letters, char selector) { return letters + std::string(1, selector) + library_extension; }

// A directory of that name counts as no file, and so does a path whose attributes cannot be had.
// The file is not opened, so true says nothing about whether it can be read or loaded.
bool file_exists(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// --- the module's requirements, in its own words ---------------------------

// The failure text the module would compose for these requirements; its last
// sentence says what it requires and which files would do.
std::string requirement_sentence(const binding_needs& n, bool object_support) {
  // The text is composed for a failure that did not happen, so the facts that shape only its
  // earlier sentences can be left blank. The caller's object_support choice reaches the composer
  // through the entry name alone.
  failure_facts facts = {};
  facts.entry_name = object_support ? oo_base_letters : "";
  facts.to_upper = upper_char;
  facts.version_key_text = "";
  facts.selector_flags = n.selector_flags;
  facts.version_rule = n.version_rule;
  facts.required_major = n.required_major;
  facts.required_minor = n.required_minor;
  char text[failure_message_size];
  compose_failure_message(facts, text, sizeof text);
  std::string s = text;
  // The last "requires " is looked for, and the 9 characters of that phrase are skipped. If the
  // composer's wording ever loses the phrase, the whole text is returned, and required_words and
  // wanted_files then cut from that.
  const size_t at = s.rfind("requires ");
  s = at == std::string::npos ? s : s.substr(at + 9);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;  // "at least version 5.1 of the Quillmere run-time library ZUMRILS.DLL or ZUMRILM.DLL"
}

// The version part of that sentence: "at least version 5.1".
std::string required_words(const binding_needs& n) {
  // Without " of the " in the sentence find returns npos, and substr then keeps the sentence
  // whole.
  const std::string s = requirement_sentence(n, false);
  return s.substr(0, s.find(" of the "));
}

// The library files of that sentence: "ZUMRILS.DLL or ZUMRILM.DLL".
std::string wanted_files(const binding_needs& n, bool object_support) {
  // The 9 skipped characters are those of " library ", so the result starts at the first file
  // name. The search runs from the end, since the file names are the last thing in the sentence.
  const std::string s = requirement_sentence(n, object_support);
  const size_t at = s.rfind(" library ");
  return at == std::string::npos ? s : s.substr(at + 9);
}

// What the rules accept, found by asking them: the version required, one
// just newer and one just older, each selector letter.
std::string accepts_text(const binding_needs& n) {
  // The rule codes are not interpreted here. The module's own predicates are tried on neighbouring
  // versions, so a change in the rules shows up in this text without a change to this function.
  std::string out;
  if (!version_rule_reads_version(n.version_rule)) {
    out = "any version (the version record is not read)";
  } else {
    const uint8_t ma = n.required_major, mi = n.required_minor;
    // Major and minor are single bytes, so a neighbour may need a carry. For 5.1 the ones tried
    // are 5.2 and 5.0; for 5.255 the newer one is 6.0, and for 5.0 the older one is 4.255. 255.255
    // has no newer and 0.0 no older version, and without these two tests the arithmetic would wrap
    // round to the far end of the range.
    const bool has_newer = ma != 255 || mi != 255, has_older = ma != 0 || mi != 0;
    const bool newer = has_newer && version_passes(n.version_rule, mi == 255 ? ma + 1 : ma,
                                                   mi == 255 ? 0 : mi + 1, ma, mi);
    const bool older = has_older && version_passes(n.version_rule, mi == 0 ? ma - 1 : ma,
                                                   mi == 0 ? 255 : mi - 1, ma, mi);
    out = "version " + version_text(ma, mi);
    out += newer && older ? ", newer and older" : newer ? " and newer" : older ? " and older" : " only";
  }
  const bool s = selector_passes(n.selector_flags, 'S'), m = selector_passes(n.selector_flags, 'M');
  out += s && m ? ", either variant" : s ? ", the S variant only" : m ? ", the M variant only" : ", no variant";
  return out;
}

// --- what was seen, in the report's order ----------------------------------

struct probe {  // a library looked for among those already loaded
  std::string name, file;
  bool found;
  uintptr_t handle;
};

struct bin_entry {
  std::string text;  // as the module's tokenizer hands it out
  bool overflow;     // longer than the module takes: handed out empty
  bool tried;        // a file of this folder was asked of the loader
  std::string words;
};

// One line for each key opened or value read by the first binding. For a key, only the path, the
// status and the words are filled in; the value's name, type, length, room and data stay empty or
// zero.
struct registry_line {
  bool is_value;
  std::string key, value;  // the key's path; the value's name
  long status;
  // length is the size of the value in bytes, and room is the size of the buffer the module
  // offered for it. They are compared for the reader when the value did not fit.
  DWORD type, length, room;
  std::string data;
  std::string words;                 // plain words, or ""
  std::vector<bin_entry> bin;        // the BIN value, split as the module splits it
};

// Both a load and a look among the loaded libraries end up here. An empty file is what the
// printing code takes as not found; it then shows error and words, and otherwise file, version and
// outcome.
struct candidate {
  std::string asked;  // the name given to the loader or looked for
  bool loaded_probe;  // looked for among loaded libraries (object-support library)
  bool object_support;
  std::string file;   // the file it came from, empty when not found
  long error;
  uintptr_t handle;
  std::string version;  // "5.1", "" (not read)
  bool version_carried = false;  // no record of its own: the version last read counts
  std::string carried_from;      // the file whose record that was; "" none read yet
  // make_report picks out a refused library by the "refused" at the start of this text, so refusal
  // must keep that word first.
  std::string outcome;  // "accepted", "refused: ...", "object-support library (no version check)"
  std::string words;    // plain words for a failed load
  std::vector<std::string> searched;  // for a bare or relative name: the folders, in order
  std::string for_entry;
};

struct entry_line {
  std::string name;
  // These strings do the work of an enum: the verdict, the text and the JSON all compare against
  // them. A changed spelling here has to be changed in each of those comparisons too.
  std::string bound;  // "main library", "object-support library", "null entry", "failure", "not bound"
  std::string file;
  std::string missing_from;  // look-ups that failed first
  std::string null_why;
  bool box_shown;
  std::string box_text, box_caption;
  DWORD box_style;
  bool searched_again;
};

// Filled once by make_report and then only read. Both printers take the same finished report, so
// text and JSON cannot disagree about what happened or about the exit code.
struct report {
  std::vector<probe> probes;
  std::string preloaded_version, preloaded_outcome;  // for a probe that found a library
  bool preloaded_carried = false;
  std::string preloaded_from;  // with preloaded_carried: the file whose record counted
  std::vector<registry_line> registry;
  int keys_opened = 0, keys_closed = 0;
  std::vector<candidate> candidates;
  std::string selector, selector_why, other_variant;
  std::string library;
  std::vector<entry_line> entries;
  // nulls counts the entries marked "null entry" and also those marked "not bound". One of either,
  // or one failure, is enough to turn the verdict to FAILS.
  int failures = 0, nulls = 0;
  std::string verdict, fix, still;
  int exit_code = 0;
  bool wow64 = false;
};

// The function is looked up by name instead of being imported, so the tool still starts where
// kernel32 lacks it, and the process then counts as not WOW64. A call that fails counts the same
// way.
bool is_wow64() {
  BOOL wow = FALSE;
  typedef BOOL(WINAPI * is_wow64_fn)(HANDLE, BOOL*);
  auto f = reinterpret_cast<is_wow64_fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "IsWow64Process")));
  return f && f(GetCurrentProcess(), &wow) && wow;
}

// A name the loader searches for: no drive and no root. "x\y" and "y" are
// searched along the loader's path; "C:\y", "\y" and "\\server\y" are not.
bool searched_name(const std::string& name) {
  // A colon in second place marks a drive, so "C:y" is not searched for either, although it has no
  // root.
  if (name.size() >= 2 && name[1] == ':') return false;
  return name.empty() || (name[0] != '\\' && name[0] != '/');
}

// The file the loader takes a name for: with ".DLL" when it has no extension.
std::string with_extension(const std::string& name) {
  // Only the last part of the path is tested, so the dot in a folder does not count:
  // "C:\v5.1\ZUMRILS" still gets its extension. A name that ends in a dot counts as having one and
  // is left as it is.
  const std::string last = base_name(name);
  return last.find('.') == std::string::npos ? name + library_extension : name;
}

// Where the named file is, as the loader would look: the first folder of
// its search that holds it, or the path itself.
std::string locate(const std::string& asked, const std::vector<std::string>& folders) {
  // An empty result means not found. A name with a drive or a root is tested as it stands, and the
  // folder list is not used for it.
  const std::string name = with_extension(asked);
  if (!searched_name(name)) return file_exists(name) ? name : std::string();
  for (const std::string& f : folders)
    if (file_exists(f + "\\" + name)) return f + "\\" + name;
  return std::string();
}

// Why the loader refused a file that is there (error 193), from its header.
std::string image_kind(const std::string& path) {
  // The answer is a clause that fits after "is there, but ", since load_words joins it that way
  // and the fix line later cuts it out again. The 64-bit test comes before the general processor
  // test so that the commonest mix-up gets its own words, and the DLL flag is looked at only once
  // the processor is known to fit.
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_file_checked(path, &bytes, &why)) return "it cannot be read (" + why + ")";
  const pe_file pe(bytes);
  if (!pe.headers_ok()) return "it is not a Windows library (no PE image)";
  const pe::file_header& fh = pe.file_header();
  if (fh.machine == pe::machine_amd64 || fh.machine == pe::machine_arm64 ||
      pe.optional_header().magic == pe::pe32_plus_magic)
    return "it is a 64-bit image, which a 32-bit program cannot load";
  if (fh.machine != pe::machine_i386) return format("it is an image for another processor (machine 0x%04X)", fh.machine);
  if (!(fh.characteristics & pe::file_dll)) return "it is a program image, not a DLL";
  return "the loader refused its image";
}

// Plain words for a load that failed.
std::string load_words(const candidate& k, const std::vector<std::string>& folders) {
  // A failed load reports no path, so the file is looked for again here, along the folders the
  // loader would take.
  const std::string found = locate(k.asked, folders);
  switch (k.error) {
    // Windows gives this same error when the file itself is missing and when a library it imports
    // is missing. Whether locate finds the file tells the two apart. For a full path a missing
    // folder is then told from a missing file.
    case ERROR_MOD_NOT_FOUND:
      if (!found.empty()) return "the file " + shown(found) + " is there, but a library it imports is missing";
      if (searched_name(with_extension(k.asked)))
        return "in none of the folders searched";
      if (!is_folder(folder_part(k.asked))) return "the folder " + shown(folder_part(k.asked)) + " does not exist";
      return "the folder " + shown(folder_part(k.asked)) + " has no " + shown(base_name(with_extension(k.asked)));
    case ERROR_BAD_EXE_FORMAT:
      return found.empty() ? "the file is not a library for this process"
                           : "the file " + shown(found) + " is there, but " + image_kind(found);
    case ERROR_PROC_NOT_FOUND:
      return "the file " + (found.empty() ? std::string() : shown(found) + " ") +
             "is there, but an entry it imports from another library is missing";
    case ERROR_ACCESS_DENIED:
      return "the file " + (found.empty() ? std::string() : shown(found) + " ") + "cannot be read by this user";
    case ERROR_DLL_INIT_FAILED:
      return "the library's start-up code refused to load it";
    default:
      return "";
  }
}

// The folders the loader searched for a bare or relative name: all of its
// search, or those up to the one that held the file.
std::vector<std::string> searched_for(const std::string& asked, const std::string& file,
                                      const std::vector<std::string>& folders) {
  // With the folders A, B, C and a file that came from B the list is A, B. With no file, or with
  // one that came from none of these folders, all three are listed. A full path gives an empty
  // list, since no folder was searched for it.
  std::vector<std::string> out;
  if (!searched_name(with_extension(asked))) return out;
  const std::string name = with_extension(asked);
  for (const std::string& f : folders) {
    out.push_back(f);
    if (!file.empty() && same_nocase(f + "\\" + name, file)) break;
  }
  return out;
}

// The version the module went by for the library h checked after call i:
// its own record, or, without one, the version last read before it.
struct seen_version {
  bool read;  // the module looked for the record
  bool own;   // the library has one
  uint8_t major, minor;
  std::string from;  // the file whose record it was
};

seen_version version_at(const std::vector<watched_call>& calls, size_t i, uintptr_t h) {
  // Starts from the version that counts before any record has been read. The two loops below then
  // replace it, first with what earlier libraries left behind and then with the library's own
  // record.
  seen_version v = {false, false, unread_version_major, unread_version_minor, ""};
  size_t j = 0;
  // Runs over the whole log before call i, across bindings, and keeps the last record found. If a
  // library with 5.1 was read first and the library at call i has no record, the result is 5.1
  // with own false and from naming the first file.
  for (; j < i; ++j)
    if (calls[j].kind == call_kind::proc_address && calls[j].name == version_record_export && calls[j].has_version)
      v.major = calls[j].major, v.minor = calls[j].minor, v.from = calls[j].file;
  // Looks forward within the same binding for the record look-up on this very handle. If another
  // library is obtained first, the search stops, since the module has moved on and later look-ups
  // no longer tell about h. read then stays false.
  for (j = i + 1; j < calls.size() && calls[j].entry == calls[i].entry; ++j) {
    const watched_call& c = calls[j];
    if ((c.kind == call_kind::load_library || c.kind == call_kind::module_handle) && c.result && c.result != h) break;
    if (c.kind == call_kind::proc_address && c.handle == h && c.name == version_record_export) {
      v.read = true;
      v.own = c.has_version;
      if (c.has_version) v.major = c.major, v.minor = c.minor, v.from = c.file;
      break;
    }
  }
  return v;
}

// The module frees a library it has loaded and will not use, so a later free of the same handle in
// the same binding is taken as a refusal. Frees made by other bindings do not count.
bool freed_after(const std::vector<watched_call>& calls, size_t i, uintptr_t h) {
  for (size_t j = i + 1; j < calls.size() && calls[j].entry == calls[i].entry; ++j)
    if (calls[j].kind == call_kind::free_library && calls[j].handle == h) return true;
  return false;
}

// Why the module refused a library: the module's own tests, on what it read.
std::string refusal(const binding_needs& n, const seen_version& v, char letter) {
  // The version is tested before the selector letter, so a library that fails both is reported for
  // its version. When neither test explains the refusal, the bare word is returned, without a
  // guessed reason.
  if (version_rule_reads_version(n.version_rule) &&
      !version_passes(n.version_rule, v.major, v.minor, n.required_major, n.required_minor))
    return "refused: version " + version_text(v.major, v.minor) + " does not meet " + required_words(n);
  // The letter is raised for the test but shown as it stood in the file name. The wanted letter is
  // again found by asking selector_passes.
  if (!selector_passes(n.selector_flags, upper_char(letter)))
    return std::string("refused: its selector letter is ") + letter + ", and the module takes only the " +
           (selector_passes(n.selector_flags, 'M') ? "M" : "S") + " variant";
  return "refused";
}

void describe_version(const seen_version& v, std::string* version, bool* carried, std::string* from) {
  // The outputs are left alone when no record was looked for. An empty version therefore means not
  // read, which is something other than a library that has no record.
  if (!v.read) return;
  *version = version_text(v.major, v.minor);
  *carried = !v.own;
  *from = v.own ? "" : v.from;
}

// Three results beside the empty one: the library's own version, the version that counts when no
// record has been read so far, and the version carried over from another file, which is then
// named.
std::string version_words(const std::string& version, bool carried, const std::string& from) {
  if (version.empty()) return "";
  if (!carried) return "version " + version;
  return "no version record: counts as version " + version +
         (from.empty() ? std::string(", as no record has been read yet")
                       : ", the version of the record last read (" + shown(from) + "), which carries over");
}

// The BIN value, split as the module's tokenizer splits it, with each entry
// matched against the files the module asked for.
std::vector<bin_entry> split_bin(const std::string& value, const std::vector<candidate>& asked) {
  std::vector<bin_entry> out;
  // The registry data may hold bytes after its terminator, so the list is cut at the first NUL. It
  // is kept in a local string because cursor points into it for as long as the loop runs.
  std::string list = value.substr(0, value.find('\0'));
  const char* cursor = list.c_str();
  uint32_t state = 0;
  char entry[search_entry_limit + 1];
  // The tokenizer is called before each test, so the call that reports the end adds no entry.
  // state and cursor carry its position from one call to the next and must not be touched in
  // between.
  for (next_search_entry(&cursor, entry, search_entry_limit, &state); !(state & SEARCH_DONE);
       next_search_entry(&cursor, entry, search_entry_limit, &state)) {
    bin_entry e = {entry, (state & SEARCH_OVERFLOW) != 0, false, ""};
    std::string dir = e.text;
    // Brings the folder to the form it has at the front of a full file name, so that "C:\Q" and
    // "C:\Q\" match the same requests.
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    // A request belongs to this entry when it is the folder followed directly by a main library's
    // file name. The length is the folder, the letters before the selector, the selector, and 4
    // for the extension. For "C:\Q\ZUMRILS.DLL" that is 5 + 6 + 1 + 4 = 16, with the selector at
    // index 6. A name of another length is no match.
    for (const candidate& k : asked)
      if (!k.loaded_probe && !k.object_support && k.asked.size() == dir.size() + rts_selector_index + 1 + 4 &&
          k.asked.compare(0, dir.size(), dir) == 0 && starts_with_nocase(k.asked.substr(dir.size()), rts_base_letters))
        e.tried = true;
    // Overflow is tested before emptiness, because an entry that is too long also arrives empty
    // and would be described as blank. The '%' is named only for an entry that was not tried.
    if (e.overflow)
      e.words = format("longer than %u characters: taken as a blank entry", search_entry_limit);
    else if (e.text.empty())
      e.words = "blank: the file name alone, through the loader's search";
    else if (!e.tried && e.text[0] == '%')
      e.words = "not tried: it begins with '%'";
    else if (!e.tried)
      e.words = "not tried";
    else
      e.words = "tried";
    out.push_back(e);
  }
  return out;
}

// Whether the key (a path "HKLM\...") exists in the 64-bit view of the registry.
bool in_64bit_view(const std::string& key) {
  // The 5 characters of "HKLM\" are taken off, since the root is passed as a handle.
  // KEY_WOW64_64KEY lets a 32-bit process look past the registry view it is normally given. The
  // key is opened just to learn whether it is there, and closed at once.
  if (key.rfind("HKLM\\", 0) != 0) return false;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.substr(5).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

// A call carries the index of its binding, the binding carries the index of its stub, and the stub
// has the name. An index outside the bindings, such as a negative one, gives an empty name.
std::string entry_name(const module_file& file, const std::vector<bound_entry>& bound, int e) {
  return e >= 0 && e < static_cast<int>(bound.size()) ? file.stubs[static_cast<size_t>(bound[static_cast<size_t>(e)].stub)].name
                                                       : std::string();
}

// Reads the log of watched calls several times: to find the accepted library, to sort the calls
// into probes, registry lines and candidates, and then once per entry. The order of the parts
// matters: BIN entries are matched against finished candidates, the selector needs both, and the
// verdict needs all of them.
report make_report(const run_setting& run, const module_file& file, const std::vector<bound_entry>& bound) {
  report r;
  const std::vector<watched_call>& calls = watched();
  const binding_needs& n = file.needs;
  const std::vector<std::string> folders = loader_search_folders();
  r.wow64 = is_wow64();

  // The main library: where the first entry was looked up.
  uintptr_t main = 0;
  std::string main_asked;
  // A library counts as accepted once an entry's own name is looked up in it. The look-up of the
  // version record has another name and is passed over. main stays 0 when no entry was looked up
  // at all, and the code below takes that as no library accepted.
  for (const watched_call& c : calls)
    if (c.kind == call_kind::proc_address && c.entry >= 0 && c.name == entry_name(file, bound, c.entry)) {
      main = c.handle;
      break;
    }

  bool probing = true;  // the first calls of the first binding: libraries already loaded
  for (size_t i = 0; i < calls.size(); ++i) {
    const watched_call& c = calls[i];
    const bool first = c.entry == 0;
    // The first call of another kind ends the probing for good. Module look-ups after it are no
    // longer part of the opening check for a run-time library, and are kept below only if they
    // name an object-support library.
    if (!first || c.kind != call_kind::module_handle) probing = false;
    const bool object_support = starts_with_nocase(base_name(c.name), oo_base_letters);
    const std::string for_entry = object_support ? entry_name(file, bound, c.entry) : "";
    switch (c.kind) {
      case call_kind::module_handle:
        if (first && probing) {
          r.probes.push_back({c.name, c.file, c.result != 0, c.result});
          if (c.result) {
            const seen_version v = version_at(calls, i, c.result);
            describe_version(v, &r.preloaded_version, &r.preloaded_carried, &r.preloaded_from);
            // The handle, not the name, decides whether the preloaded library was accepted. If it
            // was not, refusal works out the reason from the version and from the selector letter
            // in the name asked for.
            r.preloaded_outcome = c.result == main ? "accepted"
                                                   : refusal(n, v, c.name.size() > rts_selector_index ? c.name[rts_selector_index] : 0);
            main_asked = c.name;
          }
        } else if (object_support) {
          candidate k{c.name, true, true, c.file, c.result ? 0 : ERROR_MOD_NOT_FOUND, c.result, "", false, "",
                      c.result ? "object-support library, already loaded" : "", "", {}, for_entry};
          r.candidates.push_back(k);
        }
        break;
      case call_kind::load_library:
        // Later bindings may search for the main library again. Those loads are not listed a
        // second time but marked on the entry as searched_again. Object-support loads are kept for
        // every binding, with the entry they were made for.
        if (first || object_support) {
          candidate k{c.name, false, object_support, c.file, c.status, c.result, "", false, "", "", "", {}, for_entry};
          if (c.result) {
            if (object_support) {
              k.outcome = "object-support library (no version check)";
            } else {
              const seen_version v = version_at(calls, i, c.result);
              describe_version(v, &k.version, &k.version_carried, &k.carried_from);
              const std::string stem = base_name(c.name);
              // A library that was freed again was refused, and one with the handle of the main
              // library was accepted. If neither holds, the outcome stays empty and the report
              // claims nothing.
              if (freed_after(calls, i, c.result))
                k.outcome = refusal(n, v, stem.size() > rts_selector_index ? stem[rts_selector_index] : 0);
              else if (c.result == main)
                k.outcome = "accepted", main_asked = c.name;
            }
          }
          // Filled in for successes too, so that the reader sees which folders were passed over
          // before the file was found.
          k.searched = searched_for(k.asked, k.file, folders);
          if (!c.result) k.words = load_words(k, folders);
          r.candidates.push_back(k);
        }
        break;
      case call_kind::reg_open:
        if (first) {
          registry_line l{false, c.key, "", c.status, 0, 0, 0, "", "", {}};
          if (c.status == ERROR_SUCCESS) {
            ++r.keys_opened;
            // Opening an empty name below a key gives a second handle to that same key, so the
            // line would otherwise look like a key with a missing name.
            if (c.name.empty())
              l.words = "an empty name: the key opened is " + shown(folder_part(c.key)) + " itself, once more";
          } else if (r.wow64 && run.host.hklm.empty()) {
            // The 64-bit view is asked only when HKLM is the real one. With --hklm the module read
            // a mapped key, and the real registry would say nothing about it. The fix line later
            // looks for the words "exists in the 64-bit view", so they have to stay as they are.
            l.words = in_64bit_view(c.key) ? "missing in the 32-bit view of the registry that this 32-bit process "
                                             "reads; the key exists in the 64-bit view (a 64-bit installer wrote it)"
                                           : "missing in both views of the registry, the 32-bit one read here and the "
                                             "64-bit one";
          }
          r.registry.push_back(l);
        }
        break;
      case call_kind::reg_query:
        if (first) {
          // For a query, the call's result field holds the size of the buffer the module passed,
          // which becomes room here.
          registry_line l{true, c.key, c.name, c.status, c.type, c.length, static_cast<DWORD>(c.result), c.data, "", {}};
          const std::string text = c.data.substr(0, c.data.find('\0'));
          if (c.status == ERROR_SUCCESS && c.name == version_value && text.empty())
            l.words = "an empty \"" + std::string(version_value) + "\": the module opens \"" + cobol_key_name +
                      "\" itself once more as the run-time version key, so \"" + install_key_name +
                      "\" is looked for right below it (a second install of COBOL may have emptied the value)";
          if (c.status == ERROR_SUCCESS && c.name == default_version_value) {
            bool used = false;
            // Looks ahead in the same binding for the key opened by the name just read. The status
            // of the first such open tells whether the default version led anywhere; if there is
            // none, the version counts as having no key.
            for (size_t j = i + 1; j < calls.size() && calls[j].entry == 0; ++j)
              if (calls[j].kind == call_kind::reg_open && calls[j].name == text) {
                used = calls[j].status == ERROR_SUCCESS;
                break;
              }
            l.words = "the version key the module asks for is missing: " +
                      std::string(used ? "it uses the default installed version " + shown(text)
                                       : "the default installed version " + shown(text) + " has no key either");
          }
          r.registry.push_back(l);
        }
        break;
      case call_kind::reg_close:
        // Only closes that succeeded are counted, so that the figure can be set against the number
        // of keys opened.
        if (first && c.status == ERROR_SUCCESS) ++r.keys_closed;
        break;
      default:
        break;
    }
  }
  // Done after the loop because the module reads BIN before it asks for the files. At the moment
  // of the query the candidates that show which folders were tried do not exist yet.
  for (registry_line& l : r.registry)
    if (l.is_value && l.value == bin_value && l.status == ERROR_SUCCESS) l.bin = split_bin(l.data, r.candidates);

  // The selector: the letter of the accepted library's name, and what narrowed the search.
  std::string letters;  // the letters of the main library files asked for, in order
  // Each letter is noted once, at its first use: requests for ZUMRILS, ZUMRILM and again ZUMRILS
  // give "SM". One letter means that only one variant was looked for, and the code below relies on
  // that.
  for (const candidate& k : r.candidates) {
    const std::string stem = base_name(k.asked);
    if (!k.object_support && stem.size() > rts_selector_index && letters.find(stem[rts_selector_index]) == std::string::npos)
      letters += stem[rts_selector_index];
  }
  const watched_call* selector_read = nullptr;
  for (const watched_call& c : calls)
    if (c.entry == 0 && c.kind == call_kind::reg_query && c.name == selector_value && c.status == ERROR_SUCCESS)
      selector_read = &c;
  std::string why;
  bool chosen = false;  // one variant was asked for by the module's flags or the registry
  if (!r.probes.empty() && r.probes.back().found) {
    why = "the library already loaded in the process (looked for";
    for (size_t i = 0; i < r.probes.size(); ++i) why += (i ? ", " : " ") + shown(r.probes[i].name);
    why += ", in that order)";
  } else if (letters.empty()) {
    why = "no library file was asked for";
  } else {
    const char first = letters[0];
    const std::string selector_text =
        selector_read ? selector_read->data.substr(0, selector_read->data.find('\0')) : std::string();
    // The module's flags are tested before the registry value, so when both point to the same
    // variant the flags are named as the cause.
    if (n.selector_flags & (SELECTOR_M | SELECTOR_FIXED)) {
      why = format("the module's selector flags 0x%02X chose the %c variant", n.selector_flags, first);
      // The value counts as the cause only if its first letter is also the first letter asked for.
      // A value of "M" with ZUMRILS tried first chose nothing, and a remark to that effect is
      // added further down.
      chosen = true;
    } else if (!selector_text.empty() && selector_text[0] == first) {
      why = "the \"" + std::string(selector_value) + "\" value " + shown(selector_text) + " of " +
            shown(selector_read->key) + " chose the " + std::string(1, first) + " variant";
      chosen = true;
    } else if (letters.size() > 1) {
      why = "nothing narrowed the search: the ";
      for (size_t i = 0; i < letters.size(); ++i) why += std::string(i ? ", then the " : "") + letters[i];
      why += " variant";
    } else {
      why = std::string("the ") + first + " variant was tried first";
    }
    if (!selector_text.empty() && !chosen && selector_read)
      why += "; the \"" + std::string(selector_value) + "\" value " + shown(selector_text) + " chose nothing";
    // A library of the other variant that the choice passed by.
    const char other = upper_char(first) == 'S' ? 'M' : 'S';
    // The folders named by BIN come before the loader's own. Blank entries are left out, since the
    // loop below looks at the last character of each folder.
    std::vector<std::string> places;
    for (const registry_line& l : r.registry)
      for (const bin_entry& e : l.bin)
        if (!e.text.empty()) places.push_back(e.text);
    places.insert(places.end(), folders.begin(), folders.end());
    for (const std::string& p : places) {
      const std::string f = (p.back() == '\\' ? p : p + "\\") + library_file(rts_base_letters, other);
      // The other variant is worth naming only if something chose one variant, nothing else was
      // tried, and no library was accepted. These tests stand before file_exists, so the disk is
      // not touched when the answer could not be used. The first file found is enough.
      if (chosen && letters.size() == 1 && !main && file_exists(f)) {
        r.other_variant = f;
        break;
      }
    }
  }
  const std::string stem = base_name(main_asked);
  // Either one letter or the word "none". print_json tells them apart by their length.
  r.selector = main && stem.size() > rts_selector_index ? std::string(1, stem[rts_selector_index]) : "none";
  r.selector_why = main ? why : "no library accepted; " + why;
  if (!r.other_variant.empty())
    r.selector_why += "; the other variant's library is present, not tried: " + shown(r.other_variant);
  char path[MAX_PATH] = {};
  // The handle comes from the log, so this needs the library to be still loaded when the report is
  // made. If Windows no longer knows the handle, library stays empty, and the verdict and the fix
  // then go by that.
  if (main && GetModuleFileNameA(reinterpret_cast<HMODULE>(main), path, sizeof path)) r.library = path;

  // Each entry, where its stub went.
  const void* harmless = reinterpret_cast<const void*>(&harmless_target);
  for (size_t e = 0; e < bound.size(); ++e) {
    const bound_entry& b = bound[e];
    entry_line line{file.stubs[static_cast<size_t>(b.stub)].name, "", "", "", "", false, "", "", 0, false};
    uintptr_t found_in = 0;
    bool looked_up = false;
    long last_error = 0;
    // Goes through the whole log in order and keeps only this entry's calls. Order matters:
    // last_error must be set by the look-up of the entry's own name before the findp_export line
    // uses it.
    for (size_t i = 0; i < calls.size(); ++i) {
      const watched_call& c = calls[i];
      if (c.entry != static_cast<int>(e)) continue;
      if (c.kind == call_kind::proc_address && c.name == line.name) {
        if (c.result) {
          found_in = c.handle, line.file = c.file;
        } else {
          last_error = c.status;
          std::string v;
          // The version is taken from the candidate with the same handle. A library that was
          // already loaded has no such candidate, so the preloaded version is used for the main
          // one. The text then reads like "C:\Q\ZUMRILS.DLL" (version 5.1) (error 127: it has no
          // such entry).
          for (const candidate& k : r.candidates)
            if (k.handle == c.handle && !k.version.empty()) v = k.version;
          if (v.empty() && c.handle == main) v = r.preloaded_version;
          line.missing_from += (line.missing_from.empty() ? "" : ", ") +
                               (c.file.empty() ? format("the library 0x%08lX", static_cast<unsigned long>(c.handle))
                                               : shown(c.file)) +
                               (v.empty() ? "" : " (version " + v + ")") + format(" (error %ld", c.status) +
                               (c.status == ERROR_PROC_NOT_FOUND ? ": it has no such entry)" : ")");
        }
      }
      if (c.kind == call_kind::proc_address && c.name == findp_export && !c.result)
        line.null_why = format("the look-up failed with error %ld and the library has no %s either", last_error, findp_export);
      // Only the first box is kept. A message_box call carries the text in name, the caption in
      // key and the style in type.
      if (c.kind == call_kind::message_box && !line.box_shown) {
        line.box_shown = true;
        line.box_text = c.name;
        line.box_caption = c.key;
        line.box_style = c.type;
      }
      // A later binding that finds no accepted library runs discovery again:
      // probes before any look-up, registry keys, main library files.
      if (c.kind == call_kind::proc_address) looked_up = true;
      // The first entry is left out because its discovery is what the sections above already show.
      // A load of an object-support library does not count as a new search for the main one.
      if (e > 0 && (c.kind == call_kind::reg_open ||
                    (c.kind == call_kind::load_library && !starts_with_nocase(base_name(c.name), oo_base_letters)) ||
                    (c.kind == call_kind::module_handle && !looked_up && starts_with_nocase(c.name, rts_base_letters))))
        line.searched_again = true;
    }
    // ended means the binding reached the failure report. Otherwise the target decides: the
    // address of harmless_target means the entry was found, any other address means the call was
    // dropped, and a null target means nothing was bound. The order matters, since an ended
    // binding is a failure whatever its target holds.
    if (b.ended) {
      line.bound = "failure";
      ++r.failures;
    } else if (b.target == harmless) {
      line.bound = found_in == main ? "main library" : "object-support library";
    } else if (b.target) {
      line.bound = "null entry";
      // Reached when no failed look-up of findp_export has set the reason. A look-up error seen
      // earlier is then given; without one, no look-up failed and the lock is what remains.
      if (line.null_why.empty())
        line.null_why = last_error ? format("the look-up failed with error %ld", last_error)
                                   : "the binding lock was not had in time";
      ++r.nulls;
    } else {
      line.bound = "not bound";
      ++r.nulls;
    }
    r.entries.push_back(line);
  }

  // The verdict, and one line of what to fix.
  const size_t total = r.entries.size();
  const std::string files = wanted_files(n, false);
  const std::string need = required_words(n);
  if (!r.failures && !r.nulls) {
    r.verdict = "OK: all " + std::to_string(total) + " entries bind to the run-time library " + shown(r.library);
    // Names only the host settings that were not given, since those are the points where this run
    // may differ from the real host. With all of them given, no "still" line is written.
    std::vector<std::string> rerun;
    if (run.host.preloads.empty()) rerun.push_back("--preload FILE for each run-time library the host loads first");
    if (!run.host.has_dll_directory) rerun.push_back("--dll-directory DIR if it calls SetDllDirectoryA");
    if (!run.host.program_folder_is_host) rerun.push_back("--host-dir DIR for its own folder");
    if (!run.host.cwd_is_host) rerun.push_back("--host-cwd DIR for its working directory");
    if (!rerun.empty()) {
      r.still = "the program can still fail here if its host loads a run-time library first or searches otherwise; "
                "rerun with ";
      // Two parts are joined as "A and B", three as "A, B and C".
      for (size_t i = 0; i < rerun.size(); ++i) r.still += (i ? (i + 1 == rerun.size() ? " and " : ", ") : "") + rerun[i];
    }
  } else {
    r.exit_code = 1;
    r.verdict = format("FAILS: of %u entries, %d would end the process in the binding failure report and %d would be "
                       "dropped (null entry)", static_cast<unsigned>(total), r.failures, r.nulls);
    const entry_line* first = nullptr;
    for (const entry_line& e : r.entries)
      if (!first && e.bound != "main library" && e.bound != "object-support library") first = &e;
    // These pointers, like first above, point into the vectors of r. That holds because nothing is
    // added to the entries or the candidates from here on.
    const candidate* refused = nullptr;
    const candidate* unloadable = nullptr;
    bool any_file = false;
    for (const candidate& k : r.candidates) {
      if (k.object_support) continue;
      if (!refused && k.outcome.rfind("refused", 0) == 0) refused = &k;
      // A file that is present but will not load is known only by its words. The tests repeat the
      // wording of load_words, the quote that shown puts round the path included, so the two
      // places must change together.
      if (!unloadable && k.file.empty() && k.words.rfind("the file \"", 0) == 0 &&
          k.words.find("\" is there, but ") != std::string::npos)
        unloadable = &k;
      if (!k.file.empty()) any_file = true;
    }
    bool product_key = false, product_key_64 = false;
    // Only the product's own top key is looked at. product_key_64 can become true only when that
    // key was missing in the view the module read.
    for (const registry_line& l : r.registry)
      if (!l.is_value && l.key == std::string("HKLM\\") + product_key_name) {
        product_key = l.status == ERROR_SUCCESS;
        product_key_64 = !product_key && l.words.find("exists in the 64-bit view") != std::string::npos;
      }
    const bool bin_read = [&] {
      for (const registry_line& l : r.registry)
        if (l.is_value && l.value == bin_value && l.status == ERROR_SUCCESS) return true;
      return false;
    }();
    // The order of the branches is the order of priority, from what the module did last back to
    // what it never found: an entry lost after acceptance, a refused preloaded library, an
    // accepted library without the entry, then files, registry and a plain installation. Moving a
    // branch up would hide a more exact cause behind a general one.
    if (first && first->bound == "null entry") {
      r.fix = "the entry " + visible(first->name) + " is dropped because " + first->null_why +
              ": the main run-time library was unloaded after the module accepted it; find what in the process frees "
              "it (the host, or a library's start-up code)";
    } else if (!r.probes.empty() && r.probes.back().found && r.library.empty()) {
      r.fix = "the process already holds " + shown(r.probes.back().file) + " (" +
              version_words(r.preloaded_version, r.preloaded_carried, r.preloaded_from) + "), which the "
              "module refuses and never replaces: have the host load " + files + " of " + need +
              " instead, or no run-time library at all";
    } else if (first && !r.library.empty()) {
      // The object-support library is suggested only if none was found. One that was found and
      // still left the entry unbound would not help by being installed again.
      bool oo_found = false;
      for (const candidate& k : r.candidates) oo_found = oo_found || (k.object_support && !k.file.empty());
      r.fix = shown(r.library) + " lacks the entry " + visible(first->name) + ": install a run-time library of " + need +
              " that has it" + (oo_found ? "" : ", or the object-support library " + wanted_files(n, true) + " beside it");
    } else if (!r.other_variant.empty()) {
      // The letter is cut out of the finished sentence: " chose the " has 11 characters and the
      // letter follows it. This holds because other_variant is set only when chosen is true, and
      // both sentences written in that case contain the phrase.
      r.fix = "only the other variant's library " + shown(r.other_variant) + " is present: install the " +
              r.selector_why.substr(r.selector_why.find(" chose the ") + 11, 1) + " variant, or change what chose it";
    } else if (refused) {
      r.fix = "replace " + shown(refused->file) + " (" + version_words(refused->version, refused->version_carried,
                                                                          refused->carried_from) +
              ") by " + files + " of " + need + ", or put such a library where it is found first";
    } else if (unloadable) {
      // Both cuts count characters of the sentence from load_words: 9 for "the file " and 15 for "
      // is there, but ". From the file "C:\Q\ZUMRILS.DLL" is there, but it is a program image, not
      // a DLL the line becomes: replace "C:\Q\ZUMRILS.DLL": it is a program image, not a DLL.
      const std::string f = unloadable->words.substr(9, unloadable->words.find(" is there") - 9);
      r.fix = "replace " + f + ": " + unloadable->words.substr(unloadable->words.find(" is there, but ") + 15);
    } else if (bin_read) {
      r.fix = "put " + files + " of " + need + " into a folder the \"" + bin_value + "\" value names, or correct it";
    } else if (product_key_64) {
      r.fix = "the product's keys are only in the 64-bit view of the registry: install the run-time with its 32-bit "
              "installer, or write the keys in the 32-bit view (WOW6432Node)";
    } else if (product_key) {
      r.fix = "the product's keys below " + shown(std::string("HKLM\\") + product_key_name) +
              " lead to no \"" + bin_value + "\" value: repair the run-time's installation, or put " + files +
              " of " + need + " in one of the folders the loader searches";
    } else if (!any_file) {
      r.fix = "install the Quillmere run-time (" + files + ", " + need + "), or put the library in one of the "
              "folders the loader searches";
    } else {
      // Left for the case where a file was found but none of the tests above explains the failure.
      r.fix = "install a run-time library of " + need + " (" + files + ")";
    }
  }
  return r;
}

// --- printing --------------------------------------------------------------

std::string type_name(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return format("type %lu", type);
  }
}

// The bytes as text when they are text (printable up to a NUL), else in hex.
bool as_text(const std::string& data, std::string* text) {
  // "ab" followed by NULs is text, while "ab", NUL, "cd" is not, so a list of strings is shown in
  // hex and nothing after its first string is hidden. Tabs and line feeds also make it no text,
  // but bytes from 0x80 up are accepted. On false *text is left unchanged.
  const size_t nul = data.find('\0');
  const std::string head = data.substr(0, nul);
  for (char c : head)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) return false;
  if (nul != std::string::npos && data.find_first_not_of('\0', nul) != std::string::npos) return false;
  *text = head;
  return true;
}

std::string hex_bytes(const std::string& data) {
  // The :: is needed because this function hides the global one of the same name that takes a
  // pointer and a size.
  return ::hex_bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// A value too long for the buffer is handled before the other errors, because its type and length
// are known although its data was not read. Every other error is worded as missing, with its
// number.
std::string value_outcome(const registry_line& v) {
  if (v.status == ERROR_MORE_DATA)
    return format("%s, %lu bytes: longer than the module's %lu-byte buffer, not read (error %ld)",
                  type_name(v.type).c_str(), v.length, v.room, v.status);
  if (v.status != ERROR_SUCCESS) return format("missing (error %ld)", v.status);
  std::string text;
  std::string out = format("%s, %lu bytes, ", type_name(v.type).c_str(), v.length);
  if (as_text(v.data, &text))
    out += shown(text) + (v.data.find('\0') == std::string::npos ? " (no terminator)" : "");
  else
    out += "bytes " + hex_bytes(v.data) + " (text " + shown(v.data.substr(0, v.data.find('\0'))) + ")";
  return out;
}

std::string candidate_outcome(const candidate& k) {
  const std::string for_entry = k.for_entry.empty() ? "" : " (for " + visible(k.for_entry) + ")";
  if (k.file.empty()) {
    if (k.loaded_probe) return "not loaded" + for_entry;
    // Only the fixed text and the number go through format. The words may hold long paths and are
    // joined outside its buffer.
    return format(k.error == ERROR_MOD_NOT_FOUND ? "not found (error %ld)" : "not loadable (error %ld)", k.error) +
           (k.words.empty() ? "" : ": " + k.words) + for_entry;
  }
  std::string out = "found " + shown(k.file);
  const std::string v = version_words(k.version, k.version_carried, k.carried_from);
  if (!v.empty()) out += ", " + v;
  if (!k.outcome.empty()) out += ", " + k.outcome;
  return out + for_entry;
}

std::string folder_list(const std::vector<std::string>& folders) {
  std::string out;
  for (const std::string& f : folders) out += (out.empty() ? "" : ", ") + shown(f);
  return out;
}

// The host set-up, and the folders the loader searches for a bare or
// relative name in it.
void print_host(const host_applied& h) {
  if (!h.hklm.empty())
    printf("hklm     HKEY_LOCAL_MACHINE mapped onto %s\n", shown("HKEY_CURRENT_USER\\" + h.hklm).c_str());
  for (const host_applied::preload& p : h.preloads)
    printf("preload  %s: loaded from %s\n", shown(p.asked).c_str(), shown(p.file).c_str());
  // Given and empty are two different things: SetDllDirectoryA with an empty string takes the
  // working directory out of the search. This is why has_dll_directory is tested and not the text.
  if (h.has_dll_directory)
    printf("dlldir   %s (SetDllDirectoryA%s)\n", shown(h.dll_directory).c_str(),
           h.dll_directory.empty() ? ": the working directory is not searched"
                                   : is_folder(h.dll_directory) ? "" : "; no such folder");
  printf("program  %s (%s)\n", shown(h.program_folder).c_str(),
         h.program_folder_is_host ? "the host's folder, --host-dir: searched from a copy of this tool placed there; "
                                    "the host program's own manifest and .local redirection are not applied"
                                  : "this tool's own folder, searched as the program's; the host's is not: give --host-dir");
  printf("cwd      %s (%s)\n", shown(h.cwd).c_str(),
         h.cwd_is_host ? "the host's, --host-cwd" : "this tool's; give --host-cwd for the host's");
  printf("search   bare and relative names, in order: %s\n", folder_list(loader_search_folders()).c_str());
}

std::string host_json(const host_applied& h) {
  std::string o = "{\"preloads\":[";
  for (size_t i = 0; i < h.preloads.size(); ++i)
    o += std::string(i ? "," : "") + "{\"asked\":" + json(h.preloads[i].asked) + ",\"file\":" + json(h.preloads[i].file) + "}";
  // null means that no directory was set, and "" that an empty one was. json_or_null would make
  // the two look alike.
  o += "],\"dll_directory\":" + (h.has_dll_directory ? json(h.dll_directory) : std::string("null"));
  o += ",\"program_folder\":" + json(h.program_folder) + ",\"program_folder_is_host\":" +
       (h.program_folder_is_host ? "true" : "false");
  o += ",\"cwd\":" + json(h.cwd) + ",\"cwd_is_host\":" + (h.cwd_is_host ? "true" : "false");
  o += ",\"search\":[";
  const std::vector<std::string> folders = loader_search_folders();
  for (size_t i = 0; i < folders.size(); ++i) o += std::string(i ? "," : "") + json(folders[i]);
  return o + "]}";
}

// The head uses labels padded to nine columns, and the sections after it follow the order in which
// the module worked. Values go through shown or visible, so that a control character in a path or
// a name cannot break a line.
void print_text(const run_setting& run, const module_file& file, const report& r, bool first_call_order) {
  const binding_needs& n = file.needs;
  printf("module   %s\n", shown(run.dll).c_str());
  const std::string version = file_version(run.dll);
  printf("file     version %s\n", version.empty() ? "none (no version resource)" : version.c_str());
  printf("requires %s (selector flags 0x%02X, version rule 0x%02X, module flags 0x%X)\n",
         requirement_sentence(n, false).c_str(), n.selector_flags, n.version_rule,
         static_cast<unsigned>(n.module_flags));
  printf("accepts  %s\n", accepts_text(n).c_str());
  print_host(run.host);
  if (r.wow64)
    printf("wow64    a 32-bit process on 64-bit Windows: HKLM\\Software is read in its 32-bit view%s\n",
           run.host.hklm.empty() ? "" : " (here mapped by --hklm)");
  printf("bind     %s\n", first_call_order
                             ? "in the order a first call of BRAXILON binds (registration, activation, return), then "
                               "the entries it does not reach"
                             : "the entries named by --entry, in the order given");

  printf("\nLibraries already loaded in the process:\n");
  for (const probe& p : r.probes) {
    if (!p.found) {
      printf("  loaded?  %s: no\n", shown(p.name).c_str());
      continue;
    }
    // There is one preloaded version and one outcome for the whole report, and they belong to the
    // probe that found a library.
    printf("  loaded?  %s: yes, %s", shown(p.name).c_str(), shown(p.file).c_str());
    if (!r.preloaded_version.empty())
      printf(", %s", version_words(r.preloaded_version, r.preloaded_carried, r.preloaded_from).c_str());
    printf(", %s\n", r.preloaded_outcome.c_str());
  }
  printf("\nRegistry (HKLM as the module sees it):\n");
  if (r.registry.empty()) printf("  (not read)\n");
  for (const registry_line& l : r.registry) {
    if (l.is_value)
      printf("  value    %s %s: %s\n", shown(l.key).c_str(), shown(l.value).c_str(), value_outcome(l).c_str());
    else
      printf("  key      %s: %s\n", shown(l.key).c_str(),
             l.status == ERROR_SUCCESS ? "opened" : format("missing (error %ld)", l.status).c_str());
    if (!l.words.empty()) printf("           %s\n", l.words.c_str());
    for (size_t i = 0; i < l.bin.size(); ++i)
      printf("           entry %u %s: %s\n", static_cast<unsigned>(i + 1), shown(l.bin[i].text).c_str(),
             l.bin[i].words.c_str());
  }
  if (r.keys_opened) printf("  closed   %d of the %d keys opened\n", r.keys_closed, r.keys_opened);
  printf("\nFiles asked of the loader, in order:\n");
  if (r.candidates.empty()) printf("  (none)\n");
  for (const candidate& k : r.candidates) {
    printf("  %s %s: %s\n", k.loaded_probe ? "loaded? " : "load    ", shown(k.asked).c_str(), candidate_outcome(k).c_str());
    if (!k.searched.empty()) printf("           searched %s\n", folder_list(k.searched).c_str());
  }
  printf("\nselector %s: %s\n", r.selector.c_str(), r.selector_why.c_str());
  printf("library  %s\n", r.library.empty() ? "none accepted" : shown(r.library).c_str());
  printf("\nEntries, in the order bound:\n");
  // The box is written out for the first failure that showed one. Failures after it, and those
  // that showed none, get the remark "without a box" instead. The two tests below are opposites of
  // each other, so each failure gets exactly one of the two.
  bool box_printed = false;
  for (const entry_line& e : r.entries) {
    printf("  entry    %s: %s", visible(e.name).c_str(), e.bound.c_str());
    if (!e.file.empty() && e.bound != "failure") printf(", %s", shown(e.file).c_str());
    if (!e.missing_from.empty()) printf(" (not in %s)", e.missing_from.c_str());
    if (e.bound == "null entry") printf(": the call would do nothing, because %s", e.null_why.c_str());
    if (e.searched_again) printf(" (the run-time library was looked for again, as above)");
    if (e.bound == "failure" && (!e.box_shown || box_printed)) printf("; ends the process at once, without a box");
    printf("\n");
    if (e.bound != "failure" || !e.box_shown || box_printed) continue;
    box_printed = true;
    printf("           the message box would read (caption %s, style 0x%lX), then the process ends with -1:\n",
           shown(e.box_caption).c_str(), e.box_style);
    print_box_lines(e.box_text);
  }
  printf("\nverdict  %s\n", r.verdict.c_str());
  if (!r.fix.empty()) printf("fix      %s\n", r.fix.c_str());
  if (!r.still.empty()) printf("still    %s\n", r.still.c_str());
}

// The text, taken in the ANSI code page, in UTF-8.
std::string utf8_of(const std::string& s) {
  // An empty string has to leave here, because MultiByteToWideChar fails on a length of 0. Further
  // down, each conversion is called once for the size and once for the data. The lengths are
  // passed explicitly, so no terminator is counted and a NUL inside the text is carried along.
  if (s.empty()) return s;
  const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::string();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &wide[0], n);
  const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(m > 0 ? m : 0), '\0');
  if (m > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, &out[0], m, nullptr, nullptr);
  return out;
}

std::string json(const std::string& s) {
  std::string out = "\"";
  for (char ch : utf8_of(s)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\')
      out += '\\', out += ch;
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7F)
      out += format("\\u%04x", c);
    else
      out += ch;
  }
  return out + "\"";
}

// For fields where empty means that there is nothing to tell.
std::string json_or_null(const std::string& s) { return s.empty() ? "null" : json(s); }

std::string json_list(const std::vector<std::string>& v) {
  std::string o = "[";
  for (size_t i = 0; i < v.size(); ++i) o += std::string(i ? "," : "") + json(v[i]);
  return o + "]";
}

// The object is gathered in one string and printed at the end as one line. Line feeds inside
// values are escaped by json, so a reader may take one line as one report.
void print_json(const run_setting& run, const module_file& file, const report& r, bool first_call_order) {
  const binding_needs& n = file.needs;
  std::string o = "{";
  o += "\"module\":" + json(run.dll) + ",\"file_version\":" + json_or_null(file_version(run.dll));
  o += format(",\"requirements\":{\"selector_flags\":%u,\"version_rule\":%u,\"version\":",
              n.selector_flags, n.version_rule) +
       json(version_text(n.required_major, n.required_minor)) +
       format(",\"module_flags\":%u,", static_cast<unsigned>(n.module_flags));
  o += "\"text\":" + json(accepts_text(n)) + ",\"sentence\":" + json(requirement_sentence(n, false)) + "}";
  // "preload" names just the first library loaded for the host; the full list is under "host".
  o += ",\"hklm\":" + json_or_null(run.host.hklm) +
       ",\"preload\":" + (run.host.preloads.empty() ? "null" : json(run.host.preloads[0].file));
  o += ",\"host\":" + host_json(run.host);
  o += std::string(",\"wow64\":") + (r.wow64 ? "true" : "false");
  o += ",\"order\":" + json(first_call_order ? "first call" : "as given");
  o += ",\"loaded\":[";
  for (size_t i = 0; i < r.probes.size(); ++i) {
    const probe& p = r.probes[i];
    o += std::string(i ? "," : "") + "{\"name\":" + json(p.name) + ",\"found\":" + (p.found ? "true" : "false");
    // version is what the library itself carries and counts_as is what the module went by. A
    // preloaded library without a record of its own gives "none" for the first, while a candidate
    // further down gives null.
    if (p.found)
      o += ",\"file\":" + json(p.file) +
           ",\"version\":" + json_or_null(r.preloaded_carried ? "none" : r.preloaded_version) +
           ",\"counts_as\":" + json_or_null(r.preloaded_version) + ",\"outcome\":" + json(r.preloaded_outcome);
    o += "}";
  }
  o += "],\"registry\":[";
  for (size_t i = 0; i < r.registry.size(); ++i) {
    const registry_line& l = r.registry[i];
    o += std::string(i ? "," : "") + "{\"call\":" + (l.is_value ? "\"value\"" : "\"key\"") + ",\"key\":" + json(l.key);
    if (l.is_value) {
      o += ",\"value\":" + json(l.value) + format(",\"status\":%ld", l.status);
      // Type and length are known even when the value did not fit, but its data is given only when
      // the read succeeded, as text or as hex bytes.
      if (l.status == ERROR_SUCCESS || l.status == ERROR_MORE_DATA)
        o += ",\"type\":" + json(type_name(l.type)) + format(",\"length\":%lu", l.length);
      std::string text;
      if (l.status == ERROR_SUCCESS) o += as_text(l.data, &text) ? ",\"text\":" + json(text) : ",\"bytes\":" + json(hex_bytes(l.data));
      if (!l.bin.empty()) {
        o += ",\"entries\":[";
        for (size_t j = 0; j < l.bin.size(); ++j)
          o += std::string(j ? "," : "") + "{\"text\":" + json(l.bin[j].text) + ",\"tried\":" +
               (l.bin[j].tried ? "true" : "false") + ",\"words\":" + json(l.bin[j].words) + "}";
        o += "]";
      }
    } else {
      o += format(",\"status\":%ld", l.status);
    }
    o += ",\"words\":" + json_or_null(l.words) + "}";
  }
  o += format("],\"keys_opened\":%d,\"keys_closed\":%d,\"candidates\":[", r.keys_opened, r.keys_closed);
  for (size_t i = 0; i < r.candidates.size(); ++i) {
    const candidate& k = r.candidates[i];
    o += std::string(i ? "," : "") + "{\"asked\":" + json(k.asked) + ",\"how\":" +
         (k.loaded_probe ? "\"loaded\"" : "\"load\"") + ",\"found\":" + (k.file.empty() ? "false" : "true");
    if (k.file.empty())
      o += format(",\"error\":%ld", k.error) + ",\"words\":" + json_or_null(k.words);
    else
      o += ",\"file\":" + json(k.file) + ",\"version\":" + json_or_null(k.version_carried ? "" : k.version) +
           ",\"counts_as\":" + json_or_null(k.version) + ",\"outcome\":" + json_or_null(k.outcome);
    // null says that no search applies, because the name was a full path or was looked for among
    // loaded libraries. A name that was searched for gives a list.
    o += ",\"searched\":" + (searched_name(with_extension(k.asked)) && !k.loaded_probe ? json_list(k.searched) : "null");
    o += ",\"for\":" + json_or_null(k.for_entry) + ",\"line\":" + json(candidate_outcome(k)) + "}";
  }
  o += "],\"selector\":{\"letter\":" + json_or_null(r.selector.size() == 1 ? r.selector : "") +
       ",\"why\":" + json(r.selector_why) + ",\"other_variant\":" + json_or_null(r.other_variant) + "}";
  o += ",\"library\":" + json_or_null(r.library) + ",\"entries\":[";
  bool box_given = false;
  for (size_t i = 0; i < r.entries.size(); ++i) {
    const entry_line& e = r.entries[i];
    o += std::string(i ? "," : "") + "{\"name\":" + json(e.name) + ",\"bound\":" + json(e.bound) +
         ",\"file\":" + json_or_null(e.bound == "failure" ? "" : e.file) + ",\"not_in\":" + json_or_null(e.missing_from) +
         ",\"searched_again\":" + (e.searched_again ? "true" : "false");
    if (e.bound == "null entry") o += ",\"why\":" + json(e.null_why);
    if (e.bound == "failure") {
      if (e.box_shown && !box_given)
        o += ",\"box\":{\"text\":" + json(e.box_text) + ",\"caption\":" + json(e.box_caption) +
             format(",\"style\":%lu}", e.box_style);
      else
        o += ",\"box\":null,\"note\":\"would end the process, no message\"";
      // Set after the test above, so that the first failure with a box still gets its text and the
      // later ones get null with a note.
      box_given = box_given || e.box_shown;
    }
    o += "}";
  }
  o += "],\"verdict\":" + json(r.verdict) + ",\"fix\":" + json_or_null(r.fix) + ",\"still\":" + json_or_null(r.still) +
       format(",\"exit_code\":%d}", r.exit_code);
  printf("%s\n", o.c_str());
}

}  // namespace

// The report is made in full before anything is printed. The return value is 0 when all entries
// bind and 1 otherwise, whichever form is asked for.
int print_report(const run_setting& run, const module_file& file, const std::vector<bound_entry>& entries, bool as_json,
                 bool first_call_order) {
  const report r = make_report(run, file, entries);
  if (as_json)
    print_json(run, file, r, first_call_order);
  else
    print_text(run, file, r, first_call_order);
  // Empties the stdio buffer here, so the report is written out before the caller goes on.
  fflush(stdout);
  return r.exit_code;
}

// Gives other parts of the program the same escaping, since json itself is local to this file.
std::string json_string(const std::string& s) { return json(s); }

// A line of text with the bytes below 0x20 (but the tab) and 0x7F shown as \xNN.
std::string visible(const std::string& s) {
  // Unlike shown it adds no quotes and leaves tabs and quotes alone, so it suits running text. A
  // byte 0x07 comes out as \x07.
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out += (c < 0x20 && c != '\t') || c == 0x7F ? format("\\x%02X", c) : std::string(1, ch);
  }
  return out;
}

std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string out;
  // The space is part of the format from the second byte on, so there is none at either end: the
  // bytes 5 and 171 give "05 AB".
  for (size_t i = 0; i < n; ++i) out += format(i ? " %02X" : "%02X", p[i]);
  return out;
}

void print_box_lines(const std::string& text) {
  // Each round prints one line without its line feed. A text that ends in a line feed stops the
  // loop exactly at its end, so no blank line is added. "a", an empty line and "b" without a line
  // feed give three lines and then the remark. An empty text prints nothing.
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    printf("           | %s\n", visible(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at)).c_str());
    if (nl == std::string::npos) {
      printf("           (no line feed at the end)\n");
      break;
    }
    at = nl + 1;
  }
}

std::string shown(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // A quote inside the value becomes \x22, so the closing quote is the only one after the first,
    // and the fix line can look for it. Backslashes stay single to keep paths readable, and a tab
    // is escaped here, unlike in visible.
    if (c < 0x20 || c == 0x7F || c == '"')
      out += format("\\x%02X", c);
    else
      out += ch;
  }
  return out + "\"";
}
