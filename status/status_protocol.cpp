/*
 * Serves one status connection from registration to close and builds its big-endian replies.
 * StatSockThread registers the client and runs serveStatus, which reads one request at a time and
 * passes it to replyStatistics, replyTable or DoExtendedEvents. Most table builders go over shared
 * state to size a zeroed buffer before they fill it, so the state must not change in between;
 * replyTable then writes the header. Nothing is written to the socket directly: replies go into
 * the client's queue, after gmtStatus is released for statistics and tables, but under it for
 * details.
 */
#include "status/status_protocol.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/launcher_settings.h"
#include "core/map_run_record.h"
#include "core/system_file.h"
#include "core/thread_param.h"
#include "core/trace_log.h"
#include "core/watch_table.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/rmgr/rmgr.h"
#include "runtime/thread_data.h"
#include "status/connection_io.h"
#include "status/event_tables.h"
#include "status/service_listeners.h"
#include "status/status_notifications.h"
#include "core/status_record.h"
#include "status/wire_fields.h"

using wire::putU32;
using wire::putU16;
using wire::getU32;
using wire::putText;

static_assert(sizeof(ERRORSTATINFO) == GALV_STAT_FAILURE_RECORD, "failure record");
static_assert(sizeof(FUNCTIONFAILINFO) == GALV_STAT_FUNCTION_RECORD, "function-failure record");
// replyStatistics reads the record as an array of 32-bit words, so it must hold exactly 31 of
// them; the reply is these 124 bytes with no table header.
static_assert(sizeof(GalvStatRecord) == 31 * 4, "statistics reply");

