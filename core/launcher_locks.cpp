/*
 * Defines the launcher's mutexes, usable from load time, and the exit handler that deletes them.
 */
#include "core/launcher_locks.h"

extern "C" {
// With this initialiser the mutexes are not recursive on Linux: a thread taking one twice blocks
// itself.
CRITICAL_SECTION gmtGalvoriaThreadStartup = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtThread = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtThreadSuspend = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtThreadCount = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtExit = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtMiscMonitor = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtLauncherLog = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtMonitor = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtRunMap = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtStatInfo = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtThreadResume = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtInstance = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtPTI = PTHREAD_MUTEX_INITIALIZER;
}

extern "C" {
QPI_CRITICAL_SECTION csMapThread;
}

// Five of the locks in the list are defined elsewhere. No thread may still hold or wait for one
// here. Exit handlers run in reverse order of registration, so those registered earlier run after
// this one and must not use these locks.
extern "C" void LauncherDestroyLocks(void) {
    CRITICAL_SECTION *locks[] = {&gmtGalvoriaThreadStartup, &localLock, &gmtThread, &gmtThreadSuspend,
                                 &gmtThreadCount, &gmtDebug, &gmtExit, &gmtShm, &gmtStatus, &gmtMiscMonitor,
                                 &gmtTmpName, &gmtLauncherLog, &gmtMonitor, &gmtRunMap, &gmtStatInfo,
                                 &gmtThreadResume, &gmtInstance, &gmtPTI};
    for (CRITICAL_SECTION *lock : locks) DeleteCriticalSection(lock);
}
