/*
 * Fixed answers for a system without worker threads: starting one yields id 0, and waiting returns
 * 1 only for zero ids.
 */
#include "cardio/validation_threads.h"

extern "C" {

struct ValidationPool *prvt = nullptr;
uint32_t bvthreadAlive = 0;

int InitVThreadStuff(void) { return 1; }
void TerminateVThreadStuff(void) {}

uint32_t ThreadStart(void *, LvxThreadRoutine, void *) { return 0; }
uint32_t ThreadEnd(void *, uint32_t) { return 0; }
int32_t ThreadsWait(void *, const uint32_t *, uint32_t count) { return count == 0 ? 1 : 0; }

}  // extern "C"
