// Card file layer, opening side: slot routines that open and create every handle of a run (card
// files, echo and memory records, platform streams, windows onto a parent card), rename, remove
// and the process-wide I/O lock.
#pragma once

#include <stdint.h>

#include "cardio/io_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Open flags the launcher's own callers pass: read only, read-write, read-write|create|exclusive.
enum { GALV_O_RDONLY = 0, GALV_O_RDWR = 2, GALV_O_CREATE_NEW = 194 };

int32_t galvOpen(void *state, const char *name, uint16_t wIOType, uint16_t flags);
int32_t galvCreat(void *state, const char *name, uint16_t wIOType, uint16_t flags);
int32_t galvRename(void *state, const char *oldName, const char *newName, uint16_t kind);
int32_t galvRemove(void *state, const char *path, uint16_t kind);
int32_t galvECS(void *state);
int32_t galvLCS(void *state);
int HasReuseWFOn(const char *name, IoState *state);

// Sleeps between open retries and lock waits, in whole seconds. Tests may set
// LVX_CARDIO_RETRY_MS to sleep that many milliseconds per second asked instead.
void galvSleepSeconds(uint32_t seconds);

#ifdef __cplusplus
}
#endif
