/*
 * Parks threads on condition variables of their own and wakes them by thread id. A thread suspends
 * itself by taking the first free node of a list and waiting there; ResumeThread looks for that
 * node, or remembers the release when the thread is not parked yet. Nodes in use stay at the
 * front, up to gpSTLastU, and gmtThreadSuspend guards the list while threads park and resume. The
 * rest is a descriptor wait that a stop can end, a table of thread priorities and ASCII case
 * conversion.
 */
#include "core/suspended_threads.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "platform/qpi/allocator.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/stop_wake.h"
#include "runtime/thread_data.h"

extern "C" {
SUSPENDNODE *gpSTHead = nullptr;
SUSPENDNODE *gpSTTail = nullptr;
SUSPENDNODE *gpSTLastU = nullptr;
int nThreadPriority[6] = {0, 0, 0, 0, 0, 0};
}

namespace {

// Releases that arrived before their thread parked itself. Consumed by the next SuspendThread of
// that thread, so a wake-up racing with the suspend is never lost. Guarded by gmtThreadSuspend.
constexpr int kEarlyReleases = 64;
pthread_t earlyRelease[kEarlyReleases];
int earlyReleaseCount = 0;

bool takeEarlyRelease(pthread_t self) {
    for (int i = 0; i < earlyReleaseCount; ++i) {
        if (pthread_equal(earlyRelease[i], self)) {
            // The last entry fills the gap, as the order of the releases does not matter.
            earlyRelease[i] = earlyRelease[--earlyReleaseCount];
            return true;
        }
    }
    return false;
}

// A thread is held at most once, so two releases before it parks let only one suspend pass.
void rememberEarlyRelease(pthread_t thread) {
    for (int i = 0; i < earlyReleaseCount; ++i)
        if (pthread_equal(earlyRelease[i], thread)) return;
    if (earlyReleaseCount < kEarlyReleases) earlyRelease[earlyReleaseCount++] = thread;
}

void debugNote(int line, int err, const char *text) {
    fnDoDebug(__FILE__, line, err, text, nullptr, 1);
}

void appendAtTail(SUSPENDNODE *node) {
    node->next = nullptr;
    node->prev = gpSTTail;
    if (gpSTTail) gpSTTail->next = node;
    gpSTTail = node;
    if (!gpSTHead) gpSTHead = node;
}

// Leaves gpSTLastU alone: a caller taking out that node must move the pointer first.
void unlink(SUSPENDNODE *node) {
    if (node->prev) node->prev->next = node->next; else gpSTHead = node->next;
    if (node->next) node->next->prev = node->prev; else gpSTTail = node->prev;
    node->next = node->prev = nullptr;
}

} // namespace

// Adds one free node at the tail, behind any in use. Returns 0, 1 when memory runs out, or -1 when
// the condition variable cannot be made.
extern "C" int initSuspendedNode(void) {
    SUSPENDNODE *node = static_cast<SUSPENDNODE *>(GlobalAllocPtr(1, sizeof(SUSPENDNODE)));
    if (!node) {
        debugNote(__LINE__, errno, "initSuspendedNode: Error - Unable To Malloc Node.");
        return 1;
    }
    int rc = pthread_cond_init(&node->wake, nullptr);
    if (rc != 0) {
        debugNote(__LINE__, rc, "Error - initSuspendedNode(): THREAD_COND_INIT failure.");
        free(node);
        return -1;
    }
    node->resumed = 0;
    node->inUse = 0;
    appendAtTail(node);
    return 0;
}

// Grows the list by 50 nodes. Nodes added before a failure stay linked and usable.
extern "C" int initSuspendedList(void) {
    for (int i = 0; i < 50; ++i) {
        if (initSuspendedNode() != 0) {
            char text[80];
            snprintf(text, sizeof text, "initSuspendedList: Error Adding Node: [%d].", i);
            debugNote(__LINE__, 0, text);
            return 1;
        }
    }
    return 0;
}

// Takes no lock, so it must run when no thread is parked or about to park: a condition variable
// may not be destroyed while waited on.
extern "C" void freeSuspendedList(void) {
    SUSPENDNODE *node = gpSTHead;
    while (node) {
        SUSPENDNODE *next = node->next;
        pthread_cond_destroy(&node->wake);
        free(node);
        node = next;
    }
    gpSTHead = gpSTTail = gpSTLastU = nullptr;
}

