// Loading of the watch table at start-up (card information, trigger objects, loaded maps) and its
// release at shutdown.
#pragma once

#include <stdint.h>

#include "core/system_file.h"
#include "core/watch_table.h"

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;

// 1 when every watch loaded, 0 otherwise (each failing watch is reported; the others still load).
int LoadTriggers(SYSTEM_EVENTS *events);
// The run-time fields of slot w from its watch record (first pass of LoadTriggers); no engine call.
void PrepareWatchSlot(uint32_t w, EVENT_TRIGGER *et);
// Fills the engine's load options inside a zeroed request whose watch index is set.
void LauncherPreInitStuff(struct THREADPARAM *tp);
int DestroyTriggers(void);
int FreePET(EVENT_TRIGGER **cell, uint32_t count);
int DestroyCardSpace(EVENT_TRIGGER *array, uint32_t count);
int UpdateFileTimes(void);
int AllocTrigger(int a, int b);

// Database information of a database card of watch w's card array, or null. Owned by the table.
const char *WatchDbInfo(uint32_t w, const CARDINFO *card);

// One saved source text of a database card (pDbCards entry, 8 bytes).
typedef struct DbCardEntry {
  char szText[5];
  uint8_t bReserved;
  uint16_t wCard;
} DbCardEntry;

#ifdef __cplusplus
static_assert(sizeof(DbCardEntry) == 8, "DbCardEntry is 8 bytes");
}
#endif
