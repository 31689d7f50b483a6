/*
 * Moves bytes over service connections so that a slow peer does not hold up the threads that
 * produce data. Those threads post shared packets to a ServiceOutbox; the connection's waiting
 * thread sends them through flush, which WaitReadable calls around each poll. ReadExact and
 * WaitForRequest build on that wait, so the queue keeps moving while input is awaited. The outbox
 * lock guards the queue and the dropped flag, and once dropped an outbox stays so. Setting both
 * stop flags and waking the service-end descriptor ends the waits early.
 */
#include "status/connection_io.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/trace_log.h"
#include "runtime/stop_wake.h"
#include "runtime/thread_data.h"
#include "status/service_listeners.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and gives 0 for a past deadline, so 0.9 ms left also counts as
// over.
int msUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// One read sets the counter back to 0 however many wakes were written.
void drainEventfd(int fd) {
    uint64_t count;
    ssize_t rc = read(fd, &count, sizeof count);
    (void)rc;
}

} // namespace

bool BothStopsRequested() { return gnStopLauncher == 1 && gnStopSocThreadsNow == 1; }

// The bytes are copied once into a read-only shared buffer, so one packet can sit in several
// outboxes.
Packet MakePacket(const void *data, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    return std::make_shared<const std::vector<uint8_t>>(p, p + n);
}

ServiceOutbox::ServiceOutbox(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Closes the wake descriptor alone; the socket is not closed here.
ServiceOutbox::~ServiceOutbox() {
    if (wake_ >= 0) close(wake_);
}

bool ServiceOutbox::post(const Packet &packet) {
    if (!packet || packet->empty()) return !dropped();
    std::lock_guard<std::mutex> hold(lock_);
    if (dropped_) return false;
    // Over the limit the connection is given up instead of letting the queue grow. The wake below
    // is still written, so that the waiting thread learns of it from flush.
    if (queued_ + packet->size() > kOutboxLimit) {
        dropped_ = true;
    } else {
        // The stall clock starts with the first queued packet. Restarting it on later posts would
        // hide a peer that takes nothing.
        if (queue_.empty()) lastProgress_ = Clock::now();
        queue_.push_back(packet);
        queued_ += packet->size();
    }
    if (wake_ >= 0) {
        uint64_t one = 1;
        ssize_t rc = write(wake_, &one, sizeof one);
        (void)rc;
    }
    return !dropped_;
}

void ServiceOutbox::drop() {
    std::lock_guard<std::mutex> hold(lock_);
    dropped_ = true;
    queue_.clear();
    queued_ = 0;
}

bool ServiceOutbox::dropped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}

bool ServiceOutbox::pending() const {
    std::lock_guard<std::mutex> hold(lock_);
    return !queue_.empty();
}

// Gives -1 when no stall limit applies. With a 10 s send timeout and the last progress 4 s ago the
// result is about 6000.
int ServiceOutbox::stallBudgetMs() const {
    std::lock_guard<std::mutex> hold(lock_);
    if (queue_.empty() || dropped_) return -1;
    return msUntil(lastProgress_ + std::chrono::seconds(galvSendTimeout()));
}

// Returns true when the queue is empty or the socket is full, false once the outbox is dropped.
// One thread at a time may call it: two could send the same bytes from sentOfFront_.
bool ServiceOutbox::flush() {
    for (;;) {
        Packet front;
        size_t offset;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (dropped_) return false;
            if (queue_.empty()) return true;
            // This reference keeps the bytes alive if drop clears the queue during the send.
            front = queue_.front();
            offset = sentOfFront_;
        }
        // Sent without the lock: a thread queuing a packet never waits for the socket.
        ssize_t n = send(fd_, front->data() + offset, front->size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::lock_guard<std::mutex> hold(lock_);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (Clock::now() - lastProgress_ >= std::chrono::seconds(galvSendTimeout())) {
                    char text[80];
                    snprintf(text, sizeof text, "err=%d socket=%d ret=0 timeout=%d", ETIMEDOUT, fd_, galvSendTimeout());
                    CVLogMsg(4105, text, -1, __FILE__, __LINE__);
                    dropped_ = true;
                    return false;
                }
                return true;
            }
            char text[40];
            snprintf(text, sizeof text, "error %d", errno);
            CVLogMsg(4114, text, -1, __FILE__, __LINE__);
            dropped_ = true;
            return false;
        }
        // drop may have emptied the queue while the lock was free, so this comes before the front
        // is touched.
        if (dropped_) return false;
        lastProgress_ = Clock::now();
        // If 600 of 1000 bytes are taken, the next pass sends from offset 600. queued_ falls by
        // the full 1000 when the packet is finished.
        sentOfFront_ += static_cast<size_t>(n);
        if (sentOfFront_ == front->size()) {
            queued_ -= front->size();
            queue_.pop_front();
            sentOfFront_ = 0;
        }
    }
}

