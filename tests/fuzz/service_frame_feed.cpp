#include "tests/fuzz/service_frame_feed.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/system_file.h"
#include "status/event_tables.h"
#include "status/monitor_protocol.h"
#include "status/service_listeners.h"
#include "core/status_record.h"
#include "tests/fuzz/fuzz_support.h"

namespace lvxfuzz {
namespace {

EVENT_TRIGGER events[2];
EVENT_TRIGGER *cells = events;
MAPINPUTCARDS inputs[2];
MAPOUTPUTCARDS outputs[1];

void SetUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    OpenTraceLog();
    snprintf(events[0].szMapFile, sizeof events[0].szMapFile, "/maps/orders.mmc");
    snprintf(events[0].szComponent, sizeof events[0].szComponent, "Orders");
    events[0].wNumInputs = 2;
    events[0].wNumOutputs = 1;
    events[0].pInputCards = inputs;
    events[0].pOutputCards = outputs;
    snprintf(inputs[0].szCardName, sizeof inputs[0].szCardName, "/in/orders.txt");
    snprintf(inputs[1].szCardName, sizeof inputs[1].szCardName, "/in/prices.txt");
    snprintf(outputs[0].szCardName, sizeof outputs[0].szCardName, "/out/result.txt");
    snprintf(events[1].szMapFile, sizeof events[1].szMapFile, "/maps/empty.mmc");
    se.ppEvents = &cells;
    se.dwCount = 2;
    InitSocketStuff();
    InitStartBuf();
    DoStat(GALV_STAT_INIT, 0, nullptr);
}

struct Feed {
    int fd;
    const uint8_t *data;
    size_t size;
    uint8_t seed;
};

void drainNow(int fd) {
    char buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// The client's side: the bytes in pieces, reading the answers as they come, then the end of its
// sending and the rest of the answers until the service closes.
void RunClient(Feed *f) {
    uint32_t state = f->seed * 2654435761u + 1;
    size_t at = 0;
    while (at < f->size) {
        state = state * 1103515245u + 12345u;
        size_t piece = 1 + (state >> 16) % 8;
        if (piece > f->size - at) piece = f->size - at;
        ssize_t n = send(f->fd, f->data + at, piece, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
        drainNow(f->fd);
        if (state & 0x100) sched_yield();
    }
    shutdown(f->fd, SHUT_WR);
    char buf[65536];
    while (read(f->fd, buf, sizeof buf) > 0) {
    }
}

// One client thread for the whole process, handed one feed at a time: starting a thread per input
// would cost more than the input.
// Never destroyed: the client thread still waits on them when the process exits.
std::mutex &gate = *new std::mutex;
std::condition_variable &turn = *new std::condition_variable;
Feed *pending = nullptr;
bool finished = false;

void ClientLoop() {
    std::unique_lock<std::mutex> hold(gate);
    for (;;) {
        turn.wait(hold, [] { return pending != nullptr; });
        Feed *f = pending;
        hold.unlock();
        RunClient(f);
        hold.lock();
        pending = nullptr;
        finished = true;
        turn.notify_all();
    }
}

} // namespace

void ServeInPieces(void *(*routine)(void *), const uint8_t *data, size_t size) {
    SetUpOnce();
    if (size == 0) return;
    gnStopLauncher = 0;
    gnStopSocThreadsNow = 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    Feed feed = {pair[1], data + 1, size - 1, data[0]};
    static std::thread *client = new std::thread(ClientLoop); // lives as long as the process
    (void)client;
    {
        std::lock_guard<std::mutex> hold(gate);
        finished = false;
        pending = &feed;
    }
    turn.notify_all();
    int *arg = static_cast<int *>(malloc(sizeof(int)));
    *arg = pair[0];
    routine(arg); // closes pair[0]
    {
        std::unique_lock<std::mutex> hold(gate);
        turn.wait(hold, [] { return finished; });
    }
    close(pair[1]);
    gnAdminThreadNo = 0;
    RecycleTraceLog();
}

} // namespace lvxfuzz
