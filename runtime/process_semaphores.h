// Process semaphores: System V sets of three semaphores keyed from the temporary directory,
// and the process lock (a critical section first, then a set) built from them.
//   index 0: the lock (1 free, 0 held)
//   index 1: process counter (10000 less the processes that have the set open)
//   index 2: guard of create and close (0 free, 1 busy)
#pragma once

#include <sys/types.h>

#include "runtime/critical_sections.h"

#ifdef __cplusplus
extern "C" {
#endif

// Project numbers accepted by initProcCriticalSection (ftok of the temporary directory).
enum {
    GALV_SEM_PROJECT_SHM = 711,   // shared-memory registry: gnShmSemID
    GALV_SEM_PROJECT_DEBUG = 712, // debug file of kind 1: gnDebugSemID
    GALV_SEM_PROJECT_RMGR = 715,  // debug file of kind 3: gnRmgrSemID
    GALV_SEM_PROJECT_FIRST = 711,
    GALV_SEM_PROJECT_LAST = 715
};

extern int gnShmSemID;    // -1 until created
extern int gnDebugSemID;  // -1 until created
extern int gnRmgrSemID;   // -1 until created
extern int gnDirMonSemID; // never created: stays -1

int galvSemCreate(key_t key, int initial); // id or -1; key 0 and -1 refused
int galvSemClose(int id);                  // 0 / -1; the last process removes the set
int galvSemRemove(int id);                 // 0 / -1
int galvSemWait(int id);                   // galvSemOp(id, -1)
int galvSemSignal(int id);                 // galvSemOp(id, +1)
int galvSemOp(int id, int change);         // 0 / -1; change 0 refused

int initProcCriticalSection(int project, int *id); // 0, or -1 (id -1 when the create failed)
int enterProcCriticalSection(int *id);
int leaveProcCriticalSection(int *id);
int deleteProcCriticalSection(int *id);

// Section first, then semaphore; released in reverse order.
int lockProcessResource(CRITICAL_SECTION *section, int *id);   // 0, 1 (section), -1 (semaphore)
int unlockProcessResource(CRITICAL_SECTION *section, int *id); // result of leaving the section

// *path must be null on entry; receives "<tmp dir>/<name>" from the platform allocator (caller frees).
int getGalvTmpDirFile(char **path, const char *name);

#ifdef __cplusplus
}
#endif
