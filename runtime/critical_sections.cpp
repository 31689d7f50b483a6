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
    return pthread_mutex_init(sectionOf(section), nullptr) == 0 ? 0 : 1;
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
