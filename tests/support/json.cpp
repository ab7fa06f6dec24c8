// The JSON reader: see json.h.
#include "support/json.h"
#include <cstdlib>

namespace {

const json_value no_value;
const std::string no_text;

// A recursive descent over s: value handles one value and calls itself for members and items. Once
// ok turns false it stays false, and callers unwind with a partial value that parse_json drops.
struct reader {
  const std::string& s;
  size_t at = 0;
  bool ok = true;

  void blanks() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
  }
  bool take(char c) {
    blanks();
    if (at < s.size() && s[at] == c) return ++at, true;
    return false;
  }
  // Moves past w only on a full match. The position must not lie beyond the end, where compare
  // would throw; value checks that first.
  bool word(const char* w) {
    const std::string t = w;
    if (s.compare(at, t.size(), t) != 0) return false;
    at += t.size();
    return true;
  }
  static void put_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  // Starts just after the opening quote and consumes the closing one.
  std::string string_body() {
    std::string out;
    while (at < s.size() && s[at] != '"') {
      char c = s[at++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= s.size()) break;
      c = s[at++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u':
          if (at + 4 > s.size()) return ok = false, out;
          put_utf8(out, static_cast<unsigned>(strtoul(s.substr(at, 4).c_str(), nullptr, 16)));
          at += 4;
          break;
        default: out += c;
      }
    }
    if (at >= s.size()) ok = false;
    ++at;
    return out;
  }
  json_value value(int depth) {
    json_value v;
    blanks();
    // Bounds the recursion, so deeply nested input fails instead of exhausting the stack.
    if (depth > 64 || at >= s.size()) return ok = false, v;
    const char c = s[at];
    if (c == '{') {
      ++at;
      v.kind = json_value::object;
      // The loop below demands a member, so the empty object must be handled first.
      if (take('}')) return v;
      do {
        if (!take('"')) return ok = false, v;
        const std::string name = string_body();
        if (!take(':')) return ok = false, v;
        // A repeated name keeps its last value.
        v.fields[name] = value(depth + 1);
      } while (ok && take(','));
      if (!take('}')) ok = false;
    } else if (c == '[') {
      ++at;
      v.kind = json_value::array;
      if (take(']')) return v;
      do v.items.push_back(value(depth + 1));
      while (ok && take(','));
      if (!take(']')) ok = false;
    } else if (c == '"') {
      ++at;
      v.kind = json_value::string;
      v.text = string_body();
    } else if (word("true")) {
      v.kind = json_value::boolean, v.flag = true;
    } else if (word("false")) {
      v.kind = json_value::boolean;
    } else if (word("null")) {
    } else {
      char* end = nullptr;
      v.num = strtod(s.c_str() + at, &end);
      // No characters consumed means that no number starts here, which also rejects misspelled
      // words.
      if (end == s.c_str() + at) return ok = false, v;
      v.kind = json_value::number;
      at = static_cast<size_t>(end - s.c_str());
    }
    return v;
  }
};

}  // namespace

const json_value& json_value::operator[](const std::string& name) const {
  const auto f = fields.find(name);
  return f == fields.end() ? no_value : f->second;
}

const std::string& json_value::str() const { return kind == string ? text : no_text; }

json_value parse_json(const std::string& text, bool* ok) {
  reader r{text};
  json_value v = r.value(0);
  r.blanks();
  *ok = r.ok && r.at == text.size();
  return *ok ? v : json_value();
}
