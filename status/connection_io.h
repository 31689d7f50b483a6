// Connection I/O shared by the control, status and monitor services: bounded reads, the idle wait
// for the next request, and the bookkeeping of a connection's admin thread. Traces carry the
// caller's file and line, so that a message names the protocol it came from.
#pragma once

#include <stddef.h>

// Empty idle rounds in a row that are logged before a connection's idle rounds go quiet.
constexpr int kLoggedIdleMisses = 5;

// True once both the launcher and its socket threads have been told to stop.
bool BothStopsRequested();

enum class ReadResult {
    Ok,         // all n bytes are in
    Closed,     // the peer closed the stream
    WaitFailed, // the wait for more bytes failed; *err holds errno
    RecvFailed, // recv failed; *err holds errno
    TimedOut,   // no more bytes within the bounded wait
    Stopped,    // all bytes are in, but the threads are stopping
};

// Receives exactly n bytes. Each wait for the next bytes is bounded by timeoutSeconds, so a peer
// that stops in the middle of a frame ends its connection instead of holding the thread. With
// readyNow the caller has just seen the socket readable: no wait is made while nothing is in yet.
ReadResult ReadExact(int fd, void *buffer, size_t n, long timeoutSeconds, int *err, bool readyNow = false);

enum class IdleWait {
    Ready, // a request is waiting to be read
    Again, // the round ended empty; wait again
    End,   // the wait failed or the threads are stopping: the connection ends
};

// One bounded wait for the next request. *misses counts the empty rounds in a row; the first
// kLoggedIdleMisses of them are traced (4105) under file and line.
IdleWait WaitForRequest(int fd, long timeoutSeconds, int *misses, const char *file, int line);

enum class TableAdd {
    Added,      // the socket holds a slot
    NotAdded,   // there is no table
    GrowFailed, // the table was full and could not grow
};

// Under the table's lock: puts socket into the first free slot (-1) of a connection table, else
// after its last used slot, growing the table by GALV_SOCK_TABLE_START slots when it is full.
TableAdd AddToSocketTable(int **table, int *count, int *max, int socket);

// Start of a connection thread: the descriptor out of its heap block (which is freed) and the
// thread's own data set up.
int BeginAdminConnection(void *arg);

// Traces (2116) that the service's connection on fd is being served, e.g. "control (7)".
void TraceConnectionOpened(const char *service, int fd, const char *file, int line);

// End of a connection thread: counts it out of the admin threads.
void EndAdminThread();
