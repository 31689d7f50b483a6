// Audit log: burst elements, the per-burst execution log and the per-card pass of the end of a run
// (source and target reports, work areas, and each card's end-of-run block).
#pragma once

#include <stdint.h>

#include <lvx/cardinfo.h>
#include <lvx/io_callbacks.h>

#include "cardio/io_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens a burst element unless one is open. Returns 1.
int DoBurstHeader(struct IoCallbackTable *io);
// Closes an open burst element. Returns 1.
int DoBurstEnd(struct IoCallbackTable *io);
// End of a burst (the map's return code already holds burstStatus): keeps, rewinds or takes back
// the burst's element and adds its execution log as the modes ask. Returns 1.
int DoBurstStatus(struct IoCallbackTable *io, uint16_t burstStatus);
// Per-card pass at the end of a run: fills the cards' I/O records and end-of-run blocks; with
// withOutput also writes the source and target reports and the work areas. Returns 1.
int DoAuditPlus(struct IoCallbackTable *io, int withOutput);
// Card's end-of-run block: time stamp, byte count, twelve zero bytes. Returns 1.
int DoLauncherBLF(CARDINFO *card, const CardIoRecord *record);

#ifdef __cplusplus
}
#endif
