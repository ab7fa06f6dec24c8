// owrtsglu: the version compatibility check of a run-time library found by
// discovery, against the module's binding requirements. It never loads or
// unloads a library. Runs under bind_lock.
#include "binding/binder.h"
#include "binding/binding_requirements.h"
#include "binding/binding_state.h"
#include "binding/runtime_interface.h"
#include "binding/text.h"

extern "C" HMODULE check_runtime_version(const char* base_name, HMODULE handle) {
  const binding_requirements_record& req = binding_requirements;
  version_rejected = 1;
  if (version_rule_reads_version(req.version_rule)) {
    const auto* record = reinterpret_cast<const uint8_t*>(
        loader_call([&] { return GetProcAddress(handle, version_record_export); }));
    if (record) {
      found_major = record[version_record_major_offset];
      found_minor = record[version_record_minor_offset];
    }
    if (!version_passes(req.version_rule, found_major, found_minor, req.required_major,
                        req.required_minor))
      return nullptr;
  }
  if (req.selector_flags & SELECTOR_FIXED) {
    const char letter = upper_char(base_name[rts_selector_index]);
    if (!selector_passes(req.selector_flags, letter)) return nullptr;
  }
  version_rejected = 0;
  return handle;
}
