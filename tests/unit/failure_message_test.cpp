// Tests of the binding failure report's text: every sentence the binding
// state can pick, the requirement settings that change the last line, the
// choice of the report's library, and the bounds of every buffer involved.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "binding/failure_message.h"
#include "binding/text.h"
#include "guarded_bytes.h"

namespace {

// Stand-ins for the two library handles: only their identity matters.
const char rts_library = 0;
// A separate object, so its address is sure to differ from that of rts_library although both hold
// the same value.
const char oo_library = 0;
const void* const kRts = &rts_library;
const void* const kOo = &oo_library;
constexpr const char* kPath = "C:\\Quillmere\\BIN\\ZUMRILS.DLL";
// The default entry name. It does not begin with WEXO, so the reports for it name ZUMRILS.DLL and
// ZUMRILM.DLL.
constexpr const char* kCheck = "qX_ld_dynlnk_lib_check";

// The state at the first failure of a process with nothing found, and this
// module's binding requirements: 5.1 or newer, either variant.
failure_facts module_facts(const char* entry_name) {
  // Value-initialisation leaves the state flags false and the handles and the library path null,
  // so a test sets only what its own case changes.
  failure_facts facts{};
  facts.entry_name = entry_name;
  // The case mapping is handed in with the facts; the rows with wexo and WeXo names expect the
  // same library choice as WEXO.
  facts.to_upper = upper_char;
  facts.version_key_text = "";
  // Version 1.0 must not show up in a report where nothing was found, and the expected texts of
  // those rows indeed do not contain it.
  facts.found_major = 1;
  facts.found_minor = 0;
  // With these flags the last line names both library files, joined by "or".
  facts.selector_flags = 0x00;
  // This rule gives the wording "at least"; the table of requirement cases covers the other
  // values.
  facts.version_rule = 0x04;
  facts.required_major = 5;
  facts.required_minor = 1;
  return facts;
}

// Composes into a 900-byte buffer that ends at a no-access page and checks
// the result's terminator, its length and the bytes in front of the buffer.
std::string compose(const failure_facts& facts) {
  // The buffer has exactly the size passed to the composer, so a write of even one byte too many
  // reaches the no-access page.
  GuardedBytes out(failure_message_size);
  EXPECT_TRUE(out.ok());
  // The ASSERT macros return without a value and so cannot be used in a function that returns a
  // string. Leaving by hand gives an empty text, which then fails the caller's comparison too.
  if (!out.ok()) return {};
  const size_t length = compose_failure_message(facts, out.data(), failure_message_size);
  // The length does not count the terminator, so even a text that was cut has to stay below the
  // buffer size.
  EXPECT_LT(length, failure_message_size);
  // Equality shows two things at once: there is a NUL at the returned length, and there is none
  // before it.
  EXPECT_EQ(std::strlen(out.data()), length);
  EXPECT_TRUE(out.front_untouched());
  return std::string(out.data(), length);
}

// Places text, with its NUL as the last byte, just before a no-access page,
// read-only: any read past the NUL, or any write, faults.
class GuardedText {
 public:
  // The extra byte is for the NUL. bytes_ is sized to fit exactly, which puts the NUL on the last
  // readable byte: "W" takes two bytes, and reading a third faults.
  explicit GuardedText(const std::string& text) : bytes_(text.size() + 1) {
    if (bytes_.ok()) {
      std::memcpy(bytes_.data(), text.c_str(), text.size() + 1);
      // Has to come after the copy, which would otherwise fault on its own write.
      ok_ = bytes_.make_read_only();
    }
  }
  // True only when the memory was obtained and also made read-only. Callers check it before they
  // use c_str().
  bool ok() const { return ok_; }
  const char* c_str() const { return bytes_.data(); }

