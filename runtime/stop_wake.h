// One descriptor that becomes readable, for good, once the process is told to stop. Threads that
// wait in poll add it to their set, so that a stop ends their wait at once instead of at the end
// of a time-out step. A stop is never taken back, so the descriptor is never drained.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The descriptor to poll for POLLIN; -1 when it could not be made (waits then run their time-outs).
int galvStopWakeFd(void);

// Makes galvStopWakeFd readable. Async-signal-safe; repeated calls do no harm.
void galvWakeForStop(void);

// Empties both wakes again. Only for a process that clears its stop flag after a stop (tests).
void galvDrainStopWake(void);

// A second descriptor for the last step of a stop, when the service connections are told to end.
int galvServiceEndWakeFd(void);
void galvWakeServiceEnd(void);

#ifdef __cplusplus
}
#endif
