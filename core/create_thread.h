// Starting the launcher's threads: detached, system scope, the caller's scheduling policy.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*LPTHREAD_START_ROUTINE)(void *);

typedef struct THREADDESC {
    char szThreadName[80];          // the thread's name (for the reader of a dump only)
    LPTHREAD_START_ROUTINE pfnStart;
    void *pArg;                     // may be null: the routine then gets a pointer to a zero word
    uint16_t wPriority;             // from nThreadPriority; not applied
    uint16_t wFlag;                 // always 1
    pthread_t *ptid;                // where the new thread's id is stored
} THREADDESC;

int CreateThread(THREADDESC *desc); // 0, or -1 after a debug record

// Fills a descriptor for one of main's threads and starts it.
int StartLauncherThread(const char *name, LPTHREAD_START_ROUTINE routine, void *arg, int priorityIndex,
                        pthread_t *tid);

// 0 when the file does not exist, the result of unlink when it does, -1 when the path is too long.
int removeErrLog(const char *name);   // in the temporary directory
int removeHomeFile(const char *name); // in the home directory

#ifdef __cplusplus
}
#endif
