/* A stand-in for one of the Quillmere run-time libraries (ZUMRIL<s>.DLL or
   WEXO<s>.DLL). Every code export is a thunk (made per variant from
   thunk.inc) that saves the caller's registers and lands in standin_called,
   which writes the call into the test's journal and picks the answer. Built
   once per variant with STANDIN_LIBRARY, STANDIN_VARIANT, STANDIN_MAJOR,
   STANDIN_MINOR and STANDIN_MAIN defined, and optionally STANDIN_TYPECHECK
   (what _qXgtypecheck puts into slot 0) and STANDIN_DIRTY. */
#include "support/journal.h"
#include "record_copies.h"

/* STANDIN_TYPECHECK: slot 0 receives the caller's first argument, the
   address of standin_other_block, or nothing. */
#define STANDIN_TYPECHECK_FIRST 0
#define STANDIN_TYPECHECK_OTHER 1
#define STANDIN_TYPECHECK_NONE 2
#ifndef STANDIN_TYPECHECK
#define STANDIN_TYPECHECK STANDIN_TYPECHECK_FIRST
#endif
/* STANDIN_DIRTY: _qXginitdat_dll and _qXgprogunchain overwrite the program's
   frame header and frame base with DIRTY_BYTE, as a run-time library may
   change the records between activations. */
#ifndef STANDIN_DIRTY
#define STANDIN_DIRTY 0
#endif
#define DIRTY_BYTE 0xA5
/* STANDIN_UNLOAD_MAIN: the library's start-up frees the main run-time
   library ZUMRILS once, as a broken run-time might: the handle the module
   holds then names no loaded library. */
#ifndef STANDIN_UNLOAD_MAIN
#define STANDIN_UNLOAD_MAIN 0
#endif
/* STANDIN_PRINTS: _qXginitdat_dll writes STANDIN_PRINTED to the standard
   output, unbuffered. */
#ifndef STANDIN_PRINTS
#define STANDIN_PRINTS 0
#endif
#define STANDIN_PRINTED "stand-in " STANDIN_VARIANT ": _qXginitdat_dll\n"
/* STANDIN_IMPORTS_SUPPORT: the library imports QXSUPP.DLL (support_library.c)
   and calls it at its start-up, as a run-time library that needs a library
   of its own: without QXSUPP.DLL the loader cannot load it (error 126). */
#ifndef STANDIN_IMPORTS_SUPPORT
#define STANDIN_IMPORTS_SUPPORT 0
#endif
#if STANDIN_IMPORTS_SUPPORT
__declspec(dllimport) int __stdcall qxsupp_ready(void);
#endif
/* STANDIN_START_UP: what the attach does after recording it, as a broken
   run-time library's start-up may: nothing, crash (an access violation
   writing address 16), refuse (DllMain returns FALSE), or sleep
   STANDIN_START_UP_MS milliseconds (an hour: a start-up that hangs). */
#define STANDIN_START_UP_NONE 0
#define STANDIN_START_UP_CRASH 1
#define STANDIN_START_UP_REFUSE 2
#define STANDIN_START_UP_SLEEP 3
#ifndef STANDIN_START_UP
#define STANDIN_START_UP STANDIN_START_UP_NONE
#endif
/* STANDIN_UNLOAD_SPINS: the detach never ends (it sleeps in a loop). */
#ifndef STANDIN_UNLOAD_SPINS
#define STANDIN_UNLOAD_SPINS 0
#endif
/* STANDIN_PRINTS_AT_ATTACH: the attach writes that many bytes of numbered
   lines to the standard output. */
#ifndef STANDIN_PRINTS_AT_ATTACH
#define STANDIN_PRINTS_AT_ATTACH 0
#endif
/* STANDIN_EXIT_ENTRY: the entry of that name ends the process with exit
   code STANDIN_EXIT_CODE when it is called. */
