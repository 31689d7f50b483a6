// Status clients' records and the packets pushed to them: threshold crossings (110), launcher state
// changes (111), failed map runs (113) and the details buffers the trigger table and the resource
// manager hand over. One record per status connection, all under gmtPTI.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;
struct ERRORSTATINFO;

enum { GALV_THRESH_TYPES = 4 };

typedef struct THRESHINFO {
    int32_t socket;                 // -1 once a push to it failed or the record is released
    uint32_t adwLimits[GALV_THRESH_TYPES][3]; // per type: low, high, notify
    uint32_t bStatePushes;          // push 111
    uint32_t bFailurePushes;        // push 113
    uint32_t abMet[GALV_THRESH_TYPES][2];     // per type: low met, high met
    int32_t nClientId;              // index + 1; -1 once released
} THRESHINFO;

#ifdef __cplusplus
static_assert(sizeof(THRESHINFO) == 4 + 48 + 8 + 32 + 4, "THRESHINFO field order");
#endif

enum { GALV_THRESH_LOW = 0, GALV_THRESH_HIGH = 1, GALV_THRESH_NOTIFY = 2 };

extern THRESHINFO *pti;
extern int nNumPTIs;

// Takes a record for a new status connection; its client id (> 0), or 0 when memory is short.
int RegisterStatClient(int socket);
// Releases the record of clientId; it may then serve a new connection.
void ReleaseStatClient(int clientId);
// 1 while the client's record is live (pushes and details still reach it).
int StatClientLive(int clientId);
// Frees every record (termination).
void FreeStatClients(void);

// Queues length bytes for clientId alone; the client's connection thread sends them whole, in the
// order queued, so that no push splits a frame. 0 queued, -1 the client cannot keep up (the
// record is then dead for pushes) or no live record. Never waits for the client.
int SendToStatClient(int clientId, const void *buffer, size_t length, int tag);

// A reply on the client's own connection, queued like the pushes so that frames never mix; queued
// whether or not the record is still live for pushes. 0 queued, -1 the connection is dropped.
int SendStatReply(int clientId, const void *buffer, size_t length, int tag);

// Request 109: stores the threshold (type 1..4; other types store nothing) and answers "OK".
// Nothing happens for a client whose record is dead.
void SetStatClientThreshold(int clientId, uint32_t type, uint32_t notify, uint32_t low, uint32_t high);

int SendThresholdInfo(uint16_t type, uint32_t value);
int SendStateChange(uint32_t state);
int SendMapFailure(const struct THREADPARAM *run);
// Push 113 with a failure record already built.
int SendMapFailureRecord(const struct ERRORSTATINFO *record);

// Callbacks of the trigger table and the resource manager.
int SNMPThreshChangedEx(uint16_t type, uint32_t value);
int SNMPSendDetailsEx(void *buffer, uint32_t unused, uint32_t length);

// The failure record of a run: watch, run id, start, return code, first failing card and its status.
void FillErrorStatInfo(const struct THREADPARAM *run, struct ERRORSTATINFO *record);

#ifdef __cplusplus
}

#include <memory>

class ServiceOutbox;
// The outgoing queue of a client's connection; null once the record is released.
std::shared_ptr<ServiceOutbox> StatClientOutbox(int clientId);
#endif
