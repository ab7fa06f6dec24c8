// See tool_run.h.
#include "module/tool_run.h"
#include <gtest/gtest.h>
#include <sstream>
#include "module/harness.h"

namespace {

std::string quoted(const std::string& arg) { return "\"" + arg + "\""; }

// An inheritable file for a child's output stream: a file rather than a
// pipe, so that no process that inherits it (Wine may start its background
// services from a program) keeps the reader waiting.
HANDLE output_file(const std::string& path) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

std::string read_and_remove(const std::string& path) {
  const std::vector<uint8_t> bytes = read_file_bytes(path);
  DeleteFileA(path.c_str());
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// The line count is taken through lines_of, so one message that ends in a newline counts as one
// line, not two.
void expect_bad_use(const tool_run& run, const std::string& says) {
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
}

tool_run run_tool(const std::vector<std::string>& args) {
  // The code stays -2 when the child cannot start; a child that is ended for running too long gets
  // the same code through TerminateProcess.
  tool_run r = {-2, "", ""};
  std::string command = quoted(build_path("module/braxilon-explain.exe"));
  for (const std::string& a : args) command += " " + quoted(a);
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  // The process id in the name keeps test processes that run at the same time from writing to each
  // other's files.
  const std::string stem = std::string(temp) + "braxilon-explain-" + std::to_string(GetCurrentProcessId());
  HANDLE out = output_file(stem + ".out"), err = output_file(stem + ".err");
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  std::vector<char> line(command.begin(), command.end());
  line.push_back(0);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE ||
      !CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << command;
  } else {
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << command << " did not end";
      TerminateProcess(pi.hProcess, static_cast<UINT>(-2));
      // TerminateProcess only begins the end of the child, so the exit code and the files must
      // wait until the process is really gone.
      WaitForSingleObject(pi.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.code = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  // These handles do not share deletion, so they must be closed before read_and_remove, or
  // DeleteFileA would fail and leave the files behind.
  CloseHandle(out);
  CloseHandle(err);
  r.out = read_and_remove(stem + ".out");
  r.err = read_and_remove(stem + ".err");
  return r;
}

// Empty lines inside the text are kept, but a final line end adds none: "a\r\n\r\nb\r\n" gives
// "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

std::string line_starting(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& l : lines)
    if (l.rfind(start, 0) == 0) return l;
  return "";
}

// The prefix is 13 characters long, which is what substr cuts off. The first other line after the
// box ends the search, so a second box is never joined to the first.
std::string box_text(const std::vector<std::string>& lines) {
  std::string text;
  bool in_box = false;
  for (const std::string& l : lines) {
    const bool box_line = l.rfind("           | ", 0) == 0;
    if (in_box && !box_line) break;
    if (box_line) text += l.substr(13) + "\n", in_box = true;
  }
  return text;
}

// The key includes the colon and the opening quote, so only fields written without spaces around
// the colon match, and values that are not strings are passed over.
std::vector<std::string> json_strings(const std::string& doc, const std::string& name) {
  std::vector<std::string> out;
  const std::string key = "\"" + name + "\":\"";
  for (size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at)) {
    std::string value;
    for (at += key.size(); at < doc.size() && doc[at] != '"'; ++at) {
      if (doc[at] != '\\') {
        value += doc[at];
        continue;
      }
      const char e = doc[++at];
      if (e == 'n')
        value += '\n';
      else if (e == 'u')
        value += static_cast<char>(std::stoi(doc.substr(at + 1, 4), nullptr, 16)), at += 4;
      else
        value += e;
    }
    out.push_back(value);
  }
  return out;
}

std::string json_value(const std::string& doc, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  // A field whose value opens a string, object or array is skipped and the search goes on. In
  // {"code":2,"x":"y"}, "code" gives 2, cut at the comma, and "x" gives "".
  for (size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at + 1)) {
    const size_t start = at + key.size();
    if (start < doc.size() && doc[start] != '"' && doc[start] != '{' && doc[start] != '[')
      return doc.substr(start, doc.find_first_of(",}]", start) - start);
  }
  return "";
}
