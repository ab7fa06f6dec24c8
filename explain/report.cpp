// The report: see report.h. Everything here is worded from what the watch
// saw the module do; the tool decides nothing the module decides.
#include "explain/report.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "explain/file_version.h"
#include "explain/watch.h"

std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= text.size() || upper(text[i]) != prefix[i]) return false;
  return true;
}

std::string version_text(unsigned major, unsigned minor) { return format("%u.%u", major, minor); }

// --- what was seen, in the report's order ----------------------------------

struct probe {  // a library looked for among those already loaded
  std::string name, file;
  bool found;
};

struct registry_line {
  bool is_value;
  std::string key, value;  // the key's path; the value's name
  long status;
  DWORD type, length, room;
  std::string data;
};

struct candidate {
  std::string asked;  // the name given to the loader or looked for
  bool loaded_probe;  // looked for among loaded libraries (object-support library)
  std::string file;   // the file it came from, empty when not found
  long error;
  std::string version;  // "5.1", "none" (no version record), "" (not read)
  std::string outcome;  // "accepted", "refused because ...", "object-support library (no version check)"
  std::string for_entry;
};

struct entry_line {
  std::string name;
  std::string bound;  // "main library", "object-support library", "null entry", "failure", "not bound"
  std::string file;
  std::string missing_from;  // look-ups that failed first: "ZUMRILS.DLL (error 127)"
  bool box_shown;
  std::string box_text, box_caption;
  DWORD box_style;
  bool searched_again;
};

struct report {
  std::vector<probe> probes;
  std::string preloaded_version, preloaded_outcome;  // for a probe that found a library
  std::vector<registry_line> registry;
  int keys_opened = 0, keys_closed = 0;
  std::vector<candidate> candidates;
  std::string selector, selector_why;
  std::string library;
  std::vector<entry_line> entries;
  int failures = 0, nulls = 0;
  std::string verdict;
  int exit_code = 0;
};

bool version_meets(const binding_needs& n, unsigned major, unsigned minor) {
  if (n.version_rule == 0 || n.version_rule == 1) return true;
  const int order = major != n.major ? (major > n.major ? 1 : -1) : (minor != n.minor ? (minor > n.minor ? 1 : -1) : 0);
  return order == 0 || (order > 0 && (n.version_rule & 0x04)) || (order < 0 && (n.version_rule & 0x08));
}

// Why a library that the module unloaded (or left unused) was refused.
std::string refusal(const binding_needs& n, const std::string& version, char letter) {
  unsigned major = 1, minor = 0;
  if (!version.empty() && version != "none") sscanf(version.c_str(), "%u.%u", &major, &minor);
  const std::string needs = needs_text(n);
  if (!version_meets(n, major, minor))
    return "refused because " + (version == "none" ? std::string("it has no version record (1.0)") : "version " + version) +
           " does not meet " + needs.substr(0, needs.find(','));
  if ((n.selector_flags & 0x04) && upper(letter) != ((n.selector_flags & 0x01) ? 'M' : 'S'))
    return std::string("refused because the module takes only the ") + ((n.selector_flags & 0x01) ? "M" : "S") +
           " variant";
  return "refused";
}

// The version that the module read from the library h after call i (its qX_QXid look-up).
std::string version_of(const std::vector<watched_call>& calls, size_t i, uintptr_t h) {
  for (size_t j = i + 1; j < calls.size() && calls[j].entry == calls[i].entry; ++j)
    if (calls[j].kind == call_kind::proc_address && calls[j].handle == h && calls[j].name == "qX_QXid")
      return calls[j].has_version ? version_text(calls[j].major, calls[j].minor) : "none";
  return "";
}

bool freed_after(const std::vector<watched_call>& calls, size_t i, uintptr_t h) {
  for (size_t j = i + 1; j < calls.size() && calls[j].entry == calls[i].entry; ++j)
    if (calls[j].kind == call_kind::free_library && calls[j].handle == h) return true;
  return false;
}

