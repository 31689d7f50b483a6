/*
 * Keeps a run's activity code and callee name current around adapter and exit calls, and passes a
 * failed exit call on to the status service. ReportAdapterEvent runs before and after a call: both
 * passes clear the callee, and the first may fill it in again. A name given as text is shortened
 * by galvCalleeName, while a null name is looked up by adapter number.
 */
#include "core/adapter_events.h"

#include <string.h>

#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "platform/adapters/adapter_catalogue.h"
#include "runtime/return_codes.h"
#include "core/status_record.h"

namespace {
constexpr int kNameSize = 33; // 32 characters and a terminating zero
}

extern "C" void galvCalleeName(const char *name, char *out, int size)
{
    if (out == nullptr || size <= 0)
        return;
    out[0] = '\0';
    if (name == nullptr)
        return;
    // A RUN command names its map first and its options after a blank; a quoted name may hold blanks.
    const char *start = name;
    const char *end;
    if (*start == '"' || *start == '\'') {
        const char *close = strchr(start + 1, *start);
        ++start;
        // Without a closing quote the rest of the string is the name.
        end = close != nullptr ? close : start + strlen(start);
    } else {
        end = start + strcspn(start, " \t");
    }
    const char *base = start;
    for (const char *p = start; p < end; ++p)
        if (*p == '/')
            base = p + 1;
    // Only a dot after the last slash counts: "x.tar.gz" gives "x.tar", and ".profile" gives an
    // empty name.
    const char *dot = nullptr;
    for (const char *p = base; p < end; ++p)
        if (*p == '.')
            dot = p;
    size_t len = (size_t)((dot != nullptr ? dot : end) - base);
    if (len > (size_t)size - 1)
        len = (size_t)size - 1;
    memcpy(out, base, len);
    out[len] = '\0';
}

extern "C" void ReportAdapterEvent(int kind, int origin, int when, int reserved, uint16_t adapter, int32_t rc,
                                   const char *name, struct MAPSTORUN *run)
{
    (void)reserved;
    if (run == nullptr)
        return;

    THREADPARAM *request = run->pRequest;
    if (when == 2 && origin == 1 && request != nullptr) {
        uint16_t reported = 0;
        // A negative code is a failure for every kind; a RUN also fails when IsSuccess rejects a
        // code of zero or more.
        bool failed = rc < 0 || (kind == 3 && !IsSuccess(&reported, 0, rc));
        if (failed) {
            FunctionFailureRecord record;
            memset(&record, 0, sizeof record);
            record.dwWatch = request->dwWatch;
            record.dwRunInstance = request->dwRunInstance;
            record.dwKind = (kind >= 1 && kind <= 6) ? (uint32_t)kind : 0;
            record.lRc = rc;
            if (name != nullptr) {
                galvCalleeName(name, record.szName, kNameSize);
            } else {
                int err = 0;
                GetAdptString(record.szName, adapter, ADPT_ITEM_SHORT, 32, &err);
            }
            // The status service copies the record before DoStat returns; the run request must not
            // keep pointing at this stack frame afterwards.
            void *previous = request->pEventData;
            request->pEventData = &record;
            DoStat(GALV_STAT_FUNCTION_FAILURE, 0, request);
            request->pEventData = previous;
        }
    }

    // Cleared on both passes, so a name does not outlive its call; a card transfer (origin 2)
    // leaves it empty.
    run->szCallee[0] = '\0';
    if (when == 1) {
        if (origin == 1) {
            run->dwActivity = kind == 2 ? GALV_ACT_PUT_EXIT : kind == 3 ? GALV_ACT_RUN_EXIT : GALV_ACT_EXIT;
            if (name != nullptr) {
                galvCalleeName(name, run->szCallee, kNameSize);
            } else {
                int err = 0;
                GetAdptString(run->szCallee, adapter, ADPT_ITEM_SHORT, 20, &err);
            }
        } else if (origin == 2) {
            run->dwActivity = kind == 1 ? GALV_ACT_FETCH_INPUT : GALV_ACT_HAND_OVER;
        }
    } else {
        // With nInputs 2, dwActivityCard 1 gives inputs and 2 gives outputs.
        run->dwActivity =
            (int64_t)run->dwActivityCard < (int64_t)run->nInputs ? GALV_ACT_INPUTS : GALV_ACT_OUTPUTS;
    }
}
