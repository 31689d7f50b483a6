// Status service: a real TCP client on the loopback against StatSockThread served in-process.
// Statistics, the tables, thresholds with their pushes, state and failure pushes, lengths the
// service must refuse, and requests that arrive in pieces.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <chrono>
#include <thread>

#include "core/launcher_globals.h"
#include "core/launcher_settings.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "core/watch_table.h"
#include "status/event_tables.h"
#include "status/status_notifications.h"
#include "status/status_protocol.h"
#include "core/status_record.h"
#include "status_test_support.h"

using namespace stattest;

namespace {

// Owns one zeroed run for DoStat or the pending queue. tp holds plain pointers into maps and io,
// so the fixture has to outlive every table request that can still reach the run. In io the inputs
// come first and the outputs follow them.
struct RunFixture {
    std::unique_ptr<THREADPARAM> tp{new THREADPARAM()};
    std::unique_ptr<MAPSTORUN> maps{new MAPSTORUN()};
    std::vector<THREADIO> io;
    RunFixture(uint32_t watch, uint32_t instance, uint16_t ins, uint16_t outs) : io(size_t(ins) + outs) {
        memset(tp.get(), 0, sizeof *tp);
        memset(maps.get(), 0, sizeof *maps);
        // An empty vector may return a null data pointer, which memset must not be given even for
        // zero bytes.
        if (!io.empty()) memset(io.data(), 0, io.size() * sizeof(THREADIO));
        tp->dwWatch = watch;
        tp->dwRunInstance = instance;
        tp->wInputs = ins;
        tp->wOutputs = outs;
        tp->pIO = io.data();
        tp->pMapsToRun = maps.get();
    }
};

class Status : public ::testing::Test {
protected:
    // These globals are shared by every test in the process, so a stop flag or pending count left
    // by one test would change the next. The failure tables are not reset here, which is why their
    // tests count from what they find.
    void SetUp() override {
        gnStopLauncher = 0;
        gnStopSocThreadsNow = 0;
        nInitPendingHigh = 0;
        galvStat.dwPending = 0;
        galvStat.dwPendingHigh = 0;
    }

    // The statistics reply; proves that nothing else was queued before it.
    static void expectStatistics(const Connection &c) {
        // Replies and pushes share one byte stream, so a stray record queued earlier would be read
        // first and its length word would stand where 124 is expected.
        c.send(frame({8, GALV_STAT_REQ_STATISTICS}));
        Bytes r = c.receive(124);
        ASSERT_EQ(r.size(), 124u);
        EXPECT_EQ(get32(r, 0), 124u);
    }

