/* An "Error" sibling written in C, for the host in C: it follows the Error
 * module's contract (GetModule, IErrorBase, IErrorLog) with tables laid out
 * by hand, and writes down every call the analyser module makes on it. Its
 * GetErrorLog answers two different logs in turn, so the journal shows on
 * which answer AllocateRecord and AddError were called. */
#ifndef KV_CHOST_FAKE_ERROR_H
#define KV_CHOST_FAKE_ERROR_H

#include <stdint.h>

typedef struct FakeErrorJournal {
  /* One entry per call, e.g. "GetErrorLog>1 AllocateRecord@2(548) ". */
  char events[512];
  void* lastMemory; /* what AllocateRecord gave last */
  void* lastRecord; /* what AddError was given last */
} FakeErrorJournal;

/* Exported beside GetModule: the journal, for the host to read. */
typedef const FakeErrorJournal* (*FakeErrorJournalFn)(void);

#endif
