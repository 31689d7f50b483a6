// Fuzz target: the control service's frame handling. The input (after a first byte giving the
// number of loaded watches) is what a client sends on one control connection before it closes
// its sending side; the connection thread's body runs over a socket pair while a second thread
// reads and drops every reply.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/launcher_globals.h"
#include "core/launcher_settings.h"
#include "core/system_file.h"
#include "core/trace_log.h"
#include "core/watch_table.h"
#include "status/control_protocol.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void *Drain(void *arg) {
    int fd = *static_cast<int *>(arg);
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lvxfuzz::OpenTraceLog();
    if (size == 0) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    // The whole frame sequence must fit the pair's buffer before the service reads it.
    int room = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);

    se.dwCount = data[0] % 8;
    InitMapAdapterTraceFlags();
    gnStopLauncher = 0;
    gnPauseLauncher = 0;
    gnStopSocThreadsNow = 0;

    const uint8_t *p = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        ssize_t n = write(pair[1], p, left);
        if (n <= 0) break;
        p += n;
        left -= (size_t)n;
    }
    shutdown(pair[1], SHUT_WR);

    pthread_t drain;
    int peer = pair[1];
    if (pthread_create(&drain, nullptr, Drain, &peer) != 0) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    int *arg = static_cast<int *>(malloc(sizeof(int)));
    *arg = pair[0];
    ControlSockThread(arg); // closes pair[0]
    pthread_join(drain, nullptr);
    close(pair[1]);

    // A trace file name the service stores is terminated and a plain base name.
    for (uint32_t w = 0; w < 8; ++w) {
        const MAPADAPTERTRACE &mat = ttr[w].mat;
        size_t n = strnlen(mat.szTraceFile, sizeof mat.szTraceFile);
        if (n == sizeof mat.szTraceFile || !galvTraceFileNameAllowed(mat.szTraceFile)) {
            fprintf(stderr, "watch %u: trace file name stored unchecked\n", w);
            abort();
        }
        memset(&ttr[w].mat, 0, sizeof ttr[w].mat);
    }
    se.dwCount = 0;
    gnStopLauncher = 0;
    gnPauseLauncher = 0;
    gnStopSocThreadsNow = 0;
    gnAdminThreadNo = 0;
    loggingFlags[0] = loggingFlags[1] = loggingFlags[2] = 0x3F;
    lvxfuzz::RecycleTraceLog();
    return 0;
}
