// The observation put in types: see first_call.h. Every reason comes from
// the module's own rules (binding/: version_passes, selector_passes, the
// tokenizer, the candidate rule) applied to what the watch saw it read;
// the tool decides nothing the module decides.
#include <windows.h>
#include "binding/binding_layout.h"
#include "explain/model/first_call.h"
#include "explain/model/interpret_steps.h"

namespace {

using step::context;

// The main library: where the first entry was looked up.
uint32_t main_library(const context& c) {
  for (const event& e : c.seen.events)
    if (e.kind == event_kind::lookup && e.entry >= 0 && e.lookup.name == c.entry_name(e.entry)) return e.lookup.library;
  return 0;
}

// The registry reads of the first binding, and the keys it opened and closed.
void read_registry(const context& c, first_call& m) {
  for (size_t i = 0; i < c.seen.events.size(); ++i) {
    const event& e = c.seen.events[i];
    if (e.entry != 0) continue;
    if (e.kind == event_kind::key_open) m.registry.push_back(step::key_line(c, i, m));
    if (e.kind == event_kind::key_open && e.registry.status == ERROR_SUCCESS) ++m.keys_opened;
    if (e.kind == event_kind::value_read) m.registry.push_back(step::value_line(c, i));
    if (e.kind == event_kind::key_close && e.registry.status == ERROR_SUCCESS) ++m.keys_closed;
  }
  for (registry_line& l : m.registry)
    if (l.is_value && l.value == bin_value && l.status == ERROR_SUCCESS && l.fit == text_fit::fits)
      l.bin = step::split_bin(l.data, m.candidates);
}

// The libraries looked for and loaded: the probes that open the first
// binding, then every main library file of the first binding and every
// object-support library asked for.
void read_libraries(const context& c, first_call& m, std::string* main_asked) {
  bool probing = true;  // the first calls of the first binding: libraries already loaded
  for (size_t i = 0; i < c.seen.events.size(); ++i) {
    const event& e = c.seen.events[i];
    const bool first = e.entry == 0;
    if (!first || e.kind != event_kind::probe) probing = false;
    const bool object_support = step::object_support_name(e.library.asked);
    if (e.kind == event_kind::probe && first && probing) {
      m.probes.push_back({e.library.asked, e.library.file, e.library.handle != 0});
      if (e.library.handle) {
        m.preloaded_version = step::version_at(c, i, e.library.handle);
        m.preloaded_outcome = e.library.handle == c.main ? judged{judgement::accepted, 0}
                                                        : step::refusal(c, m.preloaded_version, e.library.asked);
        *main_asked = e.library.asked;
      }
    } else if (e.kind == event_kind::probe && object_support) {
      m.candidates.push_back(step::object_support_probe(c, i));
    } else if (e.kind == event_kind::load && (first || object_support)) {
      m.candidates.push_back(step::load_candidate(c, i, main_asked));
    }
  }
}

// Where the binding stopped: the load whose start-up did not end, or the
// library whose version record the module would fault reading.
void read_stop(const context& c, first_call& m) {
  m.stop = c.seen.stop;
  if (m.stop.kind == stop_kind::none || m.stop.event < 0 || static_cast<size_t>(m.stop.event) >= c.seen.events.size()) {
    m.stop.kind = stop_kind::none;
    return;
  }
  const event& at = c.seen.events[static_cast<size_t>(m.stop.event)];
  m.stop_entry = at.entry;
  for (size_t i = 0; i < m.candidates.size(); ++i) {
    candidate& k = m.candidates[i];
    const bool here = m.stop.kind == stop_kind::start_up_hung
                          ? k.failure == load_failure::start_up_hung
                          : !k.object_support && k.handle && k.handle == at.lookup.library;
    if (!here) continue;
    if (m.stop.kind == stop_kind::version_record_unreadable) k.record_unreadable = true;
    m.stop_candidate = static_cast<int>(i);
  }
}

}  // namespace

first_call interpret(const std::string& dll, const module_file& file, const std::vector<int>& order,
                     bool first_call_order, const observation& seen) {
  first_call m;
  context c{file, order, seen, 0};
  c.main = main_library(c);
  m.dll = dll;
  m.file_version = seen.facts.module_version;
  m.needs = file.needs;
  m.first_call_order = first_call_order;
  m.host = seen.host;
  m.host_search = seen.host_search;
  m.version_keys = seen.facts.version_keys;
  m.dll_directory_exists = seen.facts.dll_directory_exists;
  m.wow64 = seen.facts.wow64;
  m.windows = seen.facts.windows;
  std::string main_asked;
  read_libraries(c, m, &main_asked);
  read_registry(c, m);
  m.selector = step::choose_selector(c, m, main_asked);
  for (const auto& f : seen.facts.files_now)
    if (c.main && f.first == c.main) m.library = f.second;
  for (size_t e = 0; e < order.size(); ++e) m.entries.push_back(step::entry_of(c, m, e));
  read_stop(c, m);
  m.end_hung = seen.end_hung;
  m.module_imports = seen.facts.module_imports;
  m.damaged_imports = seen.facts.damaged_imports;
  m.keys = step::key_rule(m);
  step::take_stock(c, m);
  return m;
}

bool value_found(const registry_line& l) { return l.status == ERROR_SUCCESS || l.status == ERROR_MORE_DATA; }
