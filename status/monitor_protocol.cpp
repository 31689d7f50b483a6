/*
 * Frames run start and run end records into packets, queues them to the registered monitor
 * connections, and answers a connection's request with the start packet. Each connection thread
 * registers its socket, receives an outbox, reads 4-byte requests in a loop and unregisters when
 * it ends, while DoMonitor and SendMonitorInfo only post to the outboxes. The socket list, the
 * outbox map and the shared packet buffer belong to gmtMiscMonitor; the run counters belong to
 * gmtMonitor. A broadcast can drop a connection, but closing its descriptor is left to that
 * connection's thread.
 */
#include "status/monitor_protocol.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "core/trace_log.h"
#include "core/watch_table.h"
#include "runtime/thread_data.h"
#include "status/connection_io.h"
#include "status/event_tables.h"
#include "status/service_listeners.h"
#include "status/tick_count.h"
#include "status/wire_fields.h"

using wire::putU32;
using wire::putU16;

// Card records are copied to the wire as raw memory, so the size of the structure is part of the
// protocol.
static_assert(sizeof(CARDINFO) == 8072, "monitor card record");
static_assert(LVX_CARD_RUNBLOCK_LEN == 20, "monitor run block");
// A full end packet takes 10 + 50 * 8072 = 403610 bytes.
static_assert(GALV_MON_HEADER + GALV_MON_MAX_CARDS * sizeof(CARDINFO) <= GALV_MONITOR_BUF_SIZE, "largest packet");

