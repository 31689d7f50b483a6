// The tables behind the status record: recorded map failures, function failures and the runs in
// progress. Created with the services at start-up and freed at termination.
#pragma once

#include <stdint.h>

#include "runtime/return_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;

typedef struct ERRORSTATINFO {
    uint32_t dwWatch;
    uint32_t dwRunId;
    uint32_t dwStartTime;
    uint16_t wReturnCode;
    uint16_t wCard;
    int32_t lCardStatus;
} ERRORSTATINFO;

typedef struct RUNMAPSTATINFO {
    struct THREADPARAM *ptp;
    uint32_t bInUse;
} RUNMAPSTATINFO;

extern ERRORSTATINFO *pesi;
extern uint32_t dwErrorStatCount; // includes the empty entry 0
extern RUNMAPSTATINFO *prunmapi;
extern uint32_t dwRunMapCount;    // entries in use
extern uint32_t dwRunMapMax;      // entries allocated

void InitEventLogStuff(void);
void FreeEventLogStuff(void);

// Under gmtStatus (called from DoStat). 0 when the table could not grow.
int AppendErrorStat(const ERRORSTATINFO *record);
// value >= 1 registers the run, < 1 removes it (under gmtRunMap).
void DoEventRunningMaps(struct THREADPARAM *run, int32_t value);

// The monitor start text built by InitStartBuf.
extern char *pszMonitorStartText;
void InitStartBuf(void);
void FreeMonitorStartText(void);

#ifdef __cplusplus
}
#endif
