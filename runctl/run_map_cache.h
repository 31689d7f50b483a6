// The cache of loaded maps for RUN calls: the first RUN of a map path loads it, later RUN calls
// borrow it; an unused entry is replaced once the table is full.
#pragma once

#include <stdint.h>

#include <lvx/cardinfo.h>
#include <lvx/exeopts.h>
#include <lvx/map_load_options.h>

#include "core/run_request.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t gnRunMapTableMax;
extern uint32_t dwRunMapTableCount;

// 1 on the first call (the cache is then on and the two procedures are returned), 0 afterwards.
int InitializeRunMapTable(unsigned maximum, RunMapLookupFn *lookup, RunMapReleaseFn *release);
// The loaded map of mapPath (found or loaded), with a fresh copy of its cards (the caller frees
// them), its count, its options and the entry index to release; 0 with *error set on failure.
void *GetRunMapHandle(const char *mapPath, uint16_t *cardCount, void *options, CARDINFO **cards, unsigned *index,
                      uint16_t *error);
// Releases one use of entry index.
void DecUsageRunMapTable(unsigned index);
// Unloads every map and empties the table; 1.
int DestroyRunMapTable(void);
// A run-settings block from a map's options.
void DoMapOptionDefaults(MapLoadOptions *settings, const EXEOPTS *options, CARDINFO *cards, uint16_t cardCount);

// Use count of entry index, or -1 when there is no such entry (for checks).
int32_t RunMapTableUseCount(unsigned index);

#ifdef __cplusplus
}
#endif