namespace {

constexpr long kWaitSeconds = 5;

void trace(int id, const char *detail, int line) { CVLogMsg(id, detail, -1, __FILE__, line); }

void putHeader(uint8_t *at, uint8_t type, uint32_t a, uint32_t length) {
    at[0] = type;
    at[1] = 0;
    putU32(at + 2, a);
    putU32(at + 6, length);
}

// Under gmtMiscMonitor: the outgoing queue of every registered monitor connection, by descriptor.
std::map<int, std::shared_ptr<ServiceOutbox>> &outboxes() {
    static std::map<int, std::shared_ptr<ServiceOutbox>> table;
    return table;
}

// Hands out a shared reference, so the queue stays alive for its thread even after the map entry
// is erased. Null when the descriptor is not registered.
std::shared_ptr<ServiceOutbox> outboxOf(int fd) {
    EnterCriticalSection(&gmtMiscMonitor);
    auto it = outboxes().find(fd);
    std::shared_ptr<ServiceOutbox> out = it != outboxes().end() ? it->second : nullptr;
    LeaveCriticalSection(&gmtMiscMonitor);
    return out;
}

// Under gmtMiscMonitor: takes the connection out of the list; its own thread sees its queue
// dropped, ends and closes the descriptor.
void dropSlot(int slot) {
    int fd = pmonSock[slot];
    // With -1 in the slot later broadcasts pass over it. The map entry stays until the
    // connection's own thread erases it.
    pmonSock[slot] = -1;
    auto it = outboxes().find(fd);
    if (it != outboxes().end()) it->second->drop();
}

// Under gmtMiscMonitor: the type 3 packet into the shared buffer; its size, 0 when there is none.
size_t buildStartPacket() {
    if (lpMonitorBuf == nullptr || pszMonitorStartText == nullptr) return 0;
    size_t text = strlen(pszMonitorStartText) + 1;
    if (GALV_MON_HEADER + 4 + text > size_t(GALV_MONITOR_BUF_SIZE)) return 0;
    uint8_t *buffer = reinterpret_cast<uint8_t *>(lpMonitorBuf);
    // The length field counts the text and its NUL but not the four tick bytes before it: 20
    // characters give length 21 and a packet of 10 + 4 + 21 = 35 bytes.
    putHeader(buffer, GALV_MON_START_PACKET, dwstarttime, static_cast<uint32_t>(text));
    putU32(buffer + GALV_MON_HEADER, GetTickCount());
    memcpy(buffer + GALV_MON_HEADER + 4, pszMonitorStartText, text);
    return GALV_MON_HEADER + 4 + text;
}

// Numbers the run and fills the record while gmtMonitor is held, so that the counters and the
// values sent agree. The lock is released before SendMonitorInfo takes gmtMiscMonitor, which keeps
// the two from being nested. Seven 32-bit fields fill bytes 0 to 27 and the audit path the
// remaining 260.
void doMonitorStart(THREADPARAM *run) {
    uint8_t record[GALV_MON_START_RECORD];
    memset(record, 0, sizeof record);
    run->dwStartTicks = GetTickCount();
    EnterCriticalSection(&gmtMonitor);
    run->dwMonitorSeq = ++dwMapCount;
    // A watch number outside the table leaves dwRunNumber as it was.
    if (run->dwWatch < uint32_t(GALV_MAX_WATCHES))
        run->dwRunNumber = ++ttr[run->dwWatch].dwRunCount;
    run->dwEndTicks = 0;
    putU32(record, run->tStart);
    putU32(record + 4, run->dwWatch);
    putU32(record + 8, run->dwRunNumber);
    putU32(record + 12, run->dwRunInstance);
    putU32(record + 16, run->dwMonitorSeq);
    putU32(record + 20, run->dwStartTicks);
    putU32(record + 24, run->dwWarningMask);
    const MAPSTORUN *maps = run->pMapsToRun;
    if (maps != nullptr && maps->eo.bAuditOn) {
        size_t n = strnlen(maps->szAuditPath, sizeof maps->szAuditPath);
        // At most 259 bytes are copied, so the zeros set by memset still end the path.
        if (n > GALV_MON_AUDIT_FIELD - 1) n = GALV_MON_AUDIT_FIELD - 1;
        memcpy(record + 28, maps->szAuditPath, n);
    }
    LeaveCriticalSection(&gmtMonitor);
    SendMonitorInfo(GALV_MON_MAP_STARTED, 0, record);
}

// The card numbers and types are swapped in place, so a second call for the same run would swap
// them back on a little-endian host. Call it once, when nothing needs the host form any more. A
// run without card records still sends an end packet, which is then just the header with count 0.
void doMonitorEnd(THREADPARAM *run) {
    run->dwEndTicks = GetTickCount();
    MAPSTORUN *maps = run->pMapsToRun;
    CARDINFO *cards = maps != nullptr ? maps->mlo.lpCards : nullptr;
    uint32_t n = cards != nullptr ? RunCardCount(maps) : 0;
    if (n > GALV_MON_MAX_CARDS) n = GALV_MON_MAX_CARDS;
    for (uint32_t i = 0; i < n; ++i) {
        CARDINFO &card = cards[i];
        uint8_t block[LVX_CARD_RUNBLOCK_LEN];
        memcpy(block, card.abRunBlock, sizeof block);
        // Only the first card carries the values of the run as a whole.
        if (i == 0) {
            putU32(block + LVX_RB_INSTANCE, run->dwRunInstance);
            putU32(block + LVX_RB_TICKS, run->dwEndTicks);
            putU16(block + LVX_RB_WATCH, static_cast<uint16_t>(run->dwWatch));
            putU16(block + LVX_RB_RC, run->wRc);
        }
        // The first two words of the block are read in host order and written back big-endian;
        // memcpy avoids any alignment demand on the byte array.
        uint32_t word;
        memcpy(&word, block, 4);
        putU32(block, word);
        memcpy(&word, block + 4, 4);
        putU32(block + 4, word);
        memcpy(card.abRunBlock, block, sizeof block);
        card.wCardNo = htons(card.wCardNo);
        card.wCardType = htons(card.wCardType);
        // Clears the flag bits outside the public mask before the record leaves the process.
        card.bCardFlags &= static_cast<uint8_t>(LVX_CARD_PUBLIC_FLAGS);
    }
    SendMonitorInfo(GALV_MON_MAP_ENDED, n, cards);
}

void serveMonitor(int fd, ServiceOutbox *out) {
    int misses = 0;
    for (;;) {
        IdleWait wait = WaitForRequest(fd, kWaitSeconds, &misses, __FILE__, __LINE__, out);
        if (wait == IdleWait::End) return;
        if (wait == IdleWait::Again) continue;
        // A message is 4 bytes, which may come in pieces; all of them within the read time-out.
        uint8_t message[4] = {0, 0, 0, 0};
        int err;
        ReadResult rx = ReadExact(fd, message, sizeof message, kWaitSeconds, &err, true, out);
        if (rx != ReadResult::Ok) {
            char text[40];
            if (rx == ReadResult::RecvFailed) {
                snprintf(text, sizeof text, "error %d", err);
                trace(4115, text, __LINE__);
            } else if (rx == ReadResult::Closed) {
                snprintf(text, sizeof text, "no status-sock %d", fd);
                trace(2133, text, __LINE__);
            }
            return;
        }
        // The first byte alone decides: '1' asks for the start packet, and anything else is
        // ignored with the connection kept.
        if (message[0] != '1') continue;
        EnterCriticalSection(&gmtMiscMonitor);
        trace(1129, "", __LINE__);
        // The buffer is shared by the monitor connections, so filling it and making the packet
        // from it happen under one hold of the lock.
        size_t length = buildStartPacket();
        Packet packet = length > 0 ? MakePacket(lpMonitorBuf, length) : nullptr;
        LeaveCriticalSection(&gmtMiscMonitor);
        // Queued for this connection's own sending, outside the lock the broadcasts take.
        if (packet && !out->post(packet)) return;
    }
}

} // namespace

