/*
 * Turns process signals into the launcher's shared flags. Signals are first blocked by one of the
 * two set-up functions, then taken synchronously by the matching thread with sigwait, so the
 * reaction runs as ordinary thread code that may take locks. The full variant handles stop
 * requests and the exit of the child in gpidChildNo; the LCI variant reacts to SIGINT alone. The
 * sigUsr1, sigUsr2 and sigChld handlers act on the same flags and child pid from signal context,
 * and a timed read uses SIGALRM to break a blocking call.
 */
#include "launcher/signal_thread.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/suspended_threads.h"
#include "core/wake_bell.h"
#include "runtime/debug_records.h"
#include "runtime/stop_wake.h"
#include "runtime/thread_data.h"

extern "C" {
sigset_t galvSigSet;
// Starts at 1 and is cleared by SIGthreadLCI on SIGINT; nothing here sets it again.
volatile int gnDoStatusUpdate = 1;
volatile int gbSigThreadEnded = 0;
}

namespace {

void note(int line, int err, const char *text) { fnDoDebug(__FILE__, line, err, text, nullptr, 1); }

// Writes the records for one reaped child; used by the signal thread and sigChldHandler.
void reportChildStatus(pid_t pid, int status, bool reportZero) {
    char text[120];
    if (WIFSIGNALED(status)) {
        snprintf(text, sizeof text, "Child %ld terminated due to signal not caught.\n", static_cast<long>(pid));
        note(__LINE__, 0, text);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        snprintf(text, sizeof text, "Child %ld terminated, return status is %ld.\n", static_cast<long>(pid),
                 static_cast<long>(WEXITSTATUS(status)));
        note(__LINE__, 0, text);
    } else if (reportZero && WIFEXITED(status)) {
        snprintf(text, sizeof text, "Child %ld terminated normally, return status is zero.\n", static_cast<long>(pid));
        note(__LINE__, 0, text);
    }
}

// Reaps `pid` (or any child for -1) without waiting. Returns the reaped pid, 0 or -1.
pid_t reapChild(pid_t pid, bool reportZero) {
    int status = 0;
    pid_t rc;
    // WNOHANG keeps the signal thread from blocking on a child that is still running. An
    // interrupted call is repeated, so EINTR is not taken for a missing child.
    while ((rc = waitpid(pid, &status, WNOHANG)) == -1 && errno == EINTR)
        note(__LINE__, 0, "Warning - waitpid() call interrupted.");
    if (rc == -1) {
        note(__LINE__, errno, "Signal Error: unable to get child status.");
        return -1;
    }
    // Zero means that no matching child has ended yet. The callers then keep gpidChildNo, so a
    // later SIGCHLD tries the same pid again.
    if (rc == 0) return 0;
    if (WIFSTOPPED(status)) return 0;
    reportChildStatus(rc, status, reportZero);
    return rc;
}

// Checks the parked flag and resumes under gmtThreadResume, the lock ParkForPause also holds while
// it decides and sets its flag.
void releaseMainForStop() {
    EnterCriticalSection(&gmtThreadResume);
    if (gbMainIsSuspended == 1) ResumeThread(tidMain);
    LeaveCriticalSection(&gmtThreadResume);
}

} // namespace

// Call before other threads are created: they inherit the blocked mask. A thread that left these
// signals unblocked could receive them itself, and SIGthread's sigwait would miss them. Returns -1
// only when the mask cannot be set; failures while building the set are just logged.
extern "C" int fnMainSetupSignals(void) {
    if (sigemptyset(&galvSigSet) != 0) note(__LINE__, errno, "Signal Handler - Error: sigemptyset().");
    sigaddset(&galvSigSet, SIGINT);
    if (sigaddset(&galvSigSet, SIGUSR1) != 0) note(__LINE__, errno, "Signal Handler - Invalid Signal: SIGCUSR1.");
    // SIGTERM is what service managers and container runtimes send: it stops the launcher as
    // SIGUSR1 does instead of killing it with its runs' shadows and the pid file left behind.
    if (sigaddset(&galvSigSet, SIGTERM) != 0) note(__LINE__, errno, "Signal Handler - Invalid Signal: SIGTERM.");
    if (sigaddset(&galvSigSet, SIGCHLD) != 0) note(__LINE__, errno, "Signal Handler - Invalid Signal: SIGCHLD.");
    int rc = pthread_sigmask(SIG_BLOCK, &galvSigSet, nullptr);
    if (rc != 0) {
        note(__LINE__, rc, "Signal Handler - Error: THREAD_SIGMASK().");
        return -1;
    }
    return 0;
}