    static Bytes table(const Connection &c, uint32_t type) {
        c.send(frame({8, type}));
        // Every table starts with a 16-byte header holding the total length at 0, the type at 4
        // and the entry count at 8. The length includes the header, so a 32-byte table leaves 16
        // bytes to read.
        Bytes head = c.receive(16);
        EXPECT_EQ(head.size(), 16u);
        // A short header is returned as it is, because get32 does no bounds check and would read
        // past the end.
        if (head.size() != 16) return head;
        EXPECT_EQ(get32(head, 4), type);
        Bytes rest = c.receive(get32(head, 0) - 16);
        head.insert(head.end(), rest.begin(), rest.end());
        EXPECT_EQ(head.size(), get32(head, 0));
        return head;
    }
};

TEST_F(Status, StatisticsReplyWords) {
    Connection c(StatSockThread);
    galvStat.dwState = GALV_STATE_RUNNING;
    galvStat.dwCpu = 77; // overwritten before each reply
    c.send(frame({8, GALV_STAT_REQ_STATISTICS}));
    Bytes r = c.receive(124);
    ASSERT_EQ(r.size(), 124u);
    EXPECT_EQ(get32(r, 0), 124u);
    EXPECT_EQ(get32(r, 4), 0u);
    EXPECT_EQ(get32(r, 8), 1u);
    EXPECT_EQ(get32(r, 36), galvStat.dwStartTime);
    // The clock is read after the reply has arrived, so the seconds in the reply may be fewer than
    // this difference but not more.
    EXPECT_LE(get32(r, 12), (uint32_t)time(nullptr) - galvStat.dwStartTime);
    EXPECT_EQ(get32(r, 64), (uint32_t)GALV_STATE_RUNNING);
    EXPECT_EQ(get32(r, 76), 0u);
    EXPECT_EQ(get32(r, 80), 0u);
}

TEST_F(Status, FrameSplitAcrossWrites) {
    Connection c(StatSockThread);
    Bytes request = frame({8, GALV_STAT_REQ_CONFIG});
    // Cuts 1 and 3 split the length word, 5 and 7 the type word. All four rounds use one
    // connection, so a byte lost in one round would misalign the next.
    for (size_t cut : {1u, 3u, 5u, 7u}) {
        c.send(Bytes(request.begin(), request.begin() + cut));
        // Without the pause TCP could deliver both pieces in one read, and the split would not be
        // exercised.
        usleep(20 * 1000);
        c.send(Bytes(request.begin() + cut, request.end()));
        Bytes r = c.receive(32);
        ASSERT_EQ(r.size(), 32u) << cut;
        EXPECT_EQ(get32(r, 0), 32u);
        EXPECT_EQ(get32(r, 4), (uint32_t)GALV_STAT_REQ_CONFIG);
        EXPECT_EQ(get32(r, 8), 1u);
    }
}

TEST_F(Status, ConfigurationTable) {
    gnMaxThreads = 12;
    gnWatchMaxThreads = 3;
    nInitPendingHigh = 100;
    nInitPendingLow = 20;
    Connection c(StatSockThread);
    Bytes t = table(c, GALV_STAT_REQ_CONFIG);
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(get32(t, 8), 1u);
    EXPECT_EQ(get32(t, 16), 12u);
    EXPECT_EQ(get32(t, 20), 3u);
    EXPECT_EQ(get32(t, 24), 100u);
    EXPECT_EQ(get32(t, 28), 20u);
    // SetUp clears the high value but not the low one, which would otherwise carry over into later
    // tests.
    nInitPendingHigh = 0;
    nInitPendingLow = 0;
}

// Lengths outside 4..516 are refused before any byte of the body is read or held: the next word
// is the next request's length.
TEST_F(Status, ImpossibleLengthsAreSkipped) {
    Connection c(StatSockThread);
    // 0xFFFFFFFF and 600 are too long, 3 and 0 too short, and 4 is allowed but has no room for a
    // type. If the service waited for a 600-byte body, it would swallow the statistics request
    // that follows and no reply would come.
    for (uint32_t length : {0xFFFFFFFFu, 600u, 3u, 0u, 4u}) {
        c.send(frame({length}));
        expectStatistics(c);
    }
    // Type 16 and 100..108, 110 are taken and not answered; a short frame has no type.
    for (uint32_t type : {16u, 100u, 108u, 110u}) c.send(frame({8, type}));
    // Length 6 leaves two bytes after the length word, half a type. The bytes are spelled out
    // because frame writes only whole 32-bit words.
    c.send(Bytes{0, 0, 0, 6, 0, 0});
    expectStatistics(c);
}

TEST_F(Status, FailuresTableAndPushes) {
    Connection c(StatSockThread);
    // Earlier tests may have left failures in the table, so the count found here is the base for
    // everything below.
    Bytes before = table(c, GALV_STAT_REQ_FAILURES);
    uint32_t known = get32(before, 8);
    EXPECT_EQ(get32(before, 0), 16u + 20u * known);

    RunFixture a(1, 501, 1, 0), b(0, 502, 2, 1);
    a.tp->tStart = 1000;
    a.tp->wRc = 12;
    a.maps->dwActivityCard = 2;
    // The activity is held unsigned but carries a signed value; it is cast back below and must
    // still read -7.
    a.maps->dwActivity = (uint32_t)-7;
    b.tp->tStart = 2000;
    b.tp->wRc = 30;
    DoStat(GALV_STAT_MAP_FAILED, 4, a.tp.get());
    DoStat(GALV_STAT_MAP_FAILED, 5, b.tp.get());

    // Each failure is pushed before it is recorded.
    for (const RunFixture *run : {&a, &b}) {
        Bytes p = c.receive(36);
        ASSERT_EQ(p.size(), 36u);
        EXPECT_EQ(get32(p, 0), 36u);
        EXPECT_EQ(get32(p, 4), 113u);
        EXPECT_EQ(get32(p, 8), 1u);
        EXPECT_EQ(get32(p, 12), 0u);
        EXPECT_EQ(get32(p, 16), run->tp->dwWatch);
        EXPECT_EQ(get32(p, 20), run->tp->dwRunInstance);
        EXPECT_EQ(get32(p, 24), run->tp->tStart);
        EXPECT_EQ(get16(p, 28), run->tp->wRc);
    }
    Bytes t = table(c, GALV_STAT_REQ_FAILURES);
    ASSERT_EQ(get32(t, 8), known + 2);
    ASSERT_EQ(t.size(), 16u + 20u * (known + 2));
    // New failures are appended in 20-byte entries. With none known, the first starts at 16 and
    // the second at 36, so at + 32 is the return code at offset 12 of the second.
    size_t at = 16 + 20 * known;
    EXPECT_EQ(get32(t, at), 1u);
    EXPECT_EQ(get32(t, at + 4), 501u);
    EXPECT_EQ(get32(t, at + 8), 1000u);
    EXPECT_EQ(get16(t, at + 12), 12u);
    EXPECT_EQ(get16(t, at + 14), 2u);
    EXPECT_EQ((int32_t)get32(t, at + 16), -7);
    EXPECT_EQ(get32(t, at + 20), 0u);
    EXPECT_EQ(get32(t, at + 24), 502u);
    EXPECT_EQ(get16(t, at + 32), 30u);
}

TEST_F(Status, FunctionFailuresTable) {
    Connection c(StatSockThread);
    uint32_t known = get32(table(c, GALV_STAT_REQ_FUNCTION_FAILURES), 8);
    FUNCTIONFAILINFO f;
    memset(&f, 0, sizeof f);
    f.dwWatch = 2;
    f.dwRunInstance = 77;
    f.dwKind = 3;
    f.lRc = -12;
    snprintf(f.szName, sizeof f.szName, "orders.txt");
    RunFixture run(2, 77, 0, 0);
    // The details of a function failure travel through pEventData, since DoStat takes no separate
    // argument for them.
    run.tp->pEventData = &f;
    DoStat(GALV_STAT_FUNCTION_FAILURE, 0, run.tp.get());
    Bytes t = table(c, GALV_STAT_REQ_FUNCTION_FAILURES);
    ASSERT_EQ(get32(t, 8), known + 1);
    size_t at = 16 + 52 * known;
    ASSERT_EQ(t.size(), at + 52);
    EXPECT_EQ(get32(t, at), 2u);
    EXPECT_EQ(get32(t, at + 4), 77u);
    EXPECT_EQ(get32(t, at + 8), 3u);
    EXPECT_EQ((int32_t)get32(t, at + 12), -12);
    EXPECT_EQ(get16(t, at + 16), 1u);
    // The name begins at offset 18, straight after a 16-bit field, which leaves 34 of the entry's
    // 52 bytes for it.
    EXPECT_STREQ(reinterpret_cast<const char *>(t.data() + at + 18), "orders.txt");
}

TEST_F(Status, WatchesTable) {
    Connection c(StatSockThread);
    snprintf(ttr[0].szSystem, sizeof ttr[0].szSystem, "Sales");
    Bytes t = table(c, GALV_STAT_REQ_WATCHES);
    EXPECT_EQ(get32(t, 8), 3u);
    // Each watch is 616 bytes followed by its own cards of 276 bytes. Watch 0 has three cards,
    // watch 1 has one and watch 2 none, which gives 16 + 1848 + 1104 = 2968.
    ASSERT_EQ(t.size(), 16u + 3 * 616 + 4 * 276);
    const uint8_t *w = t.data() + 16;
    EXPECT_EQ(get32(t, 16), 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(w + 4), "Sales");
    EXPECT_STREQ(reinterpret_cast<const char *>(w + 38), "Orders");
    EXPECT_STREQ(reinterpret_cast<const char *>(w + 72), "/maps/orders.mmc");
    // The last four words of the fixed part are the interval, its unit, the number of inputs and
    // the number of outputs. A reader needs the two counts to find where the next watch starts.
    EXPECT_EQ(get32(t, 16 + 600), 15u);
    EXPECT_EQ(get32(t, 16 + 604), 2u);
    EXPECT_EQ(get32(t, 16 + 608), 2u);
    EXPECT_EQ(get32(t, 16 + 612), 1u);
    const uint8_t *card = w + 616;
    // The first byte of a card is its trigger flag. Inputs precede outputs, so the output of watch
    // 0 is the third card, at 2 * 276.
    EXPECT_EQ(card[0], 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(card + 12), "/in/orders.txt");
    EXPECT_EQ(card[276], 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(card + 2 * 276 + 12), "/out/result.txt");
    EXPECT_EQ(get32(t, 16 + 616 + 3 * 276), 1u); // the next watch
}

TEST_F(Status, RunningAndPendingTables) {
    Connection c(StatSockThread);
    RunFixture run(0, 900, 2, 1);
    snprintf(run.io[0].szName, sizeof run.io[0].szName, "/in/a.txt");
    snprintf(run.maps->szCallee, sizeof run.maps->szCallee, "FILE");
    run.maps->dwActivityCard = 1;
    run.maps->dwActivity = 4;
    DoStat(GALV_STAT_MAP_STARTED, 0, run.tp.get());
    Bytes t = table(c, GALV_STAT_REQ_RUNNING);
    // The run is ended before any assertion, because a failing ASSERT leaves the test and would
    // destroy the fixture while the run was still listed.
    DoStat(GALV_STAT_MAP_ENDED, 0, run.tp.get());
    ASSERT_EQ(get32(t, 8), 1u);
    // A running entry has 320 fixed bytes and then one 276-byte card for each input and output,
    // here 16 + 320 + 828 = 1164.
    ASSERT_EQ(t.size(), 16u + 320 + 3 * 276);
    EXPECT_EQ(get32(t, 20), 900u);
    EXPECT_EQ(get32(t, 24), 4u);
    EXPECT_EQ(get32(t, 28), 2u);
    EXPECT_EQ(get32(t, 32), 2u);
    EXPECT_EQ(get32(t, 36), 1u);
    EXPECT_STREQ(reinterpret_cast<const char *>(t.data() + 16 + 24), "FILE");
    EXPECT_STREQ(reinterpret_cast<const char *>(t.data() + 16 + 320 + 12), "/in/a.txt");

    // A pending run whose second input has not arrived yet.
    Bytes none = table(c, GALV_STAT_REQ_PENDING);
    // An empty table is still answered, with the header alone and a count of zero.
    EXPECT_EQ(none.size(), 16u);
    EXPECT_EQ(get32(none, 8), 0u);
    RunFixture waiting(0, 901, 2, 1);
    waiting.io[0].bPresent = 1;
    // The run is linked into the queue of watch 0 by hand; a queue of one has the same head and
    // tail.
    ttr[0].pPendingHead = ttr[0].pPendingTail = waiting.tp.get();
    ttr[0].dwPending = 1;
    Bytes p = table(c, GALV_STAT_REQ_PENDING);
    // Unlinked as soon as the reply is in, so that no failing assertion can leave the queue
    // pointing at a local fixture.
    ttr[0].pPendingHead = ttr[0].pPendingTail = nullptr;
    ttr[0].dwPending = 0;
    ASSERT_EQ(p.size(), 16u + 24 + 3 * 276);
    EXPECT_EQ(get32(p, 8), 1u);
    EXPECT_EQ(get32(p, 20), 901u);
    EXPECT_EQ(get32(p, 24), 2u);
    EXPECT_EQ(get32(p, 28), 1u);
    // This byte marks an input that is still missing, the reverse of bPresent: 0 for the first
    // input, 1 for the second, and 0 for the output.
    EXPECT_EQ(p[16 + 24], 0);
    EXPECT_EQ(p[16 + 24 + 276], 1);
    EXPECT_EQ(p[16 + 24 + 2 * 276], 0);
}

Bytes thresholdFrame(uint32_t type, uint32_t notify, uint32_t low, uint32_t high) {
    return frame({24, GALV_STAT_REQ_THRESHOLD, type, notify, low, high});
}

// The acknowledgement is four words and the two letters without a terminating zero, 4 * 4 + 2 = 18
// bytes.
void expectOk(const Connection &c) {
    Bytes r = c.receive(18);
    ASSERT_EQ(r.size(), 18u);
    EXPECT_EQ(get32(r, 0), 18u);
    EXPECT_EQ(get32(r, 4), 0xFFFFFFFFu);
    EXPECT_EQ(get32(r, 8), 109u);
    EXPECT_EQ(get32(r, 12), 0u);
    EXPECT_EQ(r[16], 'O');
    EXPECT_EQ(r[17], 'K');
}

void expectThresholdPush(const Connection &c, uint32_t value) {
    Bytes p = c.receive(16);
    ASSERT_EQ(p.size(), 16u);
    EXPECT_EQ(get32(p, 0), 16u);
    EXPECT_EQ(get32(p, 4), 110u);
    EXPECT_EQ(get32(p, 8), 1u);
    EXPECT_EQ(get32(p, 12), value);
}

TEST_F(Status, ThresholdOnPendingCount) {
    Connection c(StatSockThread);
    c.send(thresholdFrame(1, 1, 0, 3));
    expectOk(c);
    // Up to 3 pushes once; 4 nothing; down to 2 clears without a push; 3 again pushes.
    int steps[] = {+1, +1, +1, +1, -1, -1, +1};
    // A zero means no push is expected. The count runs 1, 2, 3, 4, 3, 2, 3: falling from 4 to 3 is
    // silent because the high mark is still held, and only the drop to 2 lets the last step push
    // again.
    uint32_t pushedAt[] = {0, 0, 3, 0, 0, 0, 3};
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        DoStat(GALV_STAT_PENDING, steps[i], nullptr);
        if (pushedAt[i]) expectThresholdPush(c, pushedAt[i]);
    }
    expectStatistics(c); // nothing else was pushed
    EXPECT_EQ(galvStat.dwPendingHigh, 4u);

