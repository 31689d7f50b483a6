// Pool of map-run workers: one run at a time per worker, workers reused, never ended before stop.
#pragma once

#include <stdint.h>

#include "core/thread_param.h"
#include "platform/qpi/qpi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MAPTHREADSLOT {
  uint32_t tid;
  THREADPARAM *ptp;     // the request the worker runs, owned by the slot
  QPIOBJECT hEvent;     // set once per hand-over
  uint32_t bBusy;
  volatile uint32_t bStarted;
  uint32_t dwIndex;
} MAPTHREADSLOT;

enum { MAPTHREAD_FIRST_SLOTS = 100, MAPTHREAD_GROW_SLOTS = 50 };

// Results of a hand-over (index -1).
enum {
  MAPTHREAD_FAILED = 0,
  MAPTHREAD_HANDED = 1,   // the slot owns tp
  MAPTHREAD_STOPPING = 2  // no idle worker and the launcher is stopping: nothing taken, caller keeps tp
};

extern MAPTHREADSLOT *pmapThread;
extern uint32_t nmapThreadCnt, nmapThreadMax;

// index -1: hands tp to an idle or new worker (MAPTHREAD_*). index >= 0: frees slot index's request
// and marks the slot idle; 1.
int CallMappingThread(THREADPARAM *tp, int index);
// The hand-over of CallMappingThread(tp, -1) without the wake-up: when handed, *wake is the
// worker's event, which the caller sets (qpiEventSet) once it has left its own locks; else null.
int HandToWorker(THREADPARAM *tp, QPIOBJECT *wake);
// Thread procedure of a worker; slot points to its pool slot.
uint32_t GalvoriaThread(void *slot);
// Wakes every idle worker so that it sees the stop flag and ends.
void WakeIdleWorkers(void);

#ifdef __cplusplus
}
#endif
