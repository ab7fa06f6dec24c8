// The report child's binding: see bind.h.
#include "explain/observe/bind.h"
#include <windows.h>
#include <cstring>
#include "binding/stub_format.h"
#include "explain/host/setup.h"
#include "explain/observe/events.h"
#include "explain/observe/file_facts.h"
#include "explain/observe/search.h"
#include "explain/observe/watch.h"
#include "explain/text/encoding.h"

namespace {

// Every stub of the plan must still be unbound before the first binding.
bool all_unbound(const uint8_t* base, const child_record& r, const std::string& dll, refusal* why) {
  for (uint32_t i = 0; i < r.stub_count && i < most_stubs; ++i) {
    const uint8_t* stub = base + r.stubs[i];
    if (stub_state_of(stub) != stub_state::unbound) {
      const char* name = reinterpret_cast<const char*>(stub + stub_name_offset);
      const std::string entry = utf8_of(std::string(name, strnlen(name, 4096)));
      return *why = {.kind = refusal_kind::stub_not_unbound, .path = dll, .name = entry}, false;
    }
  }
  return true;
}

// Binds each stub in turn and reads from its bytes where it went, up to
// the binding the watch stopped, if it stopped one: a program gets no further.
void bind_all(const uint8_t* base, const child_record& r, observation& o) {
  const uint32_t harmless = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&harmless_target));
  for (uint32_t i = 0; i < r.stub_count && i < most_stubs; ++i) {
    const uint8_t* stub = base + r.stubs[i];
    const stub_call how = bind_through_stub(stub, static_cast<int>(i));
    if (how == stub_call::stopped) break;
    bound_stub b{how == stub_call::exited, stub_end::not_rewritten};
    if (stub_state_of(stub) == stub_state::bound)
      b.end = jump_target(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stub)), stub) == harmless
                  ? stub_end::harmless_target
                  : stub_end::elsewhere;
    o.stubs.push_back(b);
  }
}

}  // namespace

bool set_up_as_host(const tool_options& options, const std::string& dll, host_applied* host, search_snapshot* search,
                    std::vector<module_import>* imports, refusal* why) {
  const std::vector<std::string> known = known_dlls();  // before --hklm maps HKLM
  if (!apply_host_setup(options.host, host, why)) return false;
  *search = loader_search(host->added_directories);
  *imports = module_import_reach(dll, *host, *search, known);
  return true;
}

int bind_child(const tool_options& options, const std::string& dll, child_record& r, uint8_t* bytes) {
  observation o;
  refusal why;
  if (!set_up_as_host(options, dll, &o.host, &o.host_search, &o.facts.module_imports, &why)) return child_refuses(r, why);
  // The module's attach runs here, and the libraries it loads run their own
  // start-up code; the child calls no run-time entry.
  HMODULE module = LoadLibraryW(wide_of(dll).c_str());
  if (!module) return child_refuses(r, {.kind = refusal_kind::cannot_load, .path = dll, .error = GetLastError()});
  std::string missing;
  if (!install_watch(module, &o, &missing))
    return child_refuses(r, {.kind = refusal_kind::missing_import, .path = dll, .name = missing});
  count_calls(&r.progress, r.stop_at_call);
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  if (!all_unbound(base, r, dll, &why)) return child_refuses(r, why);
  bind_all(base, r, o);
  stop_recording();
  take_file_facts(o, dll);
  const std::string encoded = encode_observation(o);
  if (encoded.size() > r.capacity) return child_refuses(r, {.kind = refusal_kind::too_many_events, .path = dll});
  memcpy(bytes, encoded.data(), encoded.size());
  r.length = static_cast<uint32_t>(encoded.size());
  r.complete = 1;
  // The module stays loaded and watched: its detach at the exit binds, if it
  // must, against the same watch, and nothing of it is recorded.
  return 0;
}