extern "C" void DoMonitor(struct THREADPARAM *request, int start) {
    if (BothStopsRequested() || request == nullptr) return;
    if (start)
        doMonitorStart(request);
    else
        doMonitorEnd(request);
}

extern "C" void SendMonitorInfo(int type, uint32_t count, const void *payload) {
    if (type != GALV_MON_MAP_STARTED && type != GALV_MON_MAP_ENDED) return;
    if (BothStopsRequested()) return;
    if (count > GALV_MON_MAX_CARDS) count = GALV_MON_MAX_CARDS;
    // A start record has a fixed size whatever count says; for an end record 3 cards give 3 * 8072
    // = 24216 bytes.
    size_t length = type == GALV_MON_MAP_STARTED ? size_t(GALV_MON_START_RECORD) : size_t(count) * sizeof(CARDINFO);
    if (length > 0 && payload == nullptr) return;
    // One copy of the packet, shared by every connection's queue; no lock is held while it is built.
    auto bytes = std::make_shared<std::vector<uint8_t>>(GALV_MON_HEADER + length);
    putHeader(bytes->data(), static_cast<uint8_t>(type), type == GALV_MON_MAP_STARTED ? 0 : count,
              static_cast<uint32_t>(length));
    if (length > 0) memcpy(bytes->data() + GALV_MON_HEADER, payload, length);
    Packet packet = bytes;
    EnterCriticalSection(&gmtMiscMonitor);
    for (int i = 0; pmonSock != nullptr && i < nMonSockCount; ++i) {
        int fd = pmonSock[i];
        if (fd == -1) continue;
        auto it = outboxes().find(fd);
        // Queuing never waits for the client; one that cannot keep up is dropped, the others
        // still get the packet.
        if (it == outboxes().end() || !it->second->post(packet)) dropSlot(i);
    }
    LeaveCriticalSection(&gmtMiscMonitor);
}

extern "C" int AddMonitorSocket(int socket) {
    if (BothStopsRequested()) return 0;
    EnterCriticalSection(&gmtMiscMonitor);
    SetSocketOptions(socket);
    TableAdd add = AddToSocketTable(&pmonSock, &nMonSockCount, &nMonSockMax, socket);
    if (add == TableAdd::GrowFailed) trace(4123, "", __LINE__);
    // The outbox is created under the same lock as the slot, so a broadcast cannot meet a
    // registered socket that has no queue yet.
    if (add == TableAdd::Added) outboxes()[socket] = std::make_shared<ServiceOutbox>(socket);
    LeaveCriticalSection(&gmtMiscMonitor);
    return add == TableAdd::Added;
}

// The slot may already be -1 after a drop; the outbox is erased and the descriptor closed all the
// same.
extern "C" int RemoveMonitorSocket(int socket) {
    if (BothStopsRequested()) return 0;
    EnterCriticalSection(&gmtMiscMonitor);
    for (int i = 0; pmonSock != nullptr && i < nMonSockCount; ++i) {
        if (pmonSock[i] == socket) {
            pmonSock[i] = -1;
            break;
        }
    }
    // Erased before the close: once closed, the number can be given to a new connection, which
    // needs an entry of its own.
    outboxes().erase(socket);
    close(socket);
    LeaveCriticalSection(&gmtMiscMonitor);
    return 1;
}

extern "C" void *MonitorSockThread(void *arg) {
    int fd = BeginAdminConnection(arg);
    if (AddMonitorSocket(fd)) {
        TraceConnectionOpened("monitor", fd, __FILE__, __LINE__);
        std::shared_ptr<ServiceOutbox> out = outboxOf(fd);
        if (out) {
            serveMonitor(fd, out.get());
            // What is queued when the launcher stops still goes out, briefly.
            if (BothStopsRequested()) FlushBeforeClose(out.get(), 500);
        }
    }
    // A 0 means both stop flags are set and nothing was touched, so the thread erases its queue
    // and closes the descriptor itself, leaving pmonSock alone.
    if (!RemoveMonitorSocket(fd)) {
        EnterCriticalSection(&gmtMiscMonitor);
        outboxes().erase(fd);
        LeaveCriticalSection(&gmtMiscMonitor);
        close(fd);
    }
    galvServiceConnectionEnded(GALV_SVC_MONITOR);
    EndAdminThread();
    return nullptr;
}
