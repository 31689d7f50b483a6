/*
 * Keeps the table of status clients and queues replies and event packets for them. Each record in
 * pti is paired by index with an outbox, and the client id is that index plus one. Both tables
 * change together under gmtPTI, which is held for lookups and queueing as well. Senders build a
 * packet, take the lock, pick the clients that want it and post to their outboxes without touching
 * a socket. Status events arrive through a set of callbacks registered at load time.
 */
#include "status/status_notifications.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "core/trace_log.h"
#include "core/status_record.h"
#include "status/event_tables.h"
#include "status/connection_io.h"
#include "status/service_listeners.h"
#include "status/wire_fields.h"

using wire::putU32;
using wire::putU16;

extern "C" {
// Registration may move this array with realloc, so a pointer or reference into it holds only
// while gmtPTI is held.
THRESHINFO *pti = nullptr;
// Counts the slots, released ones included; it grows by one when no slot can be reused and returns
// to 0 in FreeStatClients.
int nNumPTIs = 0;
}

namespace {

// Under gmtPTI: the outgoing queue of each client record, by record index.
std::vector<std::shared_ptr<ServiceOutbox>> &outboxes() {
    static std::vector<std::shared_ptr<ServiceOutbox>> table;
    return table;
}

// Null for an index out of range or a released client. The raw pointer is kept alive by the
// table's reference, so it must not be used after gmtPTI is released.
ServiceOutbox *outboxAt(int index) {
    auto &table = outboxes();
    return index >= 0 && size_t(index) < table.size() ? table[size_t(index)].get() : nullptr;
}

// The three push kinds stand at offset 4 of a packet. kThresholdRequest stands at offset 8 of the
// reply to a threshold setting, whose offset 4 holds 0xFFFFFFFF.
enum { kPushThreshold = 110, kPushState = 111, kPushFailure = 113, kThresholdRequest = 109 };

bool bothStops() { return gnStopLauncher == 1 && gnStopSocThreadsNow == 1; }

// Under gmtPTI: queues the packet for the client's connection, which sends it. A client that
// cannot keep up is marked dead for pushes; its thread still owns the record.
int pushTo(THRESHINFO &client, const Packet &packet) {
    // The index comes from the record's position, so client must be an element of pti and not a
    // copy.
    ServiceOutbox *out = outboxAt(int(&client - pti));
    if (out == nullptr || !out->post(packet)) {
        // Clearing the socket but not nClientId hides the client from findLive() and the
        // broadcasts, while its slot stays reserved until ReleaseStatClient().
        client.socket = -1;
        return -1;
    }
    return 0;
}

THRESHINFO *findLive(int clientId) {
    if (clientId < 1 || clientId > nNumPTIs || pti == nullptr) return nullptr;
    THRESHINFO &client = pti[clientId - 1];
    // The id comparison rejects a released slot, whose nClientId is -1; the socket test rejects a
    // client marked dead for pushes.
    if (client.nClientId != clientId || client.socket == -1) return nullptr;
    return &client;
}

// Under gmtPTI: one evaluation of one client's threshold; true when it must be pushed.
bool thresholdCrossed(THRESHINFO &client, int slot, uint32_t value) {
    uint32_t low = client.adwLimits[slot][GALV_THRESH_LOW];
    uint32_t high = client.adwLimits[slot][GALV_THRESH_HIGH];
    uint32_t notify = client.adwLimits[slot][GALV_THRESH_NOTIFY];
    // The two flags remember which limit is currently met, so a push follows a crossing and not
    // every value beyond the limit. They change even when notify asks for no push.
    uint32_t &lowMet = client.abMet[slot][0];
    uint32_t &highMet = client.abMet[slot][1];
    bool push;
    // A limit of 0 switches its side off. With low 10, high 0 and notify 4, the values 12, 9, 8,
    // 11 give no push, a push, no push and a push. With notify 3 the return to 11 is silent.
    if (low != 0 && value <= low && !lowMet) {
        lowMet = 1;
        push = notify == 3 || notify == 4;
    } else if (low != 0 && value > low && lowMet) {
        lowMet = 0;
        // One crossing is handled per call, low side first. With low 10 met and high 20, a jump to
        // 25 clears the low flag now, and the high flag is set at the next evaluation.
        push = notify == 4;
    } else if (high != 0 && value >= high && !highMet) {
        highMet = 1;
        // Notify 1 reports reaching the high limit, 2 also falling back below it, 3 reaching
        // either limit, and 4 crossings in both directions on both sides.
        push = notify >= 1 && notify <= 4;
    } else if (high != 0 && value < high && highMet) {
        highMet = 0;
        push = notify == 2 || notify == 4;
    } else {
        return false;
    }
    if (push) {
        char text[120];
        snprintf(text, sizeof text, "val = %d, low = %d, high = %d, notify = %d, pbhmet = %d", (int)value, (int)low,
                 (int)high, (int)notify, (int)highMet);
        CVLogMsg(2148, text, -1, __FILE__, __LINE__);
    }
    return push;
}

} // namespace

