#include "launcher/launcher_main.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cardio/exit_library.h"
#include "cardio/validation_threads.h"
#include "core/create_thread.h"
#include "launcher/dirmon_client.h"
#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/launcher_settings.h"
#include "launcher/leftover_files.h"
#include "launcher/pid_files.h"
#include "core/report_log.h"
#include "launcher/signal_thread.h"
#include "launcher/startup_steps.h"
#include "core/suspended_threads.h"
#include "core/system_file.h"
#include "core/thread_param.h"
#include "core/trace_log.h"
#include "core/watch_table.h"
#include "platform/alias/resource_alias.h"
#include "platform/ini/ini_reader.h"
#include "platform/qpi/allocator.h"
#include "platform/qpi/qpi.h"
#include "platform/rmgr/rmgr.h"
#include "runctl/run_map_cache.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"
#include "runtime/process_semaphores.h"
#include "runtime/shm_registry.h"
#include "runtime/stop_wake.h"
#include "runtime/thread_data.h"
#include "status/event_tables.h"
#include "status/service_listeners.h"
#include "core/status_record.h"
#include "core/wake_bell.h"
#include "status/tick_count.h"

extern "C" {
}

namespace {

const char kProductVersion[] = "lvx launcher 1.0";
int gnPendingProcIndex = 0; // the dispatcher's index handshake: it writes -1 once taken

void note(int line, int err, const char *text) { fnDoDebug(__FILE__, line, err, text, nullptr, 1); }

// At exit the validation threads end before the named locks go.
void destroyLocks() {
    TerminateVThreadStuff();
    LauncherDestroyLocks();
}

void trace(int id, const char *detail, int line) { CVLogMsg(id, detail, -1, __FILE__, line); }

void adminThreadStarted() {
    EnterCriticalSection(&gmtThreadCount);
    gnAdminThreadNo = gnAdminThreadNo + 1;
    LeaveCriticalSection(&gmtThreadCount);
}

void adminThreadEnded() {
    EnterCriticalSection(&gmtThreadCount);
    gnAdminThreadNo = gnAdminThreadNo - 1;
    LeaveCriticalSection(&gmtThreadCount);
}

constexpr int kDefaultMaxThreads = 80;

// Step of the waits on the stop road: short, so that an idle launcher stops at once.
constexpr long kStopStepMs = 10;

void sleepMs(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A start-up failure's cause: one line on standard error and an entry of the report log's
// start-up errors.
void reportCause(const char *cause) { LLogStartupError(LLOG_SU_CAUSE, cause); }

// The cause of a step that may have recorded a more precise one itself: kept only when the step
// recorded nothing.
void reportCauseUnlessRecorded(uint32_t errorsBefore, const char *cause) {
    if (dwLLogSUerrCnt == errorsBefore) reportCause(cause);
}

// The cause with the system's text for err.
std::string withErrno(const char *cause, int err) {
    std::string text = cause;
    if (err != 0) text += std::string(": ") + strerror(err);
    return text;
}

[[noreturn]] void endStartup() {
    if (LLogStartUp) LLogStartUp(0);
    launcherExit(-1);
}

[[noreturn]] void failStartup(int line, const char *text, const char *cause) {
    const int err = errno;
    note(line, err, text);
    reportCause(withErrno(cause, err).c_str());
    endStartup();
}

// A MaxThreads under which no run can start (0, or a text that reads as 0) would leave every file
// queued without a word: it is named and the default takes its place.
void refuseIdleThreadLimit() {
    if (gnMaxThreads > 0) return;
    char given[64] = "";
    if (ghProf) myGetPrivateProfileString("Launcher", "MaxThreads", "", given, sizeof given, ghProf);
    const std::string value = given[0] != '\0' ? std::string(given) : std::to_string(gnMaxThreads);
    const bool derived = gnWatchMaxThreads == gnMaxThreads;
    gnMaxThreads = kDefaultMaxThreads;
    if (derived) gnWatchMaxThreads = gnMaxThreads;
    const std::string cause = "MaxThreads=" + value + " lets no map run (it must be 1 or more); the default " +
                              std::to_string(kDefaultMaxThreads) + " is used";
    reportCause(cause.c_str());
}

// What a failed startupInit step (its status) means to the user.
const char *startupInitCause(int code) {
    switch (code) {
    case GALV_ERR_ENV_DEBUG: return "The LVX_DEBUG setting is longer than 5 characters";
    case GALV_ERR_ENV_FILE_LOCK: return "The LVX_FILE_LOCKING setting is longer than 5 characters";
    case GALV_ERR_TMP_DIR: return "The temporary directory (LVX_TMP_DIR) is too long or does not exist";
    case GALV_ERR_HOME_DIR: return "The home directory (LVX_HOME_DIR) is not set, too long or does not exist";
    case 190: return "The abort log lvxAbort.log cannot be opened in the temporary directory";
    case 186: return "The maps debug file cannot be opened";
    case 159: return "The debug file ioDebug_<pid>.log cannot be opened in the temporary directory";
    case 155: return "The registry file .galvShm cannot be opened in the temporary directory";
    case 158: return "The registry file .galvPid cannot be opened in the temporary directory";
    case 189: return "The event file events.txt cannot be opened in the home directory";
    case 188: return "The thread-data key cannot be created";
    default: return "The shared-memory registry cannot be set up";
    }
}

bool sigThreadStarted = false; // launcherExit can run before the signal thread exists

// Admin threads that end by themselves once the launcher stops: all but the service connections
// and a signal thread that is still alive.
int adminThreadsToWaitFor() {
    int others = galvServiceConnections() + (sigThreadStarted && !gbSigThreadEnded ? 1 : 0);
    return gnAdminThreadNo - others;
}
bool csMapThreadCreated = false;

void createLocks() {
    InitializeCriticalSection(&gmtGalvoriaThreadStartup);
    InitializeCriticalSection(nullptr);
    InitializeCriticalSection(&gmtThread);
    InitializeCriticalSection(&gmtThreadIO);
    InitializeCriticalSection(&gmtThreadData);
    InitializeCriticalSection(&gmtThreadSuspend);
    InitializeCriticalSection(&gmtThreadCount);
    InitializeCriticalSection(&gmtDebug);
    InitializeCriticalSection(&gmtExit);
    InitializeCriticalSection(&gmtShm);
    InitializeCriticalSection(&gmtStatus);
    InitializeCriticalSection(&gmtMiscMonitor);
    InitializeCriticalSection(&gmtTmpName);
    InitializeCriticalSection(&gmtLauncherLog);
    InitializeCriticalSection(&gmtMonitor);
    InitializeCriticalSection(&gmtRunMap);
    InitializeCriticalSection(&gmtStatInfo);
    InitializeCriticalSection(&gmtThreadResume);
    InitializeCriticalSection(&gmtInstance);
    InitializeCriticalSection(&gmtPTI);
}

// Joins the arguments after the program name, each followed by one blank.
char *joinArguments(int argc, char **argv) {
    size_t size = 0;
    for (int i = 1; i < argc; ++i) size += strlen(argv[i]) + 1;
    size = argc > 1 ? size + 1 : 260;
    char *text = static_cast<char *>(GlobalAllocPtr(1, size));
    if (!text) return nullptr;
    size_t used = 0;
    for (int i = 1; i < argc; ++i) {
        size_t n = strlen(argv[i]);
        memcpy(text + used, argv[i], n);
        used += n;
        text[used++] = ' ';
    }
    return text;
}

void resumeAfterPause() {
    gbMainIsSuspended = 0;
    DoStat(GALV_STAT_STATE, GALV_STATE_STARTING, nullptr);
    // A thread parks only after setting its flag under gmtThreadResume (ParkForPause), so under it
    // the flags say exactly which threads to release; one that set its flag but has not reached
    // its park yet keeps the release for it. No release goes to a thread that never parks, where
    // it would be kept and let that thread run through the next pause.
    EnterCriticalSection(&gmtThreadResume);
    const bool dispatcherParked = ttr[0].tidPendingProc && ttr[0].bPendingProcSuspended;
    const bool timerParked = !gbGalvTimerNotStarted && gnGalvTimerIsRunning && gbGalvTimerProcIsSuspended;
    if (dispatcherParked) ResumeThread(static_cast<pthread_t>(ttr[0].tidPendingProc));
    if (timerParked)
        ResumeThread(tidGalvTimerThread);
    else
        note(__LINE__, 0, "Error - main(): Starting Resume But Found GalvTimerProc Thread Not Paused.");
    LeaveCriticalSection(&gmtThreadResume);
    // Each released thread clears its flag once it runs again; until then a pause requested next
    // would take the flag for a park of its own and complete while that thread starts runs.
    while ((dispatcherParked && ttr[0].bPendingProcSuspended) || (timerParked && gbGalvTimerProcIsSuspended))
        sleepMs(1);
    bReallyPaused = 0;
    RMContinueTriggers();
    trace(2127, "", __LINE__);
}

// What ends a pass of the directory-monitor road.
enum class MonitorEnd { Pause, Stop, Failure };

// One pass of the directory-monitor road: a pause (next pass), a requested stop, or a failure of
// the monitor, which must end the launcher with a failure status, never with 0.
MonitorEnd watchDirectories(bool first) {
    int index = first ? getChangedDir(0, tCnt, &pchangeHandle) : getChangedDir(1, 0, nullptr);
    for (;;) {
        if (gnPauseLauncher == 1) {
            note(__LINE__, errno, "DBG: Pausing Launcher");
            return MonitorEnd::Pause;
        }
        if (index == -1 || gnStopLauncher == 1) {
            if (gnStopLauncher != 1) {
                const int err = errno;
                note(__LINE__, err, "main() - Error: Detected In Seeking Dir Change.");
                fprintf(stderr, "Launcher: the directory monitor failed%s%s; stopping\n", err ? ": " : "",
                        err ? strerror(err) : "");
                tpDebug.dwWarningMask = static_cast<uint32_t>(err);
                tpDebug.dwRunId = 1;
                DoStat(GALV_STAT_STATE, GALV_STATE_FAILED, &tpDebug);
                return MonitorEnd::Failure;
            }
            return MonitorEnd::Stop;
        }
        if (index < 0 || index >= tCnt) {
            char text[80];
            snprintf(text, sizeof text, "main() - Error: Index For Changed Dir Out Of Range: %d", index);
            note(__LINE__, 0, text);
            fprintf(stderr, "Launcher: the directory monitor answered an unknown directory (%d); stopping\n", index);
            getChangedDir(2, 0, nullptr);
            launcherExit(-1);
        }
        char text[320];
        snprintf(text, sizeof text, "Detected File Change In Dir: %.260s.", pchangeHandle[index]);
        note(__LINE__, 0, text);
        index = getChangedDir(1, 0, nullptr);
    }
}

[[noreturn]] void mainLoop() {
    bool firstPass = true;
    bool firstMonitorPass = true;
    for (;;) {
        bool resumed = false;
        if (gnPauseLauncher == 1 && gnStopLauncher == 0) {
            trace(2126, "getting ready to pause", __LINE__);
            DoStat(GALV_STAT_STATE, GALV_STATE_PAUSING, nullptr);
            adminThreadStarted();
            gbPauseInProgress = 1;
            if (StartLauncherThread("PauseThread", PauseThread, nullptr, 0, &tidPauseThread) != 0) {
                gbPauseInProgress = 0;
                adminThreadEnded();
                failStartup(__LINE__, "Error: In Creating Pause Thread.", "The pause thread cannot be started");
            }
            // A resume (or stop) may come before main parks: decided under the lock the resume
            // takes, so that either main sees the pause withdrawn or the resume sees main parking
            // (a release before the park is kept for it). Parking after a withdrawn pause would
            // leave main parked for good, and a later stop would never reach it.
            EnterCriticalSection(&gmtThreadResume);
            const bool park = gnPauseLauncher == 1 && gnStopLauncher == 0;
            if (park) gbMainIsSuspended = 1;
            LeaveCriticalSection(&gmtThreadResume);
            if (park) SuspendThread(pthread_self());
            // The pause thread ends on its own once the pause is withdrawn; what it paused is
            // resumed only after it, so a late pause of the triggers cannot outlast the resume.
            while (gbPauseInProgress) sleepMs(kStopStepMs);
            resumeAfterPause();
            DoStat(GALV_STAT_STATE, GALV_STATE_RUNNING, nullptr);
            resumed = true;
        }
        while (gnThreadNo >= 1) sleepMs(500);
        if (firstPass) {
            if (GalvInitPendingProc) {
                gnPendingProcIndex = 0;
                pthread_t tid;
                adminThreadStarted();
                if (StartLauncherThread("GalvInitPendingProc", GalvInitPendingProc, &gnPendingProcIndex, 0, &tid) !=
                    0) {
                    adminThreadEnded();
                    const int err = errno;
                    note(__LINE__, err, "Error: In Creating GalvInitPendingProc Thread.");
                    trace(5111, "InitPendingProc", __LINE__);
                    reportCause(withErrno("The pending-run dispatcher thread cannot be started", err).c_str());
                    endStartup();
                }
                ttr[0].tidPendingProc = static_cast<uintptr_t>(tid);
                while (*static_cast<volatile int *>(&gnPendingProcIndex) != -1) sleepMs(10);
                note(__LINE__, 0, "Info- main(): Created 1 GalvInitPendingProc Threads.");
            }
            firstPass = false;
        }
        if (LLogStartUp) LLogStartUp(1);
        gnLauncherStartUp = 1;
        gnInitedLauncher = 1;
        // After a resume the state is running already: status clients get 5, then 4 once.
        if (!resumed) DoStat(GALV_STAT_STATE, GALV_STATE_RUNNING, nullptr);
        // Half a second, or less when a stop or pause comes.
        for (int i = 0; i < 500 / kStopStepMs && !gnStopLauncher && !gnPauseLauncher; ++i) sleepMs(kStopStepMs);
        if (tCnt != 0) {
            // Directory monitor: only when a count of watched directories is set from outside.
            const MonitorEnd end = watchDirectories(firstMonitorPass);
            firstMonitorPass = false;
            if (end != MonitorEnd::Pause) {
                note(__LINE__, 0, "DBG: Shutting down Launcher");
                getChangedDir(2, 0, nullptr);
                launcherExit(end == MonitorEnd::Failure ? -1 : 0);
            }
            continue;
        }
        for (;;) {
            if (gnAdminThreadNo < 1 || gnPauseLauncher == 1) break;
            if (gnStopLauncher == 1) {
                trace(2128, "", __LINE__);
                DoStat(GALV_STAT_STATE, GALV_STATE_STOPPING, nullptr);
                while (gnGalvTimerIsRunning == 1) sleepMs(kStopStepMs);
                note(__LINE__, 0, "main() - Warning: Shutting Down Launcher ...");
                launcherExit(0);
            }
            while (gbGalvTimerNotStarted == 1 && gnStopLauncher == 0) sleepMs(100);
            if (gnGalvTimerIsRunning == 1) {
                // Three seconds in short steps so a stop or pause is seen promptly.
                for (int i = 0; i < 30 && !gnStopLauncher && !gnPauseLauncher; ++i) sleepMs(100);
            } else {
                DoStat(GALV_STAT_STATE, GALV_STATE_STOPPING, nullptr);
                sleepMs(100);
            }
        }
        if (gnStopLauncher == 1) {
            trace(2128, "", __LINE__);
            DoStat(GALV_STAT_STATE, GALV_STATE_STOPPING, nullptr);
            while (gnGalvTimerIsRunning == 1) sleepMs(kStopStepMs);
            note(__LINE__, 0, "main() - Warning: Shutting Down Launcher ...");
            launcherExit(0);
        }
    }
}


// Logs the runs still pending on each watch, in the order of the list the watch uses.
void logPendingRuns() {
    for (uint32_t w = 0; w < se.dwCount && w < GALV_MAX_WATCHES; ++w) {
        TIMETORUN &slot = ttr[w];
        EnterCriticalSection(&slot.csPending);
        for (THREADPARAM *tp = slot.bByName ? slot.pByNameHead : slot.pPendingHead; tp;
             tp = slot.bByName ? tp->pNextByName : tp->pNext) {
            char text[80];
            snprintf(text, sizeof text, "all triggers = %d: (inputs follow)", static_cast<int>(tp->bReady));
            trace(2142, text, __LINE__);
            for (uint16_t i = 0; tp->pIO && i < tp->wInputs; ++i) {
                snprintf(text, sizeof text, "#%d = %d", i + 1, static_cast<int>(tp->pIO[i].bPresent));
                trace(2143, text, __LINE__);
                trace(2143, tp->pIO[i].szName, __LINE__);
            }
        }
        LeaveCriticalSection(&slot.csPending);
    }
}

void freePendingRuns() {
    if (!UnlinkPendingThread) return; // without the pending queue no run was ever queued
    for (uint32_t w = 0; w < se.dwCount && w < GALV_MAX_WATCHES; ++w) {
        TIMETORUN &slot = ttr[w];
        EnterCriticalSection(&slot.csPending);
        for (;;) {
            THREADPARAM *tp = slot.bByName ? slot.pByNameHead : slot.pPendingHead;
            if (!tp) break;
            UnlinkPendingThread(tp, w);
            FreeThreadParam(tp);
            free(tp);
        }
        LeaveCriticalSection(&slot.csPending);
        DeleteCriticalSection(&slot.csPending);
    }
}

} // namespace

extern "C" int SetMapStatus(void) { return gnStopLauncher ? 0 : 1; }

extern "C" int FreeLastTriggerFiles(void) { return 1; }
extern "C" void logLauncherConfigParams(void) {}
extern "C" int DoDebugRM(void) { return 0; }
extern "C" int DoDebugCM(void) { return 0; }
extern "C" void DoDebug(void) {}
extern "C" void DoDebug2(void) {}
extern "C" void DoDebug3(void) {}
extern "C" void DoDebug4(void) {}
extern "C" void DoDebug5(void) {}
extern "C" void DoDebug6(void) {}

extern "C" int testResume(void) {
    ResumeThread(tidGalvTimerThread);
    return 0;
}

extern "C" int testSuspend(void) {
    SuspendThread(pthread_self());
    for (;;) sleep(1);
}

extern "C" void checkSizes(void) {
    printf("\nSize of various types ...\n");
    printf("Sizeof char: %d\n", static_cast<int>(sizeof(char)));
    printf("Sizeof int: %d\n", static_cast<int>(sizeof(int)));
    printf("Sizeof PNAME: %d\n", static_cast<int>(sizeof(PNAME)));
    printf("Sizeof PFILE: %d\n", static_cast<int>(sizeof(PFILE)));
    printf("Sizeof BOOL: %d\n", static_cast<int>(sizeof(int)));
    printf("Sizeof UINT: %d\n", static_cast<int>(sizeof(unsigned)));
    printf("Sizeof WORD: %d\n", static_cast<int>(sizeof(uint16_t)));
    printf("Sizeof DWORD: %d\n", static_cast<int>(sizeof(uint32_t)));
    printf("Sizeof LONG: %d\n", static_cast<int>(sizeof(int32_t)));
    printf("Sizeof LPSTR: %d\n", static_cast<int>(sizeof(char *)));
    printf("Sizeof LPVOID: %d\n", static_cast<int>(sizeof(void *)));
    printf("Size of various structures ...\n");
    printf("Sizeof SYSTEM_EVENTS: %d\n", static_cast<int>(sizeof(SYSTEM_EVENTS)));
    printf("Sizeof EVENT_TRIGGER: %d\n", static_cast<int>(sizeof(EVENT_TRIGGER)));
    printf("Sizeof TIME_TRIGGER: %d\n", static_cast<int>(sizeof(TIME_TRIGGER)));
    printf("Sizeof EXEOPTS: %d\n", static_cast<int>(sizeof(EXEOPTS)));
    printf("Sizeof MAPINPUTCARDS: %d\n", static_cast<int>(sizeof(MAPINPUTCARDS)));
    printf("Sizeof MAPOUTPUTCARDS: %d\n", static_cast<int>(sizeof(MAPOUTPUTCARDS)));
}

extern "C" void closeLdebugFiles(void) {
    fnCloseAbortLog();
    if (ghGalvShm != -1) fnCloseShmFile(&ghGalvShm);
    if (ghGalvPid != -1) fnCloseShmFile(&ghGalvPid);
    if (ghGalvDebugMaps != -1) fnCloseQivsDebug(&ghGalvDebugMaps);
    if (ghGalvDebugInfo != -1) fnCloseDebug(&ghGalvDebugInfo);
    if (ghEventLog != -1) fnCloseTxt(&ghEventLog);
}

namespace {

constexpr int kSecondLauncherStatus = 1;

// Nothing of this home is touched before its pid file is locked: while another launcher lives on
// the home, this one leaves with one line on stderr. Without a usable home the later start-up
// steps report the cause.
void refuseSecondLauncher() {
    if (galvEnvSetup(0) != 0) return;
    long holder = 0;
    if (claimPidFile(&holder) != 1) return;
    if (holder > 0)
        fprintf(stderr, "launcher: not started: the launcher with process id %ld runs on the home %s (%s is locked)\n",
                holder, gszGalvHomeDir, szPidLockFile);
    else
        fprintf(stderr, "launcher: not started: another launcher runs on the home %s (%s is locked)\n",
                gszGalvHomeDir, szPidLockFile);
    fflush(stderr);
    _exit(kSecondLauncherStatus);
}

} // namespace

extern "C" int startupInit(void) {
    int rc = galvEnvSetup(0);
    if (rc != 0) return rc;
    lpMSProc = SetMapStatus;
    createLocks();
    initThreadSpecificData(&gpnTsd);
    qpiCriticalSectionInitialize(&csMapThread);
    csMapThreadCreated = true;
    snprintf(szPIDandTIME, sizeof szPIDandTIME, "_%d%ld_", static_cast<int>(getpid()), static_cast<long>(time(nullptr)));
    uUniqueFile = 0;
    if (fnOpenAbortLog() != 0) return 190;
    removeErrLog("/debug.log");
    removeHomeFile("/.launcherExitStatus");
    removeHomeFile("/events.txt");
    if (gbDebug1 || gbDebug2 || gbDebug3 || gbDebug4 || gbDebug5 || gbDebug6 || gbDebugRM) {
        int fd = gszQivsDebugFile[0] ? fnOpenQivsDebug(gszQivsDebugFile, 0) : fnOpenQivsDebug("/debug.log", 1);
        if (fd < 0) return 186;
        ghGalvDebugMaps = fd;
    }
    char name[64];
    snprintf(name, sizeof name, "/ioDebug_%d.log", static_cast<int>(getpid()));
    int debugFd = fnOpenDebug(name);
    if (debugFd < 0) {
        closeLdebugFiles();
        return 159;
    }
    if (debugFd > 0) ghGalvDebugInfo = debugFd;
    if (gnGalvDoFileLocks) {
        ghGalvShm = fnOpenShmFile("/.galvShm");
        if (ghGalvShm < 0) {
            closeLdebugFiles();
            return 155;
        }
        ghGalvPid = fnOpenShmFile("/.galvPid");
        if (ghGalvPid < 0) {
            closeLdebugFiles();
            return 158;
        }
        ghEventLog = fnOpenTxt("/events.txt");
        if (ghEventLog < 0) {
            closeLdebugFiles();
            return 189;
        }
    }
    rc = galvIPC_Setup();
    if (rc != 0) {
        note(__LINE__, 0, "Error - startupInit(); Unable To Open Shared Memory, Exiting.");
        closeLdebugFiles();
        return rc;
    }
    char text[300];
    snprintf(text, sizeof text,
             "MaxThreads = %d, TriggerTime = %d, InitPendingLow = %d, InitPendingHigh = %d, WatchMaxThreads = %d, "
             "DisableMaxThreads = %d",
             gnMaxThreads, gnTriggerTime, nInitPendingLow, nInitPendingHigh, gnWatchMaxThreads, gnDisableMaxThreads);
    trace(2105, text, __LINE__);
    snprintf(text, sizeof text, "Morvex CV Product Version: %s", kProductVersion);
    note(__LINE__, 0, text);
    time_t now = time(nullptr);
    char when[32] = {0};
    ctime_r(&now, when);
    when[strcspn(when, "\n")] = 0;
    snprintf(text, sizeof text, "LAUNCHER RUNNING: %s", when);
    note(__LINE__, 0, text);
    rc = genTsdKeyCreate();
    if (rc != 0) {
        closeLdebugFiles();
        return rc;
    }
    if (gbUseRunMapCache)
        InitializeRunMapTable(static_cast<unsigned>(dwRunMapTableMax), &lpfnRunMapTableFn, &lpfnDecUsageRunMapTableFn);
    return 0;
}

extern "C" void *PauseThread(void *) {
    initThreadSpecificData(&gpnTsd);
    RMPauseTriggers();
    RingAllWakeBells(); // the dispatcher and the time-event thread park at once
    // A pause asked for before main's first pass has no dispatcher yet, and a time-event thread
    // that still waits for the launcher to be initialised: neither can park, so neither is waited for.
    const bool dispatcherStarted = GalvInitPendingProc && ttr[0].tidPendingProc != 0;
    const bool timerLooping = gnInitedLauncher && gnGalvTimerIsRunning;
    while ((dispatcherStarted && !ttr[0].bPendingProcSuspended) || (timerLooping && !gbGalvTimerProcIsSuspended) ||
           !gbMainIsSuspended) {
        if (gnStopLauncher || !gnPauseLauncher) break;
        sleepMs(50);
    }
    if (!gnStopLauncher && gnPauseLauncher) {
        trace(2126, "threads suspended", __LINE__);
        // Runs handed to a worker that has not started them yet count as well: the pause is not
        // complete while one of them may still start.
        while ((galvStat.dwMapsRunning != 0 || gnThreadNo != 0) && !gnStopLauncher && gnPauseLauncher) sleepMs(100);
        if (!gnStopLauncher && gnPauseLauncher) {
            bReallyPaused = 1;
            trace(2126, "completed", __LINE__);
            DoStat(GALV_STAT_STATE, GALV_STATE_PAUSED, nullptr);
        }
    }
    gbPauseInProgress = 0;
    adminThreadEnded();
    return nullptr;
}

extern "C" void terminateLauncher(void) {
    EnterCriticalSection(&gmtThread);
    if (!gnStopLauncher) {
        LeaveCriticalSection(&gmtThread);
        return;
    }
    RingAllWakeBells(); // whatever set the stop: the dispatcher and the time-event thread end at once
    // The service connections are told to end only after this (launcherExit), and the signal
    // thread only below: waiting for them here would always take the full 8 seconds.
    for (int i = 0; i < 8000 / kStopStepMs && adminThreadsToWaitFor() > 0; ++i) sleepMs(kStopStepMs);
    trace(119, "", __LINE__);
    if (hrm) RMDestroy(hrm, static_cast<uint32_t>(getpid()));
    hrm = 0;
    trace(120, "", __LINE__);
    trace(117, "", __LINE__);
    if (hpt) DestroyTable(hpt);
    hpt = 0;
    trace(118, "", __LINE__);
    note(__LINE__, 0, "BEGIN: Wait for Threads To Complete ...");
    while (gnThreadNo >= 1) sleepMs(kStopStepMs);
    note(__LINE__, 0, "END: All Threads Have Completed.");
    logPendingRuns();
    if (mrah) {
        uint16_t error = 0;
        FreeResourceAliasTable(mrah, &error);
        mrah = nullptr;
    }
    if (pchangeHandle) {
        for (unsigned i = 0; i < tCnt; ++i) free(pchangeHandle[i]);
        free(pchangeHandle);
        pchangeHandle = nullptr;
    }
    // pthread_kill answers with the error number itself; errno is not set.
    int killRc = 0;
    if (!sigThreadStarted || gbSigThreadEnded || pthread_kill(tidSigHandler, 0) != 0) {
        note(__LINE__, 0, "Info- terminateLauncher(): Signal Handling Thread Not Found.");
    } else if ((killRc = pthread_kill(tidSigHandler, SIGINT)) == 0) {
        // Up to a second, in short steps: the thread says when it has ended.
        for (int i = 0; i < 1000 / kStopStepMs && !gbSigThreadEnded; ++i) sleepMs(kStopStepMs);
        if (gbSigThreadEnded)
            note(__LINE__, 0, "Info- terminateLauncher(): Signal Handling Thread Terminated.");
        else
            note(__LINE__, 0, "Error- terminateLauncher(): Signal Handling Thread Is Still Alive!.");
    } else {
        note(__LINE__, killRc, "Error- terminateLauncher(): Unable To Terminate Signal Handling Thread.");
        if (pthread_kill(tidSigHandler, 0) == 0) {
            if ((killRc = pthread_kill(tidSigHandler, SIGINT)) != 0)
                note(__LINE__, killRc, "Error- terminateLauncher(): 2nd Try, Unable To Terminate Signal Handling Thread.");
            else
                note(__LINE__, 0, "Info- terminateLauncher(): 2nd Try, Signal Handling Thread Not Found; All OK.");
        }
    }
    freePendingRuns();
    note(__LINE__, 0, "Info - TerminateLauncher(): Pending Threads Removed.");
    FreeLastTriggerFiles();
    trace(2139, "", __LINE__);
    trace(122, "", __LINE__);
    TerminateLUMOLog();
    if (DestroyTriggers) DestroyTriggers();
    if (gbUseRunMapCache) DestroyRunMapTable();
    if (FreePET) FreePET(se.ppEvents, se.dwCount);
    gnStopLauncher = 1;
    LeaveCriticalSection(&gmtThread);
}

extern "C" void launcherExit(int status) {
    note(__LINE__, 0, "Launcher Exiting Now.");
    gnStopLauncher = 1;
    galvWakeForStop();
    while (galvStat.dwMapsRunning != 0) sleepMs(kStopStepMs);
    if (WakeIdleWorkers) WakeIdleWorkers();
    terminateLauncher();
    if (csMapThreadCreated) {
        qpiCriticalSectionDestroy(&csMapThread);
        csMapThreadCreated = false;
    }
    DoStat(GALV_STAT_STATE, GALV_STATE_STOPPED, nullptr);
    // The stopped state is queued to the status clients by now; the connections send what they
    // hold and end, for at most 2 seconds, before their tables go.
    gnStopSocThreadsNow = 1;
    galvWakeServiceEnd();
    for (int i = 0; i < 2000 / kStopStepMs && galvServiceConnections() > 0; ++i) sleepMs(kStopStepMs);
    GalvStatTerminate();
    if (gnLauncherStartUp == 1 && LLogExitStatistics) LLogExitStatistics();
    LLogFree();
    if (gnGalvDoFileLocks) {
        int rc = closeShm(1);
        if (rc != 0) {
            ReportError("Error - launcherExit(); Unable To Close Shared Memory, Exiting.");
            if (status == 0) status = rc;
        }
    }
    updateLExitStatFile(status);
    if (gnGalvDoFileLocks) deleteProcCriticalSection(&gnShmSemID);
    if (gnGalvDoDebug) deleteProcCriticalSection(&gnDebugSemID);
    if (gnGalvDoDebug) deleteProcCriticalSection(&gnRmgrSemID); // its last user removes the set
    closeLdebugFiles();
    freeSuspendedList();
    close_lumoICU();
    if (gpidChildNo != -1 && kill(gpidChildNo, 0) == 0) kill(gpidChildNo, SIGKILL);
    removePidFile();
    exit(status);
}

namespace {

// "--help" or "-h" anywhere: a person asked how to start the launcher; nothing else is done.
bool asksForHelp(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
    return false;
}

void printUsage() {
    printf("Usage: launcher [flags] [system files]\n"
           "Runs the watches of every <home>/systems/*.gsl (or of the system files named) until SIGUSR1,\n"
           "SIGTERM or control command 1.\n\n"
           "Flags (the letter in either case, the value right after it):\n"
           "  -S<status>,<monitor>,<control>  service ports (defaults 2225,2226,2224)\n"
           "  -M<n>            MaxThreads: map runs at a time\n"
           "  -T[<n>]          TriggerTime: seconds a file written in place must stay unchanged\n"
           "  -P<n>            PauseTimeout\n"
           "  -L<letters>[=file]  report-log sections added to the INI's\n"
           "  -D<digits>[=file]   debug switches and trace-message log\n"
           "  -N=<file>        the INI file instead of <home>/config/lvx.ini\n"
           "  -C<file>         alias file\n"
           "  -G               global resource manager\n"
           "  -h, --help       this text\n\n"
           "Environment:\n"
           "  LVX_HOME_DIR      the home directory (required)\n"
           "  LVX_TMP_DIR       debug files and registry bookkeeping files (default /tmp)\n"
           "  LVX_DEBUG=TRUE    the debug file <tmp>/ioDebug_<pid>.log\n"
           "  LVX_FILE_LOCKING=TRUE  cross-process file locks\n\n"
           "The manual is README.md at the top of the source tree; every setting and flag is in\n"
           "docs/settings.md.\n");
}

}  // namespace

extern "C" int launcherMain(int argc, char **argv) {
    if (asksForHelp(argc, argv)) {
        printUsage();
        return 0;
    }
    setsid();
    gbGalvAPIinited = 1;
    gnInitedLauncher = 0;
    gnThreadNo = 0;
    gnAdminThreadNo = 0;
    bReallyPaused = 0;
    pchangeHandle = nullptr;
    tidMain = pthread_self();
    gpid = getpid();
    gpidNo = gpid;
    gnUidNo = static_cast<int>(geteuid());

    if (!init_lumoICU()) {
        printf("\nUnable to load string resource library\n");
        fprintf(stderr, "Launcher: start-up error: the message bundle (string resource library) cannot be loaded\n");
        exit(-1);
    }
    char *commandLine = joinArguments(argc, argv);
    if (!commandLine) {
        note(__LINE__, 0, "Unable To Allocate More Memory");
        fprintf(stderr, "Launcher: start-up error: no memory for the command line\n");
        launcherExit(-1);
    }
    gnPauseLauncher = 0;
    gnStopLauncher = 0;

    GetINIfile(commandLine, szINIfile);
    LLogHoldRemoval(1);
    bool iniFound = loadSettingsFromConfig() == 0;
    if (GetCommandLineFlags(commandLine) == 0) {
        fprintf(stderr, "Launcher: start-up error: no memory for the list of system files\n");
        return 1;
    }
    refuseIdleThreadLimit();
    refuseSecondLauncher();
    LLogHoldRemoval(0);
    // Without an INI file nobody chose the report-log sections; the start-up section still says
    // why the launcher did not start.
    if (!iniFound && wLLogType == 0 && gszGalvHomeDir[0]) LLogInit("S", 1);
    if (iniFound && ghProf) {
        INILoggingFlags(ghProf);
        myClosePrivateProfile(ghProf);
        ghProf = nullptr;
        // A trace log that cannot be opened stays silent on its own: the launcher runs on without it.
        if (int err = TraceLogOpenError()) {
            char cause[LVX_DEBUG_FILE_SIZE + 160];
            snprintf(cause, sizeof cause, "The trace-message log (DebugLog) cannot be opened: %s: %s", gszQivsDebugFile,
                     strerror(err));
            reportCause(cause);
        }
    }
    int rc = startupInit();
    if (rc != 0) {
        std::string cause = startupInitCause(rc);
        // The directory the variable names (or that it is not set) is what the user has to mend.
        const char *variable = rc == GALV_ERR_TMP_DIR ? "LVX_TMP_DIR" : rc == GALV_ERR_HOME_DIR ? "LVX_HOME_DIR" : nullptr;
        if (variable != nullptr) {
            const char *value = getenv(variable);
            cause += value != nullptr ? std::string(": ") + value : std::string(": ") + variable + " is not set";
        }
        cause += " (status " + std::to_string(rc) + ")";
        reportCause(cause.c_str());
        if (LLogStartUp) LLogStartUp(0);
        exit(rc);
    }
    trace(2104, commandLine, __LINE__);
    free(commandLine);

    if (makePidFile() != 0) {
        const int err = errno;
        note(__LINE__, 0, "Shutting Down, Error In Making PID File.");
        trace(5120, "", __LINE__);
        reportCause(withErrno((std::string("The pid file cannot be created: ") + szpidFile).c_str(), err).c_str());
        endStartup();
    }
    char text[300];
    snprintf(text, sizeof text, "%s -- process ID %d", kProductVersion, static_cast<int>(gpid));
    trace(103, text, __LINE__);
    trace(1103, text, __LINE__);
    trace(2103, text, __LINE__);
    trace(105, "", __LINE__);
    trace(1105, "", __LINE__);

    hrm = RMInit(szINIfile, CVLogMsg, 1, bglobalRM, 0);
    if (!hrm) {
        note(__LINE__, 0, "Error: hrm rminit Error.");
        reportCause((std::string("The resource manager cannot be initialised from ") + szINIfile).c_str());
        endStartup();
    }
    trace(1106, "", __LINE__);
    trace(106, "", __LINE__);
    trace(107, "", __LINE__);
    trace(1107, "", __LINE__);
    hpt = InitTable(szINIfile, CVLogMsg);
    if (!hpt) {
        note(__LINE__, 0, "Error: hpt InitTable Error.");
        reportCause((std::string("The trigger table cannot be initialised from ") + szINIfile).c_str());
        endStartup();
    }
    trace(1108, "", __LINE__);
    trace(108, "", __LINE__);

    snprintf(szAppName, sizeof szAppName, "%s", "Veltrane Corvel");
    snprintf(szTitleName, sizeof szTitleName, "%s", "Launcher for " LVX_PLATFORM_TITLE);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    lpfnExitFn = reinterpret_cast<void *>(GetExitFunction);
    DoStat(GALV_STAT_INIT, 0, nullptr);
    if (gethostname(szComputerName, sizeof szComputerName) != 0) {
        trace(4134, "", __LINE__);
        snprintf(szComputerName, sizeof szComputerName, "UNKNOWN");
    }
    szComputerName[sizeof szComputerName - 1] = 0;
    logLauncherConfigParams();
    if (LLogHeader) LLogHeader();
    trace(2140, szINIfile, __LINE__);
    if (!iniFound) {
        LLogAddNoIniToStartup(szINIfile);
        if (LLogConfigEnd) LLogConfigEnd();
        ReportError("Missing INI file.");
        if (LLogStartUp) LLogStartUp(0);
        launcherExit(-1);
    }
    long maxThreads = sysconf(_SC_THREAD_THREADS_MAX);
    if (maxThreads > 0) {
        snprintf(text, sizeof text, "Max. # Of Threads Currently Supported By System Per Process: %ld", maxThreads);
        note(__LINE__, 0, text);
    }
    if (!galvSetupThreadPriority())
        failStartup(__LINE__, "Error- main(): Unabe To Set Thread Priority.", "The thread priorities cannot be set");
    if (fnMainSetupSignals() != 0)
        failStartup(__LINE__, "Error: In Setting Up Signal Blocking.", "The launcher's signals cannot be blocked");
    adminThreadStarted();
    if (StartLauncherThread("SIGthread", SIGthread, nullptr, 5, &tidSigHandler) != 0) {
        adminThreadEnded();
        failStartup(__LINE__, "Error: In Creating Signal Handling Thread.", "The signal thread cannot be started");
    }
    sigThreadStarted = true;
    InstallFatalSignalHandlers(argv[0]);
    snprintf(text, sizeof text,
             "THREADPARAM = %d, THREADIO = %d, MAPSTORUN = %d, CARDINFO = %d, EXEOPTS = %d, EVENT_TRIGGER = %d, "
             "TIMETORUN = %d, MAPINPUTCARDS = %d, MAPOUTPUTCARDS = %d, ERRORSTATINFO = %d",
             static_cast<int>(sizeof(THREADPARAM)), static_cast<int>(sizeof(THREADIO)), static_cast<int>(sizeof(MAPSTORUN)),
             static_cast<int>(sizeof(CARDINFO)), static_cast<int>(sizeof(EXEOPTS)),
             static_cast<int>(sizeof(EVENT_TRIGGER)), static_cast<int>(sizeof(TIMETORUN)),
             static_cast<int>(sizeof(MAPINPUTCARDS)), static_cast<int>(sizeof(MAPOUTPUTCARDS)),
             static_cast<int>(sizeof(ERRORSTATINFO)));
    trace(1116, text, __LINE__);
    if (InitLibExit) InitLibExit();
    if (szResNameCfgFile[0]) {
        uint16_t error = 0;
        mrah = LoadResourceNameAliases(szResNameCfgFile, 1, &error, 0);
        trace(error ? 3105 : 2108, szResNameCfgFile, __LINE__);
    } else {
        trace(2141, "", __LINE__);
        mrah = nullptr;
    }
    uint32_t errorsBefore = dwLLogSUerrCnt;
    if (!ReadLauncherFile || ReadLauncherFile(&se) == 0) {
        note(__LINE__, 0, "ReadLauncherFile failed");
        trace(5113, "", __LINE__);
        reportCauseUnlessRecorded(errorsBefore, "The system files cannot be read");
        endStartup();
    }
    errorsBefore = dwLLogSUerrCnt;
    if (LoadTriggers && LoadTriggers(&se) == 0) {
        note(__LINE__, 0, "Loading triggers failed");
        trace(5114, "", __LINE__);
        reportCauseUnlessRecorded(errorsBefore, "The watches' maps and triggers cannot be loaded");
        endStartup();
    }
    // Before the triggers start: nothing of a dead launcher's runs may be taken for a new arrival.
    RemoveDeadLauncherFiles();
    if (gnDisableMaxThreads && gnWatchMaxThreads)
        gnMaxThreads = gnWatchMaxThreads * static_cast<int>(se.dwCount) + 1;
    DoStat(GALV_STAT_WATCHES, static_cast<int32_t>(se.dwCount), nullptr);
    DoStat(GALV_STAT_WATCH_DIRS, tCnt, nullptr);
    atexit(destroyLocks);
    if (FreeLibExit) atexit(FreeLibExit);
    InitSocketStuff();
    InitStartBuf();
    errorsBefore = dwLLogSUerrCnt;
    if (InitAdapters && InitAdapters() == 0) {
        note(__LINE__, errno, "InitAdapters Failed");
        reportCauseUnlessRecorded(errorsBefore, "The file triggers cannot be started");
        endStartup();
    }
    dwInstance = 1;
    dwMapCount = 0;
    if (initSuspendedList() != 0)
        failStartup(__LINE__, "Error: main() - Initialization Error", "The list of suspended threads cannot be set up");
    dwstarttime = GetTickCount();
    InitVThreadStuff();

    struct Listener {
        const char *name;
        LPTHREAD_START_ROUTINE routine;
        pthread_t *tid;
        const char *failure;
    } listeners[] = {
        {"GalvControlProcThread", GalvControlProcThread, &tidGalvControlThread, "Error: In Creating GalvControlProc Thread."},
        {"GalvStatProcThread", GalvStatProcThread, &tidGalvStatProcThread, "Error: In Creating GalvStatProc Thread."},
        {"GalvMonProcThread", GalvMonProcThread, &tidGalvMonProcThread, "Error: In Creating GalvMonProc Thread."},
    };
    for (const Listener &l : listeners) {
        adminThreadStarted();
        if (StartLauncherThread(l.name, l.routine, nullptr, 0, l.tid) != 0) {
            adminThreadEnded();
            failStartup(__LINE__, l.failure, (std::string("The service thread cannot be started: ") + l.name).c_str());
        }
    }
    // All three listeners have bound or given up, so a service that cannot listen is among the
    // start-up errors before the start-up is reported.
    while (!gbGalvMonProcIsReady || galvListenersReady() < 3) sleepMs(50);
    if (GalvTimerProc) {
        adminThreadStarted();
        if (StartLauncherThread("GalvTimerProc", GalvTimerProc, nullptr, 0, &tidGalvTimerThread) != 0) {
            adminThreadEnded();
            failStartup(__LINE__, "Error: In Creating GalvTimerProc Thread.", "The time-event thread cannot be started");
        }
    } else {
        // Without time events the launcher runs on its triggers alone.
        gbGalvTimerNotStarted = 0;
        gnGalvTimerIsRunning = 1;
    }
    mainLoop();
}