    // Back to 0 under the first setting (leaving the high mark, notify 1: no push), then low 5,
    // high 10, notify 4: one case per evaluation.
    for (int i = 0; i < 3; ++i) DoStat(GALV_STAT_PENDING, -1, nullptr);
    // The next setting is traced from zero; with another start the first step would not give 3.
    ASSERT_EQ(galvStat.dwPending, 0u);
    c.send(thresholdFrame(1, 4, 5, 10));
    expectOk(c);
    DoStat(GALV_STAT_PENDING, 3, nullptr);
    expectThresholdPush(c, 3);  // reaches low
    DoStat(GALV_STAT_PENDING, 9, nullptr);
    expectThresholdPush(c, 12); // leaves low
    // The step to 12 left low and passed high together, but only leaving low was reported. A
    // change of 0 evaluates the same count again and brings out the high case.
    DoStat(GALV_STAT_PENDING, 0, nullptr);
    expectThresholdPush(c, 12); // reaches high
    expectStatistics(c);

    // An unknown threshold type is acknowledged and stores nothing; a short setting is not one.
    c.send(thresholdFrame(7, 4, 1, 2));
    expectOk(c);
    // Sixteen bytes end after the notify word, without low and high. No acknowledgement is read,
    // so the statistics reply must come next.
    c.send(frame({16, GALV_STAT_REQ_THRESHOLD, 1, 4}));
    expectStatistics(c);
    // Brings the shared count from 12 back to 0. A push caused by this is left unread, as the
    // connection ends here.
    DoStat(GALV_STAT_PENDING, -12, nullptr);
}