namespace {

constexpr long kWaitSeconds = 20;
constexpr size_t kNameBytes = 260; // of a card's name in a card record

void trace(int id, const char *detail, int line) { CVLogMsg(id, detail, -1, __FILE__, line); }

void traceErrno(int id, int err, int line) {
    char text[40];
    snprintf(text, sizeof text, "error %d", err);
    trace(id, text, line);
}

// Clamped because the result bounds indexes into ttr. A builder takes it once, so that its passes
// and its locks cover the same watches.
uint32_t watchCount() { return se.dwCount < uint32_t(GALV_MAX_WATCHES) ? se.dwCount : uint32_t(GALV_MAX_WATCHES); }

uint32_t uptimeNow() { return (uint32_t)time(nullptr) - galvStat.dwStartTime; }

// One card record into zeroed memory.
void putCard(uint8_t *at, uint8_t flag, int cardType, const char *name, size_t nameField) {
    // The flag is at 0, up to 9 characters of the adapter's short name start at 1, and the card
    // name starts at 12. At most 260 name bytes are copied, ending at 271, so the last four of the
    // 276 bytes stay zero and end even a name of full length.
    at[0] = flag;
    char shortName[10];
    int err = 0;
    if (GetAdptString(shortName, cardType, ADPT_ITEM_SHORT, sizeof shortName, &err))
        memcpy(at + 1, shortName, strnlen(shortName, sizeof shortName - 1));
    size_t n = strnlen(name, nameField);
    if (n > kNameBytes) n = kNameBytes;
    memcpy(at + 12, name, n);
}

// The length on the wire has 32 bits, so a larger size is refused like a failed allocation. The
// memory must be zeroed because putText and putCard write neither terminators nor padding.
uint8_t *allocTable(uint64_t size, const char *what) {
    uint8_t *buffer = size <= UINT32_MAX ? static_cast<uint8_t *>(calloc(1, (size_t)size)) : nullptr;
    if (buffer == nullptr) trace(4122, what, __LINE__);
    return buffer;
}

// A table of the records of a failure array whose slot 0 is unused: slots 1 to slots - 1. Null
// when the array is absent or holds none.
uint8_t *allocSlotTable(bool present, uint32_t slots, uint32_t recordSize, const char *what, uint32_t *records,
                        uint64_t *size) {
    // With slot 0 unused, a count of 1 means no records. A count of 4 gives 3 records, for
    // failures 16 + 3 * 20 = 76 bytes.
    if (!present || slots <= 1) return nullptr;
    *records = slots - 1;
    *size = GALV_STAT_TABLE_HEADER + uint64_t(recordSize) * *records;
    return allocTable(*size, what);
}

// Cards of a run request: inputs first, then outputs; pending tables flag inputs not yet arrived.
uint8_t *putRunCards(uint8_t *at, const THREADPARAM *run, bool pending) {
    uint32_t cards = (uint32_t)run->wInputs + run->wOutputs;
    // Without pIO nothing is written and the position comes back unchanged, which matches the 0
    // bytes that runCardBytes counts for such a run.
    for (uint32_t k = 0; run->pIO != nullptr && k < cards; ++k, at += GALV_STAT_CARD_RECORD) {
        const THREADIO &io = run->pIO[k];
        // With two inputs and one output, of which only the second input is missing, the flags are
        // 0, 1, 0; outputs are never flagged.
        uint8_t flag = pending && k < run->wInputs && !io.bPresent ? 1 : 0;
        putCard(at, flag, io.wCardType, io.szName, sizeof io.szName);
    }
    return at;
}

// Must count exactly what putRunCards writes: sizing uses this and filling uses that, so a
// difference would overrun the buffer or leave a gap.
uint64_t runCardBytes(const THREADPARAM *run) {
    return run->pIO != nullptr ? uint64_t(GALV_STAT_CARD_RECORD) * (run->wInputs + run->wOutputs) : 0;
}

// A watch's pending runs are read from one of two chains, chosen by bByName. The head and the next
// link must come from the same chain, so these two helpers belong together.
const THREADPARAM *firstPending(const TIMETORUN &t) { return t.bByName ? t.pByNameHead : t.pPendingHead; }
const THREADPARAM *nextPending(const TIMETORUN &t, const THREADPARAM *run) {
    return t.bByName ? run->pNextByName : run->pNext;
}

// Exactly n bytes within the read time-out; false when the connection must end.
bool receive(int fd, uint8_t *buffer, size_t n, int line, ServiceOutbox *out) {
    int err;
    // Any result but Ok ends the connection, but only a failed wait or receive is traced, under
    // the caller's line. The outbox goes along because this same thread has to send what others
    // queue.
    ReadResult rx = ReadExact(fd, buffer, n, kWaitSeconds, &err, false, out);
    if (rx == ReadResult::WaitFailed || rx == ReadResult::RecvFailed) traceErrno(4115, err, line);
    return rx == ReadResult::Ok;
}

// Statistics reply, false when the connection is dropped. Replies are built under the status lock
// and queued after it is released: a client that does not read never holds the lock.
bool replyStatistics(int clientId) {
    uint8_t reply[sizeof(GalvStatRecord)];
    EnterCriticalSection(&gmtStatus);
    uint32_t now = (uint32_t)time(nullptr);
    // Both calls get the one shared record, seen as an array of words, so gmtStatus is held from
    // before them until the words are copied into the reply.
    RMGetStats(hpt, reinterpret_cast<uint32_t *>(&galvStat));
    RM_RMGetStats(hrm, reinterpret_cast<uint32_t *>(&galvStat));
    galvStat.dwUptime = now - galvStat.dwStartTime;
    galvStat.dwCpu = 0;
    galvStat.dwMemory = 0;
    const uint32_t *words = reinterpret_cast<const uint32_t *>(&galvStat);
    for (size_t i = 0; i < sizeof(GalvStatRecord) / 4; ++i) putU32(reply + 4 * i, words[i]);
    LeaveCriticalSection(&gmtStatus);
    int rc = SendStatReply(clientId, reply, sizeof reply, __LINE__);
    if (rc != 0) traceErrno(4114, errno, __LINE__);
    return rc == 0;
}

bool replyTable(int clientId, uint32_t type) {
    uint32_t length = 0, count = 0;
    uint8_t *buffer = nullptr;
    // Both branches end with gmtStatus held, so that the header is filled and the lock released on
    // one common path.
    if (type == GALV_STAT_REQ_PENDING) {
        // Built under the pending-list locks, which are never taken while gmtStatus is held.
        buffer = DoEventInitPending(&length, &count);
        EnterCriticalSection(&gmtStatus);
    } else {
        EnterCriticalSection(&gmtStatus);
        switch (type) {
        case GALV_STAT_REQ_WATCHES: buffer = DoEventWatches(&length, &count); break;
        case GALV_STAT_REQ_FAILURES: buffer = DoEventFailures(&length, &count); break;
        // Takes gmtRunMap inside gmtStatus, so code that needs both locks must take gmtStatus
        // first.
        case GALV_STAT_REQ_RUNNING: buffer = DoEventRunningMapsQuery(&length, &count); break;
        case GALV_STAT_REQ_FUNCTION_FAILURES: buffer = DoEventFunctionFailures(&length, &count); break;
        case GALV_STAT_REQ_CONFIG: buffer = DoEventConfig(&length, &count); break;
        default: break;
        }
    }
    // A table without records, or without memory for them, still gets an answer: a bare header
    // with length 16 and count 0. Only if this small allocation fails too is nothing sent, and the
    // connection then goes on.
    if (buffer == nullptr) {
        length = GALV_STAT_TABLE_HEADER;
        count = 0;
        buffer = static_cast<uint8_t *>(calloc(1, GALV_STAT_TABLE_HEADER));
    }
    if (buffer != nullptr) {
        putU32(buffer, length);
        putU32(buffer + 4, type);
        putU32(buffer + 8, count);
        putU32(buffer + 12, uptimeNow());
    }
    LeaveCriticalSection(&gmtStatus);
    int rc = 0;
    if (buffer != nullptr) {
        rc = SendStatReply(clientId, buffer, length, __LINE__);
        free(buffer);
    }
    if (rc != 0) traceErrno(4114, errno, __LINE__);
    return rc == 0;
}

void serveStatus(int fd, int clientId, ServiceOutbox *out) {
    int misses = 0;
    uint8_t body[GALV_STAT_MAX_BODY];
    for (;;) {
        IdleWait wait = WaitForRequest(fd, kWaitSeconds, &misses, __FILE__, __LINE__, out);
        if (wait == IdleWait::End) return;
        if (wait == IdleWait::Again) continue;
        uint8_t word[4];
        // A length that stops half-way leaves the stream unusable.
        if (!receive(fd, word, sizeof word, __LINE__, out)) return;
        uint32_t length = getU32(word);
        // Checked before anything is read or held: a body beyond 512 bytes is never taken.
        uint64_t size = uint64_t(length) - 4;
        // The length includes its own four bytes, so 516 is the largest accepted and gives a body
        // of 512. For a length under 4 the subtraction wraps to a huge 64-bit value, and that
        // length is dropped as well.
        if (length < 4 || size > GALV_STAT_MAX_BODY) continue;
        if (size == 0) continue;
        memset(body, 0, sizeof body);
        if (!receive(fd, body, (size_t)size, __LINE__, out)) return;
        // The one to three bytes have already been read off the stream, so the next length word is
        // still found in its place.
        if (size < 4) continue; // no type word
        uint32_t type = getU32(body);
        switch (type) {
        case GALV_STAT_REQ_STATISTICS:
            if (!replyStatistics(clientId)) return;
            break;
        case GALV_STAT_REQ_WATCHES:
        case GALV_STAT_REQ_FAILURES:
        case GALV_STAT_REQ_RUNNING:
        case GALV_STAT_REQ_PENDING:
        case GALV_STAT_REQ_FUNCTION_FAILURES:
        case GALV_STAT_REQ_CONFIG:
            if (!replyTable(clientId, type)) return;
            break;
        // These types get no reply. Without the labels they would reach the default branch and be
        // put to the trigger table as details requests.
        case 16:
        case 100: case 101: case 102: case 103: case 104: case 105: case 106: case 107: case 108:
        case 110:
            break;
        default:
            EnterCriticalSection(&gmtStatus);
            uint32_t uptime = (uint32_t)time(nullptr) - galvStat.dwStartTime;
            DoExtendedEvents(clientId, body, (size_t)size, uptime);
            LeaveCriticalSection(&gmtStatus);
            break;
        }
    }
}

} // namespace

