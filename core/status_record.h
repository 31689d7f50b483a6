// The launcher's status record galvStat and its single entry point DoStat.
#pragma once

#include <stdint.h>

#include "runtime/critical_sections.h"
#include "runtime/return_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;

// 31 host-order u32 words; sent word by word in network order by the statistics reply.
typedef struct GalvStatRecord {
    uint32_t dwSize;             // 0: 124
    uint32_t dwZero;             // 1
    uint32_t dwOne;              // 2: 1
    uint32_t dwUptime;           // 3: seconds since dwStartTime, set before each reply
    uint32_t dwMapsStarted;      // 4
    uint32_t dwMapsRunning;      // 5
    uint32_t dwMapFailures;      // 6
    uint32_t dwRunTimeOk;        // 7: seconds of successful runs
    uint32_t dwRunTimeFailed;    // 8: seconds of failed runs
    uint32_t dwStartTime;        // 9: launcher start, seconds since the epoch
    uint32_t dwPending;          // 10: runs waiting on the pending lists
    uint32_t dwStartDelay;       // 11: runs in their start delay
    uint32_t dwWatches;          // 12
    uint32_t dwWatchDirs;        // 13
    uint32_t dwPendingHigh;      // 14: highest dwPending
    uint32_t dwExits;            // 15
    uint32_t dwState;            // 16: GALV_STATE_*
    uint32_t dwFailOrigin;       // 17
    uint32_t dwFailErrno;        // 18
    uint32_t dwCpu;              // 19: always 0
    uint32_t dwMemory;           // 20: always 0
    uint32_t dwReserved[9];      // 21..29
    uint32_t dwFunctionFailures; // 30
} GalvStatRecord;

#ifdef __cplusplus
static_assert(sizeof(GalvStatRecord) == 124, "galvStat is 31 words");
#endif

enum {
    GALV_STATE_STOPPED = 0,
    GALV_STATE_STOPPING = 1,
    GALV_STATE_PAUSING = 2,
    GALV_STATE_PAUSED = 3,
    GALV_STATE_RUNNING = 4,
    GALV_STATE_STARTING = 5,
    GALV_STATE_FAILED = 7
};

// DoStat operations.
enum {
    GALV_STAT_INIT = 0,
    GALV_STAT_MAP_STARTED = 1,
    GALV_STAT_MAP_ENDED = 2,
    GALV_STAT_MAP_FAILED = 3,
    GALV_STAT_MAP_SUCCEEDED = 4,
    GALV_STAT_PENDING = 5,
    GALV_STAT_CARD_FILE = 6,
    GALV_STAT_WATCHES = 7,
    GALV_STAT_WATCH_DIRS = 8,
    GALV_STAT_PENDING_HIGH = 9,
    GALV_STAT_EXIT = 10,
    GALV_STAT_START_DELAY = 11,
    GALV_STAT_NOTHING = 12,
    GALV_STAT_STATE = 13,
    GALV_STAT_FUNCTION_FAILURE = 14
};

extern GalvStatRecord galvStat;
extern CRITICAL_SECTION gmtStatus;

// The function-failure table: entry 0 kept empty, real records from index 1; the count includes
// entry 0 (a query returns count - 1 records). Null until the first record or the tables' set-up.
extern FUNCTIONFAILINFO *pffi;
extern uint32_t dwFunctionFailureCount;

// What DoStat hands to the status services above this folder: the running-map table, the
// threshold pushes, the failure table and pushes, the state pushes. The status services register
// it when the library is loaded; until then DoStat only keeps the counters.
typedef struct StatusServices {
    void (*runningMaps)(struct THREADPARAM *run, int32_t value); // value 1 registers, 0 removes
    void (*pendingChanged)(uint32_t pending);                     // galvStat.dwPending changed
    void (*mapFailed)(const struct THREADPARAM *run);             // clients told first, then recorded
    void (*stateChanged)(uint32_t state);
} StatusServices;

void RegisterStatusServices(const StatusServices *services);

// Applies op under gmtStatus and returns 1; 0 and nothing changed once gnStopLauncher and
// gnStopSocThreadsNow are both 1.
int DoStat(uint16_t op, int32_t value, struct THREADPARAM *context);

#ifdef __cplusplus
}
#endif
