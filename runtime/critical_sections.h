// Named critical sections: thin wrappers over non-recursive POSIX mutexes (adaptive once
// initialised).
// A thread that enters a section it already holds blocks for ever; no code here nests them.
#pragma once

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t CRITICAL_SECTION;

// Each returns 0 on success and 1 when the mutex call fails. A null section selects localLock.
int InitializeCriticalSection(CRITICAL_SECTION *section);
int EnterCriticalSection(CRITICAL_SECTION *section);
int LeaveCriticalSection(CRITICAL_SECTION *section);
int DeleteCriticalSection(CRITICAL_SECTION *section);

// Sections of the runtime. All are statically initialised, so they are usable before start-up
// initialises them again; gmtDirMon and gmtRmgr are never re-initialised.
extern CRITICAL_SECTION localLock;     // the default section (null argument)
extern CRITICAL_SECTION gmtDebug;      // debug records of kind 1, trace lines
extern CRITICAL_SECTION gmtDirMon;     // debug records of kind 2
extern CRITICAL_SECTION gmtRmgr;       // debug records of kind 3
extern CRITICAL_SECTION gmtTmpName;    // temporary names and the unique run counter
extern CRITICAL_SECTION gmtShm;        // the shared-memory registry
extern CRITICAL_SECTION gmtThreadData; // per-thread API reference numbers
extern CRITICAL_SECTION gmtThreadIO;   // opening and creating card files

#ifdef __cplusplus
}
#endif
