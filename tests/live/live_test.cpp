// braxilon-explain --pid against real host programs (live_host.cpp), each
// started in a folder of its own as a customer's program is, with its own
// private HKEY_LOCAL_MACHINE. The hosts that change the DLL search
// themselves show the module's real box (under Xvfb): the tool must name
// the library the box names, its folder and version, and give a fix that,
// followed, makes the next run succeed; the box stays up while the tool
// reads and its dismissal ends the host with -1, as before. Hosts that stay
// alive with their stubs bound, half bound, bound into the object-support
// library or to the null entry: the stub states must match what the host's
// own recorders saw, and the host must go on working. Then two copies of
// the module, each refusal, a process that ends while it is read, a box
// whose thread does not answer and a stub held in the middle of its rewrite.
// Every document is checked against the schema.
#include <gtest/gtest.h>
#include <algorithm>
#include <sstream>
#include "support/tool_run.h"
#include "support/harness.h"
#include "support/process.h"
#include "support/screenshot.h"

namespace {

constexpr DWORD host_ready_ms = 30000;
constexpr DWORD host_exit_ms = 30000;

std::string rt(const char* variant, const char* file) {
  return build_path((std::string("tests/rt/") + variant + "/" + file).c_str());
}

bool copy_file(const std::string& from, const std::string& to) {
  return CopyFileW(utf16_of(from).c_str(), utf16_of(to).c_str(), FALSE) != FALSE;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of('\\')); }

