// Routines of other units that the run records and the card layer call when they are linked in.
// Each is a weak reference: a caller tests it for null and takes the documented fallback when the
// unit is not part of the build. Declarations match the owners' definitions exactly.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;
struct IoCallbackTable;

// Trace line through the log callback of a run under a launcher parent; 1, or 0 when none.
int run_CVLogMsg(int32_t id, const char *detail, int32_t instance, const char *sourceFile,
                 int32_t line) __attribute__((weak));
// Pending list of a watch (called with its csPending held).
int FindPendingThreadByName(struct THREADPARAM **out, const char *name, uint32_t watch, int card,
                            int insert) __attribute__((weak));
// Audit burst elements: open one at the first I/O of a burst; write the burst's status.
int DoBurstHeader(struct IoCallbackTable *io) __attribute__((weak));
int DoBurstStatus(struct IoCallbackTable *io, uint16_t burstStatus) __attribute__((weak));
// A wait that a stop of the launcher cuts short (1 waited, 0 stopped).
int WaitUnlessStopping(uint64_t milliseconds) __attribute__((weak));

#ifdef __cplusplus
}
#endif

