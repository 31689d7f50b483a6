// Connection I/O shared by the control, status and monitor services: bounded reads, the idle wait
// for the next request, the outgoing queue of a connection, and the bookkeeping of a connection's
// admin thread. Traces carry the caller's file and line, so that a message names the protocol it
// came from.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// Empty idle rounds in a row that are logged before a connection's idle rounds go quiet.
constexpr int kLoggedIdleMisses = 5;

// Bytes a connection may have queued and unsent; a packet beyond it drops the connection.
constexpr size_t kOutboxLimit = 16u << 20;

// True once both the launcher and its socket threads have been told to stop.
bool BothStopsRequested();

using Packet = std::shared_ptr<const std::vector<uint8_t>>;
Packet MakePacket(const void *data, size_t n);

// What is waiting to go out on one connection. Any thread may queue a packet, and queuing never
// waits on the peer: only the connection's own thread sends, with non-blocking sends, so a client
// that does not read holds back nobody but itself. A queue that makes no progress for the send
// time-out, or grows beyond kOutboxLimit, drops the connection.
class ServiceOutbox {
public:
    explicit ServiceOutbox(int fd);
    ~ServiceOutbox();
    ServiceOutbox(const ServiceOutbox &) = delete;
    ServiceOutbox &operator=(const ServiceOutbox &) = delete;

    // Queues a whole packet; false when the connection is (now) dropped.
    bool post(const Packet &packet);
    bool post(const void *data, size_t n) { return post(MakePacket(data, n)); }
    // Marks the connection dropped: nothing more is queued or sent.
    void drop();
    bool dropped() const;
    bool pending() const;
    int fd() const { return fd_; }
    // Readable when something was queued.
    int wakeFd() const { return wake_; }

    // Connection thread only: sends what the socket takes now. false when dropped (a failed send,
    // a stall past the send time-out).
    bool flush();
    // Milliseconds left before a stalled queue drops the connection; -1 when nothing is queued.
    int stallBudgetMs() const;

private:
    int fd_;
    int wake_;
    mutable std::mutex lock_;
    std::deque<Packet> queue_;
    size_t sentOfFront_ = 0;
    size_t queued_ = 0;
    bool dropped_ = false;
    std::chrono::steady_clock::time_point lastProgress_;
};

// Waits until fd is readable, sending what out holds meanwhile. > 0 readable, 0 time-out, -1 the
// connection must end (errno: ECANCELED when the service threads stop, EPIPE when out was dropped,
// or the poll's error). out may be null.
int WaitReadable(int fd, int timeoutMs, ServiceOutbox *out);

enum class ReadResult {
    Ok,         // all n bytes are in
    Closed,     // the peer closed the stream
    WaitFailed, // the wait for more bytes failed; *err holds errno
    RecvFailed, // recv failed; *err holds errno
    TimedOut,   // the bytes did not all arrive within the time-out
    Stopped,    // all bytes are in, but the threads are stopping
};

// Receives exactly n bytes, which must all arrive within timeoutSeconds of the call: a peer that
// holds a frame half-sent, even one byte at a time, ends its connection instead of holding the
// thread. With readyNow the caller has just seen the socket readable.
ReadResult ReadExact(int fd, void *buffer, size_t n, long timeoutSeconds, int *err, bool readyNow = false,
                     ServiceOutbox *out = nullptr);

enum class IdleWait {
    Ready, // a request is waiting to be read
    Again, // the round ended empty; wait again
    End,   // the wait failed or the threads are stopping: the connection ends
};

// One bounded wait for the next request. *misses counts the empty rounds in a row; the first
// kLoggedIdleMisses of them are traced (4105) under file and line.
IdleWait WaitForRequest(int fd, long timeoutSeconds, int *misses, const char *file, int line,
                        ServiceOutbox *out = nullptr);

// Sends what out still holds before the connection closes, for at most timeoutMs.
void FlushBeforeClose(ServiceOutbox *out, int timeoutMs);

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

// End of a connection thread: counts it out of the admin threads and out of the service
// connections that the stop waits for.
void EndAdminThread();