extern "C" uint8_t *DoEventWatches(uint32_t *length, uint32_t *count) {
    *length = *count = 0;
    uint32_t watches = watchCount();
    uint64_t size = GALV_STAT_TABLE_HEADER;
    uint32_t present = 0;
    // The first pass only sizes. A watch with 2 inputs and 1 output takes 616 + 3 * 276 = 1444
    // bytes, so alone it makes a table of 1460.
    for (uint32_t i = 0; i < watches; ++i) {
        const EVENT_TRIGGER *w = GetWatchEvent(i);
        if (w == nullptr) continue;
        ++present;
        size += GALV_STAT_WATCH_RECORD + uint64_t(GALV_STAT_CARD_RECORD) * (w->wNumInputs + w->wNumOutputs);
    }
    if (present == 0) return nullptr;
    uint8_t *buffer = allocTable(size, "status watches");
    if (buffer == nullptr) return nullptr;
    uint8_t *at = buffer + GALV_STAT_TABLE_HEADER;
    // Skipping absent watches by the same test as above keeps this pass within the size. The
    // record carries the watch index, so with watches 0 and 2 present the count is 2 and the
    // indexes show the gap.
    for (uint32_t i = 0; i < watches; ++i) {
        const EVENT_TRIGGER *w = GetWatchEvent(i);
        if (w == nullptr) continue;
        const TIMETORUN &t = ttr[i];
        putU32(at, i);
        putText(at + 4, 34, t.szSystem, sizeof t.szSystem);
        putText(at + 38, 34, w->szComponent, sizeof w->szComponent);
        putText(at + 72, 262, w->szMapFile, sizeof w->szMapFile);
        // The text field at 72 ends at 333 and this one at 597; two zero bytes after each keep the
        // next field on a multiple of four.
        putText(at + 336, 262, t.szSystemFile, sizeof t.szSystemFile);
        putU32(at + 600, w->tt.wInterval);
        putU32(at + 604, w->tt.wIntervalUnit);
        putU32(at + 608, w->wNumInputs);
        putU32(at + 612, w->wNumOutputs);
        at += GALV_STAT_WATCH_RECORD;
        for (uint32_t k = 0; w->pInputCards != nullptr && k < w->wNumInputs; ++k, at += GALV_STAT_CARD_RECORD) {
            const MAPINPUTCARDS &c = w->pInputCards[k];
            putCard(at, (uint8_t)c.bTrigger, c.wCardType, c.szCardName, sizeof c.szCardName);
        }
        // The size and the record's counts include these cards even when the array is absent, so
        // their space is skipped and stays zero; otherwise the next records would start too early.
        if (w->pInputCards == nullptr) at += size_t(GALV_STAT_CARD_RECORD) * w->wNumInputs;
        for (uint32_t k = 0; w->pOutputCards != nullptr && k < w->wNumOutputs; ++k, at += GALV_STAT_CARD_RECORD) {
            const MAPOUTPUTCARDS &c = w->pOutputCards[k];
            putCard(at, 0, c.wCardType, c.szCardName, sizeof c.szCardName);
        }
        if (w->pOutputCards == nullptr) at += size_t(GALV_STAT_CARD_RECORD) * w->wNumOutputs;
    }
    *length = (uint32_t)size;
    *count = present;
    return buffer;
}