 private:
  GuardedBytes bytes_;
  bool ok_ = false;
};

// One binding state and the whole report expected for it. The rows are filled by position, so a
// new field or another order of fields means changing every row.
struct SentenceCase {
  // Printed when the row fails, since the entry name alone does not tell the rows apart.
  const char* what;
  const char* entry_name;
  // Five neighbouring flags of one type: two values swapped in a row still compile, so check a new
  // row against this order.
  bool rts_preloaded, version_rejected, entry_missing, found_via_registry, used_default_version;
  // Shown only in rows with found_via_registry set. The row that gives "5.3" without that flag
  // expects the system path wording and no version.
  const char* version_key_text;
  // The bytes are printed as plain decimal numbers, without padding: 4 and 0 give 4.0, 200 and 10
  // give 200.10, and 255.255 is the widest pair.
  uint8_t found_major, found_minor;
  // Together with oo_handle this affects whether the loaded library's version is shown. For a WEXO
  // entry with two different handles and no preloaded library the report leaves the version out;
  // with rts_preloaded set it appears, as in the 5.2 row.
  const void* rts_handle;
  const void* oo_handle;
  // Null is a valid value: where the report gives the location of the loaded library, it then says
  // "unknown".
  const char* rts_library_path;
  const char* expected;
};

// The rows fix which sentence wins. A missing entry gives "was not found in the compatible
// run-time library", unless the version was rejected too, which gives "incompatible". A rejection
// without a missing entry gives "incompatible" for a preloaded library and "does not meet the
// necessary dynamic binding requirements" for any other. With neither flag the library counts as
// not found, even when rts_preloaded is set. The text about the attempt names the system path, or
// with found_via_registry the version key and whether it was the defined or the default one.
const SentenceCase kSentenceCases[] = {
    {"nothing found on the system path", kCheck, false, false, false, false, false, "", 1, 0,
     nullptr, nullptr, nullptr,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"the default version counts only with the registry", kCheck, false, false, false, false,
     true, "5.3", 1, 0, nullptr, nullptr, nullptr,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"BIN read, nothing loadable", kCheck, false, false, false, true, false, "5.1", 1, 0, nullptr,
     nullptr, nullptr,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere version 5.1 (using the "
     "defined binding version) but the library could not be found\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"BIN of the default version read, nothing loadable", kCheck, false, false, false, true, true,
     "5.3", 1, 0, nullptr, nullptr, nullptr,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere version 5.3 (using the "
     "default installed version) but the library could not be found\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"the version key text ends at its NUL", kCheck, false, false, false, true, false,
     "5.1\0junk", 1, 0, nullptr, nullptr, nullptr,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere version 5.1 (using the "
     "defined binding version) but the library could not be found\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"registry version 5.1, library 4.0", kCheck, false, true, false, true, false, "5.1", 4, 0,
     nullptr, nullptr, nullptr,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere version 5.1 (using the "
     "defined binding version) but that library is version 4.0 and does not meet the necessary "
     "dynamic binding requirements\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"default version 5.1, library 4.0", kCheck, false, true, false, true, true, "5.1", 4, 0,
     nullptr, nullptr, nullptr,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere version 5.1 (using the "
     "default installed version) but that library is version 4.0 and does not meet the "
     "necessary dynamic binding requirements\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"system path library 255.255 refused", kCheck, false, true, false, false, false, "", 255, 255,
     nullptr, nullptr, nullptr,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but that library is version 255.255 and does not meet the necessary dynamic binding "
     "requirements\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"WEXO entry, object-support library not loadable", "WEXOnewObject", true, false, false, false,
     false, "", 5, 1, kRts, nullptr, kPath,
     "Dynamic binding error on run-time entry point WEXOnewObject\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library WEXOS.DLL or WEXOM.DLL\n"},
    {"loaded library 4.0 refused", kCheck, true, true, false, false, false, "", 4, 0, nullptr,
     nullptr, kPath,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "The dynamic binding requirements for this EXE/DLL are incompatible with the run-time "
     "library that is already loaded\n"
     "\n"
     "The run-time library (version 4.0) is already loaded from C:\\Quillmere\\BIN\\ZUMRILS.DLL\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"loaded library refused, path unknown", kCheck, true, true, false, false, false, "", 4, 0,
     nullptr, nullptr, nullptr,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "The dynamic binding requirements for this EXE/DLL are incompatible with the run-time "
     "library that is already loaded\n"
     "\n"
     "The run-time library (version 4.0) is already loaded from unknown\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"entry missing from the main library 5.1", "_qXgprogcheckexit", false, false, true, true,
     false, "5.1", 5, 1, kRts, nullptr, kPath,
     "Dynamic binding error on run-time entry point _qXgprogcheckexit\n"
     "\n"
     "The entry point was not found in the compatible run-time library that is already loaded. "
     "An updated version of this run-time library may be required\n"
     "\n"
     "The run-time library (version 5.1) is already loaded from C:\\Quillmere\\BIN\\ZUMRILS.DLL\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"entry missing from the loaded main library 200.10", "_qXgprogcheckexit", true, false, true,
     false, false, "", 200, 10, kRts, nullptr, kPath,
     "Dynamic binding error on run-time entry point _qXgprogcheckexit\n"
     "\n"
     "The entry point was not found in the compatible run-time library that is already loaded. "
     "An updated version of this run-time library may be required\n"
     "\n"
     "The run-time library (version 200.10) is already loaded from "
     "C:\\Quillmere\\BIN\\ZUMRILS.DLL\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"WEXO entry missing from the object-support library", "WEXOgetClass", false, false, true,
     true, false, "5.1", 5, 1, kRts, kOo, kPath,
     "Dynamic binding error on run-time entry point WEXOgetClass\n"
     "\n"
     "The entry point was not found in the compatible run-time library that is already loaded. "
     "An updated version of this run-time library may be required\n"
     "\n"
     "The run-time library is already loaded from C:\\Quillmere\\BIN\\ZUMRILS.DLL\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library WEXOS.DLL or WEXOM.DLL\n"},
    {"lower-case wexo entry", "wexoThing", false, false, true, true, false, "5.1", 5, 1, kRts, kOo,
     kPath,
     "Dynamic binding error on run-time entry point wexoThing\n"
     "\n"
     "The entry point was not found in the compatible run-time library that is already loaded. "
     "An updated version of this run-time library may be required\n"
     "\n"
     "The run-time library is already loaded from C:\\Quillmere\\BIN\\ZUMRILS.DLL\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library WEXOS.DLL or WEXOM.DLL\n"},
    {"mixed-case WeXo entry, path unknown", "WeXo_release", false, false, true, true, false, "5.1",
     5, 1, kRts, kOo, nullptr,
     "Dynamic binding error on run-time entry point WeXo_release\n"
     "\n"
     "The entry point was not found in the compatible run-time library that is already loaded. "
     "An updated version of this run-time library may be required\n"
     "\n"
     "The run-time library is already loaded from unknown\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library WEXOS.DLL or WEXOM.DLL\n"},
    {"WEXO entry missing, main library found loaded", "WEXOgetClass", true, false, true, false,
     false, "", 5, 2, kRts, kOo, kPath,
     "Dynamic binding error on run-time entry point WEXOgetClass\n"
     "\n"
     "The entry point was not found in the compatible run-time library that is already loaded. "
     "An updated version of this run-time library may be required\n"
     "\n"
     "The run-time library (version 5.2) is already loaded from C:\\Quillmere\\BIN\\ZUMRILS.DLL\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library WEXOS.DLL or WEXOM.DLL\n"},
    {"WEX without O is the main library's", "WEXprobe", false, false, true, true, false, "5.1", 5,
     1, kRts, kOo, kPath,
     "Dynamic binding error on run-time entry point WEXprobe\n"
     "\n"
     "The entry point was not found in the compatible run-time library that is already loaded. "
     "An updated version of this run-time library may be required\n"
     "\n"
     "The run-time library (version 5.1) is already loaded from C:\\Quillmere\\BIN\\ZUMRILS.DLL\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"entry missing after a refusal", "_qXgtypecheck", false, true, true, true, false, "5.1", 4, 9,
     kRts, nullptr, kPath,
     "Dynamic binding error on run-time entry point _qXgtypecheck\n"
     "\n"
     "The dynamic binding requirements for this EXE/DLL are incompatible with the run-time "
     "library that is already loaded\n"
     "\n"
     "The run-time library (version 4.9) is already loaded from C:\\Quillmere\\BIN\\ZUMRILS.DLL\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"WEXO entry missing after a refusal", "WEXOgetClass", false, true, true, true, false, "5.1",
     4, 9, kRts, kOo, kPath,
     "Dynamic binding error on run-time entry point WEXOgetClass\n"
     "\n"
     "The dynamic binding requirements for this EXE/DLL are incompatible with the run-time "
     "library that is already loaded\n"
     "\n"
     "The run-time library is already loaded from C:\\Quillmere\\BIN\\ZUMRILS.DLL\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library WEXOS.DLL or WEXOM.DLL\n"},
    {"loaded library accepted, entry not missing", kCheck, true, false, false, false, false, "",
     5, 1, kRts, nullptr, kPath,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"empty entry name", "", false, false, false, false, false, "", 1, 0, nullptr, nullptr, nullptr,
     "Dynamic binding error on run-time entry point \n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
};

// Runs each row through the guarded buffer and compares the whole text, so a change to a single
// space or line break in the composer shows up here.
TEST(FailureMessage, Sentences) {
  for (const SentenceCase& c : kSentenceCases) {
    // Fresh facts for each row, so nothing carries over from the row before. The binding
    // requirements stay at the defaults, which is why the last line differs between rows only in
    // the library names.
    failure_facts facts = module_facts(c.entry_name);
    facts.rts_preloaded = c.rts_preloaded;
    facts.version_rejected = c.version_rejected;
    facts.entry_missing = c.entry_missing;
    facts.found_via_registry = c.found_via_registry;
    facts.used_default_version = c.used_default_version;
    facts.version_key_text = c.version_key_text;
    facts.found_major = c.found_major;
    facts.found_minor = c.found_minor;
    facts.rts_handle = c.rts_handle;
    facts.oo_handle = c.oo_handle;
    facts.rts_library_path = c.rts_library_path;
    // A non-fatal check, so one wrong row does not hide the results of those after it.
    EXPECT_EQ(compose(facts), c.expected) << c.what;
  }
}

// One setting of the requirements for a state in which nothing was found. Everything above the
// last line is therefore the same in each row but for the entry name.
struct RequirementCase {
  const char* entry_name;
  // In selector_flags the bit 0x04 makes the choice count and 0x01 then picks the file: 0x04 names
  // only ZUMRILS.DLL, 0x05 only ZUMRILM.DLL, while 0x00 and 0x01 name both. A WEXO entry follows
  // the same pattern with WEXOS.DLL and WEXOM.DLL.
  uint8_t selector_flags, version_rule, required_major, required_minor;
  const char* expected;
};

// The rows fix the order in which the rule bits count: 0x04 gives "at least" and wins over 0x08
// and 0x02 (rows 0x0C and 0x06), 0x08 gives "at most" and wins over 0x02 (row 0x0A), and 0x02
// alone asks for exactly that version. Without any of the three, as with 0x00 and 0x01, the text
// says "any version" and leaves the number out. A required 0.0 is still printed, so zero does not
// mean that no version was given.
const RequirementCase kRequirementCases[] = {
    {kCheck, 0x00, 0x08, 5, 1,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at most version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {kCheck, 0x00, 0x02, 5, 1,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {kCheck, 0x00, 0x00, 5, 1,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires any version of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {kCheck, 0x00, 0x01, 5, 1,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires any version of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {kCheck, 0x00, 0x0C, 5, 1,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {kCheck, 0x00, 0x06, 5, 1,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {kCheck, 0x00, 0x0A, 5, 1,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at most version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {kCheck, 0x00, 0x04, 200, 255,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 200.255 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {kCheck, 0x00, 0x02, 0, 0,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires version 0.0 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {kCheck, 0x05, 0x04, 5, 1,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILM.DLL\n"},
    {kCheck, 0x04, 0x04, 5, 1,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL\n"},
    {kCheck, 0x01, 0x04, 5, 1,
     "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
     "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"WEXOnewObject", 0x05, 0x08, 5, 1,
     "Dynamic binding error on run-time entry point WEXOnewObject\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires at most version 5.1 of the Quillmere "
     "run-time library WEXOM.DLL\n"},
    {"wexoNewObject", 0x04, 0x01, 5, 1,
     "Dynamic binding error on run-time entry point wexoNewObject\n"
     "\n"
     "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
     "but the library could not be found or the product was not installed correctly\n"
     "\n"
     "The dynamic binding for this EXE/DLL requires any version of the Quillmere "
     "run-time library WEXOS.DLL\n"},
};

TEST(FailureMessage, Requirements) {
  for (const RequirementCase& c : kRequirementCases) {
    // Only the four requirement fields are changed below; the state stays that of a process that
    // has found nothing.
    failure_facts facts = module_facts(c.entry_name);
    facts.selector_flags = c.selector_flags;
    facts.version_rule = c.version_rule;
    facts.required_major = c.required_major;
    facts.required_minor = c.required_minor;
    // The label converts the bytes to unsigned because a uint8_t would be streamed as a character.
    // std::hex stays in force, so it covers both numbers.
    EXPECT_EQ(compose(facts), c.expected)
        << c.entry_name << ", selector flags 0x" << std::hex << unsigned{c.selector_flags}
        << ", rule 0x" << unsigned{c.version_rule};
  }
}

// Spells out the basic report line by line, which shows its layout more plainly than the joined
// literals of the tables: a headline, the reason and the requirement, with a blank line between
// them.
TEST(FailureMessage, NoProductKeyReadsLineByLine) {
  const char* const lines[] = {
      "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check",
      "",
      "An attempt was made to bind to a run-time library for Quillmere (on the system path) but "
      "the library could not be found or the product was not installed correctly",
      "",
      "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
      "run-time library ZUMRILS.DLL or ZUMRILM.DLL",
  };
  std::string expected;
  // Each line gets its own newline, the last one included, and the empty strings become the blank
  // lines.
  for (const char* line : lines) expected += std::string(line) + "\n";
  EXPECT_EQ(compose(module_facts(kCheck)), expected);
}

// Short names that end at a no-access page: deciding the report's library
// must stop at the NUL.
struct ShortNameCase {
  // The name is copied into guarded memory before use, because a literal may be followed by
  // readable bytes that would hide an overrun.
  const char* entry_name;
  // The end of the report's last line, from the library names on; the test puts the common text in
  // front of it.
  const char* last_line;
};

// "WEX" agrees in three characters and then ends, so the check has to treat its NUL as a mismatch.
// "W" is stricter: its third byte would already lie on the no-access page. "WEXO" shows that the
// bare prefix is enough, and "WEXQ" that the fourth character counts.
const ShortNameCase kShortNameCases[] = {
    {"WEX", "ZUMRILS.DLL or ZUMRILM.DLL\n"},  {"wex", "ZUMRILS.DLL or ZUMRILM.DLL\n"},
    {"W", "ZUMRILS.DLL or ZUMRILM.DLL\n"},    {"WEXO", "WEXOS.DLL or WEXOM.DLL\n"},
    {"wExO", "WEXOS.DLL or WEXOM.DLL\n"},     {"WEXQ", "ZUMRILS.DLL or ZUMRILM.DLL\n"},
};

TEST(FailureMessage, ShortNamesAreNotReadPastTheirEnd) {
  for (const ShortNameCase& c : kShortNameCases) {
    GuardedText name(c.entry_name);
    // Fatal, because the pointer from name must not be used when the guarded copy could not be
    // made.
    ASSERT_TRUE(name.ok());
    const std::string expected =
        std::string("Dynamic binding error on run-time entry point ") + c.entry_name +
        "\n"
        "\n"
        "An attempt was made to bind to a run-time library for Quillmere (on the system path) "
        "but the library could not be found or the product was not installed correctly\n"
        "\n"
        "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
        "run-time library " +
        c.last_line;
    // The guarded copy lives until the end of this pass of the loop, so the facts must not be kept
    // beyond it.
    EXPECT_EQ(compose(module_facts(name.c_str())), expected) << c.entry_name;
  }
}

// A key text may fill its field to the last byte and then has no NUL. The composer has to stop at
// the field size; a look at one byte more would fault.
TEST(FailureMessage, VersionKeyTextOfTwentyBytesWithoutTerminator) {
  GuardedBytes key(failure_version_text_size);
  ASSERT_TRUE(key.ok());
  // Copies the digits without the literal's NUL, so the buffer ends with the last character of the
  // text.
  std::memcpy(key.data(), "12345678901234567890", failure_version_text_size);
  ASSERT_TRUE(key.make_read_only());
  failure_facts facts = module_facts(kCheck);
  // Without this flag the report speaks of the system path and does not print the key text at all.
  facts.found_via_registry = true;
  facts.version_key_text = key.data();
  EXPECT_EQ(compose(facts),
            "Dynamic binding error on run-time entry point qX_ld_dynlnk_lib_check\n"
            "\n"
            "An attempt was made to bind to a run-time library for Quillmere version "
            "12345678901234567890 (using the defined binding version) but the library could "
            "not be found\n"
            "\n"
            "The dynamic binding for this EXE/DLL requires at least version 5.1 of the "
            "Quillmere run-time library ZUMRILS.DLL or ZUMRILM.DLL\n");
}

// The text of an entry missing from the main library, for a given path.
std::string missing_entry_text(const std::string& path) {
  // The expected counterpart of missing_entry_facts: the entry name, the version 5.1 and the
  // requirement here have to match what that function sets. Only the path varies, and it stands
  // near the end, so a long one pushes the requirement out of the buffer first.
  return "Dynamic binding error on run-time entry point _qXgprogchain\n"
         "\n"
         "The entry point was not found in the compatible run-time library that is already "
         "loaded. An updated version of this run-time library may be required\n"
         "\n"
         "The run-time library (version 5.1) is already loaded from " +
         path +
         "\n"
         "\n"
         "The dynamic binding for this EXE/DLL requires at least version 5.1 of the Quillmere "
         "run-time library ZUMRILS.DLL or ZUMRILM.DLL\n";
}

// A state whose report includes the library path. The caller keeps the path alive until the text
// has been composed.
failure_facts missing_entry_facts(const char* path) {
  failure_facts facts = module_facts("_qXgprogchain");
  facts.entry_missing = true;
  facts.found_major = 5;
  facts.found_minor = 1;
  // oo_handle stays null and the entry is not a WEXO one, so the report shows the version in front
  // of the path.
  facts.rts_handle = kRts;
  facts.rts_library_path = path;
  return facts;
}

// Builds a path of exactly length characters that ends in \ZUMRILS.DLL, which is 12 characters
// long. For 259 the loop stops at 253, the cut brings that to 247, and the file name makes it 259.
// The length has to be at least 15, or the cut would reach into the drive part.
std::string long_path(size_t length) {
  std::string path = "C:\\";
  while (path.size() + 12 < length) path += "Quillmere\\";
  // The loop ends with at least length - 12 characters, so this call shortens the path or leaves
  // it alone; the fill character is not needed.
  path.resize(length - 12, 'q');
  path += "\\ZUMRILS.DLL";
  return path;
}

TEST(FailureMessage, PathOfTheLongestFileNameFits) {
  // 259 characters and a NUL fill a buffer of MAX_PATH, which is 260.
  const std::string path = long_path(259);
  ASSERT_EQ(path.size(), 259u);
  GuardedText guarded(path);
  ASSERT_TRUE(guarded.ok());
  // Expects the complete text, so a path of this length must cost nothing at the end of the
  // report.
  EXPECT_EQ(compose(missing_entry_facts(guarded.c_str())), missing_entry_text(path));
}

TEST(FailureMessage, OverlongPathIsCutAtTheBuffersEnd) {
  // Longer than the whole message buffer, so the cut falls inside the path and the last line is
  // lost.
  const std::string path = long_path(5000);
  GuardedText guarded(path);
  ASSERT_TRUE(guarded.ok());
  // The last byte belongs to the terminator, so a 900-byte buffer holds the first 899 characters.
  EXPECT_EQ(compose(missing_entry_facts(guarded.c_str())),
            missing_entry_text(path).substr(0, failure_message_size - 1));
}

TEST(FailureMessage, OverlongEntryNameIsCutAtTheBuffersEnd) {
  const std::string name(5000, 'A');
  GuardedText guarded(name);
  ASSERT_TRUE(guarded.ok());
  // The words in front of the name take 46 characters, which leaves 853 of the 899 for the name.
  // The line break after it no longer fits.
  const std::string expected =
      ("Dynamic binding error on run-time entry point " + name).substr(0, failure_message_size - 1);
  EXPECT_EQ(compose(module_facts(guarded.c_str())), expected);
}

// Every buffer size, from none to more than enough: the text is the full
// one cut to size - 1 characters and terminated, and nothing is written
// outside the buffer.
TEST(FailureMessage, EverySizeGivesATerminatedPrefix) {
  const std::string full = missing_entry_text(kPath);
  const failure_facts facts = missing_entry_facts(kPath);
  // A size of zero leaves no room even for the terminator, so the composer has to return 0 without
  // touching the null pointer.
  EXPECT_EQ(compose_failure_message(facts, nullptr, 0), 0u);
  // full.size() + 1 is the first size that holds everything with its terminator; one size more
  // shows that the length stops growing there.
  for (size_t size = 1; size <= full.size() + 2; ++size) {
    // A new buffer for each size, because the no-access page has to begin right behind the last
    // byte of that size.
    GuardedBytes out(size);
    ASSERT_TRUE(out.ok());
    const size_t length = compose_failure_message(facts, out.data(), size);
    // A size of 1 gives 0 characters and a size of 10 gives 9, until the full length is the
    // smaller of the two.
    const size_t expected_length = size - 1 < full.size() ? size - 1 : full.size();
    // Fatal, so that a mistake is reported for the first size that shows it and not for hundreds
    // more. It also makes sure that the index used in the next check lies inside the buffer.
    ASSERT_EQ(length, expected_length) << "size " << size;
    ASSERT_EQ(out.data()[length], '\0') << "size " << size;
    ASSERT_EQ(std::string(out.data(), length), full.substr(0, length)) << "size " << size;
    ASSERT_TRUE(out.front_untouched()) << "size " << size;
  }
}

// A few sizes with their results written out, so the cut is also checked without the arithmetic of
// the test above.
struct TinyCase {
  size_t size;
  const char* expected;
};

// Ten bytes hold the nine characters of "Dynamic b" and the NUL; one byte holds only the NUL.
const TinyCase kTinyCases[] = {{1, ""}, {2, "D"}, {10, "Dynamic b"}};

TEST(FailureMessage, TinyBuffers) {
  for (const TinyCase& c : kTinyCases) {
    GuardedBytes out(c.size);
    ASSERT_TRUE(out.ok());
    // Holds because each size in the table is smaller than the full text. A row of size 0 would
    // make the subtraction wrap, so it does not belong here.
    EXPECT_EQ(compose_failure_message(module_facts(kCheck), out.data(), c.size), c.size - 1);
    EXPECT_STREQ(out.data(), c.expected) << "size " << c.size;
    EXPECT_TRUE(out.front_untouched()) << "size " << c.size;
  }
}

// With the module's own entry names (the longest has 25 characters) and a
// path of 259 characters, no state and no requirement setting comes near the
// 900-byte buffer: every text with its terminator stays under 700 bytes.
TEST(FailureMessage, LongestTextStaysUnder700Bytes) {
  // Two names of 25 characters, one for each pair of libraries, so both wordings of the last line
  // are measured at the greatest name length.
  const char* const names[] = {"qX_ld_load_ldnames_unlock", "WEXOabcdefghijklmnopqrstu"};
  // One value for each wording of the requirement, and 0x0C with two of the bits set.
  const uint8_t rules[] = {0x00, 0x02, 0x04, 0x08, 0x0C};
  // 0x00 names two library files and so gives the longer last line; 0x05 names one.
  const uint8_t selectors[] = {0x00, 0x05};
  const std::string path = long_path(259);
  // Twenty characters that fill the field without a NUL, the longest key text the report can
  // print.
  const char key[failure_version_text_size] = {'2', '5', '5', '2', '5', '5', '2', '5', '5', '2',
                                               '5', '5', '2', '5', '5', '2', '5', '5', '2', '5'};
  size_t longest = 0;
  for (const char* name : names) {
    ASSERT_LE(std::strlen(name), 25u);
    // Six bits give 64 states: the lower five set the flags and the sixth chooses oo_handle. With
    // two names, five rules and two selectors that makes 1280 texts, including states that a real
    // binding may not produce.
    for (unsigned flags = 0; flags < 64; ++flags) {
      for (uint8_t rule : rules) {
        for (uint8_t selector : selectors) {
          failure_facts facts = module_facts(name);
          facts.rts_preloaded = flags & 1;
          facts.version_rejected = flags & 2;
          facts.entry_missing = flags & 4;
          facts.found_via_registry = flags & 8;
          facts.used_default_version = flags & 16;
          facts.rts_handle = kRts;
          // Covers both equal and different handles, because that difference decides for a WEXO
          // entry whether the version is shown.
          facts.oo_handle = (flags & 32) ? kRts : kOo;
          facts.version_key_text = key;
          // Three digits are the most that a byte can print, so 255 makes each version number as
          // long as possible.
          facts.found_major = 255;
          facts.found_minor = 255;
          facts.rts_library_path = path.c_str();
          facts.selector_flags = selector;
          facts.version_rule = rule;
          facts.required_major = 255;
          facts.required_minor = 255;
          // A plain array will do here, since this test measures lengths and the bounds are
          // checked by the tests above.
          char out[failure_message_size];
          const size_t length = compose_failure_message(facts, out, sizeof out);
          // Confirms that the returned length is that of the actual text before it is used as a
          // measurement.
          ASSERT_EQ(std::strlen(out), length);
          if (length > longest) longest = length;
        }
      }
    }
  }
  // Adds the terminator to the longest text. A text cut by the buffer would count as 900 here, so
  // truncation cannot slip through as a pass.
  EXPECT_LT(longest + 1, 700u);
}

}  // namespace
