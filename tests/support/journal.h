/* The call journal shared by the stand-in run-time libraries and the tests:
   a named mapping of the test process that every stand-in writes each call,
   attach and detach into, and that holds the answers the stand-ins give.
   Plain C so the stand-ins can use it as well as the tests.
   A journal is named after its process's id and creation time: the parent
   of a child keeps the child's journal mapped after the child has ended, and
   a later process given the same id must not find that journal. */
#ifndef BRAXILON_TESTS_JOURNAL_H
#define BRAXILON_TESTS_JOURNAL_H

#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* In C++ the helpers are ordinary inline functions, so that every
   translation unit of a test shares journal_create's one view. */
#ifdef __cplusplus
#define JOURNAL_INLINE inline
#else
#define JOURNAL_INLINE static inline
#endif

#define JOURNAL_CAPACITY 8192
#define JOURNAL_DEFAULT_ENTRY_RESULT 0x600DCA11u
#define JOURNAL_DEFAULT_HOLD_TIMEOUT_MS 10000u

typedef struct journal_call {  /* one call received, or one attach/detach event */
  char     library[12];        /* base name of the stand-in: "ZUMRILS", "WEXOM" */
  char     entry[32];          /* export called, or "<attach>" / "<detach>" */
  uint32_t thread_id;
  uint32_t args[8];            /* the 8 stack words after the return address;
                                  for an event: instance, reason, reserved */
  uint32_t regs[8];            /* eax, ecx, edx, ebx, esp, ebp, esi, edi as the entry
                                  found them (esp points at the return address) */
  uint32_t return_address;
  uint32_t detach_reserved;    /* "<detach>": 1 if the reserved pointer was non-null */
  char     variant[16];        /* the stand-in's build variant: "v51s", "wexom" */
  volatile LONG filled;        /* 1 once the slot is completely written */
} journal_call;

typedef struct journal_control {  /* answers a test sets before the calls */
  uint32_t lib_check_result;      /* qX_ld_dynlnk_lib_check returns this (default 0) */
  uint32_t check_active_result;   /* qX_ld_dynlnk_check_active returns this (default 0) */
  uint32_t attach_sleep_ms;       /* process attach of a ZUMRIL* stand-in sleeps this long */
  uint32_t entry_result;          /* every other entry returns this (default 0x600DCA11) */
  /* A gate: the first hold_count callers of the entry named hold_entry wait
     for each other (each at most hold_timeout_ms) before they return, so a
     test can make threads overlap inside the run-time library. */
  char     hold_entry[32];
  uint32_t hold_count;
  uint32_t hold_timeout_ms;       /* default 10000 */
} journal_control;

typedef struct journal {
  journal_control control;
  volatile LONG count;            /* slots taken; never above JOURNAL_CAPACITY */
  volatile LONG dropped;          /* records that found the journal full */
  volatile LONG hold_arrived;     /* callers that reached the gate so far */
  volatile LONG ldnames_owner;    /* thread holding the loader-names lock, 0 if free */
  volatile LONG ldnames_depth;
  journal_call calls[JOURNAL_CAPACITY];
} journal;

/* The journal's name for process id pid created at created (as
   GetProcessTimes gives it). */
JOURNAL_INLINE void journal_name(char* out, size_t size, DWORD pid, FILETIME created) {
  snprintf(out, size, "Local\\braxilon-journal-%lu-%08lx%08lx", (unsigned long)pid,
           (unsigned long)created.dwHighDateTime, (unsigned long)created.dwLowDateTime);
}

/* The same for a process handle; 0 when its times cannot be read. */
JOURNAL_INLINE int journal_name_of(char* out, size_t size, HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  journal_name(out, size, GetProcessId(process), created);
  return 1;
}

JOURNAL_INLINE void journal_set_defaults(journal* j) {
  memset(&j->control, 0, sizeof j->control);
  j->control.entry_result = JOURNAL_DEFAULT_ENTRY_RESULT;
  j->control.hold_timeout_ms = JOURNAL_DEFAULT_HOLD_TIMEOUT_MS;
}

/* Creates (or opens, when it exists already) the journal of process (a
   handle with query access); *mapping receives the mapping's handle, for
   journal_close. A newly created one gets the default answers. Null on
   failure. */
JOURNAL_INLINE journal* journal_map_for(HANDLE process, HANDLE* mapping) {
  char name[80];
  BOOL existed;
  journal* j;
  *mapping = NULL;
  if (!journal_name_of(name, sizeof name, process)) return NULL;
  *mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(journal), name);
  if (!*mapping) return NULL;
  existed = GetLastError() == ERROR_ALREADY_EXISTS;
  j = (journal*)MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(journal));
  if (!j) {
    CloseHandle(*mapping);
    *mapping = NULL;
    return NULL;
  }
  if (!existed) journal_set_defaults(j);
  return j;
}

