// The two administrative threads that start runs: the pending-run dispatcher and the time-event
// thread; and the report of a run that failed before its map could start.
#pragma once

#include <stdint.h>

#include "core/thread_param.h"

#ifdef __cplusplus
extern "C" {
#endif

// Thread procedure of the dispatcher; reads the int arg points to and writes -1 into it.
void *GalvInitPendingProc(void *arg);
// Thread procedure of the time-event thread.
void *GalvTimerProc(void *unused);
// Reports tp's run as started and failed with rc and releases the request (the block too when
// bHeap is set). Gives back the watch's dwRunning.
void SimulateMapRun(THREADPARAM *tp, uint16_t rc);
// A run that could not start for want of resources (descriptors, memory): reported as
// SimulateMapRun does the first time, with cause and the inputs it keeps, then put back on its watch's pending list, ready after a
// short delay, keeping its place in dwRunning. Its card arrays go to the list's copy (the block is
// freed when bHeap is set). While the launcher stops it is released as SimulateMapRun does, its
// inputs left for the next start. 1 when listed again.
int RetryMapRunLater(THREADPARAM *tp, uint16_t rc, const char *cause);
// The part of RetryMapRunLater after the report, for a run already reported: tp goes back on its
// watch's pending list, ready after the delay; 1 when listed again.
int RequeueMapRun(THREADPARAM *tp);
// Whether the thread limits let watch w start one more run now.
int WatchLimitAllows(uint32_t w);
// Whether watch w is held back by a run in progress (normal work files).
int WatchHeldBack(uint32_t w);
// Rings the dispatcher for a request of watch w that became ready, unless the thread limits or a
// run in progress hold it back now: the end of that run, which always rings, wakes the dispatcher
// then. A ring that cannot lead to a hand-over would only cost the dispatcher a pass.
void RingForReadyRequest(uint32_t w);
// Whether the dispatcher's last pass found a ready run that the thread limits or a run in progress
// held back: a worker that becomes free now is likely to be handed it at once.
int DispatcherHoldsReadyRun(void);

#ifdef __cplusplus
}
#endif