// Returns the new client's id, or 0 when memory runs out. The first released slot is reused: with
// ids 1 to 3 given out and 2 released, the next client becomes 2.
extern "C" int RegisterStatClient(int socket) {
    EnterCriticalSection(&gmtPTI);
    int index = 0;
    while (index < nNumPTIs && pti[index].nClientId != -1) ++index;
    if (index == nNumPTIs) {
        // The result goes to a separate pointer because a failed realloc leaves the old table
        // valid and in use.
        THRESHINFO *grown = static_cast<THRESHINFO *>(realloc(pti, sizeof(THRESHINFO) * (size_t)(nNumPTIs + 1)));
        if (grown == nullptr) {
            LeaveCriticalSection(&gmtPTI);
            return 0;
        }
        pti = grown;
        ++nNumPTIs;
        outboxes().resize(size_t(nNumPTIs));
    }
    outboxes()[size_t(index)] = std::make_shared<ServiceOutbox>(socket);
    THRESHINFO &client = pti[index];
    // Zeroed limits mean that no threshold is pushed until the client sets one, whereas state and
    // failure pushes are switched on below from the start.
    memset(&client, 0, sizeof client);
    client.socket = socket;
    client.nClientId = index + 1;
    client.bStatePushes = 1;
    client.bFailurePushes = 1;
    LeaveCriticalSection(&gmtPTI);
    return index + 1;
}

// Ids are reused, so a connection must release its id once and not use it afterwards; a late
// second call could release the slot's next owner.
extern "C" void ReleaseStatClient(int clientId) {
    EnterCriticalSection(&gmtPTI);
    if (pti != nullptr && clientId >= 1 && clientId <= nNumPTIs && pti[clientId - 1].nClientId == clientId) {
        pti[clientId - 1].socket = -1;
        pti[clientId - 1].nClientId = -1;
        // Drops the table's reference; a holder of the pointer from StatClientOutbox() keeps the
        // queue alive until it lets go.
        if (size_t(clientId) <= outboxes().size()) outboxes()[size_t(clientId - 1)].reset();
    }
    LeaveCriticalSection(&gmtPTI);
}

extern "C" int StatClientLive(int clientId) {
    EnterCriticalSection(&gmtPTI);
    int live = findLive(clientId) != nullptr;
    LeaveCriticalSection(&gmtPTI);
    return live;
}

// Afterwards the slot count is 0, so calls with an old id find no client.
extern "C" void FreeStatClients(void) {
    EnterCriticalSection(&gmtPTI);
    free(pti);
    pti = nullptr;
    nNumPTIs = 0;
    outboxes().clear();
    LeaveCriticalSection(&gmtPTI);
}

extern "C" int SendToStatClient(int clientId, const void *buffer, size_t length, int) {
    // The packet is built before the lock is taken, which keeps the locked part to the lookup and
    // the queueing.
    Packet packet = MakePacket(buffer, length);
    EnterCriticalSection(&gmtPTI);
    THRESHINFO *client = findLive(clientId);
    int rc = client != nullptr ? pushTo(*client, packet) : -1;
    LeaveCriticalSection(&gmtPTI);
    return rc;
}

