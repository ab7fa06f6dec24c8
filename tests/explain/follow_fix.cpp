// See follow_fix.h.
#include "explain/follow_fix.h"
#include <windows.h>
#include <gtest/gtest.h>
#include "support/harness.h"
#include "support/process.h"

namespace {

// The intact libraries a vendor ships, as the stand-ins of tests/rt: never
// one of the broken variants the machines are made of.
struct shipped {
  const char* folder;  // below tests/rt
  const char* file;
  const char* version;  // "" for a library without a version record of its own
};
const shipped shipped_libraries[] = {
    {"v51s", "ZUMRILS.DLL", "5.1"}, {"v51m", "ZUMRILM.DLL", "5.1"}, {"v52s", "ZUMRILS.DLL", "5.2"},
    {"v60s", "ZUMRILS.DLL", "6.0"}, {"v50s", "ZUMRILS.DLL", "5.0"}, {"v40s", "ZUMRILS.DLL", "4.0"},
    {"v40m", "ZUMRILM.DLL", "4.0"}, {"wexos", "WEXOS.DLL", ""},     {"wexos_init", "WEXOS.DLL", ""},
    {"wexom", "WEXOM.DLL", ""},     {"qxsupp", "QXSUPP.DLL", ""},
};

int version_number(const std::string& v) {
  const size_t dot = v.find('.');
  return dot == std::string::npos ? -1 : std::stoi(v.substr(0, dot)) * 256 + std::stoi(v.substr(dot + 1));
}

// Whether the rule of the requirements ({"version","rule"}) takes version v.
bool meets(const json_value& required, const std::string& v) {
  const int want = version_number(required["version"].str()), have = version_number(v);
  const std::string rule = required["rule"].str();
  return rule == "any" || have == want || (have > want && rule.find("at_least") != std::string::npos) ||
         (have < want && rule.find("at_most") != std::string::npos);
}

bool exports_all(const std::string& path, const json_value& entries) {
  const std::vector<uint8_t> bytes = read_file_bytes(path);
  const pe_file image(bytes);
  if (!image.ok()) return false;
  for (const json_value& e : entries.items) {
    bool has = false;
    for (const pe_export& x : image.exports()) has = has || x.name == e.str();
    if (!has) return false;
  }
  return true;
}

bool same_name(const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) == 0; }

// A shipped library of the file name that meets what the step asks: a
// version ("version", or the requirements "required"), the entries it must
// export ("exports"). Only 32-bit libraries are shipped for this module.
std::string shipped_library(const std::string& file, const json_value& step) {
  if (step["bits"].kind == json_value::number) {
    EXPECT_EQ(step["bits"].num, 32) << "the module takes a 32-bit library";
  }
  for (const shipped& s : shipped_libraries) {
    if (!same_name(s.file, file)) continue;
    if (step["version"].kind == json_value::string && step["version"].str() != s.version) continue;
    if (step["required"].kind == json_value::object && !meets(step["required"], s.version)) continue;
    const std::string path = build_path("tests/rt/") + s.folder + "\\" + s.file;
    if (step["exports"].kind == json_value::array && !exports_all(path, step["exports"])) continue;
    return path;
  }
  ADD_FAILURE() << "no shipped " << file << " as the step asks";
  return "";
}

