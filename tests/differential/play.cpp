// The two sides of a play in the same lines: see play.h.
#include "differential/play.h"
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include "support/json.h"

namespace {

// Line feeds and backslashes made visible, so that every line stays one line.
std::string escaped(const std::string& s) {
  // A backslash is doubled because a path such as C:\new holds a backslash before an n, which
  // unescaped would otherwise turn into a line feed. Written as C:\\new, it comes back as it was.
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Undoes escaped in one pass from the left. Each pair is consumed whole, so an escaped backslash
// followed by a plain n stays those two characters. A backslash at the very end has no partner and
// is kept.
std::string unescaped(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    out += s[++i] == 'n' ? '\n' : s[i];
  }
  return out;
}

// Shared by play_value_line and tool_play_record, so both sides spell a value alike. With a
// nonzero status the shown text is dropped and the error number stands in its place.
std::string value_line(const std::string& path, const std::string& name, long status, const std::string& shown) {
  std::string out = "value " + path + " \"" + name + "\": ";
  if (status != 0) return out + "error " + std::to_string(status);
  return out + shown;
}

bool starts_nocase(const std::string& s, const char* prefix) { return _strnicmp(s.c_str(), prefix, strlen(prefix)) == 0; }

// Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so a bare name comes back
// whole.
std::string base_of(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

// What the tool says the module made of a main library: its result, and a
// refusal's reason and the version it went by.
std::string verdict_of(const json_value& library) {
  const std::string& result = library["result"].str();
  if (result == "accepted") return ", accepted";
  // Any other result adds nothing, and the library's line then ends with its file.
  if (result != "refused") return "";
  const json_value& refusal = library["refusal"];
  if (refusal["reason"].str() == "version") return ", " + play_refused_as(refusal["version"].str());
  if (refusal["reason"].str() == "variant") return ", " + play_refused_for_variant();
  return ", refused, no reason given";
}

}  // namespace

std::string play_probe_line(const std::string& name, const std::string& file) {
  return "loaded? " + name + ": " + (file.empty() ? "no" : file);
}

std::string play_load_line(const std::string& asked, const std::string& file, unsigned long error) {
  return "load \"" + asked + "\": " + (file.empty() ? "not found (error " + std::to_string(error) + ")" : file);
}

std::string play_key_line(const std::string& path, long status) {
  return "key " + path + ": " + (status == 0 ? std::string("opened") : "error " + std::to_string(status));
}

// The bytes as the report shows them: text when they are printable up to a
// NUL with nothing but NULs after it, otherwise in hex.
std::string play_value_line(const std::string& path, const std::string& name, long status, const std::string& data) {
  // Without a NUL, substr(0, npos) takes all the bytes. The bytes 36 2E 30 00 show as "6.0", while
  // 36 2E 30 00 58 show as bytes 36 2E 30 00 58, since something follows the NUL.
  const size_t nul = data.find('\0');
  const std::string head = data.substr(0, nul);
  bool text = nul == std::string::npos || data.find_first_not_of('\0', nul) == std::string::npos;
  for (char c : head) text = text && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  if (text) return value_line(path, name, status, "\"" + head + "\"");
  std::string hex = "bytes";
  char two[4];
  // The cast matters where char is signed: 0x80 would widen to FFFFFF80, and the four-byte buffer
  // would cut that to FF.
  for (char c : data) snprintf(two, sizeof two, " %02X", static_cast<unsigned char>(c)), hex += two;
  return value_line(path, name, status, hex);
}

// The text is escaped here and once more by write_play_record. Reading takes off one layer, so a
// box read back still equals one that tool_play_record builds directly.
std::string play_box_line(const std::string& caption, unsigned long style, const std::string& text) {
  char s[16];
  snprintf(s, sizeof s, "0x%lX", style);
  return "\"" + caption + "\" " + s + " " + escaped(text);
}

std::string play_refused_as(const std::string& version) { return "refused as " + version; }
std::string play_refused_for_variant() { return "refused for the variant"; }

// Binary mode keeps line ends as single line feeds. The outcome is written unescaped yet unescaped
// on reading, so it must hold no backslash or line feed.
void write_play_record(const std::string& path, const play_record& r) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "O " << r.outcome << "\n";
  if (!r.box.empty()) out << "B " << escaped(r.box) << "\n";
  for (const std::string& l : r.registry) out << "R " << escaped(l) << "\n";
  for (const std::string& l : r.libraries) out << "L " << escaped(l) << "\n";
}

