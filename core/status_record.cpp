/*
 * Keeps the launcher's counters and state in one record, changed by DoStat under gmtStatus. A
 * DoStat call applies one operation and passes the news to the registered services while the lock
 * is still held. A change of the pending count can also pause or continue the triggers, and a
 * function failure is copied into a growing table. Without registered services the counting works
 * the same.
 */
#include "core/status_record.h"

#include <string.h>
#include <time.h>

#include "core/launcher_globals.h"
#include "core/thread_param.h"
#include "core/trace_log.h"
#include "core/launcher_settings.h"
#include "platform/qpi/qpi.h"
#include "platform/rmgr/rmgr.h"

extern "C" {
GalvStatRecord galvStat;
CRITICAL_SECTION gmtStatus = PTHREAD_MUTEX_INITIALIZER;
FUNCTIONFAILINFO *pffi = nullptr;
uint32_t dwFunctionFailureCount = 0;
}

namespace {
const StatusServices *gServices = nullptr;
}

extern "C" void RegisterStatusServices(const StatusServices *services) { gServices = services; }

namespace {

void initRecord()
{
    // Uptime is carried across the clearing; every other counter starts again from zero.
    uint32_t uptime = galvStat.dwUptime;
    memset(&galvStat, 0, sizeof galvStat);
    galvStat.dwSize = sizeof(GalvStatRecord);
    galvStat.dwOne = 1;
    galvStat.dwState = GALV_STATE_STARTING;
    galvStat.dwStartTime = (uint32_t)time(nullptr);
    galvStat.dwUptime = uptime;
}

// Appends a copy of the caller's record, flagged as stored. Entry 0 of the table stays empty.
void appendFunctionFailure(const FUNCTIONFAILINFO *record)
{
    // The first record finds count 0, takes it as 1, grows the table to two entries and lands in
    // entry 1; the count becomes 2.
    uint32_t count = dwFunctionFailureCount == 0 ? 1 : dwFunctionFailureCount;
    FUNCTIONFAILINFO *grown = static_cast<FUNCTIONFAILINFO *>(
        UGlobalReAllocPtr(pffi, (size_t)(count + 1) * sizeof(FUNCTIONFAILINFO), GHND));
    // When the table cannot grow, pffi and the count stay as they were and only this record is
    // missing from it.
    if (grown == nullptr) {
        CVLogMsg(4122, "function status failures", -1, __FILE__, __LINE__);
        return;
    }
    pffi = grown;
    pffi[count] = *record;
    pffi[count].wFlag = 1;
    dwFunctionFailureCount = count + 1;
}

// The launcher-wide pending marks: triggers pause at the high mark and continue at the low mark.
void initPendingUpdate()
{
    if (gServices != nullptr) gServices->pendingChanged(galvStat.dwPending);
    if (nInitPendingHigh == 0)
        return;
    // bInitPendingMet remembers the pause, so each crossing acts once. With marks 100 and 20,
    // triggers pause at 100, stay paused at 60 and continue at 20.
    if (galvStat.dwPending >= (uint32_t)nInitPendingHigh && !bInitPendingMet) {
        bInitPendingMet = 1;
        CVLogMsg(2137, "", -1, __FILE__, __LINE__);
        RMPauseTriggers();
    } else if (galvStat.dwPending <= (uint32_t)nInitPendingLow && bInitPendingMet) {
        bInitPendingMet = 0;
        CVLogMsg(2138, "", -1, __FILE__, __LINE__);
        RMContinueTriggers();
    }
}

void recordFailure(const THREADPARAM *run)
{
    if (gServices != nullptr) gServices->mapFailed(run);
}

} // namespace

extern "C" int DoStat(uint16_t op, int32_t value, struct THREADPARAM *context)
{
    if (gnStopLauncher == 1 && gnStopSocThreadsNow == 1)
        return 0;
    EnterCriticalSection(&gmtStatus);
    switch (op) {
    case GALV_STAT_INIT:
        initRecord();
        break;
    case GALV_STAT_FUNCTION_FAILURE:
        ++galvStat.dwFunctionFailures;
        // For this operation pEventData must point to a FUNCTIONFAILINFO; without one only the
        // counter rises.
        if (context != nullptr && context->pEventData != nullptr)
            appendFunctionFailure(static_cast<const FUNCTIONFAILINFO *>(context->pEventData));
        break;
    case GALV_STAT_CARD_FILE:
    case GALV_STAT_NOTHING:
        break; // change nothing
    case GALV_STAT_MAP_STARTED:
        ++galvStat.dwMapsStarted;
        ++galvStat.dwMapsRunning;
        if (gServices != nullptr) gServices->runningMaps(context, 1);
        // A nonzero value means the run came off a pending list, so it leaves that count in the
        // same step.
        if (value != 0) {
            --galvStat.dwPending;
            initPendingUpdate();
        }
        break;
    case GALV_STAT_MAP_ENDED:
        --galvStat.dwMapsRunning;
        if (gServices != nullptr) gServices->runningMaps(context, 0);
        break;
    case GALV_STAT_MAP_FAILED:
        ++galvStat.dwMapFailures;
        galvStat.dwRunTimeFailed += (uint32_t)value;
        recordFailure(context);
        break;
    case GALV_STAT_MAP_SUCCEEDED:
        galvStat.dwRunTimeOk += (uint32_t)value;
        break;
    case GALV_STAT_PENDING:
        // Negative values lower the count through unsigned wrap-around: 5 plus -1 gives 4.
        galvStat.dwPending += (uint32_t)value;
        if ((int32_t)galvStat.dwPending > (int32_t)galvStat.dwPendingHigh)
            galvStat.dwPendingHigh = galvStat.dwPending;
        initPendingUpdate();
        break;
    case GALV_STAT_WATCHES:
        galvStat.dwWatches = (uint32_t)value;
        break;
    case GALV_STAT_WATCH_DIRS:
        galvStat.dwWatchDirs = (uint32_t)value;
        break;
    case GALV_STAT_PENDING_HIGH:
        // Sets the high mark outright, so unlike the pending operation it can also lower it.
        galvStat.dwPendingHigh = (uint32_t)value;
        break;
    case GALV_STAT_EXIT:
        ++galvStat.dwExits;
        break;
    case GALV_STAT_START_DELAY:
        galvStat.dwStartDelay += (uint32_t)value;
        break;
    case GALV_STAT_STATE:
        // The service is told first; during its call galvStat.dwState still holds the previous
        // state.
        if (gServices != nullptr) gServices->stateChanged((uint32_t)value);
        galvStat.dwState = (uint32_t)value;
        // The origin and error words are kept through later state changes until another failure
        // with a context, or the initialisation, replaces them.
        if (value == GALV_STATE_FAILED && context != nullptr) {
            galvStat.dwFailOrigin = context->dwRunId;
            galvStat.dwFailErrno = context->dwWarningMask;
        }
        break;
    default:
        break;
    }
    LeaveCriticalSection(&gmtStatus);
    return 1;
}
