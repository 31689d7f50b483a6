/*
 * Keeps two heap tables and one text for the status and monitor services: failure entries appended
 * one at a time, slots for the runs in progress, and the start text describing the watches.
 * InitEventLogStuff comes first, because both writers store nothing while their table pointer is
 * null, and FreeEventLogStuff brings that null state back. The run table is guarded by gmtRunMap
 * and the text is freed under gmtMiscMonitor, while AppendErrorStat takes no lock and relies on
 * its caller's.
 */
#include "status/event_tables.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/launcher_locks.h"
#include "core/system_file.h"
#include "core/trace_log.h"
#include "platform/qpi/allocator.h"
#include "status/status_notifications.h"

extern "C" {
ERRORSTATINFO *pesi = nullptr;
uint32_t dwErrorStatCount = 0;
RUNMAPSTATINFO *prunmapi = nullptr;
uint32_t dwRunMapCount = 0;
uint32_t dwRunMapMax = 0;
char *pszMonitorStartText = nullptr;
}

extern "C" void InitEventLogStuff(void) {
    pesi = static_cast<ERRORSTATINFO *>(GlobalAllocPtr(1, sizeof(ERRORSTATINFO)));
    if (!pesi) {
        CVLogMsg(4122, "errorstatinfo", -1, __FILE__, __LINE__);
        return;
    }
    dwErrorStatCount = 1; // entry 0 stays empty
    prunmapi = static_cast<RUNMAPSTATINFO *>(GlobalAllocPtr(1, 100 * sizeof(RUNMAPSTATINFO)));
    if (!prunmapi) {
        CVLogMsg(4122, "runmap statinfo", -1, __FILE__, __LINE__);
        return;
    }
    dwRunMapMax = 100;
    dwRunMapCount = 0;
    InitializeCriticalSection(&gmtPTI);
}

extern "C" void FreeEventLogStuff(void) {
    FreeStatClients();
    free(pesi);
    pesi = nullptr;
    dwErrorStatCount = 0;
    EnterCriticalSection(&gmtRunMap);
    free(prunmapi);
    prunmapi = nullptr;
    dwRunMapCount = dwRunMapMax = 0;
    LeaveCriticalSection(&gmtRunMap);
}

// The table grows by one entry per call and may move, so a pointer into pesi does not survive a
// call, and record must not point into the table itself. The first record lands at index 1. When
// realloc fails, the old block and the count stay valid.
extern "C" int AppendErrorStat(const ERRORSTATINFO *record) {
    if (!pesi) return 0;
    void *grown = realloc(pesi, (dwErrorStatCount + 1) * sizeof(ERRORSTATINFO));
    if (!grown) {
        CVLogMsg(4122, "event failures", -1, __FILE__, __LINE__);
        return 0;
    }
    pesi = static_cast<ERRORSTATINFO *>(grown);
    pesi[dwErrorStatCount++] = *record;
    return 1;
}

extern "C" void DoEventRunningMaps(struct THREADPARAM *run, int32_t value) {
    EnterCriticalSection(&gmtRunMap);
    if (prunmapi) {
        if (value >= 1) {
            uint32_t slot = dwRunMapMax;
            // A full table has no free slot to find, so the old maximum is the first new index:
            // with 100 of 100 in use, slot stays 100 and the table grows to 200.
            if (dwRunMapCount == dwRunMapMax) {
                void *grown = realloc(prunmapi, (dwRunMapMax + 100) * sizeof(RUNMAPSTATINFO));
                if (!grown) {
                    CVLogMsg(4122, "Stat Running Maps", -1, __FILE__, __LINE__);
                    LeaveCriticalSection(&gmtRunMap);
                    return;
                }
                prunmapi = static_cast<RUNMAPSTATINFO *>(grown);
                // realloc leaves the added part uninitialised, and the slot scan reads bInUse
                // there.
                memset(prunmapi + dwRunMapMax, 0, 100 * sizeof(RUNMAPSTATINFO));
                dwRunMapMax += 100;
            } else {
                for (slot = 0; slot < dwRunMapMax && prunmapi[slot].bInUse; ++slot) {
                }
            }
            prunmapi[slot].ptp = run;
            prunmapi[slot].bInUse = 1;
            ++dwRunMapCount;
        } else {
            // One slot is cleared per call, so a run registered twice needs two removals; an
            // unknown run changes nothing.
            for (uint32_t i = 0; i < dwRunMapMax; ++i) {
                if (prunmapi[i].bInUse && prunmapi[i].ptp == run) {
                    prunmapi[i].ptp = nullptr;
                    prunmapi[i].bInUse = 0;
                    --dwRunMapCount;
                    break;
                }
            }
        }
    }
    LeaveCriticalSection(&gmtRunMap);
}

extern "C" void InitStartBuf(void) {
    uint32_t watches = se.dwCount;
    // Sized for the whole text: each entry is three BELs, the two names and a card count of at
    // most ten digits; the leading count and the NUL fit in 16 bytes.
    size_t size = 16;
    for (uint32_t i = 0; i < watches; ++i) {
        EVENT_TRIGGER *watch = GetWatchEvent(i);
        if (watch)
            size += 3 + 10 + strnlen(watch->szMapFile, sizeof watch->szMapFile) +
                    strnlen(watch->szComponent, sizeof watch->szComponent);
    }
    char *text = static_cast<char *>(GlobalAllocPtr(1, size));
    if (!text) {
        CVLogMsg(4113, "init start buf", -1, __FILE__, __LINE__);
        return;
    }
    size_t used = static_cast<size_t>(snprintf(text, size, "%u", watches));
    for (uint32_t i = 0; i < watches && used < size; ++i) {
        EVENT_TRIGGER *watch = GetWatchEvent(i);
        if (!watch) continue;
        // The precision limits each name to its field, which may lack a NUL. One watch with map A,
        // component B and three cards gives 1, BEL, A, BEL, B, BEL, 3.
        int n = snprintf(text + used, size - used, "\a%.*s\a%.*s\a%u", (int)sizeof watch->szMapFile,
                         watch->szMapFile, (int)sizeof watch->szComponent, watch->szComponent,
                         static_cast<unsigned>(watch->wNumInputs + watch->wNumOutputs));
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
    pszMonitorStartText = text;
}

extern "C" void FreeMonitorStartText(void) {
    // Start packets read the text under gmtMiscMonitor.
    EnterCriticalSection(&gmtMiscMonitor);
    free(pszMonitorStartText);
    pszMonitorStartText = nullptr;
    LeaveCriticalSection(&gmtMiscMonitor);
}