extern "C" uint8_t *DoEventFailures(uint32_t *length, uint32_t *count) {
    *length = *count = 0;
    uint32_t records;
    uint64_t size;
    uint8_t *buffer = allocSlotTable(pesi != nullptr, dwErrorStatCount, GALV_STAT_FAILURE_RECORD, "status failures",
                                     &records, &size);
    if (buffer == nullptr) return nullptr;
    uint8_t *at = buffer + GALV_STAT_TABLE_HEADER;
    for (uint32_t i = 1; i <= records; ++i, at += GALV_STAT_FAILURE_RECORD) {
        const ERRORSTATINFO &e = pesi[i];
        putU32(at, e.dwWatch);
        putU32(at + 4, e.dwRunId);
        putU32(at + 8, e.dwStartTime);
        putU16(at + 12, e.wReturnCode);
        putU16(at + 14, e.wCard);
        putU32(at + 16, (uint32_t)e.lCardStatus);
    }
    *length = (uint32_t)size;
    *count = records;
    return buffer;
}

extern "C" uint8_t *DoEventRunningMapsQuery(uint32_t *length, uint32_t *count) {
    *length = *count = 0;
    // Held over both scans, so that the slots sized are the slots written.
    EnterCriticalSection(&gmtRunMap);
    uint8_t *buffer = nullptr;
    if (prunmapi != nullptr && dwRunMapCount > 0) {
        uint64_t size = GALV_STAT_TABLE_HEADER;
        uint32_t found = 0;
        // The scan stops once dwRunMapCount used slots are found, or at dwRunMapMax when fewer
        // turn up; what is sized and sent is the number found, not the stored count.
        for (uint32_t i = 0; i < dwRunMapMax && found < dwRunMapCount; ++i) {
            if (!prunmapi[i].bInUse || prunmapi[i].ptp == nullptr) continue;
            ++found;
            size += GALV_STAT_RUNNING_RECORD + runCardBytes(prunmapi[i].ptp);
        }
        buffer = found > 0 ? allocTable(size, "Status running maps") : nullptr;
        if (buffer != nullptr) {
            uint8_t *at = buffer + GALV_STAT_TABLE_HEADER;
            uint32_t written = 0;
            for (uint32_t i = 0; i < dwRunMapMax && written < found; ++i) {
                const THREADPARAM *run = prunmapi[i].ptp;
                if (!prunmapi[i].bInUse || run == nullptr) continue;
                ++written;
                const MAPSTORUN *maps = run->pMapsToRun;
                putU32(at, run->dwWatch);
                putU32(at + 4, run->dwRunInstance);
                putU32(at + 8, maps != nullptr ? maps->dwActivity : 0);
                // Goes out one higher than stored: a stored 2 is sent as 3. A run without
                // pMapsToRun sends activity 0 and card 1, and its two text fields stay zero.
                putU32(at + 12, (maps != nullptr ? maps->dwActivityCard : 0) + 1);
                putU32(at + 16, run->wInputs);
                putU32(at + 20, run->wOutputs);
                if (maps != nullptr) {
                    putText(at + 24, 34, maps->szCallee, sizeof maps->szCallee);
                    putText(at + 58, 262, maps->szAuditPath, sizeof maps->szAuditPath);
                }
                at = putRunCards(at + GALV_STAT_RUNNING_RECORD, run, false);
            }
            *length = (uint32_t)size;
            *count = found;
        }
    }
    LeaveCriticalSection(&gmtRunMap);
    return buffer;
}

