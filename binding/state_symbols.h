// owrtsglu, opstubs and opdllini: the module's binding records by the names
// the linker gives them, for a reader in another process. braxilon-explain
// reads them in a live process whose module is stripped: at build time
// `post_link layout` (shipping/post_link.cpp) writes, from the linked
// module's own COFF symbols, where this build puts each one, beside the
// build id of its image, and the tool reads them only from an image of that
// build id. A record renamed shows here as a build that stops with its name.
// Platform-free.
#pragma once
#include <cstdint>

// X(record, its symbol in the linked image). C names carry the i386
// underscore; the stub table's labels are the assembler's.
#define BRAXILON_STATE_SYMBOLS(X)                                     \
  X(rts_handle, "_rts_handle")                                        \
  X(oo_handle, "_oo_handle")                                          \
  X(bind_lock, "_bind_lock")                                          \
  X(stub_claims, "_stub_claims")                                      \
  X(rts_base_name, "_rts_base_name")                                  \
  X(oo_base_name, "_oo_base_name")                                    \
  X(selector_probe_order, "_selector_probe_order")                    \
  X(found_major, "_found_major")                                      \
  X(found_minor, "_found_minor")                                      \
  X(rts_path, "_rts_path")                                            \
  X(refused_path, "_refused_path")                                    \
  X(version_key_text, "_version_key_text")                            \
  X(version_value_text, "_version_value_text")                        \
  X(missing_entry_name, "_missing_entry_name")                        \
  X(report_shown, "_report_shown")                                    \
  X(box_stage, "_box_stage")                                          \
  X(box_thread, "_box_thread")                                        \
  X(process_ending, "_process_ending")                                \
  X(discovery_loader_calls, "_discovery_loader_calls")                \
  X(found_via_registry, "_found_via_registry")                        \
  X(entry_missing, "_entry_missing")                                  \
  X(rts_preloaded, "_rts_preloaded")                                  \
  X(version_rejected, "_version_rejected")                            \
  X(used_default_version, "_used_default_version")                    \
  X(report_text, "_report_text")                                      \
  X(report_text_ready, "_report_text_ready")                          \
  X(second_box_shown, "_second_box_shown")                            \
  X(binding_requirements, "_binding_requirements")                    \
  X(entry_guard_active, "_entry_guard_active")                        \
  X(entry_guard_thread, "_entry_guard_thread")                        \
  X(module_handle, "_module_handle")                                  \
  X(binder_slot, "_binder_slot")                                      \
  X(lazy_binder, "_lazy_binder")                                      \
  X(null_entry, "_null_entry")                                        \
  X(failure_entry, "_failure_entry")                                  \
  X(stub_table, "stub_table")                                         \
  X(stub_table_end, "stub_table_end")

enum class state_symbol : unsigned {
#define BRAXILON_STATE_ID(record, symbol) record,
  BRAXILON_STATE_SYMBOLS(BRAXILON_STATE_ID)
#undef BRAXILON_STATE_ID
      count
};
inline constexpr unsigned state_symbol_count = static_cast<unsigned>(state_symbol::count);

inline constexpr const char* state_symbol_names[state_symbol_count] = {
#define BRAXILON_STATE_NAME(record, symbol) symbol,
    BRAXILON_STATE_SYMBOLS(BRAXILON_STATE_NAME)
#undef BRAXILON_STATE_NAME
};

// Where one build of the module keeps its records: the identity of its
// image (the GUID and age of the CodeView record its debug directory
// points to, which objcopy keeps in the stripped file) and each record's
// offset from the image's base.
struct module_layout {
  uint8_t build_id[16];
  uint32_t build_age;
  uint32_t rva[state_symbol_count];
  constexpr uint32_t at(state_symbol s) const { return rva[static_cast<unsigned>(s)]; }
};