report make_report(const module_file& file, const std::vector<bound_entry>& bound) {
  report r;
  const std::vector<watched_call>& calls = watched();
  const binding_needs& n = file.needs;

  // The main library: where the first entry was looked up.
  uintptr_t main = 0;
  std::string main_asked;
  for (const watched_call& c : calls)
    if (c.kind == call_kind::proc_address && c.entry >= 0 && c.entry < static_cast<int>(bound.size()) &&
        c.name == file.stubs[static_cast<size_t>(bound[static_cast<size_t>(c.entry)].stub)].name) {
      main = c.handle;
      break;
    }

  bool probing = true;  // the first calls of the first binding: libraries already loaded
  for (size_t i = 0; i < calls.size(); ++i) {
    const watched_call& c = calls[i];
    const bool first = c.entry == 0;
    if (!first || c.kind != call_kind::module_handle) probing = false;
    const bool object_support = starts_with_nocase(base_name(c.name), "WEXO");
    const std::string for_entry =
        object_support && c.entry >= 0 ? file.stubs[static_cast<size_t>(bound[static_cast<size_t>(c.entry)].stub)].name : "";
    switch (c.kind) {
      case call_kind::module_handle:
        if (first && probing) {
          r.probes.push_back({c.name, c.file, c.result != 0});
          if (c.result) {
            r.preloaded_version = version_of(calls, i, c.result);
            r.preloaded_outcome = c.result == main ? "accepted"
                                                   : refusal(n, r.preloaded_version, c.name.empty() ? 0 : c.name.back());
            main_asked = c.name;
          }
        } else if (object_support) {
          r.candidates.push_back({c.name, true, c.file, c.result ? 0 : 126, "",
                                  c.result ? "object-support library, already loaded" : "", for_entry});
        }
        break;
      case call_kind::load_library:
        if (first || object_support) {
          candidate k{c.name, false, c.file, c.status, "", "", for_entry};
          if (c.result) {
            if (object_support) {
              k.outcome = "object-support library (no version check)";
            } else {
              k.version = version_of(calls, i, c.result);
              const std::string stem = base_name(c.name);
              if (freed_after(calls, i, c.result))
                k.outcome = refusal(n, k.version, stem.size() > 6 ? stem[6] : 0);
              else if (c.result == main)
                k.outcome = "accepted", main_asked = c.name;
            }
          }
          r.candidates.push_back(k);
        }
        break;
      case call_kind::reg_open:
        if (first) {
          r.registry.push_back({false, c.key, "", c.status, 0, 0, 0, ""});
          if (c.status == ERROR_SUCCESS) ++r.keys_opened;
        }
        break;
      case call_kind::reg_query:
        if (first) r.registry.push_back({true, c.key, c.name, c.status, c.type, c.length, static_cast<DWORD>(c.result), c.data});
        break;
      case call_kind::reg_close:
        if (first && c.status == ERROR_SUCCESS) ++r.keys_closed;
        break;
      default:
        break;
    }
  }
  // The selector: the letter of the accepted library's name, and what chose it.
  const watched_call* selector_value = nullptr;
  for (const watched_call& c : calls)
    if (c.entry == 0 && c.kind == call_kind::reg_query && c.name == "Selector" && c.status == ERROR_SUCCESS &&
        !c.data.empty() && (upper(c.data[0]) == 'S' || upper(c.data[0]) == 'M'))
      selector_value = &c;
  std::string why;
  if (!r.probes.empty() && r.probes.back().found)
    why = "the library already loaded in the process (looked for M, then S)";
  else if (n.selector_flags & 0x01)
    why = "the module's setting: the M variant";
  else if (n.selector_flags & 0x04)
    why = "the module's setting: the S variant";
  else if (selector_value)
    why = "the \"Selector\" value of " + selector_value->key;
  else
    why = "the default order: S first, then M";
  const std::string stem = base_name(main_asked);
  r.selector = main && stem.size() > 6 ? std::string(1, stem[6]) : "none";
  r.selector_why = main ? why : "no library accepted; " + why;
  char path[MAX_PATH] = {};
  if (main && GetModuleFileNameA(reinterpret_cast<HMODULE>(main), path, sizeof path)) r.library = path;

  // Each entry, where its stub went.
  const void* harmless = reinterpret_cast<const void*>(&harmless_target);
  for (size_t e = 0; e < bound.size(); ++e) {
    const bound_entry& b = bound[e];
    entry_line line{file.stubs[static_cast<size_t>(b.stub)].name, "", "", "", false, "", "", 0, false};
    uintptr_t found_in = 0;
    bool looked_up = false;
    for (const watched_call& c : calls) {
      if (c.entry != static_cast<int>(e)) continue;
      if (c.kind == call_kind::proc_address && c.name == line.name) {
        if (c.result)
          found_in = c.handle, line.file = c.file;
        else
          line.missing_from += (line.missing_from.empty() ? "" : ", ") + base_name(c.file) + format(" (error %ld)", c.status);
      }
      if (c.kind == call_kind::message_box && !line.box_shown) {
        line.box_shown = true;
        line.box_text = c.name;
        line.box_caption = c.key;
        line.box_style = c.type;
      }
      // A later binding that finds no accepted library runs discovery again:
      // probes before any look-up, registry keys, main library files.
      if (c.kind == call_kind::proc_address) looked_up = true;
      if (e > 0 && (c.kind == call_kind::reg_open ||
                    (c.kind == call_kind::load_library && !starts_with_nocase(base_name(c.name), "WEXO")) ||
                    (c.kind == call_kind::module_handle && !looked_up && starts_with_nocase(c.name, "ZUMRIL"))))
        line.searched_again = true;
    }
    if (b.ended) {
      line.bound = "failure";
      ++r.failures;
    } else if (b.target == harmless) {
      line.bound = found_in == main ? "main library" : "object-support library";
    } else if (b.target) {
      line.bound = "null entry";
      ++r.nulls;
    } else {
      line.bound = "not bound";
      ++r.nulls;
    }
    r.entries.push_back(line);
  }
  const size_t total = r.entries.size();
  if (!r.failures && !r.nulls) {
    r.verdict = format("OK: all %u entries bind to the run-time library %s", static_cast<unsigned>(total), r.library.c_str());
  } else {
    r.exit_code = 1;
    r.verdict = format("FAILS: of %u entries, %d would end the process in the binding failure report and %d would be "
                       "dropped (null entry)", static_cast<unsigned>(total), r.failures, r.nulls);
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
  const size_t nul = data.find('\0');
  const std::string head = data.substr(0, nul);
  for (char c : head)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  if (nul != std::string::npos && data.find_first_not_of('\0', nul) != std::string::npos) return false;
  *text = head;
  return true;
}

std::string hex_bytes(const std::string& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) out += format(i ? " %02X" : "%02X", static_cast<unsigned char>(data[i]));
  return out;
}

