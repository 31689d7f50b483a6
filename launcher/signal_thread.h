// SIGINT, SIGUSR1 and SIGCHLD are blocked in every thread and taken synchronously on one thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

extern sigset_t galvSigSet;
extern volatile int gnDoStatusUpdate;
// Set by the signal thread as it ends, so that the stop need not wait a fixed time for it.
extern volatile int gbSigThreadEnded;

int fnMainSetupSignals(void); // 0, or -1 when the signals cannot be blocked
void *SIGthread(void *unused);

// A read that gives up after `seconds` (the alarm interrupts it).
ssize_t galvReadTimeout(int descriptor, void *buffer, size_t length, unsigned seconds);
void sigAlarmHandler(int sig);

// Exported handlers that the launcher itself never installs.
void sigUsr1Handler(int sig);
void sigUsr2Handler(int sig);
void sigChldHandler(int sig);
int fnMainSetupSignalsLCI(void);
void *SIGthreadLCI(void *unused);

#ifdef __cplusplus
}
#endif
