/*
 * Checks events, threads and critical sections through the qpi calls, with real threads where one
 * side must wake or exclude another. The thread tests share a struct on the test's stack: the
 * started function gets its address, does its work and signals an event that the test waits for.
 * Checks on shared counters come after that signal, so the event orders the data as well as the
 * threads.
 */
#include "platform/qpi/qpi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(QpiEvent, SetBeforeWaitIsNotLost) {
    QPIOBJECT ev = qpiEventCreate(0, 0, 0, 0);
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(qpiEventSet(ev), 0);
    EXPECT_EQ(qpiEventWait(ev, 5000), 0);
    // Auto-reset: the one set was consumed.
    EXPECT_EQ(qpiEventWait(ev, 10), QPI_WAIT_TIMEOUT);
    EXPECT_EQ(qpiEventDestroy(ev), 0);
}

// The second argument makes the event manual-reset and the third starts it set. Two waits in a row
// succeed because a wait does not consume the state; the reset does.
TEST(QpiEvent, ManualResetStaysSet) {
    QPIOBJECT ev = qpiEventCreate(0, 1, 1, 0);
    EXPECT_EQ(qpiWaitForSingleObject(ev, 0), 0);
    EXPECT_EQ(qpiWaitForSingleObject(ev, 0), 0);
    qpiEventReset(ev);
    EXPECT_EQ(qpiWaitForSingleObject(ev, 0), QPI_WAIT_TIMEOUT);
    qpiObjectDestroy(ev);
}

struct Ping {
    QPIOBJECT go;
    QPIOBJECT done;
    std::atomic<uint32_t> tid{0};
    std::atomic<int> rounds{0};
};

uint32_t pingThread(void* p) {
    auto* ping = static_cast<Ping*>(p);
    ping->tid = qpiThreadId();
    for (int i = 0; i < 100; ++i) {
        qpiEventWait(ping->go, -1);
        // Counted before done is set, so the test finds i + 1 rounds as soon as its wait returns.
        ++ping->rounds;
        qpiEventSet(ping->done);
    }
    return 0;
}

TEST(QpiThread, ThreadWakesOncePerSetAndReportsItsId) {
    Ping ping;
    ping.go = qpiEventCreate(0, 0, 0, 0);
    ping.done = qpiEventCreate(0, 0, 0, 0);
    uint32_t tid = 0;
    ASSERT_EQ(qpiThreadCreate(pingThread, &ping, 4 * 65536, 0x4 | 0x2, &tid), 0);
    EXPECT_NE(tid, 0u);
    for (int i = 0; i < 100; ++i) {
        // One set, one wait: the next go is sent only after done came back, so no two sets can
        // merge into one wake-up.
        qpiEventSet(ping.go);
        ASSERT_EQ(qpiEventWait(ping.done, 10000), 0);
        EXPECT_EQ(ping.rounds.load(), i + 1);
    }
    EXPECT_EQ(ping.tid.load(), tid);
    EXPECT_NE(tid, qpiThreadId());
    EXPECT_EQ(qpiThreadId(), uint32_t(syscall(SYS_gettid)));
    qpiObjectDestroy(ping.go);
    qpiObjectDestroy(ping.done);
}

struct Counter {
    QPI_CRITICAL_SECTION cs;
    long plain = 0;
    volatile int32_t atomicCount = 0;
};

struct Worker {
    Counter* counter;
    QPIOBJECT finished;  // one per worker: two sets of one auto-reset event may merge
};

uint32_t countThread(void* p) {
    auto* w = static_cast<Worker*>(p);
    auto* c = w->counter;
    for (int i = 0; i < 10000; ++i) {
        qpiCriticalSectionEnter(&c->cs);
        // Needs as many leaves as enters; with a lock that is not recursive the thread would block
        // on itself here.
        qpiCriticalSectionEnter(&c->cs);  // recursive
        ++c->plain;
        qpiCriticalSectionLeave(&c->cs);
        qpiCriticalSectionLeave(&c->cs);
        qpiInterlockedIncrement(&c->atomicCount);
    }
    qpiEventSet(w->finished);
    return 0;
}

TEST(QpiCriticalSection, GuardsCountersAcrossThreads) {
    Counter c;
    ASSERT_EQ(qpiCriticalSectionInitialize(&c.cs), 0);
    Worker workers[4];
    for (auto& w : workers) {
        w.counter = &c;
        w.finished = qpiEventCreate(0, 0, 0, 0);
        ASSERT_EQ(qpiThreadCreate(countThread, &w, 0, 0, nullptr), 0);
    }
    for (auto& w : workers) ASSERT_EQ(qpiEventWait(w.finished, 60000), 0);
    // 4 workers times 10000 rounds. The plain counter has no protection but the section, so a lost
    // update would show as a smaller total.
    EXPECT_EQ(c.plain, 40000);
    EXPECT_EQ(c.atomicCount, 40000);
    EXPECT_EQ(qpiCriticalSectionDestroy(&c.cs), 0);
    for (auto& w : workers) qpiObjectDestroy(w.finished);
}

TEST(QpiErrors, BadHandlesAreRefused) {
    EXPECT_NE(qpiEventSet(nullptr), 0);
    EXPECT_NE(qpiEventWait(nullptr, 0), 0);
    EXPECT_NE(qpiCriticalSectionEnter(nullptr), 0);
    EXPECT_NE(qpiThreadCreate(nullptr, nullptr, 0, 0, nullptr), 0);
    QPI_CRITICAL_SECTION cs{};
    EXPECT_NE(qpiCriticalSectionEnter(&cs), 0);  // never initialised
}

}  // namespace
