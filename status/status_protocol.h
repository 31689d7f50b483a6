// Status service: one thread per status connection answering requests {u32 length, u32 type,
// data} with the statistics record, the event tables, or the trigger table's and the resource
// manager's details; pushes reach the same connection (status_notifications.h). Big-endian wire.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    GALV_STAT_REQ_STATISTICS = 0,
    GALV_STAT_REQ_WATCHES = 1,
    GALV_STAT_REQ_FAILURES = 2,
    GALV_STAT_REQ_RUNNING = 3,
    GALV_STAT_REQ_RM_DETAILS = 8,
    GALV_STAT_REQ_PENDING = 7,
    GALV_STAT_REQ_FUNCTION_FAILURES = 12,
    GALV_STAT_REQ_CONFIG = 13,
    GALV_STAT_REQ_THRESHOLD = 109,
    GALV_STAT_MAX_BODY = 512,      // request bytes after the length word
    GALV_STAT_TABLE_HEADER = 16,   // u32 length, u32 type, u32 count, u32 uptime
    GALV_STAT_CARD_RECORD = 276,
    GALV_STAT_WATCH_RECORD = 616,
    GALV_STAT_FAILURE_RECORD = 20,
    GALV_STAT_RUNNING_RECORD = 320,
    GALV_STAT_PENDING_RECORD = 24,
    GALV_STAT_FUNCTION_RECORD = 52,
    GALV_STAT_CONFIG_RECORD = 16
};

// Table queries: a heap buffer (header space at 0..15 left for the caller, records after it) with
// *length its size and *count the records, or null when there are none or memory is short.
// DoEventFailures and DoEventWatches run under gmtStatus; DoEventRunningMapsQuery takes gmtRunMap;
// DoEventInitPending takes gmtStatInfo and the watches' pending-list locks and must be called
// without gmtStatus.
uint8_t *DoEventWatches(uint32_t *length, uint32_t *count);
uint8_t *DoEventFailures(uint32_t *length, uint32_t *count);
uint8_t *DoEventRunningMapsQuery(uint32_t *length, uint32_t *count);
uint8_t *DoEventInitPending(uint32_t *length, uint32_t *count);
uint8_t *DoEventFunctionFailures(uint32_t *length, uint32_t *count);
uint8_t *DoEventConfig(uint32_t *length, uint32_t *count);

// Request 109 and the details requests of one connection; body is the request after the length
// word (type first), size its byte count. Under gmtStatus.
void DoExtendedEvents(int clientId, const uint8_t *body, size_t size, uint32_t uptime);

// Connection thread; takes a heap block holding the descriptor, which it copies and frees.
void *StatSockThread(void *arg);

#ifdef __cplusplus
}
#endif
