#include "runtime/critical_sections.h"

extern "C" {
CRITICAL_SECTION localLock = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtDebug = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtDirMon = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtRmgr = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtTmpName = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtShm = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtThreadData = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtThreadIO = PTHREAD_MUTEX_INITIALIZER;
}

static inline CRITICAL_SECTION *sectionOf(CRITICAL_SECTION *section)
{
    return section ? section : &localLock;
}

extern "C" int InitializeCriticalSection(CRITICAL_SECTION *section)
{
    // Adaptive: a thread that finds the section taken tries again for a short while before it
    // sleeps. The sections guard a few list or counter changes at a time, so a waiter mostly gets
    // in within that while, and neither side pays a futex call.
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return 1;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    const int rc = pthread_mutex_init(sectionOf(section), &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? 0 : 1;
}

extern "C" int EnterCriticalSection(CRITICAL_SECTION *section)
{
    return pthread_mutex_lock(sectionOf(section)) == 0 ? 0 : 1;
}

extern "C" int LeaveCriticalSection(CRITICAL_SECTION *section)
{
    return pthread_mutex_unlock(sectionOf(section)) == 0 ? 0 : 1;
}

extern "C" int DeleteCriticalSection(CRITICAL_SECTION *section)
{
    return pthread_mutex_destroy(sectionOf(section)) == 0 ? 0 : 1;
}
