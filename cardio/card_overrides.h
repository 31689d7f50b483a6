// Echo entries of a run and the merge of command-line card overrides into a run's card array.
#pragma once

#include <stdint.h>

#include "core/map_run_record.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MAPSTORUN;

// Adds an echo entry holding a copy of text for card cardNo (1-based); 1 done, 0 out of memory.
int AppendEchoEntry(struct MAPSTORUN *run, const char *text, uint16_t cardNo);

// Merges the run's override records into its cards and prepares the run slots; 1 done, 0 failure.
int OverrideCards(struct MAPSTORUN *run);

#ifdef __cplusplus
}
#endif
