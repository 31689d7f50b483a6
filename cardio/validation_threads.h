// Validation worker slots of the engine I/O callback table. No pool is created in this system,
// so the slots answer as the no-pool path: no worker, the engine runs the routine itself.
#pragma once

#include <stdint.h>

#include <lvx/io_callbacks.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ValidationPool;
extern struct ValidationPool *prvt;
extern uint32_t bvthreadAlive;

int InitVThreadStuff(void);
void TerminateVThreadStuff(void);
uint32_t ThreadStart(void *state, LvxThreadRoutine routine, void *argument);
uint32_t ThreadEnd(void *state, uint32_t id);
int32_t ThreadsWait(void *state, const uint32_t *ids, uint32_t count);

#ifdef __cplusplus
}
#endif