std::string file_part(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

// A key path as the module sees it ("HKLM\..."), below this process's HKLM,
// which the test's registry sandbox maps as the tool's --hklm does.
std::string below_hklm(const std::string& key) { return key.substr(key.find('\\') + 1); }

void set_text(const std::string& key, const std::string& name, const std::string& text) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, below_hklm(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS)
      << key;
  EXPECT_EQ(RegSetValueExA(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// What a run-time installer writes for a version: its keys below the
// product key, the library in a folder of its own below the machine's
// folder, named in the "BIN" value.
void install(const std::string& product, const std::string& version, const std::string& library, const std::string& made) {
  const std::string folder = made + "\\installed-" + version;
  CreateDirectoryA(folder.c_str(), nullptr);
  ASSERT_TRUE(CopyFileA(library.c_str(), (folder + "\\" + file_part(library)).c_str(), FALSE)) << library;
  const std::string key = product + "\\" + version;
  set_text(key + "\\COBOL", "Version", version);
  set_text(key + "\\COBOL\\" + version + "\\Install", "BIN", folder);
}

// The version of a shipped library's file.
std::string version_of(const std::string& path) {
  for (const shipped& s : shipped_libraries)
    if (same_name(path, build_path("tests/rt/") + s.folder + "\\" + s.file)) return s.version;
  return "";
}

void replace_option(std::vector<std::string>& args, const std::string& option, const std::string& value) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) {
      args[i + 1] = value;
      return;
    }
  args.push_back(option);
  args.push_back(value);
}

void follow_step(const json_value& s, follow_context& c) {
  const std::string step = s["step"].str();
  if (step == "set_value") {
    set_text(s["key"].str(), s["value"].str(), s["text"].str());
  } else if (step == "install_version") {
    // Of that version, or of any version the requirements take; then, when
    // the step says so, the value that names the default installed version.
    const std::string file = s["required"]["files"].items.at(0).str();
    const std::string library = shipped_library(file, s);
    const std::string version = s["version"].kind == json_value::string ? s["version"].str() : version_of(library);
    ASSERT_NE(version, "");
    install(s["product"].str(), version, library, c.made);
    if (s["default_version"].kind == json_value::object)
      set_text(s["default_version"]["key"].str(), s["default_version"]["value"].str(), version);
  } else if (step == "put_file" || step == "replace_file") {
    // Into the folder named, or, when the step leaves the choice, into the
    // first of the folders it lists that belongs to the machine.
    std::string to = step == "replace_file" ? s["path"].str() : "";
    if (to.empty() && s["folder"].kind == json_value::string) to = s["folder"].str() + "\\" + s["file"].str();
    for (const json_value& f : s["folders"].items)
      if (to.empty() && f["path"].str().rfind(c.made, 0) == 0) to = f["path"].str() + "\\" + s["file"].str();
    ASSERT_NE(to, "") << "the step names no folder of the machine's own";
    const std::string from = s["from"].kind == json_value::string ? s["from"].str() : shipped_library(s["file"].str(), s);
    CreateDirectoryA(to.substr(0, to.find_last_of('\\')).c_str(), nullptr);
    ASSERT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE)) << from << " to " << to;
  } else if (step == "remove_folder") {
    remove_tree(utf16_of(s["path"].str()));
  } else if (step == "set_default_dll_directories") {
    replace_option(*c.args, "--default-dll-directories", std::to_string(static_cast<unsigned>(s["flags"].num)));
  } else if (step == "load_first") {
    for (const json_value& f : s["files"].items) {
      c.args->push_back("--preload");
      c.args->push_back(f.str());
    }
  } else {
    FAIL() << "the procedure does not know the step " << step;
  }
}

}  // namespace

void follow_way(const json_value& way, follow_context& c) {
  ASSERT_EQ(way.kind, json_value::array);
  ASSERT_FALSE(way.items.empty());
  for (const json_value& s : way.items) {
    follow_step(s, c);
    if (testing::Test::HasFatalFailure()) return;
  }
}

namespace {

std::string joined(const json_value& items) {
  std::string out;
  for (const json_value& i : items.items) out += (out.empty() ? "" : ",") + i.str();
  return out;
}

std::string step_summary(const json_value& s) {
  const std::string step = s["step"].str();
  std::string out = step + " ";
  if (step == "set_value") return out + s["key"].str() + " " + s["value"].str() + " = " + s["text"].str();
  if (step == "install_version") {
    out += s["version"].kind == json_value::string ? s["version"].str() : "any";
    if (s["default_version"].kind == json_value::object)
      out += ", default " + s["default_version"]["key"].str() + " " + s["default_version"]["value"].str();
    return out;
  }
  if (step == "remove_folder") return out + s["path"].str();
  if (step == "set_default_dll_directories") {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(s["flags"].num));
    return out + hex;
  }
  if (step == "load_first") return out + joined(s["files"]);
  if (step == "put_file")
    out += s["file"].str() + " into " + (s["folder"].kind == json_value::string ? s["folder"].str() : "one of the folders searched");
  else
    out += s["path"].str();
  if (s["from"].kind == json_value::string) out += " from " + s["from"].str();
  if (s["version"].kind == json_value::string) out += " version " + s["version"].str();
  if (s["exports"].kind == json_value::array) out += " exports " + joined(s["exports"]);
  return out;
}

}  // namespace

std::string way_summary(const json_value& way) {
  std::string out;
  for (const json_value& s : way.items) out += (out.empty() ? "" : "; ") + step_summary(s);
  return out;
}

std::string registry_text(const std::string& key, const std::string& name) {
  char data[4096];
  DWORD size = sizeof data;
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, below_hklm(key).c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, nullptr,
                         data, &size),
            ERROR_SUCCESS);
  const std::string bytes(data, size);
  return bytes.substr(0, bytes.find('\0'));
}

void set_registry_text(const std::string& key, const std::string& name, const std::string& text) {
  set_text(key, name, text);
}

std::string standin_library(const std::string& file, const json_value& required, const std::string& version) {
  json_value step;
  step.kind = json_value::object;
  step.fields["required"] = required;
  if (!version.empty()) {
    step.fields["version"].kind = json_value::string;
    step.fields["version"].text = version;
  }
  return shipped_library(file, step);
}
