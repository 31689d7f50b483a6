/*
 * Starts detached threads and deletes files by directory and name. StartLauncherThread builds a
 * descriptor on its own stack and hands it to CreateThread, which is done with it on return, so it
 * need not outlive the call. A failed pthread call leaves a debug record and gives -1.
 */
#include "core/create_thread.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/suspended_threads.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"

namespace {

// Shared by all threads started without an argument, so a routine must not write through the
// pointer it gets.
int zeroWord = 0;

// The format must hold exactly one %ld, because rc is passed as a long.
int failWith(int line, int rc, const char *format) {
    char text[160];
    snprintf(text, sizeof text, format, static_cast<long>(rc));
    fnDoDebug(__FILE__, line, 0, text, nullptr, 1);
    return -1;
}

int removeUnder(const char *dir, const char *name) {
    char path[260];
    size_t dirLen = strlen(dir), nameLen = strlen(name);
    // 259 characters plus the terminating null fill path exactly: 200 + 59 passes, 200 + 60 gives
    // -1. No "/" is inserted, so dir or name must bring it.
    if (dirLen + nameLen > 259) return -1;
    memcpy(path, dir, dirLen);
    memcpy(path + dirLen, name, nameLen + 1);
    if (access(path, F_OK) != 0) return 0;
    return unlink(path);
}

} // namespace

extern "C" int CreateThread(THREADDESC *desc) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return failWith(__LINE__, rc, "Error: %ld; Unable To Initialize Attribute Object");
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        return failWith(__LINE__, rc, "Error: %ld; Unable To Set Thread Attribute To DETACHED State");
    }
    int policy = 0;
    struct sched_param param;
    rc = pthread_getschedparam(pthread_self(), &policy, &param);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        return failWith(__LINE__, rc, "Error: %ld; Unable To Get Schedule Policy For Current Thread");
    }
    rc = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        return failWith(__LINE__, rc, "Error: %ld; Unable To Set Thread Attribute To PTHREAD_SCOPE_SYSTEM Scope");
    }
    pthread_t tid;
    rc = pthread_create(&tid, &attr, desc->pfnStart, desc->pArg ? desc->pArg : &zeroWord);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        char text[200];
        // pthread_create returns its error code instead of setting errno, hence strerror(rc).
        snprintf(text, sizeof text, "Error: %ld; Unable To Create New Thread, %s.", static_cast<long>(rc), strerror(rc));
        fnDoDebug(__FILE__, __LINE__, 0, text, nullptr, 1);
        return -1;
    }
    // The new thread may already be running before this store, so its routine should call
    // pthread_self rather than read *ptid.
    if (desc->ptid) *desc->ptid = tid;
    return 0;
}

extern "C" int StartLauncherThread(const char *name, LPTHREAD_START_ROUTINE routine, void *arg, int priorityIndex,
                                   pthread_t *tid) {
    THREADDESC desc;
    memset(&desc, 0, sizeof desc);
    snprintf(desc.szThreadName, sizeof desc.szThreadName, "%s", name);
    desc.pfnStart = routine;
    desc.pArg = arg;
    // priorityIndex must be a valid index of nThreadPriority.
    desc.wPriority = static_cast<uint16_t>(nThreadPriority[priorityIndex]);
    desc.wFlag = 1;
    desc.ptid = tid;
    return CreateThread(&desc);
}

extern "C" int removeErrLog(const char *name) { return removeUnder(gszGalvTmpDir, name); }

extern "C" int removeHomeFile(const char *name) { return removeUnder(gszGalvHomeDir, name); }