// An unopened file leaves *r untouched, but a bad line found later leaves it partly filled. A
// record without an O line is rejected too.
bool read_play_record(const std::string& path, play_record* r) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  *r = play_record{};
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 2 || line[1] != ' ') return false;
    const std::string v = unescaped(line.substr(2));
    switch (line[0]) {
      case 'O': r->outcome = v, any = true; break;
      case 'B': r->box = v; break;
      case 'R': r->registry.push_back(v); break;
      case 'L': r->libraries.push_back(v); break;
      default: return false;
    }
  }
  return any;
}

bool tool_play_record(const std::string& text, int exit_code, play_record* r, std::string* why) {
  bool ok = false;
  const json_value doc = parse_json(text, &ok);
  if (!ok || doc.kind != json_value::object) return *why = "the output is not one JSON document", false;
  // Codes 0 and 1 are the two that come with a usable report. Both early returns set *why and
  // leave *r as it was.
  if (exit_code != 0 && exit_code != 1) return *why = "exit code " + std::to_string(exit_code), false;
  *r = play_record{};
  r->outcome = exit_code == 0 ? "OK" : "FAILS";

  // The entries up to the first that ends in the failure report: the
  // process ends there, and nothing after it happens.
  std::vector<std::string> reached;
  for (const json_value& e : doc["entries"].items) {
    // Added before the failure check, so that the loads made for the failing entry itself still
    // count below.
    reached.push_back(e["name"].str());
    const json_value& box = e["box"];
    if (e["bound"].str() == "failure") {
      if (box.kind == json_value::object)
        r->box = play_box_line(box["caption"].str(), static_cast<unsigned long>(box["style"].num), box["text"].str());
      break;
    }
  }
  for (const json_value& v : doc["registry"].items) {
    const long status = static_cast<long>(v["status"].num);
    if (v["call"].str() == "key") {
      r->registry.push_back(play_key_line(v["key"].str(), status));
      continue;
    }
    std::string shown;
    if (v["text"].kind == json_value::string) shown = "\"" + v["text"].str() + "\"";
    else if (v["bytes"].kind == json_value::string) shown = "bytes " + v["bytes"].str();
    // The shown text has to match play_value_line character for character, quotes and the "bytes "
    // prefix included, or equal values would be reported as different.
    r->registry.push_back(value_line(v["key"].str(), v["value"].str(), status, shown));
  }
  // These probes go in ahead of the candidates because play_differences compares the lists in
  // order.
  for (const json_value& p : doc["loaded"].items)
    r->libraries.push_back(play_probe_line(p["name"].str(), p["found"].flag ? p["file"].str() : "") +
                           (p["found"].flag ? verdict_of(p) : ""));
  for (const json_value& k : doc["candidates"].items) {
    const std::string& for_entry = k["for"].str();
    // A candidate tied to no entry counts whatever happened. One tied to an entry counts if that
    // entry was reached: when the second of three entries fails, the third one's loads are left
    // out.
    bool happened = for_entry.empty();
    for (const std::string& e : reached) happened = happened || e == for_entry;
    if (!happened) continue;
    const std::string file = k["found"].flag ? k["file"].str() : "";
    if (k["how"].str() == "loaded") {
      r->libraries.push_back(play_probe_line(k["asked"].str(), file));
      continue;
    }
    std::string line = play_load_line(k["asked"].str(), file, static_cast<unsigned long>(k["error"].num));
    // Libraries whose base name starts with WEXO, in either case, get no verdict, and neither does
    // a load that found no file.
    if (!file.empty() && !starts_nocase(base_of(k["asked"].str()), "WEXO")) line += verdict_of(k);
    r->libraries.push_back(line);
  }
  return true;
}

// The lists must agree in length and order as well as content, so the same lines in another order
// count as a difference.
std::vector<std::string> play_differences(const play_record& host, const play_record& tool) {
  std::vector<std::string> out;
  if (host.outcome != tool.outcome) out.push_back("outcome");
  if (host.box != tool.box) out.push_back("box");
  if (host.registry != tool.registry) out.push_back("registry");
  if (host.libraries != tool.libraries) out.push_back("libraries");
  return out;
}

std::string play_text(const play_record& r) {
  std::ostringstream out;
  out << "    outcome  " << r.outcome << "\n";
  if (!r.box.empty()) out << "    box      " << r.box << "\n";
  for (const std::string& l : r.registry) out << "    registry " << l << "\n";
  for (const std::string& l : r.libraries) out << "    library  " << l << "\n";
  return out.str();
}
