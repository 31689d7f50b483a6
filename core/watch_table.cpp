/*
 * Holds the global event list and the per-watch run-time table, and looks up triggers by
 * bounds-checked index, giving null while no list is set.
 */
#include "core/watch_table.h"

#include "core/system_file.h"

extern "C" {
SYSTEM_EVENTS se = {nullptr, 0, {0}};
TIMETORUN ttr[GALV_MAX_WATCHES];

EVENT_TRIGGER *GetWatchEvent(uint32_t watch) {
  if (se.ppEvents == nullptr || *se.ppEvents == nullptr || watch >= se.dwCount) return nullptr;
  return &(*se.ppEvents)[watch];
}
}