extern "C" int SuspendThread(pthread_t thread) {
    pthread_t self = pthread_self();
    if (!pthread_equal(thread, self)) {
        debugNote(__LINE__, errno, "Error: SuspendThread() - Trying To Suspend Thread Other Than Self.");
        return 0;
    }
    if (EnterCriticalSection(&gmtThreadSuspend) != 0) {
        debugNote(__LINE__, errno, "Error: SuspendThread() - Unable To Enter Critical Section.");
        return 0;
    }
    // The wake-up has already come, so the thread uses it up and returns without parking.
    if (takeEarlyRelease(self)) {
        LeaveCriticalSection(&gmtThreadSuspend);
        return 1;
    }
    // No free node is left when the list is empty or its last node is in use. A null gpSTLastU
    // with nodes present means that all are free.
    if (!gpSTHead || gpSTLastU == gpSTTail) {
        if (initSuspendedList() != 0) {
            debugNote(__LINE__, 0, "SuspendThread: Error - initSuspendedList()");
            LeaveCriticalSection(&gmtThreadSuspend);
            return 0;
        }
    }
    SUSPENDNODE *node = gpSTLastU ? gpSTLastU->next : gpSTHead;
    gpSTLastU = node;
    node->thread = self;
    node->inUse = 1;
    node->resumed = 0;
    // The flag decides, since a condition wait may return without a signal. The wait gives up the
    // mutex meanwhile, which lets ResumeThread in.
    while (!node->resumed) {
        int rc = pthread_cond_wait(&node->wake, &gmtThreadSuspend);
        if (rc != 0) {
            char text[80];
            snprintf(text, sizeof text, "SuspendThread: Error on THREAD_COND_WAIT: [%d].", rc);
            debugNote(__LINE__, rc, text);
        }
    }
    node->resumed = 0;
    node->inUse = 0;
    node->thread = pthread_t();
    // Keep the nodes in use together at the front: the released node goes to the tail.
    if (gpSTLastU == node) gpSTLastU = node->prev;
    if (node != gpSTTail) {
        unlink(node);
        appendAtTail(node);
    }
    if (LeaveCriticalSection(&gmtThreadSuspend) != 0) {
        debugNote(__LINE__, errno, "Error: SuspendThread() - Unable To Leave Critical Section.");
        return 0;
    }
    return 1;
}

extern "C" int ResumeThread(pthread_t thread) {
    if (EnterCriticalSection(&gmtThreadSuspend) != 0) {
        debugNote(__LINE__, errno, "Error: ResumeThread() - Unable To Enter Critical Section.");
        return 0;
    }
    bool found = false;
    // Null means nobody is parked, so the search is skipped and the release is remembered.
    if (gpSTLastU) {
        for (SUSPENDNODE *node = gpSTHead; node; node = node->next) {
            if (node->inUse && pthread_equal(node->thread, thread)) {
                // Set under the mutex before the signal, so the woken thread finds it. A second
                // resume before that thread runs finds the same node and adds nothing.
                node->resumed = 1;
                int rc = pthread_cond_signal(&node->wake);
                if (rc != 0) {
                    char text[80];
                    snprintf(text, sizeof text, "ResumeThread: Error on THREAD_COND_SIGNAL: [%d].", rc);
                    debugNote(__LINE__, rc, text);
                }
                found = true;
                break;
            }
            // Nodes behind this one are free, so the search can end here.
            if (node == gpSTLastU) break;
        }
    }
    // Done before the lock is left, so a thread about to park finds the release.
    if (!found) rememberEarlyRelease(thread);
    if (LeaveCriticalSection(&gmtThreadSuspend) != 0) {
        debugNote(__LINE__, errno, "Error: ResumeThread() - Unable To Leave Critical Section.");
        return 0;
    }
    return 1;
}

// Returns 0 when the descriptor is readable, hung up or in error, so that the caller's read shows
// which. Returns -1 on a stop, a directory monitor shutdown, a failed poll or, if pauseAware is 1,
// a pause. Timeouts just loop.
extern "C" int galvReadyToRead(int *descriptor, int pauseAware) {
    for (;;) {
        // The stop wake ends the wait at once; the 5-second step remains for the pause flag.
        struct pollfd p[2] = {{*descriptor, POLLIN, 0}, {galvStopWakeFd(), POLLIN, 0}};
        int rc = poll(p, p[1].fd >= 0 ? 2 : 1, 5000);
        // Looked at before the poll result, so a stop wins even over data that is ready.
        if (gnStopLauncher == 1 || gnDirMonShutdown) return -1;
        if (rc > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) return 0;
        // Only POLLNVAL can remain here, as for a descriptor that is not open.
        if (rc > 0 && p[0].revents) {
            debugNote(__LINE__, errno, "Warning: galvReadyToRead() - Select Yielded No Ready File Descriptor.");
            return -1;
        }
        // Undrained, the wake descriptor would stay readable and every following poll would return
        // at once.
        if (rc > 0 && p[1].revents) galvDrainStopWake(); // woken, but not stopping: a reset test run
        if (pauseAware == 1 && gnPauseLauncher == 1) return -1;
        if (rc >= 0 || errno == EINTR) continue;
        debugNote(__LINE__, errno, "Error: galvReadyToRead()- Failed Select.");
        return -1;
    }
}

extern "C" int galvSetupThreadPriority(void) {
    int policy = 0;
    struct sched_param param;
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return 0;
    // Six rising steps above the calling thread's own priority: from 0 they are 1 to 6.
    for (int i = 0; i < 6; ++i) nThreadPriority[i] = param.sched_priority + i + 1;
    return 1;
}

// Changes the text in place, ASCII letters only. Empty text gives null just as null does, so the
// result needs a check before use.
extern "C" char *stringToUpper(char *text) {
    if (!text || !*text) return nullptr;
    for (char *c = text; *c; ++c)
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    return text;
}

extern "C" char *stringToLower(char *text) {
    if (!text || !*text) return nullptr;
    for (char *c = text; *c; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    return text;
}
