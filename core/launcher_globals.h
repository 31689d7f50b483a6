// Process-wide flags, counters and identity values of the launcher process.
// Plain words polled with short sleeps; only eventual visibility is relied on,
// so they are volatile ints written by one side and read by the others.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

extern volatile int gnStopLauncher;      // 1 = the launcher is stopping
extern volatile int gnPauseLauncher;     // 1 = a pause is requested
extern volatile int gnInitedLauncher;    // 1 = start-up is complete
extern volatile int gnLauncherStartUp;   // 1 = start-up completed at least once
extern volatile int gnStopSocThreadsNow; // 1 = the service threads must end
extern volatile int gnThreadNo;          // running map threads (under gmtThreadCount)
extern volatile int gnAdminThreadNo;     // administrative threads alive (under gmtThreadCount)
extern volatile int gbGalvMonProcIsReady;
extern volatile int gbGalvTimerNotStarted; // 1 at load
extern volatile int gnGalvTimerIsRunning;
extern volatile int gbGalvTimerProcIsSuspended;
extern volatile int bReallyPaused;
extern volatile int gbMainIsSuspended;
// Set by main from the start of a pause until its pause thread has ended; the dispatcher and the
// time-event thread park only then, so that main's resume afterwards always releases them (a
// pause withdrawn before main saw it would otherwise leave them parked, and the stop with them).
extern volatile int gbPauseInProgress;
extern volatile int gnDirMonShutdown;
extern uint16_t tCnt;              // watched directories for the directory monitor; stays 0
extern char **pchangeHandle;       // their names
extern volatile pid_t gpidChildNo; // directory-monitor child, -1 when none
extern int gbGalvAPIinited;        // the map-run driver runs inside the launcher

extern pthread_t tidMain;
extern pid_t gpid;
extern char szPIDandTIME[40]; // run tag "_<pid><time>_"
extern unsigned uUniqueFile;  // unique run numbers, under gmtTmpName
extern char szComputerName[257];
extern char szAppName[64];
// The machine named in the process titles ("Launcher for ", "Platform API for ", "RUN Function
// for " and the console banner): the one the build runs on, so a 64-bit build does not call itself
// an i686 one.
#if defined(__x86_64__)
#define LVX_PLATFORM_TITLE "Linux(x86_64) "
#elif defined(__i386__)
#define LVX_PLATFORM_TITLE "Linux(i686) "
#elif defined(__aarch64__)
#define LVX_PLATFORM_TITLE "Linux(aarch64) "
#else
#define LVX_PLATFORM_TITLE "Linux "
#endif
extern char szTitleName[64];
extern uint32_t dwstarttime;
extern uint32_t dwInstance;
extern uint32_t dwMapCount;
extern uintptr_t hrm; // resource-manager handle
extern uintptr_t hpt; // trigger-table handle
extern void *mrah; // resource-name alias table or null
extern void *lpfnExitFn; // GetExitFunction, for the map-run driver
extern int (*lpMSProc)(void); // SetMapStatus

extern pthread_t tidSigHandler;
extern pthread_t tidGalvControlThread;
extern pthread_t tidGalvStatProcThread;
extern pthread_t tidGalvMonProcThread;
extern pthread_t tidGalvTimerThread;
extern pthread_t tidPauseThread;

#ifdef __cplusplus
}
#endif
