// Doorbells of the dispatcher and of the time-event thread: each waits its idle time at most, but
// returns at once when rung. A bell counts its rings, so a ring between a pass and its wait is not
// lost: the waiter reads the count before the pass and waits only while the count is unchanged.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum WAKEBELLID {
    WAKE_DISPATCHER = 0, // a request became ready, a worker became free, a stop or pause
    WAKE_TIMER = 1       // a stop or pause
} WAKEBELLID;

uint64_t WakeBellCount(WAKEBELLID bell);
void RingWakeBell(WAKEBELLID bell);
// Returns when the bell's count differs from seen or after ms milliseconds, whichever is first.
void WaitWakeBell(WAKEBELLID bell, uint64_t seen, uint32_t ms);
// Both bells: the launcher stops or pauses.
void RingAllWakeBells(void);

#ifdef __cplusplus
}
#endif
