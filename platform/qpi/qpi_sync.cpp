// Critical sections, latching events and detached threads.
#include "platform/qpi/qpi_objects.h"

#include <linux/futex.h>
#include <semaphore.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

using namespace qpi;

namespace {

// An event is one futex word (1 set, 0 clear) and a count of its sleepers: setting an event that
// nobody waits for makes no system call, and a waiter woken by a set does not retake a lock.
// Setter and waiter each write their word before they read the other's (sequentially consistent
// order), so either the set sees the sleeper or the sleeper sees the set.
class Event : public QpiObject {
public:
    explicit Event(bool manual, bool initial) : QpiObject(Kind::Event), manualReset(manual), state(initial ? 1u : 0u) {}
    const bool manualReset;
    std::atomic<uint32_t> state;
    std::atomic<int> sleepers{0};
};

long futexCall(std::atomic<uint32_t>* word, int op, uint32_t value, const struct timespec* rel) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, rel, nullptr, 0);
}

// Takes the event when it is set: clears an auto-reset event on the way.
bool takeEvent(Event* e) {
    if (e->manualReset) return e->state.load(std::memory_order_seq_cst) == 1u;
    uint32_t expected = 1u;
    return e->state.compare_exchange_strong(expected, 0u, std::memory_order_seq_cst);
}

int64_t monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Event* eventOf(QPIOBJECT h) { return static_cast<Event*>(fromHandle(h, Kind::Event)); }

struct ThreadStart {
    QPITHREADPROC proc;
    void* arg;
    uint32_t tid;
    sem_t started;
};

void* threadTrampoline(void* p) {
    auto* start = static_cast<ThreadStart*>(p);
    QPITHREADPROC proc = start->proc;
    void* arg = start->arg;
    start->tid = qpiThreadId();
    sem_post(&start->started);  // `start` belongs to the creator from here on
    proc(arg);
    return nullptr;
}

}  // namespace

extern "C" {

int qpiCriticalSectionInitialize(QPI_CRITICAL_SECTION* cs) {
    if (!cs) return QPI_E_ARG;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return QPI_E_NOMEM;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) return QPI_E_NOMEM;
    cs->initialized = 1;
    return QPI_OK;
}

int qpiCriticalSectionEnter(QPI_CRITICAL_SECTION* cs) {
    if (!cs || !cs->initialized) return QPI_E_ARG;
    return pthread_mutex_lock(&cs->mutex) == 0 ? QPI_OK : QPI_E_STATE;
}

int qpiCriticalSectionLeave(QPI_CRITICAL_SECTION* cs) {
    if (!cs || !cs->initialized) return QPI_E_ARG;
    return pthread_mutex_unlock(&cs->mutex) == 0 ? QPI_OK : QPI_E_STATE;
}

int qpiCriticalSectionDestroy(QPI_CRITICAL_SECTION* cs) {
    if (!cs || !cs->initialized) return QPI_E_ARG;
    if (pthread_mutex_destroy(&cs->mutex) != 0) return QPI_E_STATE;
    cs->initialized = 0;
    return QPI_OK;
}

QPIOBJECT qpiEventCreate(void*, int manualReset, int initialState, const char*) {
    Event* e = new (std::nothrow) Event(manualReset != 0, initialState != 0);
    return e ? e->handle() : nullptr;
}

int qpiEventSet(QPIOBJECT event) {
    Event* e = eventOf(event);
    if (!e) return QPI_E_ARG;
    e->state.store(1u, std::memory_order_seq_cst);
    if (e->sleepers.load(std::memory_order_seq_cst) != 0)
        futexCall(&e->state, FUTEX_WAKE_PRIVATE, e->manualReset ? uint32_t(INT_MAX) : 1u, nullptr);
    return QPI_OK;
}

int qpiEventReset(QPIOBJECT event) {
    Event* e = eventOf(event);
    if (!e) return QPI_E_ARG;
    e->state.store(0u, std::memory_order_seq_cst);
    return QPI_OK;
}

int qpiEventWait(QPIOBJECT event, int32_t timeoutMs) {
    Event* e = eventOf(event);
    if (!e) return QPI_E_ARG;
    if (takeEvent(e)) return QPI_OK;
    if (timeoutMs == 0) return QPI_WAIT_TIMEOUT;
    // The monotonic clock, as the futex's relative time-out: a clock set back cannot stretch it.
    const int64_t deadline = timeoutMs < 0 ? 0 : monotonicNs() + int64_t(timeoutMs) * 1000000;
    int result = QPI_WAIT_TIMEOUT;
    e->sleepers.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        if (takeEvent(e)) {
            result = QPI_OK;
            break;
        }
        struct timespec rel;
        if (timeoutMs >= 0) {
            const int64_t left = deadline - monotonicNs();
            if (left <= 0) break;
            rel.tv_sec = time_t(left / 1000000000);
            rel.tv_nsec = long(left % 1000000000);
        }
        // Returns at once when the event was set since the look above; another waiter may take an
        // auto-reset event first, then this one sleeps again.
        futexCall(&e->state, FUTEX_WAIT_PRIVATE, 0u, timeoutMs >= 0 ? &rel : nullptr);
    }
    e->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

int qpiWaitForSingleObject(QPIOBJECT event, int32_t timeoutMs) { return qpiEventWait(event, timeoutMs); }

int qpiEventDestroy(QPIOBJECT event) {
    if (!eventOf(event)) return QPI_E_ARG;
    return qpiObjectDestroy(event);
}

int qpiThreadCreate(QPITHREADPROC proc, void* arg, size_t stackSize, unsigned int, uint32_t* threadId) {
    if (!proc) return QPI_E_ARG;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return QPI_E_NOMEM;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize) {
        long page = sysconf(_SC_PAGESIZE);
        if (page <= 0) page = 4096;
        size_t size = stackSize < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN) : stackSize;
        size = (size + size_t(page) - 1) / size_t(page) * size_t(page);
        if (pthread_attr_setstacksize(&attr, size) != 0) {
            pthread_attr_destroy(&attr);
            return QPI_E_ARG;
        }
    }
    ThreadStart start{proc, arg, 0, {}};
    sem_init(&start.started, 0, 0);
    pthread_t t;
    int rc = pthread_create(&t, &attr, threadTrampoline, &start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        sem_destroy(&start.started);
        return QPI_E_NOMEM;
    }
    while (sem_wait(&start.started) != 0 && errno == EINTR) {
    }
    sem_destroy(&start.started);
    if (threadId) *threadId = start.tid;
    return QPI_OK;
}

uint32_t qpiThreadId(void) { return uint32_t(syscall(SYS_gettid)); }

int qpiMapThreadDone(void) { return QPI_OK; }

int32_t qpiInterlockedIncrement(volatile int32_t* value) {
    if (!value) return 0;
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

}  // extern "C"