// A folder of this test process below the temporary folder, removed at the
// end; each case lays out its own program folder and libraries there.
class scratch {
 public:
  scratch() {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    root_ = std::string(temp) + "bxlive" + std::to_string(GetCurrentProcessId());
    remove_tree(utf16_of(root_));
    CreateDirectoryA(root_.c_str(), nullptr);
  }
  ~scratch() { remove_tree(utf16_of(root_)); }
  // A new folder below the root.
  std::string folder(const std::string& name) const {
    const std::string f = root_ + "\\" + name;
    CreateDirectoryA(f.c_str(), nullptr);
    return f;
  }
  // A folder holding copies of the given files.
  std::string folder_with(const std::string& name, const std::vector<std::string>& files) const {
    const std::string f = folder(name);
    for (const std::string& file : files) EXPECT_TRUE(copy_file(file, f + "\\" + file.substr(file.find_last_of('\\') + 1))) << file;
    return f;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// What the host's recorders saw of one look-up.
struct lookup {
  std::string name, file;
  uint32_t address;
  uint32_t error;
};

struct host_log {
  std::vector<lookup> lookups;
  bool box = false;
  int calls = 0, fours = 0;
  bool ready = false;
};

host_log read_log(const std::string& path) {
  host_log log;
  // Opened as the host replacing it can bear.
  HANDLE f = CreateFileW(utf16_of(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  std::string text;
  if (f != INVALID_HANDLE_VALUE) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got) text.append(buffer, got);
    CloseHandle(f);
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("lookup ", 0) == 0) {
      std::istringstream fields(line.substr(7));
      lookup l;
      std::string address, error;
      std::getline(fields, l.name, '\t');
      std::getline(fields, l.file, '\t');
      std::getline(fields, address, '\t');
      std::getline(fields, error, '\t');
      l.address = static_cast<uint32_t>(strtoul(address.c_str(), nullptr, 16));
      l.error = static_cast<uint32_t>(strtoul(error.c_str(), nullptr, 10));
      log.lookups.push_back(l);
    } else if (line == "box") {
      log.box = true;
    } else if (line.rfind("calls ", 0) == 0) {
      sscanf(line.c_str(), "calls %d %d", &log.calls, &log.fours);
    } else if (line == "ready") {
      log.ready = true;
    }
  }
  return log;
}

// The host's set-up: its options besides --hklm and --log, where its
// program lies, its working directory and its environment.
struct host_setup {
  std::vector<std::string> args;
  std::string program_folder;  // live_host.exe is copied there
  std::string cwd;             // "": the program folder
  std::string path_env;        // "": the test's own PATH
};

class host {
 public:
  host(const host_setup& s, const std::string& hklm, const std::string& log) : log_(log) {
    DeleteFileA(log.c_str());
    const std::string exe = s.program_folder + "\\live_host.exe";
    EXPECT_TRUE(copy_file(build_path("tests/live_host.exe"), exe));
    std::vector<std::string> args = {"--hklm", hklm, "--log", log};
    args.insert(args.end(), s.args.begin(), s.args.end());
    process_start how;
    how.cwd = s.cwd.empty() ? s.program_folder : s.cwd;
    if (!s.path_env.empty()) how.environment.push_back({"PATH", s.path_env});
    p_ = start_process(exe, args, how);
    EXPECT_NE(p_.pi.hProcess, nullptr) << "live_host did not start: " << p_.error;
  }
  ~host() {
    if (!p_.pi.hProcess) return;
    if (WaitForSingleObject(p_.pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(p_.pi.hProcess, 99);
    wait_for_process(p_, host_exit_ms);
  }
  DWORD pid() const { return p_.pi.dwProcessId; }
  HANDLE process() const { return p_.pi.hProcess; }
  // Waits until the log says ready and, with box, until the box is on the screen.
  bool ready(bool box, HWND* window = nullptr) {
    for (DWORD waited = 0; waited < host_ready_ms; waited += 50, Sleep(50)) {
      const host_log log = read_log(log_);
      if (!log.ready || (box && !log.box)) {
        if (WaitForSingleObject(p_.pi.hProcess, 0) == WAIT_OBJECT_0) return false;
        continue;
      }
      if (!box) return true;
      if (HWND w = find_message_box(pid())) {
        if (window) *window = w;
        return true;
      }
    }
    return false;
  }
  host_log log() const { return read_log(log_); }
  // Ends it as a person would: OK on its box.
  void dismiss(HWND box) { PostMessageA(box, WM_COMMAND, IDOK, 0); }
  // Waits for its end and gives its exit code (-2 when it did not end).
  int exit_code() {
    process_run r = wait_for_process(p_, host_exit_ms);
    p_.pi.hProcess = nullptr;
    return r.ran ? static_cast<int>(r.code) : -2;
  }

 private:
  std::string log_;
  started_process p_{};
};

// The case's world: a scratch folder, an empty private HKLM, the tool.
struct world {
  scratch dirs;
  registry_sandbox hklm;
  std::string log(const char* name) const { return dirs.root() + "\\" + name + ".log"; }
  tool_run live(DWORD pid, bool json = true) const {
    std::vector<std::string> args = {"--pid", std::to_string(pid), "--hklm", hklm.root()};
    if (json) args.push_back("--json");
    return run_tool(args);
  }
};

// A host whose program lies in a folder of its own, with args and, when
// given, the PATH it inherits.
host_setup host_in_own_folder(const world& w, std::vector<std::string> args, const std::string& path_env = "") {
  host_setup s;
  s.program_folder = w.dirs.folder("program");
  s.args = std::move(args);
  s.path_env = path_env;
  return s;
}

// The event a host given --hold waits for, and setting it.
std::string hold_event() { return "bxlive_go_" + std::to_string(GetCurrentProcessId()); }
void release(const std::string& event) {
  HANDLE go = OpenEventA(EVENT_MODIFY_STATE, FALSE, event.c_str());
  ASSERT_NE(go, nullptr) << "no event " << event;
  SetEvent(go);
  CloseHandle(go);
}

const json_value& first_module(const json_value& doc) { return doc["modules"].items.at(0); }

const json_value* entry_named(const json_value& module, const std::string& name) {
  for (const json_value& e : module["entries"].items)
    if (e["name"].str() == name) return &e;
  return nullptr;
}

std::string standard_path() {
  char path[32768];
  const DWORD n = GetEnvironmentVariableA("PATH", path, sizeof path);
  return std::string(path, n < sizeof path ? n : 0);
}

// --- hosts that change the search themselves, with their box up ---------------

// What the fix tells a person to do, done: a library of the version
// required in the place the fix names.
void follow_fix(const json_value& doc) {
  const std::string kind = doc["fix_kind"].str();
  const json_value& a = doc["fix_arguments"];
  if (kind == "replace_refused") {
    const std::string file = a["file"].str();
    const bool m = lower(file).find("zumrilm") != std::string::npos;
    EXPECT_TRUE(copy_file(rt(m ? "v51m" : "v51s", m ? "ZUMRILM.DLL" : "ZUMRILS.DLL"), file)) << file;
  } else if (kind == "put_in_program_folder") {
    EXPECT_TRUE(copy_file(rt("v51s", "ZUMRILS.DLL"), a["folder"].str() + "\\ZUMRILS.DLL")) << a["folder"].str();
  } else {
    ADD_FAILURE() << "a fix this test cannot follow: " << kind;
  }
}

struct search_row {
  const char* name;
  // The set-up, given the scratch folders: "legacy" holds a 4.0 ZUMRILS.DLL,
  // "v51" the 5.1 stand-in's folder; the host's inherited PATH starts with it
  // where the row says.
  std::vector<std::string> args;
  bool v51_on_inherited_path;
  const char* box_line;          // the line of the box that says what was found
  const char* fix_kind;
  const char* fix_folder;        // "legacy" or "program": where the fix points
  bool prediction_agrees;
  const char* difference;        // prediction.difference, null when it agrees
};
void PrintTo(const search_row& r, std::ostream* os) { *os << r.name; }

const char* const refused_line =
    "An attempt was made to bind to a run-time library for Quillmere (on the system path) but that library is "
    "version 4.0 and does not meet the necessary dynamic binding requirements";
const char* const preloaded_line =
    "The dynamic binding requirements for this EXE/DLL are incompatible with the run-time library that is already "
    "loaded";
const char* const not_found_line =
    "An attempt was made to bind to a run-time library for Quillmere (on the system path) but the library could not "
    "be found or the product was not installed correctly";

const search_row search_rows[] = {
    {"DllDirectory", {"--dll-directory", "{legacy}"}, true, refused_line, "replace_refused", "legacy", false,
     "search_changed"},
    {"OwnPath", {"--path", "{legacy};{system}"}, true, refused_line, "replace_refused", "legacy", true, nullptr},
    {"AddedDirectory", {"--add-dll-directory", "{legacy}", "--default-dll-directories", "0x1000"}, true, refused_line,
     "replace_refused", "legacy", false, "search_changed"},
    {"DefaultDirectories", {"--default-dll-directories", "0x1000"}, true, not_found_line, "put_in_program_folder",
     "program", false, "search_narrowed"},
    {"LibraryLoadedFirst", {"--preload", "{legacy}\\ZUMRILS.DLL"}, true, preloaded_line, "replace_refused", "legacy",
     false, "preloaded"},
};

class SearchChanged : public testing::TestWithParam<search_row> {};

TEST_P(SearchChanged, LiveReportNamesWhatTheBoxNamesAndItsFixWorks) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (the test scripts start Xvfb)";
  const search_row& r = GetParam();
  world w;
  const std::string program = w.dirs.folder("program");
  const std::string legacy = w.dirs.folder_with("legacy", {rt("v40s", "ZUMRILS.DLL")});
  char system[MAX_PATH];
  GetSystemDirectoryA(system, sizeof system);
  host_setup s;
  s.program_folder = program;
  for (std::string a : r.args) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{legacy}", legacy}, {"{system}", system}})
      for (size_t at; (at = a.find(from)) != std::string::npos;) a.replace(at, from.size(), to);
    s.args.push_back(a);
  }
  s.args.push_back("--module");
  s.args.push_back(build_path("module/braxilon.dll"));
  if (r.v51_on_inherited_path) s.path_env = folder_of(rt("v51s", "ZUMRILS.DLL")) + ";" + standard_path();