/* The same, kept mapped for the life of the calling process. */
JOURNAL_INLINE journal* journal_create_for(HANDLE process) {
  HANDLE mapping;
  return journal_map_for(process, &mapping);  /* the mapping handle stays open on purpose */
}

/* The test's own journal; call it before anything loads a stand-in. Later
   calls return the same journal. */
JOURNAL_INLINE journal* journal_create(void) {
  static journal* mine;
  if (!mine) mine = journal_create_for(GetCurrentProcess());
  return mine;
}

/* The stand-ins' side: the journal of the current process, or null when the
   test made none. Release with journal_close. */
JOURNAL_INLINE journal* journal_open(HANDLE* mapping) {
  char name[80];
  journal* j;
  *mapping = NULL;
  if (!journal_name_of(name, sizeof name, GetCurrentProcess())) return NULL;
  *mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (!*mapping) return NULL;
  j = (journal*)MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(journal));
  if (!j) {
    CloseHandle(*mapping);
    *mapping = NULL;
  }
  return j;
}

JOURNAL_INLINE void journal_close(journal* j, HANDLE mapping) {
  if (j) UnmapViewOfFile(j);
  if (mapping) CloseHandle(mapping);
}

/* Takes the next slot, or null when the journal is full. The caller fills
   it and then sets filled. */
JOURNAL_INLINE journal_call* journal_take_slot(journal* j) {
  LONG n = j->count;
  for (;;) {
    LONG seen;
    if (n >= JOURNAL_CAPACITY) {
      InterlockedIncrement(&j->dropped);
      return NULL;
    }
    seen = InterlockedCompareExchange(&j->count, n + 1, n);
    if (seen == n) break;
    n = seen;
  }
  memset(&j->calls[n], 0, sizeof j->calls[n]);
  return &j->calls[n];
}

JOURNAL_INLINE LONG journal_size(const journal* j) {
  LONG n = j->count;
  return n < JOURNAL_CAPACITY ? n : JOURNAL_CAPACITY;
}

/* Forgets every record; the answers stay. */
JOURNAL_INLINE void journal_clear(journal* j) {
  j->count = 0;
  j->dropped = 0;
  j->hold_arrived = 0;
}

JOURNAL_INLINE int journal_matches(const journal_call* c, const char* library, const char* entry) {
  if (!c->filled) return 0;
  if (library && _stricmp(c->library, library) != 0) return 0;
  return !entry || strcmp(c->entry, entry) == 0;
}

/* Records of entry (null: any) in library (null: any; case-insensitive). */
JOURNAL_INLINE int journal_count(const journal* j, const char* library, const char* entry) {
  LONG i, n = journal_size(j);
  int found = 0;
  for (i = 0; i < n; ++i) found += journal_matches(&j->calls[i], library, entry);
  return found;
}

/* The index-th (from 0) record of entry in library, or null. */
JOURNAL_INLINE const journal_call* journal_find(const journal* j, const char* library, const char* entry,
                                               int index) {
  LONG i, n = journal_size(j);
  for (i = 0; i < n; ++i)
    if (journal_matches(&j->calls[i], library, entry) && index-- == 0) return &j->calls[i];
  return NULL;
}

JOURNAL_INLINE int journal_attaches(const journal* j, const char* library) {
  return journal_count(j, library, "<attach>");
}

JOURNAL_INLINE int journal_detaches(const journal* j, const char* library) {
  return journal_count(j, library, "<detach>");
}

#ifdef __cplusplus
#include <string>
#include <vector>

/* Every record of entry (null: any) in library (null: any), in order. */
inline std::vector<const journal_call*> journal_calls(const journal* j, const char* library,
                                                      const char* entry = nullptr) {
  std::vector<const journal_call*> out;
  const LONG n = journal_size(j);
  for (LONG i = 0; i < n; ++i)
    if (journal_matches(&j->calls[i], library, entry)) out.push_back(&j->calls[i]);
  return out;
}

/* The entry names received by library (null: any), in order; attach and
   detach events only when asked for. */
inline std::vector<std::string> journal_sequence(const journal* j, const char* library = nullptr,
                                                 bool with_events = false) {
  std::vector<std::string> out;
  for (const journal_call* c : journal_calls(j, library))
    if (with_events || c->entry[0] != '<') out.push_back(c->entry);
  return out;
}
#endif

#endif
