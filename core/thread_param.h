// Run requests: THREADPARAM with one THREADIO per card. A request has one holder at a time and moves
// to the next one by MoveThreadParam (or by copy, CopyThreadParam, where the previous holder keeps
// its own); the previous holder then frees what it still owns (FreeThreadParam).
#pragma once

#include <stdint.h>

#include <lvx/q9file_journal.h> // JournalBlock: the run's file-journal block as the plug-in reads it

#include "core/rule_card.h"
#include "core/map_run_record.h"
#include "core/watch_table.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { THREADIO_NAME_SIZE = 2052 };

typedef struct THREADIO {
  char szName[THREADIO_NAME_SIZE];
  uint32_t dwPendingId;
  uint32_t dwKeyLen;
  uint32_t bPresent;
  uint32_t bIdValid;
  uint16_t wCardType;
  char *pszWildText;  // heap copy, owned by the request
  uint32_t dwWildLen;
} THREADIO;


typedef struct THREADPARAM {
  struct THREADPARAM *pNext, *pPrev;
  struct THREADPARAM *pNextByName, *pPrevByName;
  JournalBlock journal;
  void *pRunChild;
  THREADIO *pIO;
  void *pEventData;
  char *pszSection;
  void *pfnLog;
  uintptr_t hTriggerTable;
  uintptr_t hResourceManager;
  uint32_t tNotBefore;
  uint32_t tQueued;
  uint32_t tStart;
  uintptr_t tidWorker;
  uint32_t dwWatch;
  uint32_t dwRunInstance;
  uint32_t dwMonitorSeq, dwRunNumber, dwStartTicks, dwEndTicks;
  uint32_t dwWarningMask;
  uint32_t dwRunId;
  uint32_t bReady;
  uint32_t bPending;
  uint32_t bAllocated;
  uint16_t wRc;
  uint16_t wPriority;
  uint32_t bExpired;
  uint32_t bHeap;
  uint16_t wInputs, wOutputs;
  uint16_t wWildCard, wWildStart, wWildSpan, wWildNameLen;
  struct MAPSTORUN *pMapsToRun;
  char *pszMapFile;
  char *pszSystemFile;
  MapLoadOptions mlo;
  RuleCardList rcl;
  MAPADAPTERTRACE mat;
  struct RunArguments *pRunArgs;
  // Times the run could not start for want of resources and was put back on the pending list.
  uint32_t dwStartRetries;
} THREADPARAM;

// Context of a change of the status to failed: dwWarningMask the error number, dwRunId the kind.
extern THREADPARAM tpDebug;

// Zeroes tp and gives it zeroed card arrays; 1, or 0 when memory is short.
int AllocThreadParam(THREADPARAM *tp, uint16_t inputs, uint16_t outputs);
// Releases the card arrays and wildcard texts (not the block itself).
void FreeThreadParam(THREADPARAM *tp);
// Fills a freshly allocated request for watch; card is the input that fired, -1 for a timed run.
int FillThreadParam(THREADPARAM *tp, uint32_t watch, int card);
// Fresh copy of src into dst with its own arrays and wildcard texts; 1, or 0 when memory is short.
int CopyThreadParam(THREADPARAM *dst, const THREADPARAM *src);
// dst as CopyThreadParam makes it, but taking src's card arrays and texts rather than copying them:
// src is left without arrays (bAllocated 0). Copies when src has none; 1, or 0 when memory is short.
int MoveThreadParam(THREADPARAM *dst, THREADPARAM *src);
// 0 with *out a pending request of watch that can take name for card; 1 when a new one is needed.
int NewGalvThreadParam(THREADPARAM **out, uint32_t watch, int card, const char *name, int trigger);
int GetGalvThreadPriority(int priority);
void GetSavedOptions(void);

// Thread priorities by watch priority 1..5 (start-up fills every entry).
extern int gnThreadPriorityTable[5];

#ifdef __cplusplus
}
#endif
