// Waits that a stop of the launcher cuts short: a configured delay, a retry interval or a scan
// pause may be long, and the stop must not wait for it to run out.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sleeps `milliseconds` in steps of at most 100 ms, looking at gnStopLauncher between them; the
// stop's wake descriptor (runtime/stop_wake) ends a step at once.
// 1 when the whole time passed, 0 when a stop ended the wait early.
int WaitUnlessStopping(uint64_t milliseconds);

#ifdef __cplusplus
}
#endif