TEST_F(Status, StatePushReachesEveryClient) {
    Connection one(StatSockThread), two(StatSockThread);
    // Each client is registered on its own server thread, possibly after the constructor has
    // returned. A state change sent before that could miss it, so a full round trip comes first.
    expectStatistics(one); // both registered
    expectStatistics(two);
    DoStat(GALV_STAT_STATE, GALV_STATE_PAUSED, nullptr);
    for (const Connection *c : {&one, &two}) {
        Bytes p = c->receive(12);
        ASSERT_EQ(p.size(), 12u);
        EXPECT_EQ(get32(p, 0), 12u);
        EXPECT_EQ(get32(p, 4), 111u);
        EXPECT_EQ(get32(p, 8), (uint32_t)GALV_STATE_PAUSED);
    }
    EXPECT_EQ(galvStat.dwState, (uint32_t)GALV_STATE_PAUSED);
    // SetUp does not restore the state, so it is put back here.
    galvStat.dwState = GALV_STATE_RUNNING;
}

TEST_F(Status, DetailsBroadcastAndStopEndsConnection) {
    Connection c(StatSockThread);
    expectStatistics(c);
    Bytes details = frame({12, 200, 0});
    EXPECT_EQ(SNMPSendDetailsEx(details.data(), 0, (uint32_t)details.size()), 0);
    EXPECT_EQ(c.receive(12), details);
    gnStopLauncher = 1;
    gnStopSocThreadsNow = 1;
    // The flags are set before this request, so a service thread waiting for input wakes with the
    // stop already visible.
    c.send(frame({8, GALV_STAT_REQ_STATISTICS}));
    EXPECT_TRUE(c.closedByServer());
    gnStopLauncher = 0;
    gnStopSocThreadsNow = 0;
}