extern "C" int SendStatReply(int clientId, const void *buffer, size_t length, int) {
    Packet packet = MakePacket(buffer, length);
    EnterCriticalSection(&gmtPTI);
    ServiceOutbox *out = nullptr;
    // Checks the id but not the socket, so a reply can still be queued for a client that is dead
    // for pushes. A failed post is reported to the caller and does not mark the client.
    if (clientId >= 1 && clientId <= nNumPTIs && pti[clientId - 1].nClientId == clientId) out = outboxAt(clientId - 1);
    int rc = out != nullptr && out->post(packet) ? 0 : -1;
    LeaveCriticalSection(&gmtPTI);
    return rc;
}

// Returns a shared reference, so the queue can be used without gmtPTI and outlives a release of
// the client. The result is empty for an unknown or released id.
std::shared_ptr<ServiceOutbox> StatClientOutbox(int clientId) {
    EnterCriticalSection(&gmtPTI);
    std::shared_ptr<ServiceOutbox> out;
    if (clientId >= 1 && clientId <= nNumPTIs && pti[clientId - 1].nClientId == clientId &&
        size_t(clientId) <= outboxes().size())
        out = outboxes()[size_t(clientId - 1)];
    LeaveCriticalSection(&gmtPTI);
    return out;
}

extern "C" void SetStatClientThreshold(int clientId, uint32_t type, uint32_t notify, uint32_t low, uint32_t high) {
    EnterCriticalSection(&gmtPTI);
    THRESHINFO *client = findLive(clientId);
    if (client != nullptr) {
        if (type >= 1 && type <= GALV_THRESH_TYPES) {
            client->adwLimits[type - 1][GALV_THRESH_LOW] = low;
            client->adwLimits[type - 1][GALV_THRESH_HIGH] = high;
            client->adwLimits[type - 1][GALV_THRESH_NOTIFY] = notify;
            // Forgetting the met flags makes the new limits start afresh: a value already beyond
            // one counts as a crossing at the next evaluation.
            client->abMet[type - 1][0] = 0;
            client->abMet[type - 1][1] = 0;
        }
        uint8_t reply[18];
        putU32(reply, sizeof reply);
        putU32(reply + 4, 0xFFFFFFFFu);
        putU32(reply + 8, kThresholdRequest);
        putU32(reply + 12, 0);
        memcpy(reply + 16, "OK", 2);
        // Queued under the same lock as the change of limits, so the reply is posted before any
        // push that the new limits cause.
        pushTo(*client, MakePacket(reply, sizeof reply));
    }
    LeaveCriticalSection(&gmtPTI);
}

extern "C" int SendThresholdInfo(uint16_t type, uint32_t value) {
    // Types count from 1 and the limit slots from 0, hence the range check before type - 1 is used
    // as an index.
    if (type < 1 || type > GALV_THRESH_TYPES) return 1;
    uint8_t packet[16];
    // The first field is the packet's whole length, itself included. Type 1 with value 50 gives
    // the fields 16, 110, 1, 50.
    putU32(packet, sizeof packet);
    putU32(packet + 4, kPushThreshold);
    putU32(packet + 8, type);
    putU32(packet + 12, value);
    Packet shared = MakePacket(packet, sizeof packet);
    EnterCriticalSection(&gmtPTI);
    for (int i = 0; pti != nullptr && i < nNumPTIs; ++i) {
        THRESHINFO &client = pti[i];
        if (client.socket == -1 || client.nClientId == -1) continue;
        // The crossing is judged per client against its own limits and flags, while one shared
        // packet serves all who need it.
        if (thresholdCrossed(client, type - 1, value)) pushTo(client, shared);
    }
    LeaveCriticalSection(&gmtPTI);
    return 1;
}

extern "C" int SendStateChange(uint32_t state) {
    uint8_t packet[12];
    putU32(packet, sizeof packet);
    putU32(packet + 4, kPushState);
    putU32(packet + 8, state);
    Packet shared = MakePacket(packet, sizeof packet);
    EnterCriticalSection(&gmtPTI);
    for (int i = 0; pti != nullptr && i < nNumPTIs; ++i) {
        THRESHINFO &client = pti[i];
        if (client.socket != -1 && client.nClientId != -1 && client.bStatePushes == 1) pushTo(client, shared);
    }
    LeaveCriticalSection(&gmtPTI);
    return 1;
}

