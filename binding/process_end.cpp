// owrtsglu: whether the process has begun to end. At its end the system
// stops every other thread first, then detaches the libraries one by one,
// under the loader lock, on the thread that is ending it. The module's own
// detach says so with its reserved pointer; a library loaded after the
// module detaches before it, and a call from there finds out here, from
// ntdll, which answers for the whole of that phase and not for a library
// unloaded from a process that goes on.
#include "binding/binder.h"
#include "binding/binding_state.h"

namespace {

using shutdown_probe_fn = BOOLEAN(WINAPI*)();

BOOLEAN WINAPI no_shutdown_probe() { return FALSE; }

constexpr char ntdll_name[] = "ntdll.dll";
constexpr char shutdown_probe_name[] = "RtlDllShutdownInProgress";

// ntdll's RtlDllShutdownInProgress; no_shutdown_probe when ntdll has none;
// 0 until looked up. Looked up and written only by a thread that holds the
// loader lock, so by one thread at a time.
shutdown_probe_fn volatile shutdown_probe = nullptr;

}  // namespace

extern "C" uint32_t process_end_seen() {
  if (process_ending) return 1;
  // A thread without the loader lock is not inside the detaches of the end.
  if (!loader_lock_held()) return 0;
  if (!shutdown_probe) {
    // Both calls take the loader lock, which this thread already holds: no wait.
    shutdown_probe_fn found = nullptr;
    if (HMODULE ntdll = GetModuleHandleA(ntdll_name))
      found = reinterpret_cast<shutdown_probe_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, shutdown_probe_name)));
    shutdown_probe = found ? found : no_shutdown_probe;
  }
  if (!shutdown_probe()) return 0;
  recover_from_ended_threads();
  return 1;
}
