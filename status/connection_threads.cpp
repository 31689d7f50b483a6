#include "status/connection_threads.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "launcher/launcher_globals.h"
#include "launcher/launcher_locks.h"
#include "launcher/launcher_settings.h"
#include "launcher/suspended_threads.h"
#include "launcher/system_file.h"
#include "launcher/trace_log.h"
#include "launcher/watch_table.h"
#include "runtime/thread_data.h"
#include "status/service_listeners.h"

namespace {

// Holds one connection until the peer closes it, an error ends it or the launcher stops.
// Requests are read and not answered here: the protocols are served by their own handlers.
void holdConnection(void *arg, const char *kind, int closedTrace) {
    int fd = *static_cast<int *>(arg);
    free(arg);
    initThreadSpecificData(&gpnTsd);
    SetSocketOptions(fd);
    char text[40];
    snprintf(text, sizeof text, "%s (%d)", kind, fd);
    CVLogMsg(2116, text, -1, __FILE__, __LINE__);
    char buffer[4096];
    for (;;) {
        if (galvReadyToRead(&fd, 0) != 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            snprintf(text, sizeof text, "socket %d", fd);
            CVLogMsg(closedTrace, text, -1, __FILE__, __LINE__);
            break;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            snprintf(text, sizeof text, "error %d", errno);
            CVLogMsg(4115, text, -1, __FILE__, __LINE__);
            break;
        }
        if (gnStopLauncher == 1 && gnStopSocThreadsNow == 1) break;
    }
    close(fd);
    EnterCriticalSection(&gmtThreadCount);
    gnAdminThreadNo = gnAdminThreadNo - 1;
    LeaveCriticalSection(&gmtThreadCount);
}

} // namespace

extern "C" void *StatSockThread(void *arg) {
    holdConnection(arg, "status", 2131);
    return nullptr;
}

extern "C" void *MonitorSockThread(void *arg) {
    holdConnection(arg, "monitor", 2133);
    return nullptr;
}
