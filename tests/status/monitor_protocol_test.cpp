// Monitor service: real TCP clients on the loopback against MonitorSockThread served in-process;
// the start packet, and the start and end records that DoMonitor broadcasts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <string>
#include <chrono>
#include <thread>

#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "core/watch_table.h"
#include "status/event_tables.h"
#include "status/monitor_protocol.h"
#include "status/service_listeners.h"
#include "status_test_support.h"

using namespace stattest;

namespace {

const std::string kStartText = "3\a/maps/orders.mmc\aOrders\a3\a/maps/billing.mmc\aBilling\a1\a/maps/empty.mmc\aEmpty\a0";

// Reads one start packet; its registration with the broadcast list is then complete.
void expectStartPacket(const Connection &c) {
    Bytes head = c.receive(14);
    ASSERT_EQ(head.size(), 14u);
    EXPECT_EQ(head[0], GALV_MON_START_PACKET);
    EXPECT_EQ(head[1], 0);
    EXPECT_EQ(get32(head, 2), dwstarttime);
    uint32_t length = get32(head, 6);
    ASSERT_EQ(length, kStartText.size() + 1);
    Bytes text = c.receive(length);
    ASSERT_EQ(text.size(), length);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(text.data())), kStartText);
    EXPECT_EQ(text.back(), 0);
}

class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        gnStopLauncher = 0;
        gnStopSocThreadsNow = 0;
    }
};

TEST_F(Monitor, StartTextListsTheWatches) {
    ASSERT_NE(pszMonitorStartText, nullptr);
    EXPECT_EQ(std::string(pszMonitorStartText), kStartText);
}

TEST_F(Monitor, StartPacketOnlyForAOne) {
    dwstarttime = 123456;
    Connection c(MonitorSockThread);
    // "2..." is ignored: the first bytes that come back belong to the start packet asked next,
    // which also arrives when its message comes in two pieces.
    c.send(Bytes{'2', '0', '0', '0'});
    c.send(Bytes{'1', 'x'});
    c.send(Bytes{'y', 'z'});
    expectStartPacket(c);
}

struct MonRun {
    std::unique_ptr<THREADPARAM> tp{new THREADPARAM()};
    std::unique_ptr<MAPSTORUN> maps{new MAPSTORUN()};
    std::vector<CARDINFO> cards;
    MonRun(uint32_t watch, uint32_t instance, size_t ncards) : cards(ncards) {
        memset(tp.get(), 0, sizeof *tp);
        memset(maps.get(), 0, sizeof *maps);
        if (!cards.empty()) memset(cards.data(), 0, cards.size() * sizeof(CARDINFO));
        tp->dwWatch = watch;
        tp->dwRunInstance = instance;
        tp->pMapsToRun = maps.get();
        maps->mlo.lpCards = cards.data();
        maps->mlo.nCards = (uint32_t)ncards;
        for (size_t i = 0; i < ncards; ++i) {
            cards[i].wCardNo = (uint16_t)(i + 1);
            cards[i].wCardType = (uint16_t)(i % 2);
            uint32_t w1 = 0x01020304u + (uint32_t)i, w2 = 0xA0B0C0D0u;
            memcpy(cards[i].abRunBlock, &w1, 4);
            memcpy(cards[i].abRunBlock + 4, &w2, 4);
        }
    }
};