extern "C" uint8_t *DoEventInitPending(uint32_t *length, uint32_t *count) {
    *length = *count = 0;
    uint32_t watches = watchCount();
    // gmtStatInfo comes first, then the watch locks by rising index; code that takes several of
    // them in another order could deadlock with this. All stay held until the table is filled, so
    // that both walks see the same lists.
    EnterCriticalSection(&gmtStatInfo);
    for (uint32_t i = 0; i < watches; ++i) EnterCriticalSection(&ttr[i].csPending);
    uint64_t total = 0;
    for (uint32_t i = 0; i < watches; ++i) total += ttr[i].dwPending;
    uint8_t *buffer = nullptr;
    if (total > 0) {
        // The lists are walked for the size, so that a count out of step with its list cannot
        // make the records overrun the buffer.
        uint64_t size = GALV_STAT_TABLE_HEADER;
        uint32_t runs = 0;
        for (uint32_t i = 0; i < watches; ++i)
            for (const THREADPARAM *run = firstPending(ttr[i]); run != nullptr; run = nextPending(ttr[i], run)) {
                ++runs;
                size += GALV_STAT_PENDING_RECORD + runCardBytes(run);
            }
        buffer = runs > 0 ? allocTable(size, "InitPending") : nullptr;
        if (buffer != nullptr) {
            uint8_t *at = buffer + GALV_STAT_TABLE_HEADER;
            for (uint32_t i = 0; i < watches; ++i)
                for (const THREADPARAM *run = firstPending(ttr[i]); run != nullptr; run = nextPending(ttr[i], run)) {
                    putU32(at, run->dwWatch);
                    putU32(at + 4, run->dwRunInstance);
                    putU32(at + 8, run->wInputs);
                    putU32(at + 12, run->wOutputs);
                    at = putRunCards(at + GALV_STAT_PENDING_RECORD, run, true);
                }
            *length = (uint32_t)size;
            *count = runs;
        }
    }
    for (uint32_t i = 0; i < watches; ++i) LeaveCriticalSection(&ttr[i].csPending);
    LeaveCriticalSection(&gmtStatInfo);
    return buffer;
}

extern "C" uint8_t *DoEventFunctionFailures(uint32_t *length, uint32_t *count) {
    *length = *count = 0;
    uint32_t records;
    uint64_t size;
    uint8_t *buffer = allocSlotTable(pffi != nullptr, dwFunctionFailureCount, GALV_STAT_FUNCTION_RECORD,
                                     "function status failures", &records, &size);
    if (buffer == nullptr) return nullptr;
    uint8_t *at = buffer + GALV_STAT_TABLE_HEADER;
    for (uint32_t i = 1; i <= records; ++i, at += GALV_STAT_FUNCTION_RECORD) {
        const FUNCTIONFAILINFO &f = pffi[i];
        putU32(at, f.dwWatch);
        putU32(at + 4, f.dwRunInstance);
        putU32(at + 8, f.dwKind);
        putU32(at + 12, (uint32_t)f.lRc);
        putU16(at + 16, f.wFlag);
        // Follows the two bytes of wFlag directly: 18 + 34 = 52 fills the record to its end.
        putText(at + 18, 34, f.szName, sizeof f.szName);
    }
    *length = (uint32_t)size;
    *count = records;
    return buffer;
}

