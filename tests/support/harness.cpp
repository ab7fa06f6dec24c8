// The shared pieces of the module tests.
#include "support/harness.h"
#include "binding/stub_format.h"
#include <cstdio>
#include <map>
#include <memory>

std::string module_path(const char* variant) {
  if (!*variant) return build_path("module/braxilon.dll");
  return build_path((std::string("tests/modules/") + variant + "/braxilon.dll").c_str());
}

std::string syms_path(const char* variant) {
  if (!*variant) return build_path("module/braxilon.syms");
  return build_path((std::string("tests/modules/") + variant + "/braxilon.syms").c_str());
}

namespace {
const module_symbols& symbols_of(const std::string& variant) {
  static std::map<std::string, std::unique_ptr<module_symbols>> loaded;
  std::unique_ptr<module_symbols>& s = loaded[variant];
  if (!s) s = std::make_unique<module_symbols>(syms_path(variant.c_str()));
  return *s;
}
}  // namespace

module_under_test::module_under_test(HMODULE h, const char* v) : handle(h), variant(v) {}

void* module_under_test::symbol(const char* name) const { return symbols_of(variant).address(handle, name); }
bool module_under_test::has_symbol(const char* name) const { return symbols_of(variant).has(name); }

uint8_t* module_under_test::stub(const char* entry) const {
  uint8_t* s = find_stub(handle, entry);
  EXPECT_NE(s, nullptr) << "no stub for " << entry;
  return s;
}

const void* module_under_test::stub_target(const uint8_t* stub) {
  if (stub_state_of(stub) != stub_state::bound) return nullptr;
  return reinterpret_cast<const void*>(uintptr_t{jump_target(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stub)), stub)});
}

module_under_test load_module(const char* variant) {
  const std::string path = module_path(variant);
  HMODULE h = LoadLibraryA(path.c_str());
  EXPECT_NE(h, nullptr) << path << " does not load";
  return module_under_test(h, variant);
}

void use_runtime(const std::vector<const char*>& variants) {
  std::string path;
  bool first = true;
  for (const char* v : variants) {
    const std::string dir = build_path((std::string("tests/rt/") + v).c_str());
    if (first)
      SetDllDirectoryA(dir.c_str());
    else
      path += dir + ";";
    first = false;
  }
  char old[32768];
  const DWORD n = GetEnvironmentVariableA("PATH", old, sizeof old);
  if (n && n < sizeof old) path += old;
  SetEnvironmentVariableA("PATH", path.c_str());
}

void set_host_hook(void (*hook)(DWORD reason, void* reserved)) {
  char text[32];
  snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hook)));
  SetEnvironmentVariableA("BRAXILON_HOST_HOOK", hook ? text : nullptr);
}

HMODULE load_host_hook() {
  const std::string path = build_path("tests/hosts/host_hook.dll");
  HMODULE h = LoadLibraryA(path.c_str());
  EXPECT_NE(h, nullptr) << path << " does not load";
  return h;
}

bool call_reaching_failure(const module_under_test& m, void (*call)(const void*), const void* what) {
  auto& guard = m.var<volatile uint32_t>("entry_guard_active");
  auto& thread = m.var<volatile DWORD>("entry_guard_thread");
  auto* point = static_cast<_JBTYPE*>(m.symbol("entry_recovery_point"));
  thread = GetCurrentThreadId();
  guard = 1;
  if (setjmp(point) == 0) {
    call(what);
    guard = 0;
    return false;
  }
  guard = 0;
  return true;
}

const void* standin_export(const char* library, const char* name) {
  HMODULE h = GetModuleHandleA(library);
  EXPECT_NE(h, nullptr) << library << " is not loaded";
  return h ? reinterpret_cast<const void*>(GetProcAddress(h, name)) : nullptr;
}

std::string expand_folders(const std::string& text, const std::string& copy_dir) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t end = text[i] == '{' ? text.find('}', i) : std::string::npos;
    if (end == std::string::npos) {
      out += text[i++];
      continue;
    }
    const std::string name = text.substr(i + 1, end - i - 1);
    out += name == "copy" ? copy_dir : build_path(("tests/rt/" + name).c_str());
    i = end + 1;
  }
  return out;
}

std::string make_copy_folder() {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string dir = std::string(temp) + "braxilon-install-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  CopyFileA((build_path("tests/rt/missing_s") + "\\ZUMRILS.DLL").c_str(), (dir + "\\ZUMRILS.DLL").c_str(), FALSE);
  CopyFileA((build_path("tests/rt/wexos") + "\\WEXOS.DLL").c_str(), (dir + "\\WEXOS.DLL").c_str(), FALSE);
  return dir;
}

registry_sandbox::registry_sandbox() {
  root_ = "Software\\BraxilonTests\\" + std::to_string(GetCurrentProcessId());
  RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());  // left by an earlier process that exited early
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, root_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, key_), ERROR_SUCCESS);
}

registry_sandbox::~registry_sandbox() {
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  RegCloseKey(key_);
  RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
}

void registry_sandbox::set(const std::string& key, const char* name, DWORD type, const std::string& data) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(key_, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS)
      << key;
  if (name) {
    EXPECT_EQ(RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  RegCloseKey(k);
}