std::string value_outcome(const registry_line& v) {
  if (v.status == ERROR_MORE_DATA)
    return format("%s, %lu bytes: longer than the module's %lu-byte buffer, not read (error %ld)",
                  type_name(v.type).c_str(), v.length, v.room, v.status);
  if (v.status != ERROR_SUCCESS) return format("missing (error %ld)", v.status);
  std::string text;
  std::string out = format("%s, %lu bytes, ", type_name(v.type).c_str(), v.length);
  if (as_text(v.data, &text))
    out += "\"" + text + "\"" + (v.data.find('\0') == std::string::npos ? " (no terminator)" : "");
  else
    out += "bytes " + hex_bytes(v.data);
  return out;
}

std::string candidate_outcome(const candidate& k) {
  const std::string for_entry = k.for_entry.empty() ? "" : " (for " + k.for_entry + ")";
  if (k.file.empty()) return (k.loaded_probe ? "not loaded" : format("not found (error %ld)", k.error)) + for_entry;
  std::string out = "found " + k.file;
  if (k.version == "none")
    out += ", no version record";
  else if (!k.version.empty())
    out += ", version " + k.version;
  if (!k.outcome.empty()) out += ", " + k.outcome;
  return out + for_entry;
}

void print_text(const run_setting& run, const module_file& file, const report& r) {
  printf("module   %s\n", run.dll.c_str());
  const std::string version = file_version(run.dll);
  printf("file     version %s\n", version.empty() ? "none (no version resource)" : version.c_str());
  printf("requires %s (selector flags 0x%02X, version rule 0x%02X, module flags 0x%X)\n", needs_text(file.needs).c_str(),
         file.needs.selector_flags, file.needs.version_rule, static_cast<unsigned>(file.needs.module_flags));
  if (!run.hklm.empty()) printf("hklm     HKEY_LOCAL_MACHINE mapped onto HKEY_CURRENT_USER\\%s\n", run.hklm.c_str());
  if (!run.preload.empty()) printf("preload  %s: loaded from %s\n", run.preload.c_str(), run.preload_file.c_str());

  printf("\nLibraries already loaded in the process:\n");
  for (const probe& p : r.probes) {
    if (!p.found) {
      printf("  loaded?  %s: no\n", p.name.c_str());
      continue;
    }
    printf("  loaded?  %s: yes, %s", p.name.c_str(), p.file.c_str());
    if (!r.preloaded_version.empty())
      printf(", %s", r.preloaded_version == "none" ? "no version record" : ("version " + r.preloaded_version).c_str());
    printf(", %s\n", r.preloaded_outcome.c_str());
  }
  printf("\nRegistry (HKLM as the module sees it):\n");
  if (r.registry.empty()) printf("  (not read)\n");
  for (const registry_line& l : r.registry) {
    if (l.is_value)
      printf("  value    %s \"%s\": %s\n", l.key.c_str(), l.value.c_str(), value_outcome(l).c_str());
    else
      printf("  key      %s: %s\n", l.key.c_str(),
             l.status == ERROR_SUCCESS ? "opened" : format("missing (error %ld)", l.status).c_str());
  }
  if (r.keys_opened) printf("  closed   %d of the %d keys opened\n", r.keys_closed, r.keys_opened);
  printf("\nFiles asked of the loader, in order:\n");
  if (r.candidates.empty()) printf("  (none)\n");
  for (const candidate& k : r.candidates) {
    // A name with blanks at either end is quoted, so they show.
    const bool blanks = !k.asked.empty() && (k.asked.front() == ' ' || k.asked.back() == ' ');
    printf("  %s %s: %s\n", k.loaded_probe ? "loaded? " : "load    ",
           blanks ? ("\"" + k.asked + "\"").c_str() : k.asked.c_str(), candidate_outcome(k).c_str());
  }
  printf("\nselector %s: %s\n", r.selector.c_str(), r.selector_why.c_str());
  printf("library  %s\n", r.library.empty() ? "none accepted" : r.library.c_str());
  printf("\nEntries, in the order bound:\n");
  for (const entry_line& e : r.entries) {
    printf("  entry    %s: %s", e.name.c_str(), e.bound.c_str());
    if (!e.file.empty() && e.bound != "failure") printf(", %s", e.file.c_str());
    if (!e.missing_from.empty()) printf(" (not in %s)", e.missing_from.c_str());
    if (e.searched_again) printf(" (the run-time library was looked for again, as above)");
    printf("\n");
    if (e.bound != "failure") continue;
    if (!e.box_shown) {
      printf("           would end the process, no message (the module shows one box per process)\n");
      continue;
    }
    printf("           the message box would read (caption \"%s\", style 0x%lX), then the process ends with -1:\n",
           e.box_caption.c_str(), e.box_style);
    size_t at = 0;
    while (at < e.box_text.size()) {
      const size_t nl = e.box_text.find('\n', at);
      if (nl == std::string::npos) {
        printf("           | %s\n           (no line feed at the end)\n", e.box_text.substr(at).c_str());
        break;
      }
      printf("           | %s\n", e.box_text.substr(at, nl - at).c_str());
      at = nl + 1;
    }
  }
  printf("\nverdict  %s\n", r.verdict.c_str());
}

