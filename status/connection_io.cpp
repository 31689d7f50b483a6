#include "status/connection_io.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/trace_log.h"
#include "runtime/thread_data.h"
#include "status/service_listeners.h"

bool BothStopsRequested() { return gnStopLauncher == 1 && gnStopSocThreadsNow == 1; }

ReadResult ReadExact(int fd, void *buffer, size_t n, long timeoutSeconds, int *err, bool readyNow) {
    size_t got = 0;
    *err = 0;
    while (got < n) {
        if (!readyNow || got > 0) {
            int ready = galvSocketReady(fd, 1, timeoutSeconds, 0);
            if (ready == 0) return ReadResult::TimedOut;
            if (ready < 0) {
                *err = errno;
                return ReadResult::WaitFailed;
            }
        }
        ssize_t r = recv(fd, static_cast<char *>(buffer) + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return ReadResult::Closed;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        *err = errno;
        return ReadResult::RecvFailed;
    }
    return BothStopsRequested() ? ReadResult::Stopped : ReadResult::Ok;
}

IdleWait WaitForRequest(int fd, long timeoutSeconds, int *misses, const char *file, int line) {
    int ready = galvSocketReady(fd, 1, timeoutSeconds, 0);
    if (ready > 0) {
        *misses = 0;
        return IdleWait::Ready;
    }
    int err = errno;
    if (*misses < kLoggedIdleMisses) {
        char text[64];
        snprintf(text, sizeof text, "err=%d socket=%d ret=%d", ready < 0 ? err : 0, fd, ready);
        CVLogMsg(4105, text, -1, file, line);
    }
    ++*misses;
    return ready < 0 || BothStopsRequested() ? IdleWait::End : IdleWait::Again;
}

TableAdd AddToSocketTable(int **table, int *count, int *max, int socket) {
    int *slots = *table;
    if (slots == nullptr) return TableAdd::NotAdded;
    for (int i = 0; i < *count; ++i) {
        if (slots[i] == -1) {
            slots[i] = socket;
            return TableAdd::Added;
        }
    }
    if (*count >= *max - 1) {
        int grown = *max + GALV_SOCK_TABLE_START;
        int *list = static_cast<int *>(realloc(slots, sizeof(int) * size_t(grown)));
        if (list == nullptr) return TableAdd::GrowFailed;
        memset(list + *max, 0, sizeof(int) * GALV_SOCK_TABLE_START);
        *table = slots = list;
        *max = grown;
    }
    slots[(*count)++] = socket;
    return TableAdd::Added;
}

int BeginAdminConnection(void *arg) {
    int fd = *static_cast<int *>(arg);
    free(arg);
    initThreadSpecificData(&gpnTsd);
    return fd;
}

void TraceConnectionOpened(const char *service, int fd, const char *file, int line) {
    char text[48];
    snprintf(text, sizeof text, "%s (%d)", service, fd);
    CVLogMsg(2116, text, -1, file, line);
}

void EndAdminThread() {
    EnterCriticalSection(&gmtThreadCount);
    gnAdminThreadNo = gnAdminThreadNo - 1;
    LeaveCriticalSection(&gmtThreadCount);
}
