/*
 * Gives the launcher's shared state its load-time values, which hold until start-up code or a
 * thread changes them. The volatile flags carry no lock or memory ordering of their own.
 */
#include "core/launcher_globals.h"

extern "C" {
volatile int gnStopLauncher = 0;
volatile int gnPauseLauncher = 0;
volatile int gnInitedLauncher = 0;
volatile int gnLauncherStartUp = 0;
volatile int gnStopSocThreadsNow = 0;
volatile int gnThreadNo = 0;
volatile int gnAdminThreadNo = 0;
volatile int gbGalvMonProcIsReady = 0;
// Starts at 1 because its sense is negative.
volatile int gbGalvTimerNotStarted = 1;
volatile int gnGalvTimerIsRunning = 0;
volatile int gbGalvTimerProcIsSuspended = 0;
volatile int bReallyPaused = 0;
volatile int gbMainIsSuspended = 0;
volatile int gbPauseInProgress = 0;
volatile int gnDirMonShutdown = 0;
uint16_t tCnt = 0;
char **pchangeHandle = nullptr;
volatile pid_t gpidChildNo = -1;
int gbGalvAPIinited = 0;

pthread_t tidMain;
pid_t gpid = 0;
char szPIDandTIME[40] = {0};
unsigned uUniqueFile = 0;
char szComputerName[257] = {0};
char szAppName[64] = {0};
char szTitleName[64] = {0};
uint32_t dwstarttime = 0;
uint32_t dwInstance = 0;
uint32_t dwMapCount = 0;
uintptr_t hrm = 0;
uintptr_t hpt = 0;
void *mrah = nullptr;
void *lpfnExitFn = nullptr;
int (*lpMSProc)(void) = nullptr;

// Zero from static storage until a thread is started; pthread_t has no portable "none" value, so
// zero is no reliable test.
pthread_t tidSigHandler;
pthread_t tidGalvControlThread;
pthread_t tidGalvStatProcThread;
pthread_t tidGalvMonProcThread;
pthread_t tidGalvTimerThread;
pthread_t tidPauseThread;
}