// Returns 1 when a read will not block, 0 at the time-out and -1 with errno set: EPIPE for a
// dropped outbox, ECANCELED for a stop.
int WaitReadable(int fd, int timeoutMs, ServiceOutbox *out) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (out != nullptr && !out->flush()) {
            errno = EPIPE;
            return -1;
        }
        bool sending = out != nullptr && out->pending();
        struct pollfd p[3];
        int n = 0;
        // POLLOUT is asked for only while data is queued; an idle writable socket would otherwise
        // end every poll at once.
        p[n++] = {fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        p[n++] = {galvServiceEndWakeFd(), POLLIN, 0};
        if (out != nullptr) p[n++] = {out->wakeFd(), POLLIN, 0};
        int wait = msUntil(deadline);
        if (sending) {
            int budget = out->stallBudgetMs();
            // The budget is rounded down, so the extra millisecond makes flush find the stall time
            // used up instead of polling again just before it.
            if (budget >= 0 && budget < wait) wait = budget + 1;
        }
        int rc = poll(p, static_cast<nfds_t>(n), wait);
        // Tested before the poll result, so a stop wins over ready data.
        if (BothStopsRequested()) {
            errno = ECANCELED;
            return -1;
        }
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (p[1].revents) drainEventfd(p[1].fd); // woken but not stopping: a reset test run
        // Drained before the flush at the top of the loop, so a packet posted in between wakes the
        // next poll.
        if (out != nullptr && p[2].revents) drainEventfd(p[2].fd);
        // A hang-up or error also counts as readable, leaving recv to report it.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return 1;
        if (p[0].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        if (rc == 0 && msUntil(deadline) == 0) {
            if (out != nullptr && !out->flush()) {
                errno = EPIPE;
                return -1;
            }
            return 0;
        }
    }
}

// The time-out covers the whole read, not each piece. *err stays 0 for TimedOut and Closed.
ReadResult ReadExact(int fd, void *buffer, size_t n, long timeoutSeconds, int *err, bool readyNow, ServiceOutbox *out) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    size_t got = 0;
    *err = 0;
    while (got < n) {
        if (!readyNow || got > 0) {
            int left = msUntil(deadline);
            if (left == 0) return ReadResult::TimedOut;
            int ready = WaitReadable(fd, left, out);
            if (ready == 0) return ReadResult::TimedOut;
            if (ready < 0) {
                *err = errno;
                return BothStopsRequested() ? ReadResult::Stopped : ReadResult::WaitFailed;
            }
        }
        // readyNow skips the first wait only. If recv then finds nothing, the next pass must wait
        // instead of spinning.
        readyNow = false;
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

IdleWait WaitForRequest(int fd, long timeoutSeconds, int *misses, const char *file, int line, ServiceOutbox *out) {
    int ready = WaitReadable(fd, static_cast<int>(timeoutSeconds * 1000), out);
    if (ready > 0) {
        *misses = 0;
        return IdleWait::Ready;
    }
    // Saved before later calls can change errno.
    int err = errno;
    if (BothStopsRequested()) return IdleWait::End;
    if (*misses < kLoggedIdleMisses) {
        char text[64];
        snprintf(text, sizeof text, "err=%d socket=%d ret=%d", ready < 0 ? err : 0, fd, ready);
        CVLogMsg(4105, text, -1, file, line);
    }
    ++*misses;
    return ready < 0 ? IdleWait::End : IdleWait::Again;
}

// Sends what is left within timeoutMs. A failed poll, a signal included, also ends the attempt.
void FlushBeforeClose(ServiceOutbox *out, int timeoutMs) {
    if (out == nullptr) return;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out->flush() && out->pending()) {
        int left = msUntil(deadline);
        if (left == 0) return;
        struct pollfd p = {out->fd(), POLLOUT, 0};
        if (poll(&p, 1, left) <= 0) return;
    }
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
    // Grows while one slot is still unused: with *max 10 the table is enlarged at *count 9. Freed
    // slots (-1) are reused first.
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

// Takes over the heap block arg, so the descriptor is copied out before the free.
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
    // The count is shared between threads, so the read and the write must happen under one lock.
    EnterCriticalSection(&gmtThreadCount);
    gnAdminThreadNo = gnAdminThreadNo - 1;
    LeaveCriticalSection(&gmtThreadCount);
}
