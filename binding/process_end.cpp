// owrtsglu: whether the process has begun to end, and whether another
// thread is inside msvcrt's exit. At its end the system stops every other
// thread first, then detaches the libraries one by one, under the loader
// lock, on the thread that is ending it. The module's own detach says so
// with its reserved pointer; a library loaded after the module detaches
// before it, and a call from there finds out here, from ntdll, which
// answers for the whole of that phase and not for a library unloaded from a
// process that goes on.
//
// msvcrt's exit holds its exit lock while it runs the atexit functions, and
// another thread's exit waits for that lock with no limit and no way out.
// msvcrt offers no way to try the lock, so a thread of the module's own
// tries it: it takes the lock and lets it go at once, while the asking
// thread waits for it with a limit. A lock held that long is held by an
// exit (an atexit registration holds it for a few instructions); a probe
// still waiting stays blocked in it until the process ends.
#include "binding/binder.h"
#include "binding/binding_state.h"

extern "C" {
void __cdecl _lock(int lock);
void __cdecl _unlock(int lock);
}

namespace {

using shutdown_probe_fn = BOOLEAN(WINAPI*)();

BOOLEAN WINAPI no_shutdown_probe() { return FALSE; }

constexpr char ntdll_name[] = "ntdll.dll";
constexpr char shutdown_probe_name[] = "RtlDllShutdownInProgress";

// msvcrt.dll's _EXIT_LOCK1 (its lock numbering, which Wine's follows).
constexpr int crt_exit_lock = 13;
// How long the asking thread waits for the probe: far more than a thread's
// start and a free lock take, and short for a user who has dismissed the box.
constexpr DWORD exit_lock_probe_ms = 1000;
constexpr SIZE_T probe_stack_size = 64 * 1024;

// ntdll's RtlDllShutdownInProgress; no_shutdown_probe when ntdll has none;
// 0 until looked up. Looked up and written only by a thread that holds the
// loader lock, so by one thread at a time.
shutdown_probe_fn volatile shutdown_probe = nullptr;
// How many probes have taken the exit lock and let it go; 0 until the first.
// Written by the probe threads only, by atomic increment.
volatile LONG exit_lock_passes = 0;

DWORD WINAPI take_exit_lock(void*) {
  _lock(crt_exit_lock);
  _unlock(crt_exit_lock);
  __atomic_add_fetch(&exit_lock_passes, 1, __ATOMIC_RELEASE);
  return 0;
}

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

extern "C" uint32_t crt_exit_lock_free() {
  const LONG before = __atomic_load_n(&exit_lock_passes, __ATOMIC_ACQUIRE);
  HANDLE probe = CreateThread(nullptr, probe_stack_size, take_exit_lock, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                              nullptr);
  if (!probe) return 0;
  CloseHandle(probe);
  const DWORD start = GetTickCount();
  for (unsigned passes = 0; __atomic_load_n(&exit_lock_passes, __ATOMIC_ACQUIRE) == before;)
    if (wait_pass(&passes) && GetTickCount() - start > exit_lock_probe_ms) return 0;
  return 1;
}