extern "C" void *SIGthread(void *) {
    initThreadSpecificData(&gpnTsd);
    for (;;) {
        int sig = 0;
        int rc = sigwait(&galvSigSet, &sig);
        if (rc != 0) {
            char text[80];
            snprintf(text, sizeof text, "Signal Handler - Error, Invalid Return Status: [%d].", rc);
            note(__LINE__, 0, text);
            continue;
        }
        if (sig == SIGINT) {
            // SIGINT ends the thread only once a stop is under way; before that it is consumed
            // without effect.
            if (gnStopLauncher == 1) break;
        } else if (sig == SIGCHLD) {
            if (gpidChildNo == -1) continue;
            // Waits for the tracked pid alone, so the exit status of other children stays
            // available to whoever started them. An exit status of 3 is logged, 0 is not; either
            // way the pid is forgotten.
            pid_t rcPid = reapChild(gpidChildNo, false);
            if (rcPid > 0) gpidChildNo = -1;
        } else if (sig == SIGUSR1 || sig == SIGTERM) {
            // The flag is set before the wakes, so a thread woken by them already sees the stop
            // instead of going back to wait.
            gnStopLauncher = 1;
            galvWakeForStop();
            RingAllWakeBells();
            if (gnPauseLauncher == 1) {
                // Cleared before releaseMainForStop, because a parked main thread could not act on
                // the stop.
                gnPauseLauncher = 0;
                releaseMainForStop();
            }
            note(__LINE__, 0, "Info- SIGthread(): Received Shutdown Command.");
        } else {
            char text[80];
            snprintf(text, sizeof text, "Signal Info: Received Signal - [%d].", sig);
            note(__LINE__, 0, text);
        }
    }
    note(__LINE__, 0, "Signal Info: Exiting SIGthread.");
    gnStopLauncher = 1;
    gbSigThreadEnded = 1;
    EnterCriticalSection(&gmtThreadCount);
    gnAdminThreadNo = gnAdminThreadNo - 1;
    LeaveCriticalSection(&gmtThreadCount);
    return nullptr;
}

// Empty on purpose: an installed handler makes SIGALRM interrupt the read, where the default
// action would end the process.
extern "C" void sigAlarmHandler(int) {}

// Returns what read returns; a timeout shows as -1 with errno EINTR. With seconds 0 no alarm is
// set and the read may block indefinitely. The alarm and the SIGALRM action belong to the whole
// process, so calls must not overlap, and an alarm set earlier by other code is replaced.
extern "C" ssize_t galvReadTimeout(int descriptor, void *buffer, size_t length, unsigned seconds) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = sigAlarmHandler; // no SA_RESTART: the alarm must interrupt the read
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    if (alarm(seconds) != 0) note(__LINE__, 0, "Warning: galvReadTimeout - Alarm Was Already Set.");
    ssize_t rc = read(descriptor, buffer, length);
    if (rc == -1 && errno == EINTR) note(__LINE__, 0, "Warning: galvReadTimeout - Read Timed Out.");
    // Kept across alarm and signal, which may change errno, so that the caller can still tell why
    // the read failed.
    int savedErrno = errno;
    alarm(0);
    signal(SIGALRM, SIG_DFL);
    errno = savedErrno;
    return rc;
}

// Works as a toggle: one SIGUSR1 pauses, the next resumes. The child is signalled on the pause
// only. SIGthread, in contrast, treats SIGUSR1 as a stop.
extern "C" void sigUsr1Handler(int) {
    note(__LINE__, 0, "sigUsr1Handler: Info - Received SIGUSR1.");
    if (gnPauseLauncher == 0) {
        note(__LINE__, 0, "Signal Handler - Pause Command Received.");
        gnPauseLauncher = 1;
        if (gpidChildNo != -1) kill(gpidChildNo, SIGUSR2);
    } else {
        note(__LINE__, 0, "Signal Handler - Resume Command Received.");
        gnPauseLauncher = 0;
    }
}

extern "C" void sigUsr2Handler(int) {
    note(__LINE__, 0, "sigUsr2Handler: Info - Received SIGUSR2.");
    note(__LINE__, 0, "Signal Handler - Shutdown Command Received.");
    if (gpidChildNo != -1) kill(gpidChildNo, SIGUSR2);
    gnStopLauncher = 1;
    gnDirMonShutdown = 1;
}

extern "C" void sigChldHandler(int) {
    note(__LINE__, 0, "sigPipeHandler: Info - Received SIGCHLD.");
    // With no tracked child this passes -1, and waitpid then reaps whichever child has ended. One
    // call reaps at most one child.
    pid_t target = gpidChildNo != -1 ? gpidChildNo : -1;
    pid_t rc = reapChild(target, true);
    if (rc > 0 && rc == gpidChildNo) gpidChildNo = -1;
}

// Blocks SIGINT alone, so other signals keep their current handling. As with the full set-up, it
// has to run before the threads that inherit the mask.
extern "C" int fnMainSetupSignalsLCI(void) {
    sigset_t set;
    if (sigemptyset(&set) != 0) note(__LINE__, errno, "Signal Handler - Error: sigemptyset().");
    sigaddset(&set, SIGINT);
    int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        note(__LINE__, rc, "Signal Handler - Error: THREAD_SIGMASK().");
        return -1;
    }
    return 0;
}

// Builds its own set, since fnMainSetupSignalsLCI does not fill galvSigSet. The loop has no exit:
// after SIGINT it clears the flag and waits again, so the thread lasts as long as the process.
extern "C" void *SIGthreadLCI(void *) {
    initThreadSpecificData(&gpnTsd);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    for (;;) {
        int sig = 0;
        int rc = sigwait(&set, &sig);
        char text[80];
        if (rc != 0) {
            snprintf(text, sizeof text, "Signal Handler - Error, Invalid Return Status: [%d].", rc);
            note(__LINE__, 0, text);
        } else if (sig == SIGINT) {
            gnDoStatusUpdate = 0;
        } else {
            snprintf(text, sizeof text, "Signal Info: Received Signal - [%d].", sig);
            note(__LINE__, 0, text);
        }
    }
    return nullptr;
}