Bytes receiveRecord(const Connection &c, uint8_t type) {
    Bytes head = c.receive(10);
    EXPECT_EQ(head.size(), 10u);
    if (head.size() != 10) return head;
    EXPECT_EQ(head[0], type);
    Bytes body = c.receive(get32(head, 6));
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

TEST_F(Monitor, StartAndEndRecordsReachEveryClient) {
    Connection one(MonitorSockThread), two(MonitorSockThread);
    one.send(Bytes{'1', 0, 0, 0});
    expectStartPacket(one);
    two.send(Bytes{'1', 0, 0, 0});
    expectStartPacket(two);

    MonRun a(1, 700, 60), b(1, 701, 2);
    a.tp->tStart = 5000;
    a.tp->dwWarningMask = 0x55;
    a.tp->wRc = 9;
    a.maps->eo.bAuditOn = 1;
    snprintf(a.maps->szAuditPath, sizeof a.maps->szAuditPath, "/audit/run700.log");
    uint32_t seq = dwMapCount, watchRuns = ttr[1].dwRunCount;
    DoMonitor(a.tp.get(), 1);
    DoMonitor(b.tp.get(), 1);
    EXPECT_EQ(a.tp->dwMonitorSeq, seq + 1);
    EXPECT_EQ(b.tp->dwMonitorSeq, seq + 2);
    EXPECT_EQ(b.tp->dwRunNumber, a.tp->dwRunNumber + 1);
    EXPECT_EQ(a.tp->dwRunNumber, watchRuns + 1);
    for (const Connection *c : {&one, &two}) {
        Bytes r = receiveRecord(*c, GALV_MON_MAP_STARTED);
        ASSERT_EQ(r.size(), 10u + 288);
        EXPECT_EQ(get32(r, 2), 0u);
        EXPECT_EQ(get32(r, 6), 288u);
        EXPECT_EQ(get32(r, 10), 5000u);
        EXPECT_EQ(get32(r, 14), 1u);
        EXPECT_EQ(get32(r, 18), a.tp->dwRunNumber);
        EXPECT_EQ(get32(r, 22), 700u);
        EXPECT_EQ(get32(r, 26), a.tp->dwMonitorSeq);
        EXPECT_EQ(get32(r, 30), a.tp->dwStartTicks);
        EXPECT_EQ(get32(r, 34), 0x55u);
        EXPECT_STREQ(reinterpret_cast<const char *>(r.data() + 38), "/audit/run700.log");
        Bytes s = receiveRecord(*c, GALV_MON_MAP_STARTED);
        ASSERT_EQ(s.size(), 10u + 288);
        EXPECT_EQ(get32(s, 22), 701u);
        EXPECT_EQ(s[38], 0); // no audit log
    }

    // 60 cards: the first 50 travel, in network form. The run's own mark for work areas nothing
    // shows (8) stays inside the launcher; the card flags clients know travel unchanged.
    const uint8_t runFlags[3] = {LVX_CARD_INPUT | LVX_CARD_WORK_UNSEEN, LVX_CARD_WORK_UNSEEN | LVX_CARD_APPEND,
                                 LVX_CARD_REUSE_WORK | LVX_CARD_UPDATE_IN_PLACE};
    const uint8_t sentFlags[3] = {LVX_CARD_INPUT, LVX_CARD_APPEND, LVX_CARD_REUSE_WORK | LVX_CARD_UPDATE_IN_PLACE};
    for (int i = 0; i < 3; ++i) a.cards[i].bCardFlags = runFlags[i];
    DoMonitor(a.tp.get(), 0);
    for (const Connection *c : {&one, &two}) {
        Bytes r = receiveRecord(*c, GALV_MON_MAP_ENDED);
        ASSERT_EQ(r.size(), 10u + 50 * 8072);
        EXPECT_EQ(get32(r, 2), 50u);
        EXPECT_EQ(get32(r, 6), 403600u);
        for (uint32_t i : {0u, 1u, 49u}) {
            size_t at = 10 + size_t(i) * 8072;
            EXPECT_EQ(get16(r, at), i + 1);
            EXPECT_EQ(get16(r, at + 2), i % 2);
            EXPECT_EQ(get32(r, at + 2089), 0x01020304u + i);
            EXPECT_EQ(get32(r, at + 2093), 0xA0B0C0D0u);
        }
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r[10 + i * 8072 + 4], sentFlags[i]) << i;
        EXPECT_EQ(get32(r, 10 + 2097), 700u);
        EXPECT_EQ(get32(r, 10 + 2101), a.tp->dwEndTicks);
        EXPECT_EQ(get16(r, 10 + 2105), 1u);
        EXPECT_EQ(get16(r, 10 + 2107), 9u);
    }
    // The run's own records were converted in place; the 51st card was left alone.
    EXPECT_EQ(a.cards[0].wCardNo, htons(1));
    EXPECT_EQ(a.cards[50].wCardNo, 51);
}

TEST_F(Monitor, ClientThatLeavesIsUnregistered) {
    int before;
    {
        Connection c(MonitorSockThread);
        c.send(Bytes{'1', 0, 0, 0});
        expectStartPacket(c);
        before = 0;
        for (int i = 0; i < nMonSockCount; ++i) before += pmonSock[i] != -1;
        EXPECT_GE(before, 1);
    }
    int after = 0;
    for (int i = 0; i < nMonSockCount; ++i) after += pmonSock[i] != -1;
    EXPECT_EQ(after, before - 1);
    // A broadcast with nobody listening is harmless.
    MonRun r(0, 1, 1);
    DoMonitor(r.tp.get(), 1);
}

int liveMonitorClients() {
    int live = 0;
    for (int i = 0; i < nMonSockCount; ++i) live += pmonSock[i] != -1;
    return live;
}

// A client that stops reading holds back no broadcast and is dropped after the send time-out;
// the client that reads gets every record whole.
TEST_F(Monitor, ClientThatNeverReadsIsDroppedOthersKeepReceiving) {
    Connection slow(MonitorSockThread, 4096), good(MonitorSockThread);
    slow.send(Bytes{'1', 0, 0, 0});
    expectStartPacket(slow);
    good.send(Bytes{'1', 0, 0, 0});
    expectStartPacket(good);
    int before = liveMonitorClients();
    const uint32_t rounds = 8;
    std::thread broadcaster([] {
        for (uint32_t i = 0; i < rounds; ++i) {
            MonRun r(0, 800 + i, 50);
            DoMonitor(r.tp.get(), 0);
        }
    });
    for (uint32_t i = 0; i < rounds; ++i) {
        Bytes r = receiveRecord(good, GALV_MON_MAP_ENDED);
        ASSERT_EQ(r.size(), 10u + 50 * 8072) << i;
        EXPECT_EQ(get32(r, 10 + 2097), 800 + i);
    }
    broadcaster.join();
    // Broadcasts only queue: the slow client's connection drops it once its queue has made no
    // progress for the send time-out.
    for (int i = 0; i < 300 && liveMonitorClients() != before - 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(liveMonitorClients(), before - 1);
}

TEST_F(Monitor, OtherTypesAreNotSent) {
    Connection c(MonitorSockThread);
    c.send(Bytes{'1', 0, 0, 0});
    expectStartPacket(c);
    uint8_t payload[288] = {0};
    SendMonitorInfo(GALV_MON_START_PACKET, 0, payload);
    SendMonitorInfo(7, 0, payload);
    c.send(Bytes{'1', 0, 0, 0});
    expectStartPacket(c); // the next bytes are the start packet asked for
}

} // namespace
