// Per-watch run-time table ttr: one TIMETORUN slot per watch, same index as its EVENT_TRIGGER.
#pragma once

#include <stdint.h>

#include <lvx/cardinfo.h>
#include <lvx/exeopts.h>

#include "core/system_file.h"
#include "runtime/critical_sections.h"

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;

enum { GALV_MAX_WATCHES = 5000 };
enum { WILDCARD_NONE = 65535, WILDCARD_PER_RUN = 65534 };

// A watch's map adapter trace setting; the same 268 bytes travel in each run request and
// over the control connection.
typedef struct MAPADAPTERTRACE {
  uint32_t dwWatch;
  uint8_t bTraceMode;   // 1 on, 2 off, 3 to the named file
  uint8_t bAppendMode;  // 1 at start; 2 always append
  char szTraceFile[262];
} MAPADAPTERTRACE;

#ifdef __cplusplus
static_assert(sizeof(MAPADAPTERTRACE) == 268, "MAPADAPTERTRACE is 268 bytes");
#endif

typedef struct TIMETORUN {
  void *hMap;
  CARDINFO *pCardInfo;
  struct THREADPARAM *pByNameHead, *pByNameTail;
  struct THREADPARAM *pPendingHead, *pPendingTail;
  char **pCardNames;
  char *pszAuditPath, *pszTracePath, *pszWorkDir;
  void *hTrigger;
  EXEOPTS eo;
  void *pDbCards;
  uint16_t wDbCards;
  CRITICAL_SECTION csPending;
  uint32_t dwPending;
  uintptr_t tidPendingProc;
  uint32_t bPendingProcSuspended;
  uint32_t tNextRun;
  uint32_t dwRunCount;
  uint32_t dwDelayMs;
  uint32_t dwExpirySecs;
  uint32_t bTimeEvent;
  uint32_t bNormalWorkFiles;
  uint32_t bInUse;
  uint32_t bTriggerPaused;
  uint32_t bByName;
  uint16_t wCards;
  uint16_t wTriggerMode;
  CRITICAL_SECTION csRunning;
  uint32_t dwRunning;
  uint16_t wWildCard, wWildStart, wWildSpan, wWildNameLen;
  uint16_t wRunOnce;
  PNAME szSystem;
  PFILE szSystemFile;
  MAPADAPTERTRACE mat;
} TIMETORUN;

extern TIMETORUN ttr[GALV_MAX_WATCHES];

#ifdef __cplusplus
}
#endif