// Fields without a source stay 0: the whole record when run is null, the two card fields when the
// run has no map record.
extern "C" void FillErrorStatInfo(const struct THREADPARAM *run, struct ERRORSTATINFO *record) {
    memset(record, 0, sizeof *record);
    if (run == nullptr) return;
    record->dwWatch = run->dwWatch;
    record->dwRunId = run->dwRunInstance;
    record->dwStartTime = run->tStart;
    record->wReturnCode = run->wRc;
    if (run->pMapsToRun != nullptr) {
        record->wCard = (uint16_t)run->pMapsToRun->dwActivityCard;
        record->lCardStatus = (int32_t)run->pMapsToRun->dwActivity;
    }
}

extern "C" int SendMapFailureRecord(const struct ERRORSTATINFO *record) {
    // A 16-byte head of four fields is followed by the record: three 4-byte fields, two 2-byte
    // fields and one 4-byte field, 20 bytes, which makes 36.
    uint8_t packet[36];
    putU32(packet, sizeof packet);
    putU32(packet + 4, kPushFailure);
    putU32(packet + 8, 1);
    putU32(packet + 12, 0);
    putU32(packet + 16, record->dwWatch);
    putU32(packet + 20, record->dwRunId);
    putU32(packet + 24, record->dwStartTime);
    putU16(packet + 28, record->wReturnCode);
    putU16(packet + 30, record->wCard);
    putU32(packet + 32, (uint32_t)record->lCardStatus);
    Packet shared = MakePacket(packet, sizeof packet);
    EnterCriticalSection(&gmtPTI);
    for (int i = 0; pti != nullptr && i < nNumPTIs; ++i) {
        THRESHINFO &client = pti[i];
        if (client.socket != -1 && client.nClientId != -1 && client.bFailurePushes == 1) pushTo(client, shared);
    }
    LeaveCriticalSection(&gmtPTI);
    return 1;
}

extern "C" int SendMapFailure(const struct THREADPARAM *run) {
    ERRORSTATINFO record;
    FillErrorStatInfo(run, &record);
    return SendMapFailureRecord(&record);
}

extern "C" int SNMPThreshChangedEx(uint16_t type, uint32_t value) {
    // Pushes are held back only when both stop flags are set; one of them alone lets the event
    // through.
    if (bothStops()) return 1;
    return SendThresholdInfo(type, value);
}

extern "C" int SNMPSendDetailsEx(void *buffer, uint32_t, uint32_t length) {
    if (bothStops() || buffer == nullptr || length == 0) return 0;
    // The caller's bytes go out as given, with no length or kind added, so the buffer must already
    // be a complete packet.
    Packet shared = MakePacket(buffer, length);
    EnterCriticalSection(&gmtPTI);
    for (int i = 0; pti != nullptr && i < nNumPTIs; ++i) {
        THRESHINFO &client = pti[i];
        // Goes to each live client whatever its state and failure push settings are.
        if (client.socket != -1 && client.nClientId != -1) pushTo(client, shared);
    }
    LeaveCriticalSection(&gmtPTI);
    return 0;
}

namespace {

void runningMaps(THREADPARAM *run, int32_t value) { DoEventRunningMaps(run, value); }
// The pending count is threshold type 1, so clients set limits for it in slot 0.
void pendingChanged(uint32_t pending) { SendThresholdInfo(1, pending); }
void stateChanged(uint32_t state) { SendStateChange(state); }

// Status clients learn of the failure before it is recorded.
void mapFailed(const THREADPARAM *run) {
    ERRORSTATINFO record;
    FillErrorStatInfo(run, &record);
    SendMapFailureRecord(&record);
    AppendErrorStat(&record);
}

// Initialised by position, so the order must follow the members of StatusServices.
const StatusServices kServices = {runningMaps, pendingChanged, mapFailed, stateChanged};

// Registered when the library is loaded, so that every DoStat (start-up, tests) reaches the services.
[[maybe_unused]] const bool gRegistered = (RegisterStatusServices(&kServices), true);

} // namespace
