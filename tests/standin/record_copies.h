/* Copies of the records the stand-in run-time libraries are handed, beside
   the call journal (support/journal.h): a second named mapping of the test
   process, one entry per journal slot (the first RECORD_COPIES_CAPACITY
   slots), written by the stand-in before it marks the journal record filled.
   For each of the first RECORD_COPY_ARGS stack arguments, for the frame
   pointer the entry was entered with and for its stack pointer (which
   points at the return address), the entry copies the bytes from
   RECORD_COPY_BEFORE below the address to RECORD_COPY_AFTER above it, as far
   as they are readable. Plain C, for the stand-ins and the tests alike. */
#ifndef BRAXILON_TESTS_RECORD_COPIES_H
#define BRAXILON_TESTS_RECORD_COPIES_H

#include "support/journal.h"

#define RECORD_COPIES_CAPACITY 1024
#define RECORD_COPY_ARGS 7
#define RECORD_COPY_FRAME RECORD_COPY_ARGS       /* the index of the frame pointer's copy */
#define RECORD_COPY_STACK (RECORD_COPY_ARGS + 1) /* and of the stack pointer's */
#define RECORD_COPY_BEFORE 128
#define RECORD_COPY_AFTER 160

typedef struct record_copy {
  uint32_t start;  /* address of bytes[0] as the entry saw it */
  uint32_t length; /* 0: nothing copied */
  uint8_t bytes[RECORD_COPY_BEFORE + RECORD_COPY_AFTER];
} record_copy;

typedef struct call_copies {
  record_copy of[RECORD_COPY_ARGS + 2]; /* the arguments, the frame, the stack */
} call_copies;

typedef struct record_copies {
  call_copies calls[RECORD_COPIES_CAPACITY]; /* indexed like journal.calls */
} record_copies;

JOURNAL_INLINE void record_copies_name(char* out, size_t size, DWORD pid) {
  snprintf(out, size, "Local\\braxilon-copies-%lu", (unsigned long)pid);
}

/* The test's side: makes (or opens) the copies of this process and keeps
   them mapped; call it before anything loads a stand-in. Null on failure. */
JOURNAL_INLINE record_copies* record_copies_create(void) {
  static record_copies* mine;
  char name[64];
  HANDLE mapping;
  if (mine) return mine;
  record_copies_name(name, sizeof name, GetCurrentProcessId());
  mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(record_copies), name);
  if (!mapping) return NULL;
  mine = (record_copies*)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(record_copies));
  if (!mine) CloseHandle(mapping);
  return mine; /* the mapping handle stays open on purpose */
}

/* The stand-ins' side: null when the test made none. */
JOURNAL_INLINE record_copies* record_copies_open(HANDLE* mapping) {
  char name[64];
  record_copies* k;
  record_copies_name(name, sizeof name, GetCurrentProcessId());
  *mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (!*mapping) return NULL;
  k = (record_copies*)MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(record_copies));
  if (!k) {
    CloseHandle(*mapping);
    *mapping = NULL;
  }
  return k;
}

/* The copies of journal record c, or null when it has none. */
JOURNAL_INLINE const call_copies* record_copies_of(const record_copies* k, const journal* j, const journal_call* c) {
  const LONG index = (LONG)(c - j->calls);
  if (!k || !c || index < 0 || index >= RECORD_COPIES_CAPACITY) return NULL;
  return &k->calls[index];
}

/* The size bytes at address as the entry saw them, taken from the copy
   `which` (an argument's index, RECORD_COPY_FRAME or RECORD_COPY_STACK);
   null when that copy does not cover them. */
JOURNAL_INLINE const uint8_t* record_copy_bytes(const call_copies* cc, int which, uint32_t address, uint32_t size) {
  const record_copy* r;
  if (!cc || which < 0 || which > RECORD_COPY_STACK) return NULL;
  r = &cc->of[which];
  if (!r->length || address < r->start || address - r->start > r->length || size > r->length - (address - r->start))
    return NULL;
  return r->bytes + (address - r->start);
}

#endif
