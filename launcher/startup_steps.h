// Steps of start-up and shutdown whose units may be absent from a build (a launcher without time
// events, a build without the report-log sections). Each is a weak reference: start-up skips a
// step whose unit is not linked in, rather than pretending it ran.
#pragma once

#include <stdint.h>

#include "core/system_file.h"

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;

int LLogHeader(void) __attribute__((weak));
int LLogConfigEnd(void) __attribute__((weak));
int LLogStartUp(uint32_t success) __attribute__((weak));
int LLogExitStatistics(void) __attribute__((weak));
int LoadTriggers(SYSTEM_EVENTS *events) __attribute__((weak));
int DestroyTriggers(void) __attribute__((weak));
int FreePET(EVENT_TRIGGER **cell, uint32_t count) __attribute__((weak));
int InitAdapters(void) __attribute__((weak));
void *GalvTimerProc(void *unused) __attribute__((weak));
void *GalvInitPendingProc(void *index) __attribute__((weak));
int UnlinkPendingThread(struct THREADPARAM *tp, uint32_t watch) __attribute__((weak));
int InitLibExit(void) __attribute__((weak));
void FreeLibExit(void) __attribute__((weak));
// Wakes every idle map worker so that it sees the stop flag and ends.
void WakeIdleWorkers(void) __attribute__((weak));

int ReadLauncherFile(SYSTEM_EVENTS *events) __attribute__((weak)); // 1 success, 0 failure

// Fatal-signal and SIGPIPE handlers; failures only write debug records.
void InstallFatalSignalHandlers(char *argv0);

#ifdef __cplusplus
}
#endif