extern "C" uint8_t *DoEventConfig(uint32_t *length, uint32_t *count) {
    *length = *count = 0;
    // There is one record whatever the settings, so null here means that memory is short, and
    // replyTable then answers with count 0.
    uint8_t *buffer = allocTable(GALV_STAT_TABLE_HEADER + GALV_STAT_CONFIG_RECORD, "EventConfig");
    if (buffer == nullptr) return nullptr;
    uint8_t *at = buffer + GALV_STAT_TABLE_HEADER;
    putU32(at, (uint32_t)gnMaxThreads);
    putU32(at + 4, (uint32_t)gnWatchMaxThreads);
    putU32(at + 8, (uint32_t)nInitPendingHigh);
    putU32(at + 12, (uint32_t)nInitPendingLow);
    *length = GALV_STAT_TABLE_HEADER + GALV_STAT_CONFIG_RECORD;
    *count = 1;
    return buffer;
}

extern "C" void DoExtendedEvents(int clientId, const uint8_t *body, size_t size, uint32_t uptime) {
    if (size < 4) return;
    uint32_t type = getU32(body);
    if (type == GALV_STAT_REQ_THRESHOLD) {
        // type, threshold type, notify, low, high: a shorter frame is not a setting.
        if (size < 20) return;
        // The words follow the order type, notify, low, high. A body of 109, 2, 1, 10, 50 gives
        // type 2 the notify value 1, low 10 and high 50.
        SetStatClientThreshold(clientId, getU32(body + 4), getU32(body + 8), getU32(body + 12), getU32(body + 16));
        return;
    }
    // Checked before details are asked for, so that none are built for a client that pushes no
    // longer reach.
    if (!StatClientLive(clientId)) return;
    uint32_t length = 0;
    if (type == GALV_STAT_REQ_RM_DETAILS) {
        void *details = RM_RMGetDetails(hrm, (uint32_t)gpid, GALV_STAT_REQ_RM_DETAILS, uptime, &length, 0);
        if (details == nullptr) return;
        // An empty buffer is not sent but still has to be freed, by the function paired with the
        // call that gave it; the branch below has its own pair.
        if (length > 0) SendToStatClient(clientId, details, length, __LINE__);
        RM_RMFreeDetails(details);
    } else {
        void *details = RMGetDetails(hpt, (uint16_t)type, uptime, &length, 0);
        if (details == nullptr) return;
        if (length > 0) SendToStatClient(clientId, details, length, __LINE__);
        RMFreeDetails(details);
    }
}

extern "C" void *StatSockThread(void *arg) {
    int fd = BeginAdminConnection(arg);
    TraceConnectionOpened("status", fd, __FILE__, __LINE__);
    SetSocketOptions(fd);
    int clientId = RegisterStatClient(fd);
    // Without a record the connection is only traced; the close and the reports after this branch
    // still run.
    if (clientId == 0) {
        trace(4123, "threshinfo", __LINE__);
    } else {
        // Held for the rest of the block, so that the queue outlives the loop and the flush
        // whatever happens to the record meanwhile.
        std::shared_ptr<ServiceOutbox> out = StatClientOutbox(clientId);
        if (out) serveStatus(fd, clientId, out.get());
        // What is queued when the launcher stops (its last state) still goes out, briefly.
        if (out && BothStopsRequested()) FlushBeforeClose(out.get(), 500);
        if (!BothStopsRequested()) {
            char text[48];
            snprintf(text, sizeof text, "SSSOCKET: closed sock=%d", fd);
            trace(2131, text, __LINE__);
        }
        // Released even when stopping, and before the descriptor is closed, so that no push
        // reaches a reused descriptor.
        ReleaseStatClient(clientId);
    }
    close(fd);
    galvServiceConnectionEnded(GALV_SVC_STATUS);
    EndAdminThread();
    return nullptr;
}
