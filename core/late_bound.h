// Routines of the folders above core that the run records and the card layer call. Each owner
// registers its routine when the library is loaded; a caller tests the pointer for null and takes
// the documented fallback while it is not set.
#pragma once

#include <stdint.h>

#include <lvx/map_status.h>

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;

// Trace line through the log callback of a run under a launcher parent; 1, or 0 when none
// (runctl's run_CVLogMsg).
typedef int (*RunLogProc)(int32_t id, const char *detail, int32_t instance, const char *sourceFile, int32_t line);
extern RunLogProc lpfnRunLogMsg;

// Pending list of a watch, called with its csPending held (the launcher's FindPendingThreadByName).
typedef int (*PendingLookupProc)(struct THREADPARAM **out, const char *name, uint32_t watch, uint16_t card,
                                 int insert);
extern PendingLookupProc lpfnFindPendingThreadByName;

// The run driver's status procedure and its status record, handed to adapters and rule exits in
// their exit blocks (runctl's MapStatusProc and ms); while unset, blocks carry neither.
extern LvxMapStatusProc lpfnMapStatusProc;
extern MapStatusRecord *lpMapStatusRecord;

#ifdef __cplusplus
}
#endif