#define STANDIN_EXIT_CODE 3
/* The program's static area as the run-time library knows it: the frame
   header (128 bytes) with the chain record at its offset 72, then the frame
   base (8 bytes), then the working data. */
#define CHAIN_IN_HEADER 72
#define HEADER_AND_BASE 136

static journal* the_journal;
static HANDLE the_mapping;
static record_copies* the_copies;
static HANDLE the_copies_mapping;
static volatile LONG local_owner, local_depth;  /* loader-names lock without a journal */

/* The version record: bytes 88 and 89 carry the version. */
__attribute__((used)) const unsigned char standin_qxid[128] = {
    'Q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e', ' ', 's', 't', 'a', 'n', 'd', '-', 'i', 'n',
    [88] = STANDIN_MAJOR, [89] = STANDIN_MINOR,
};

static void copy_name(char* to, size_t size, const char* from) {
  size_t n = strlen(from);
  if (n >= size) n = size - 1;
  memcpy(to, from, n);
  to[n] = 0;
}

static journal_call* begin_record(const char* entry) {
  journal_call* c;
  if (!the_journal) return NULL;
  c = journal_take_slot(the_journal);
  if (!c) return NULL;
  copy_name(c->library, sizeof c->library, STANDIN_LIBRARY);
  copy_name(c->variant, sizeof c->variant, STANDIN_VARIANT);
  copy_name(c->entry, sizeof c->entry, entry);
  c->thread_id = GetCurrentThreadId();
  return c;
}

static void end_record(journal_call* c) {
  if (!c) return;
  MemoryBarrier();
  c->filled = 1;
}

static int readable(const void* p, size_t n, int for_write) {
  MEMORY_BASIC_INFORMATION mbi;
  const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  if (!p || !VirtualQuery(p, &mbi, sizeof mbi)) return 0;
  if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS))) return 0;
  if (for_write && !(mbi.Protect & writable)) return 0;
  return (const char*)p + n <= (const char*)mbi.BaseAddress + mbi.RegionSize;
}

#if STANDIN_TYPECHECK == STANDIN_TYPECHECK_OTHER
/* The block the type check hands the program instead of the caller's. */
__attribute__((used)) unsigned char standin_other_block[16] = {
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
};
#endif

/* The readable bytes around address, RECORD_COPY_BEFORE below it to
   RECORD_COPY_AFTER above, within its region. */
static void copy_around(record_copy* r, uint32_t address) {
  MEMORY_BASIC_INFORMATION mbi;
  uintptr_t base, end, lo, hi;
  r->start = 0;
  r->length = 0;
  if (address < 0x10000 || !VirtualQuery((const void*)(uintptr_t)address, &mbi, sizeof mbi)) return;
  if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS))) return;
  base = (uintptr_t)mbi.BaseAddress;
  end = base + mbi.RegionSize;
  lo = address - base >= RECORD_COPY_BEFORE ? address - RECORD_COPY_BEFORE : base;
  hi = end - address > RECORD_COPY_AFTER ? address + RECORD_COPY_AFTER : end;
  memcpy(r->bytes, (const void*)lo, hi - lo);
  r->start = (uint32_t)lo;
  r->length = (uint32_t)(hi - lo);
}

static void copy_records(const journal_call* c) {
  const LONG index = (LONG)(c - the_journal->calls);
  int i;
  if (!the_copies || index < 0 || index >= RECORD_COPIES_CAPACITY) return;
  for (i = 0; i < RECORD_COPY_ARGS; ++i) copy_around(&the_copies->calls[index].of[i], c->args[i]);
  copy_around(&the_copies->calls[index].of[RECORD_COPY_FRAME], c->regs[5]);
  copy_around(&the_copies->calls[index].of[RECORD_COPY_STACK], c->regs[4]);
}

/* A recursive lock shared by every stand-in of the process (it lives in the
   journal), so that a lock taken in ZUMRIL<s> can be released by WEXO<s>. */