// Counts slots that have both a client id and a socket. Other threads change the slots, so the
// result is a snapshot and callers poll it.
int liveStatusClients() {
    int live = 0;
    for (int i = 0; i < nNumPTIs; ++i) live += pti[i].nClientId != -1 && pti[i].socket != -1;
    return live;
}

// A client that stops reading is dropped after one send time-out; the others get every byte of
// the same push and the pushes after it.
TEST_F(Status, ClientThatNeverReadsLosesPushes) {
    // The small receive buffer keeps the kernel from absorbing much of the 3 MB push for a client
    // that never reads.
    Connection slow(StatSockThread, 4096), good(StatSockThread);
    expectStatistics(slow);
    expectStatistics(good);
    int before = liveStatusClients();
    Bytes big(3u << 20);
    // The pattern repeats every 256 bytes, so lost, repeated or shifted bytes show up in the
    // comparison unless the shift is a multiple of 256.
    for (size_t i = 0; i < big.size(); ++i) big[i] = (uint8_t)(i * 7);
    // The push runs on its own thread so that good can be drained meanwhile; big is captured by
    // reference and must stay alive until the join.
    std::thread pusher([&big] {
        SNMPSendDetailsEx(big.data(), 0, (uint32_t)big.size());
        DoStat(GALV_STAT_STATE, GALV_STATE_RUNNING, nullptr);
    });
    Bytes got = good.receive(big.size());
    EXPECT_TRUE(got == big);
    Bytes p = good.receive(12);
    ASSERT_EQ(p.size(), 12u);
    EXPECT_EQ(get32(p, 4), 111u);
    pusher.join();
    // The pusher only queued: the slow client is dropped by its own connection once its queue has
    // made no progress for the send time-out.
    for (int i = 0; i < 300 && liveStatusClients() != before - 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The wait above lasts at most 300 * 100 ms, or 30 seconds. Exactly one client fewer shows
    // that slow went and good stayed.
    EXPECT_EQ(liveStatusClients(), before - 1);
    expectStatistics(good);
}

} // namespace
