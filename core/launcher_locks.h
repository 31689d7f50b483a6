// The launcher's named locks (the runtime owns gmtDebug, gmtTmpName, gmtShm, gmtThreadData and
// gmtThreadIO). All are statically initialised so that code run before start-up can use them;
// start-up initialises them again in its fixed order.
#pragma once

#include "runtime/critical_sections.h"
#include "core/status_record.h" // gmtStatus

#ifdef __cplusplus
extern "C" {
#endif

extern CRITICAL_SECTION gmtGalvoriaThreadStartup; // a worker's preparation of a run
extern CRITICAL_SECTION gmtThread;                // makes terminateLauncher exclusive
extern CRITICAL_SECTION gmtThreadSuspend;         // the suspended-thread list
extern CRITICAL_SECTION gmtThreadCount;           // gnThreadNo, gnAdminThreadNo
extern CRITICAL_SECTION gmtExit;                  // the exit-library table
extern CRITICAL_SECTION gmtMiscMonitor;
extern CRITICAL_SECTION gmtLauncherLog;           // the report-log buffer
extern CRITICAL_SECTION gmtMonitor;
extern CRITICAL_SECTION gmtRunMap;
extern CRITICAL_SECTION gmtStatInfo;
extern CRITICAL_SECTION gmtThreadResume;          // resuming the suspended main thread
extern CRITICAL_SECTION gmtInstance;              // run instance numbers
extern CRITICAL_SECTION gmtPTI;

// atexit handler: deletes the locks but gmtThreadIO, gmtThreadData and csMapThread (the launcher
// ends the validation threads first).
void LauncherDestroyLocks(void);

#ifdef __cplusplus
}
#endif

#include "platform/qpi/qpi.h"
#ifdef __cplusplus
extern "C" {
#endif
extern QPI_CRITICAL_SECTION csMapThread; // the worker-slot table
#ifdef __cplusplus
}
#endif