std::string json(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\')
      out += '\\', out += ch;
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c >= 0x7F)
      out += format("\\u%04x", c);
    else
      out += ch;
  }
  return out + "\"";
}

std::string json_or_null(const std::string& s) { return s.empty() ? "null" : json(s); }

void print_json(const run_setting& run, const module_file& file, const report& r) {
  std::string o = "{";
  o += "\"module\":" + json(run.dll) + ",\"file_version\":" + json_or_null(file_version(run.dll));
  o += format(",\"requirements\":{\"selector_flags\":%u,\"version_rule\":%u,\"version\":\"%u.%u\",\"module_flags\":%u,",
              file.needs.selector_flags, file.needs.version_rule, file.needs.major, file.needs.minor,
              static_cast<unsigned>(file.needs.module_flags));
  o += "\"text\":" + json(needs_text(file.needs)) + "}";
  o += ",\"hklm\":" + json_or_null(run.hklm) + ",\"preload\":" + json_or_null(run.preload_file);
  o += ",\"loaded\":[";
  for (size_t i = 0; i < r.probes.size(); ++i) {
    const probe& p = r.probes[i];
    o += std::string(i ? "," : "") + "{\"name\":" + json(p.name) + ",\"found\":" + (p.found ? "true" : "false");
    if (p.found)
      o += ",\"file\":" + json(p.file) + ",\"version\":" + json_or_null(r.preloaded_version) +
           ",\"outcome\":" + json(r.preloaded_outcome);
    o += "}";
  }
  o += "],\"registry\":[";
  for (size_t i = 0; i < r.registry.size(); ++i) {
    const registry_line& l = r.registry[i];
    o += std::string(i ? "," : "") + "{\"call\":" + (l.is_value ? "\"value\"" : "\"key\"") + ",\"key\":" + json(l.key);
    if (l.is_value) {
      o += ",\"value\":" + json(l.value) + format(",\"status\":%ld", l.status);
      if (l.status == ERROR_SUCCESS || l.status == ERROR_MORE_DATA)
        o += ",\"type\":" + json(type_name(l.type)) + format(",\"length\":%lu", l.length);
      std::string text;
      if (l.status == ERROR_SUCCESS) o += as_text(l.data, &text) ? ",\"text\":" + json(text) : ",\"bytes\":" + json(hex_bytes(l.data));
    } else {
      o += format(",\"status\":%ld", l.status);
    }
    o += "}";
  }
  o += format("],\"keys_opened\":%d,\"keys_closed\":%d,\"candidates\":[", r.keys_opened, r.keys_closed);
  for (size_t i = 0; i < r.candidates.size(); ++i) {
    const candidate& k = r.candidates[i];
    o += std::string(i ? "," : "") + "{\"asked\":" + json(k.asked) + ",\"how\":" +
         (k.loaded_probe ? "\"loaded\"" : "\"load\"") + ",\"found\":" + (k.file.empty() ? "false" : "true");
    if (k.file.empty())
      o += format(",\"error\":%ld", k.error);
    else
      o += ",\"file\":" + json(k.file) + ",\"version\":" + json_or_null(k.version == "none" ? "" : k.version) +
           ",\"outcome\":" + json_or_null(k.outcome);
    o += ",\"for\":" + json_or_null(k.for_entry) + ",\"line\":" + json(candidate_outcome(k)) + "}";
  }
  o += "],\"selector\":{\"letter\":" + json_or_null(r.selector.size() == 1 ? r.selector : "") +
       ",\"why\":" + json(r.selector_why) + "}";
  o += ",\"library\":" + json_or_null(r.library) + ",\"entries\":[";
  for (size_t i = 0; i < r.entries.size(); ++i) {
    const entry_line& e = r.entries[i];
    o += std::string(i ? "," : "") + "{\"name\":" + json(e.name) + ",\"bound\":" + json(e.bound) +
         ",\"file\":" + json_or_null(e.bound == "failure" ? "" : e.file) + ",\"not_in\":" + json_or_null(e.missing_from) +
         ",\"searched_again\":" + (e.searched_again ? "true" : "false");
    if (e.bound == "failure") {
      if (e.box_shown)
        o += ",\"box\":{\"text\":" + json(e.box_text) + ",\"caption\":" + json(e.box_caption) +
             format(",\"style\":%lu}", e.box_style);
      else
        o += ",\"box\":null,\"note\":\"would end the process, no message\"";
    }
    o += "}";
  }
  o += "],\"verdict\":" + json(r.verdict) + format(",\"exit_code\":%d}", r.exit_code);
  printf("%s\n", o.c_str());
}

}  // namespace

int print_report(const run_setting& run, const module_file& file, const std::vector<bound_entry>& entries, bool as_json) {
  const report r = make_report(file, entries);
  if (as_json)
    print_json(run, file, r);
  else
    print_text(run, file, r);
  fflush(stdout);
  return r.exit_code;
}

std::string json_string(const std::string& s) { return json(s); }
