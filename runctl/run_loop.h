// The per-map run loop of a parsed request: each map runs in turn on the caller's thread with the
// card layer's set-up and clean-up; return codes, echoed output and in-memory audit data are
// appended to the request's return data.
#pragma once

#include <stdint.h>

#include "core/map_run_record.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs every map of args; the request return code (a reported -14 arrives as 65522).
uint16_t RunAllMaps(RunArguments *args);
// Releases the child map records that RUN rules of run loaded (cards, engine maps or cache uses,
// map objects) and the array; a parent run calls it when it ends, while its I/O table io (with
// which the engine unloads the maps) still lives.
void ReleaseChildMaps(MAPSTORUN *run, struct IoCallbackTable *io, struct RuleCardList *pool);
// Appends n bytes to the request's return data; 0 (and bFailed set) when it cannot grow.
int AppendReturnData(RunArguments *args, const char *data, uint32_t n);

#ifdef __cplusplus
}
#endif
