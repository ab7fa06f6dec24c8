// One argument of a Windows command line, written so that the C run-time's
// parser reads it back as given: quoted when it is empty or holds a blank,
// a tab or a quote mark, with the backslashes before a quote mark, and
// before the closing quote, doubled. Shared by the tool, which starts copies
// of itself, and by the tests, which start the tool (for a wide command line
// too).
#pragma once
#include <string>

template <typename Text>
  requires requires { typename Text::value_type; }
Text command_arg(const Text& arg) {
  using ch = typename Text::value_type;
  const ch blanks[] = {' ', '\t', '"', 0};
  if (!arg.empty() && arg.find_first_of(blanks) == Text::npos) return arg;
  Text out(1, '"');
  size_t backslashes = 0;
  for (const ch c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  return out + ch('"');
}

inline std::string command_arg(const char* arg) { return command_arg(std::string(arg)); }