static void ldnames_lock(void) {
  volatile LONG* owner = the_journal ? &the_journal->ldnames_owner : &local_owner;
  volatile LONG* depth = the_journal ? &the_journal->ldnames_depth : &local_depth;
  const LONG me = (LONG)GetCurrentThreadId();
  if (*owner == me) {
    ++*depth;
    return;
  }
  while (InterlockedCompareExchange(owner, me, 0) != 0) Sleep(1);
  *depth = 1;
}

static void ldnames_unlock(void) {
  volatile LONG* owner = the_journal ? &the_journal->ldnames_owner : &local_owner;
  volatile LONG* depth = the_journal ? &the_journal->ldnames_depth : &local_depth;
  if (*owner != (LONG)GetCurrentThreadId()) return;
  if (--*depth <= 0) {
    *depth = 0;
    InterlockedExchange(owner, 0);
  }
}

static void hold(void) {
  const journal_control* k = &the_journal->control;
  const DWORD start = GetTickCount();
  if ((uint32_t)InterlockedIncrement(&the_journal->hold_arrived) > k->hold_count) return;
  while ((uint32_t)the_journal->hold_arrived < k->hold_count && GetTickCount() - start < k->hold_timeout_ms)
    Sleep(1);
}

#ifdef STANDIN_DROP_ENTRY
/* Every second call of STANDIN_DROP_ENTRY goes unrecorded. */
static volatile LONG drop_count;
static int dropped(const char* entry) {
  return strcmp(entry, STANDIN_DROP_ENTRY) == 0 && InterlockedIncrement(&drop_count) % 2 == 0;
}
#else
static int dropped(const char* entry) {
  (void)entry;
  return 0;
}
#endif

/* frame: what pushal left, edi first; then the return address and the
   caller's arguments. */
uint32_t standin_called(const uint32_t* frame, const char* entry) {
  journal_call* c = dropped(entry) ? NULL : begin_record(entry);
  uint32_t answer = the_journal ? the_journal->control.entry_result : JOURNAL_DEFAULT_ENTRY_RESULT;
  int i;
  if (c) {
    for (i = 0; i < 8; ++i) c->regs[i] = frame[7 - i];
    c->return_address = frame[8];
    for (i = 0; i < 8; ++i) c->args[i] = frame[9 + i];
    copy_records(c);
  }
  end_record(c);

  if (strcmp(entry, "qX_ld_dynlnk_lib_check") == 0) {
    answer = the_journal ? the_journal->control.lib_check_result : 0;
  } else if (strcmp(entry, "qX_ld_dynlnk_check_active") == 0) {
    answer = the_journal ? the_journal->control.check_active_result : 0;
  } else if (strcmp(entry, "qX_ld_load_ldnames_lock") == 0) {
    ldnames_lock();
  } else if (strcmp(entry, "qX_ld_load_ldnames_unlock") == 0) {
    ldnames_unlock();
  } else if (strcmp(entry, "_qXgtypecheck") == 0) {
    /* The program relies on slot 0 receiving its first argument. */
    uint32_t* slots = (uint32_t*)(uintptr_t)frame[10];
    const uint32_t* arguments = (const uint32_t*)(uintptr_t)frame[11];
#if STANDIN_TYPECHECK == STANDIN_TYPECHECK_FIRST
    if (readable(slots, 4, 1) && readable(arguments, 4, 0)) slots[0] = arguments[0];
#elif STANDIN_TYPECHECK == STANDIN_TYPECHECK_OTHER
    (void)arguments;
    if (readable(slots, 4, 1)) slots[0] = (uint32_t)(uintptr_t)standin_other_block;
#else
    (void)slots;
    (void)arguments;
    (void)readable;  /* unused in this variant */
#endif
  }
#if STANDIN_DIRTY
  if (strcmp(entry, "_qXginitdat_dll") == 0 || strcmp(entry, "_qXgprogunchain") == 0) {
    /* initdat is handed the working data, unchain the chain record. */
    const int initdat = strcmp(entry, "_qXginitdat_dll") == 0;
    uint8_t* header = initdat ? (uint8_t*)(uintptr_t)frame[10] - HEADER_AND_BASE
                              : (uint8_t*)(uintptr_t)frame[9] - CHAIN_IN_HEADER;
    if (readable(header, HEADER_AND_BASE, 1)) memset(header, DIRTY_BYTE, HEADER_AND_BASE);
  }
#endif
#if STANDIN_PRINTS
  if (strcmp(entry, "_qXginitdat_dll") == 0) {
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), STANDIN_PRINTED, sizeof STANDIN_PRINTED - 1, &written, NULL);
  }
