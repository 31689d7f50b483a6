// Critical sections, latching events and detached threads.
#include "platform/qpi/qpi_objects.h"

#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

using namespace qpi;

namespace {

class Event : public QpiObject {
public:
    explicit Event(bool manual, bool initial) : QpiObject(Kind::Event), manualReset(manual), signalled(initial) {}
    std::mutex mutex;
    std::condition_variable cv;
    bool manualReset;
    bool signalled;
};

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
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        e->signalled = true;
    }
    if (e->manualReset) e->cv.notify_all();
    else e->cv.notify_one();
    return QPI_OK;
}

int qpiEventReset(QPIOBJECT event) {
    Event* e = eventOf(event);
    if (!e) return QPI_E_ARG;
    std::lock_guard<std::mutex> lock(e->mutex);
    e->signalled = false;
    return QPI_OK;
}

int qpiEventWait(QPIOBJECT event, int32_t timeoutMs) {
    Event* e = eventOf(event);
    if (!e) return QPI_E_ARG;
    std::unique_lock<std::mutex> lock(e->mutex);
    if (timeoutMs < 0) {
        e->cv.wait(lock, [e] { return e->signalled; });
    } else if (!e->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [e] { return e->signalled; })) {
        return QPI_WAIT_TIMEOUT;
    }
    if (!e->manualReset) e->signalled = false;
    return QPI_OK;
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