  HWND box = nullptr;
  {
    host h(s, w.hklm.root(), w.log("first"));
    ASSERT_TRUE(h.ready(true, &box)) << "no box from the host";
    const tool_run text = w.live(h.pid(), false);
    const tool_run run = w.live(h.pid());
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(text.code, 1) << text.err;
    const json_value doc = report_json(run);
    const json_value& m = first_module(doc);
    EXPECT_EQ(m["build"].str(), "same");
    // The box the tool read off the screen is the module's own message.
    ASSERT_EQ(doc["boxes"].items.size(), 1u);
    const std::string box_text = doc["boxes"].items[0]["text"].str();
    EXPECT_NE(box_text.find(r.box_line), std::string::npos) << box_text;
    EXPECT_EQ(m["state"]["report_text"].str(), box_text);
    EXPECT_TRUE(m["box_is_report_text"].flag);
    EXPECT_EQ((*entry_named(m, "qX_ld_dynlnk_lib_check"))["end"].str(), "failure_entry");
    // The box is up, on the thread that claimed it.
    EXPECT_EQ(m["state"]["box_stage"].str(), "up");
    EXPECT_EQ(m["state"]["box_thread"].num, doc["boxes"].items[0]["thread"].num);
    // The fix names the library's folder and its version, or the folder to put one in.
    EXPECT_EQ(doc["fix_kind"].str(), r.fix_kind) << doc["fix"].str();
    const json_value& a = doc["fix_arguments"];
    const std::string where = std::string(r.fix_folder) == "legacy" ? legacy : program;
    if (std::string(r.fix_kind) == "replace_refused") {
      EXPECT_EQ(lower(a["file"].str()), lower(legacy + "\\ZUMRILS.DLL"));
      EXPECT_EQ(a["version"].str(), "4.0");
      EXPECT_NE(doc["fix"].str().find(legacy), std::string::npos) << doc["fix"].str();
    } else {
      EXPECT_EQ(lower(a["folder"].str()), lower(where));
    }
    // What the plain report predicts from the process's own program folder,
    // working directory and PATH, and how it squares with the box.
    const json_value& p = doc["prediction"];
    EXPECT_TRUE(p["run"].flag) << p["line"].str();
    EXPECT_EQ(p["agrees"].flag, r.prediction_agrees) << p["words"].str();
    EXPECT_EQ(p["difference"].str(), r.difference ? r.difference : "");
    EXPECT_EQ(lower(p["report"]["host"]["program_folder"].str()), lower(program + "\\"));
    // The text report says the same.
    const std::vector<std::string> lines = lines_of(text.out);
    EXPECT_EQ(line_starting(lines, "verdict  "), "verdict  " + doc["verdict"].str());
    EXPECT_EQ(line_starting(lines, "fix      "), "fix      " + doc["fix"].str());
    // Read, not disturbed: the box is still there, and OK ends the host with -1.
    EXPECT_EQ(find_message_box(h.pid()), box);
    h.dismiss(box);
    EXPECT_EQ(h.exit_code(), -1);
    follow_fix(doc);
  }
  host again(s, w.hklm.root(), w.log("again"));
  EXPECT_EQ(again.exit_code(), 0) << "the next run does not succeed after the fix";
  EXPECT_FALSE(again.log().box);
}

INSTANTIATE_TEST_SUITE_P(Rows, SearchChanged, testing::ValuesIn(search_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// --- hosts that go on working: the stubs as the host's recorders saw them ------------

struct stub_row {
  const char* name;
  std::vector<std::string> libraries;  // "variant/FILE" copied into the host's library folder, on its PATH
  std::vector<std::string> args;
  // Per entry, how it must have ended (live_end's name), in table order.
  std::vector<const char*> ends;
  const char* fix_kind;
  int exit_code;
};
void PrintTo(const stub_row& r, std::ostream* os) { *os << r.name; }

const char* const table_order[] = {"_qXginitdat_dll",        "_qXgprogchain",           "_qXgprogcheckexit",
                                   "_qXgprogunchain",        "_qXgtypecheck",           "qX_ld_load_ldnames",
                                   "qX_ld_load_ldnames_lock", "qX_ld_load_ldnames_unlock", "qX_ld_dynlnk_lib_check",
                                   "qX_ld_dynlnk_lib_init",  "qX_ld_dynlnk_lib_deinit"};

const stub_row stub_rows[] = {
    {"AllBound", {"v51s/ZUMRILS.DLL"}, {"--bind-all"}, std::vector<const char*>(11, "main_library"), "none", 0},
    {"SomeNotYetBound",
     {"v51s/ZUMRILS.DLL"},
     {},
     {"main_library", "main_library", "not_bound", "main_library", "main_library", "main_library", "main_library",
      "main_library", "main_library", "main_library", "not_bound"},
     "none",
     0},
    {"ObjectSupport",
     {"missing_s/ZUMRILS.DLL", "wexos_init/WEXOS.DLL"},
     {},
     {"main_library", "main_library", "not_bound", "main_library", "main_library", "main_library", "main_library",
      "object_support", "main_library", "object_support", "not_bound"},
     "none",
     0},
    {"NullEntry",
     {"missing_s/ZUMRILS.DLL", "wexos_unloads/WEXOS.DLL"},
     {},
     {"null_entry", "null_entry", "not_bound", "null_entry", "null_entry", "null_entry", "null_entry", "null_entry",
      "outside", "object_support", "not_bound"},
     "library_unloaded",
     1},
};

class StubStates : public testing::TestWithParam<stub_row> {};

TEST_P(StubStates, MatchWhatTheHostsRecordersSawAndTheHostGoesOn) {
  const stub_row& r = GetParam();
  world w;
  std::vector<std::string> files;
  for (const std::string& l : r.libraries) files.push_back(rt(l.substr(0, l.find('/')).c_str(), l.substr(l.find('/') + 1).c_str()));
  const std::string libraries = w.dirs.folder_with("libraries", files);
  host_setup s;
  s.program_folder = w.dirs.folder("program");
  s.path_env = libraries + ";" + standard_path();
  const std::string event = hold_event();
  s.args = {"--module", build_path("module/braxilon.dll"), "--hold", event, "--again"};
  s.args.insert(s.args.end(), r.args.begin(), r.args.end());
  host h(s, w.hklm.root(), w.log("host"));
  ASSERT_TRUE(h.ready(false)) << "the host did not get ready";
  const tool_run run = w.live(h.pid());
  EXPECT_EQ(run.code, r.exit_code) << run.err;
  const json_value doc = report_json(run);
  EXPECT_EQ(doc["fix_kind"].str(), r.fix_kind) << doc["fix"].str();
  const json_value& m = first_module(doc);
  ASSERT_EQ(m["entries"].items.size(), r.ends.size());
  const host_log log = h.log();
  for (size_t e = 0; e < r.ends.size(); ++e) {
    const json_value& entry = m["entries"].items[e];
    const std::string name = table_order[e];
    EXPECT_EQ(entry["name"].str(), name);
    EXPECT_EQ(entry["end"].str(), r.ends[e]) << name << ": " << entry["line"].str();
    // The host's recorders: the look-ups of this entry, in order.
    std::vector<lookup> seen;
    for (const lookup& l : log.lookups)
      if (l.name == name) seen.push_back(l);
    const std::string end = entry["end"].str();
    if (end == "outside") {
      // Bound to the main library, which is gone: its jump leads where that library was.
      ASSERT_FALSE(seen.empty()) << name << " was never looked up";
      EXPECT_EQ(static_cast<uint32_t>(entry["target"].num), seen.back().address) << name;
      EXPECT_TRUE(m["state"]["main_handle_stale"].flag);
    } else if (end == "main_library" || end == "object_support") {
      // Bound where the last look-up found it: the same address, in the same file, at its own export.
      ASSERT_FALSE(seen.empty()) << name << " was never looked up";
      EXPECT_EQ(static_cast<uint32_t>(entry["target"].num), seen.back().address) << name;
      EXPECT_EQ(lower(entry["file"].str()), lower(seen.back().file)) << name;
      EXPECT_EQ(entry["export"].str(), name);
    } else if (end == "not_bound") {
      EXPECT_TRUE(seen.empty()) << name << " was looked up, yet reads as not bound";
      EXPECT_EQ(entry["state"].str(), "unbound");
    } else if (end == "null_entry") {
      ASSERT_FALSE(seen.empty()) << name;
      EXPECT_EQ(seen.back().address, 0u) << name << " was found, yet reads as the null entry";
      EXPECT_EQ(seen.back().error, static_cast<uint32_t>(ERROR_MOD_NOT_FOUND)) << name;
    }
  }
  // Still working, and undisturbed: one more call, then its own exit.
  release(event);
  const int code = h.exit_code();
  if (r.exit_code == 0) EXPECT_EQ(code, 0) << "a call after the read did not give status 4";
  else EXPECT_NE(code, -2) << "the host did not end by itself";
}

INSTANTIATE_TEST_SUITE_P(Rows, StubStates, testing::ValuesIn(stub_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// Two copies of the module, from two folders: each read with its own state;
// only the first was called.
TEST(LiveCopies, TwoCopiesFromTwoFolders) {
  world w;
  const std::string one = w.dirs.folder_with("one", {build_path("module/braxilon.dll")});
  const std::string two = w.dirs.folder_with("two", {build_path("module/braxilon.dll")});
  host_setup s;
  s.program_folder = w.dirs.folder("program");
  s.path_env = folder_of(rt("v51s", "ZUMRILS.DLL")) + ";" + standard_path();
  const std::string event = hold_event();
  s.args = {"--module", one + "\\braxilon.dll", "--module", two + "\\braxilon.dll", "--hold", event};
  host h(s, w.hklm.root(), w.log("host"));
  ASSERT_TRUE(h.ready(false));
  const tool_run run = w.live(h.pid());
  EXPECT_EQ(run.code, 0) << run.err;
  const json_value doc = report_json(run);
  ASSERT_EQ(doc["modules"].items.size(), 2u);
  const json_value& a = doc["modules"].items[0];
  const json_value& b = doc["modules"].items[1];
  EXPECT_EQ(lower(a["path"].str()), lower(one + "\\braxilon.dll"));
  EXPECT_EQ(lower(b["path"].str()), lower(two + "\\braxilon.dll"));
  EXPECT_EQ(a["counts"]["main_library"].num, 9);
  EXPECT_EQ(b["counts"]["not_bound"].num, 11);
  EXPECT_EQ(a["state"]["outcome"].str(), "accepted");
  EXPECT_EQ(b["state"]["outcome"].str(), "not_yet");
  EXPECT_NE(a["state"]["main_library"].kind, json_value::null);
  EXPECT_EQ(b["state"]["main_library"].kind, json_value::null);
}

// --- refusals: one line, exit code 2, nothing on the output --------------------------

TEST(LiveRefusal, NoSuchProcess) { expect_bad_use(run_tool({"--pid", "1073741820"}), "no process 1073741820"); }

TEST(LiveRefusal, NotANumber) { expect_bad_use(run_tool({"--pid", "12a"}), "--pid"); }

TEST(LiveRefusal, WithOptionsOfAPrediction) {
  expect_bad_use(run_tool({"--pid", "4", "--dll-directory", "C:\\"}), "--pid");
  expect_bad_use(run_tool({"--pid", "4", "--call"}), "--pid");
}

TEST(LiveRefusal, NoModuleInIt) {
  world w;
  const host_setup s = host_in_own_folder(w, {"--hold", hold_event()});
  host h(s, w.hklm.root(), w.log("host"));
  ASSERT_TRUE(h.ready(false));
  expect_bad_use(w.live(h.pid()), "no braxilon.dll");
}

// A process the user may not read: one made with a security descriptor that
// grants nothing.
TEST(LiveRefusal, AccessDenied) {
  world w;
  const std::string program = w.dirs.folder("program");
  const std::string exe = program + "\\live_host.exe";
  ASSERT_TRUE(copy_file(build_path("tests/live_host.exe"), exe));
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  ACL acl;
  InitializeAcl(&acl, sizeof acl, ACL_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE);
  SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
  std::string line = "\"" + exe + "\" --hklm " + w.hklm.root() + " --log \"" + w.log("host") + "\" --hold bxlive_denied";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessA(nullptr, &line[0], &sa, nullptr, FALSE, 0, nullptr, program.c_str(), &si, &pi));
  for (int i = 0; i < 600 && !read_log(w.log("host")).ready; ++i) Sleep(50);
  expect_bad_use(w.live(pi.dwProcessId), "access");
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, host_exit_ms);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// Only in the layout of 64-bit Windows: a 64-bit program.
TEST(LiveRefusal, SixtyFourBitProcess) {
  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  if (!wow64) GTEST_SKIP() << "32-bit Windows has no 64-bit process";
  char windows[MAX_PATH];
  GetWindowsDirectoryA(windows, sizeof windows);
  // sysnative: the 64-bit system folder as a 32-bit program names it. The
  // shell waits on its input, a pipe held here, and starts nothing of its
  // own that could outlive it; its output goes nowhere.
  std::string line = std::string("\"") + windows + "\\sysnative\\cmd.exe\" /q /k";
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE input = nullptr, feed = nullptr;
  ASSERT_TRUE(CreatePipe(&input, &feed, &inherit, 0));
  SetHandleInformation(feed, HANDLE_FLAG_INHERIT, 0);
  HANDLE nowhere = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input, si.hStdOutput = nowhere, si.hStdError = nowhere;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  CloseHandle(input);
  CloseHandle(nowhere);
  BOOL its = TRUE;
  IsWow64Process(pi.hProcess, &its);
  EXPECT_FALSE(its) << "cmd.exe from sysnative is not a 64-bit process";
  expect_bad_use(run_tool({"--pid", std::to_string(pi.dwProcessId)}), "64-bit");
  TerminateProcess(pi.hProcess, 0);
  CloseHandle(feed);
  WaitForSingleObject(pi.hProcess, host_exit_ms);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// A process that has ended, while a handle to it keeps its id.
TEST(LiveRefusal, EndedBeforeTheRead) {
  world w;
  const host_setup s = host_in_own_folder(w, {"--module", build_path("module/braxilon.dll"), "--calls", "0"});
  host h(s, w.hklm.root(), w.log("host"));
  ASSERT_EQ(WaitForSingleObject(h.process(), host_exit_ms), WAIT_OBJECT_0);
  expect_bad_use(w.live(h.pid()), "ended");
}

// One that ends while it is read: its box's thread ends the process when the
// tool asks the box for its text.
TEST(LiveRefusal, EndedWhileItWasRead) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (the test scripts start Xvfb)";
  world w;
  const host_setup s = host_in_own_folder(w, {"--module", build_path("module/braxilon.dll"), "--end-on-gettext"});
  host h(s, w.hklm.root(), w.log("host"));
  ASSERT_TRUE(h.ready(true));
  expect_bad_use(w.live(h.pid()), "ended while it was read");
  EXPECT_EQ(h.exit_code(), 3);
}

// --- the box and the stubs in their awkward moments ------------------------------------

// A box whose thread answers nothing: the tool keeps to its time limit,
// takes the caption the system keeps, and judges from the module's state.
TEST(LiveBox, ThreadThatDoesNotAnswer) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (the test scripts start Xvfb)";
  world w;
  const host_setup s = host_in_own_folder(w, {"--module", build_path("module/braxilon.dll"), "--hang-box"});
  host h(s, w.hklm.root(), w.log("host"));
  ASSERT_TRUE(h.ready(true));
  Sleep(600);  // the box's thread has stopped answering by now
  const tool_run run = w.live(h.pid());
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_LT(run.took_ms, 8000u);
  const json_value doc = report_json(run);
  ASSERT_EQ(doc["boxes"].items.size(), 1u);
  const json_value& box = doc["boxes"].items[0];
  EXPECT_FALSE(box["answered"].flag);
  EXPECT_EQ(box["caption"].str(), "Talverin Dynamic Binding");
  EXPECT_EQ(box["text"].kind, json_value::null);
  EXPECT_EQ(first_module(doc)["state"]["report_text"].str().rfind("Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check", 0), 0u);
  EXPECT_EQ(doc["fix_kind"].str(), "put_in_program_folder");
}

// A stub whose rewrite is held after its first store (a watchpoint stops the
// binding thread there): read as a rewrite under way, with its claim held,
// never as a jump.
TEST(LiveStubs, HeldInTheMiddleOfItsRewrite) {
  world w;
  const std::string event = hold_event();
  const host_setup s = host_in_own_folder(
      w, {"--module", build_path("module/braxilon.dll"), "--held-rewrite", "qX_ld_dynlnk_lib_deinit", "--hold", event},
      folder_of(rt("v51s", "ZUMRILS.DLL")) + ";" + standard_path());
  host h(s, w.hklm.root(), w.log("host"));
  ASSERT_TRUE(h.ready(false));
  const tool_run run = w.live(h.pid());
  EXPECT_EQ(run.code, 1) << run.err;
  const json_value doc = report_json(run);
  const json_value* held = entry_named(first_module(doc), "qX_ld_dynlnk_lib_deinit");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ((*held)["state"].str(), "being_rewritten");
  EXPECT_EQ((*held)["end"].str(), "being_rewritten");
  EXPECT_TRUE((*held)["claim_held"].flag);
  EXPECT_EQ((*held)["bytes"].str().substr(0, 5), "EB FE");
  EXPECT_EQ(doc["fix_kind"].str(), "rewrite_stopped");
  release(event);
  EXPECT_EQ(h.exit_code(), 0);
}

// A discovery held inside its call into the loader (the host's LoadLibraryA
// waits): bind_lock held, the mark of a loader call odd, nothing bound yet.
TEST(LiveStubs, DiscoveryHeldInACallIntoTheLoader) {
  world w;
  const std::string event = hold_event();
  const host_setup s = host_in_own_folder(w, {"--module", build_path("module/braxilon.dll"), "--held-discovery", "--hold", event},
                                          folder_of(rt("v51s", "ZUMRILS.DLL")) + ";" + standard_path());
  host h(s, w.hklm.root(), w.log("host"));
  ASSERT_TRUE(h.ready(false));
  const tool_run run = w.live(h.pid());
  EXPECT_EQ(run.code, 0) << run.err;
  const json_value doc = report_json(run);
  const json_value& state = first_module(doc)["state"];
  EXPECT_EQ(state["outcome"].str(), "under_way");
  EXPECT_EQ(state["bind_lock"].num, 1);
  EXPECT_TRUE(state["discovery_in_loader_call"].flag);
  EXPECT_EQ(first_module(doc)["counts"]["not_bound"].num, 11);
  release(event);
  EXPECT_EQ(h.exit_code(), 0);
}

}  // namespace