#endif
  if (the_journal && the_journal->control.hold_count && strcmp(entry, the_journal->control.hold_entry) == 0)
    hold();
#ifdef STANDIN_EXIT_ENTRY
  if (strcmp(entry, STANDIN_EXIT_ENTRY) == 0) ExitProcess(STANDIN_EXIT_CODE);
#endif
  return answer;
}

#if STANDIN_PRINTS_AT_ATTACH
/* Numbered lines of 64 bytes to the standard output, STANDIN_PRINTS_AT_ATTACH bytes in all. */
static void print_at_attach(void) {
  char line[65];
  DWORD written;
  unsigned long left = STANDIN_PRINTS_AT_ATTACH, n = 0;
  while (left) {
    unsigned long size;
    memset(line, '.', 63);
    line[63] = '\n';
    wsprintfA(line, "stand-in " STANDIN_VARIANT " line %08lu", n++);
    line[strlen(line)] = ' ';
    size = left < 64 ? left : 64;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, size, &written, NULL)) return;
    left -= size;
  }
}
#endif

static void record_event(const char* what, HINSTANCE instance, DWORD reason, LPVOID reserved) {
  journal_call* c = begin_record(what);
  if (!c) return;
  c->args[0] = (uint32_t)(uintptr_t)instance;
  c->args[1] = reason;
  c->args[2] = (uint32_t)(uintptr_t)reserved;
  c->detach_reserved = reserved != NULL;
  end_record(c);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    the_journal = journal_open(&the_mapping);
    if (the_journal) the_copies = record_copies_open(&the_copies_mapping);
    record_event("<attach>", instance, reason, reserved);
#if STANDIN_IMPORTS_SUPPORT
    if (!qxsupp_ready()) return FALSE;
#endif
    if (STANDIN_MAIN && the_journal && the_journal->control.attach_sleep_ms)
      Sleep(the_journal->control.attach_sleep_ms);
#if STANDIN_PRINTS_AT_ATTACH
    print_at_attach();
#endif
#if STANDIN_START_UP == STANDIN_START_UP_CRASH
    {
      /* Through a volatile pointer, so that the compiler keeps the store. */
      int* volatile nowhere = (int*)(uintptr_t)16;
      *nowhere = 0;
    }
#elif STANDIN_START_UP == STANDIN_START_UP_REFUSE
    return FALSE;
#elif STANDIN_START_UP == STANDIN_START_UP_SLEEP
    Sleep(STANDIN_START_UP_MS);
#endif
    if (STANDIN_UNLOAD_MAIN) {
      HMODULE main_library = GetModuleHandleA("ZUMRILS");
      if (main_library) FreeLibrary(main_library);
    }
  } else if (reason == DLL_PROCESS_DETACH) {
    record_event("<detach>", instance, reason, reserved);
#if STANDIN_UNLOAD_SPINS
    for (;;) Sleep(10);
#endif
    /* At process exit other libraries may still call in; keep the view. */
    if (!reserved) {
      journal* j = the_journal;
      record_copies* k = the_copies;
      the_journal = NULL;
      the_copies = NULL;
      journal_close(j, the_mapping);
      if (k) UnmapViewOfFile(k);
      if (the_copies_mapping) CloseHandle(the_copies_mapping);
      the_copies_mapping = NULL;
    }
  }
  return TRUE;
}
