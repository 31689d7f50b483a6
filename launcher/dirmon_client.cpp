/*
 * Runs the monitor as a child process and talks to it in fixed-size records over two pipes.
 * Starting checks the names, forks the child, sends the scan delay and the directories, then goes
 * straight on to the first query; a query writes one request and waits for one whole reply. The
 * two global descriptor pairs carry the state between calls, so a start must come before a query,
 * and after a stop a query fails at its send. The stop and pause flags are read around the wait,
 * and a monitor that announces its own end sets the stop flag here.
 */
#include "launcher/dirmon_client.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/launcher_globals.h"
#include "core/launcher_settings.h"
#include "core/suspended_threads.h"
#include "platform/qdirmon/dirmon_record.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"

extern "C" {
// -1 marks an end that is not open; closeFd and sendRecord both test for it.
int gfdToMon[2] = {-1, -1};
int gfdFromMon[2] = {-1, -1};
}

namespace {

void note(int line, int err, const char *text, const char *extra = nullptr) {
    fnDoDebug(__FILE__, line, err, text, extra, 1);
}

// Takes the descriptor by reference so that the global itself becomes -1: a second close then does
// nothing, and cannot hit a number the system has since given to another file.
void closeFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Writes the whole buffer. A monitor that has gone makes the write fail with EPIPE instead of
// raising SIGPIPE in the launcher: the signal is blocked around the write and a SIGPIPE it caused
// is consumed.
bool writeAll(int fd, const uint8_t *data, size_t n) {
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE already waiting before the write was not caused by it and must stay pending, so
    // its presence is remembered here.
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    size_t done = 0;
    bool ok = true;
    int err = 0;
    // A pipe may take only part of the buffer, so the loop goes on from done until all n bytes are
    // written.
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            err = errno;
            ok = false;
            break;
        }
        done += static_cast<size_t>(w);
    }
    // The signal has to be taken off before the old mask returns, or it would be delivered at the
    // moment of unblocking. The zero timeout keeps this from waiting.
    if (!ok && err == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The signal calls above may change errno, so the write's own error is put back for the
    // callers, which log it; after success errno is 0.
    errno = err;
    return ok;
}

// False means that the record could not be encoded, that the pipe is not open or that the write
// failed; only the last of these sets errno through writeAll.
bool sendRecord(uint32_t command, uint32_t value, const char *text) {
    dirmon::Record r;
    r.command = command;
    r.value = value;
    r.text = text ? text : "";
    uint8_t bytes[dirmon::kRecordSize];
    if (!dirmon::Encode(r, bytes)) return false;
    return gfdToMon[1] >= 0 && writeAll(gfdToMon[1], bytes, sizeof bytes);
}

// Moves descriptor fd onto target in the child; only async-signal-safe calls.
bool moveOnto(int fd, int target) {
    // dup2 onto the same number does nothing and would leave the close-on-exec flag set, so the
    // descriptor would vanish at exec; the flag is cleared by hand. In the other branch the copy
    // made by dup2 starts without the flag.
    if (fd == target) {
        int flags = fcntl(fd, F_GETFD);
        return flags >= 0 && fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    }
    if (dup2(fd, target) < 0) return false;
    close(fd);
    return true;
}

// Returns 0 once the child runs and has been sent its whole setup. Failures up to the fork release
// what was opened; a failed send afterwards returns -1 with the pipes open and the child's id
// recorded, and the stop command then closes the pipes.
int startMonitor(int count, char ***dirs) {
    if (count < 1 || !dirs || !*dirs) {
        note(__LINE__, 0, "getChangedDir - Error, No Directories To Monitor.");
        return -1;
    }
    // All names are checked before any pipe or process exists. A name may have at most kTextSize -
    // 1 characters, which leaves room for its terminator.
    for (int i = 0; i < count; ++i) {
        const char *d = (*dirs)[i];
        if (!d || strlen(d) >= dirmon::kTextSize) {
            note(__LINE__, 0, "getChangedDir - Error, Directory Name Does Not Fit The DirMon Record: ", d ? d : "");
            return -1;
        }
    }
    // Everything the child needs is prepared here: after fork it only redirects and executes.
    char *path = nullptr;
    if (!gszGalvHomeDir[0] || !concatStrings(&path, gszGalvHomeDir, "/bin/qdirmon", "") || !path) {
        note(__LINE__, errno, "getChangedDir - Error: concatStrings() error.");
        return -1;
    }
    if (access(path, X_OK) != 0) {
        note(__LINE__, errno, "getChangedDir - Error: Unable To Locate 'dirmon': ", path);
        free(path);
        return -1;
    }
    // With close-on-exec, programs started elsewhere in the launcher do not inherit these ends. A
    // stray copy of a write end would keep its reader from ever seeing end of file.
    if (pipe2(gfdToMon, O_CLOEXEC) != 0) {
        note(__LINE__, errno, "getChangedDir - Error: creating pipe.");
        gfdToMon[0] = gfdToMon[1] = -1;
        free(path);
        return -1;
    }
    if (pipe2(gfdFromMon, O_CLOEXEC) != 0) {
        note(__LINE__, errno, "getChangedDir - Error: creating pipe.");
        gfdFromMon[0] = gfdFromMon[1] = -1;
        closeFd(gfdToMon[0]);
        closeFd(gfdToMon[1]);
        free(path);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        note(__LINE__, errno, "getChangedDir - Error: fork error.");
        closeFd(gfdToMon[0]);
        closeFd(gfdToMon[1]);
        closeFd(gfdFromMon[0]);
        closeFd(gfdFromMon[1]);
        free(path);
        return -1;
    }
    if (pid == 0) {
        sigset_t none; // the launcher's blocked stop signals are not the monitor's
        sigemptyset(&none);
        // A signal mask survives exec, so it has to be emptied before the monitor is executed.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close(gfdToMon[1]);
        close(gfdFromMon[0]);
        int in = gfdToMon[0], out = gfdFromMon[1];
        // With standard input or output closed a pipe end may sit on the other's target.
        if (in == 1) in = fcntl(in, F_DUPFD_CLOEXEC, 3);
        // Example: with only standard output closed in the launcher, the first pipe's read end
        // becomes 1. Moving out onto 1 would overwrite it, so in is first duplicated to a number
        // of 3 or more.
        if (out == 0) out = fcntl(out, F_DUPFD_CLOEXEC, 3);
        // _exit leaves without running the launcher's exit handlers or flushing its copied stdio
        // buffers. The launcher notices such a failure as a broken pipe or an end of file.
        if (in < 0 || out < 0 || !moveOnto(out, 1) || !moveOnto(in, 0)) _exit(127);
        execl(path, "qdirmon", static_cast<char *>(nullptr));
        _exit(127);
    }
    // launcherExit uses this id to kill a monitor that is still there at the end.
    gpidChildNo = pid;
    free(path);
    // The launcher must drop the child's ends: while it held the reply pipe's write end itself,
    // read in queryMonitor could never report that the monitor has ended.
    closeFd(gfdToMon[0]);
    closeFd(gfdFromMon[1]);
    if (!sendRecord(dirmon::kCmdSetup, static_cast<uint32_t>(gnDirmonScanDelay), "")) {
        note(__LINE__, errno, "getChangedDir - Error: Writing Scan Delay Info To DirMon Pipe.");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const char *d = (*dirs)[i];
        // The last name carries its own command to close the list: of three directories the first
        // two go as kCmdSetup and the third as kCmdLastDir; a single directory is the last one at
        // once.
        uint32_t command = i == count - 1 ? dirmon::kCmdLastDir : dirmon::kCmdSetup;
        if (!sendRecord(command, static_cast<uint32_t>(strlen(d)), d)) {
            note(__LINE__, errno, "getChangedDir - Error: Writing Dir Info To DirMon Pipe.");
            return -1;
        }
    }
    return 0;
}

// Returns the number the monitor wrote as text in its reply, or -1. The range is not checked here;
// watchDirectories compares it with tCnt before using it as an index.
int queryMonitor() {
    if (!sendRecord(dirmon::kCmdQuery, 0, "")) {
        note(__LINE__, errno, "getChangedDir - Error: Writing Request For Dir Change Info To DirMon Pipe.");
        return -1;
    }
    // A failed wait ends the query only when a stop or pause is requested; otherwise it is noted
    // and the blocking read below does the waiting.
    if (galvReadyToRead(&gfdFromMon[0], 1) == -1) {
        if (gnStopLauncher == 1 || gnPauseLauncher == 1) {
            note(__LINE__, errno, "");
            return -1;
        }
        note(__LINE__, errno, "Error: getChangedDir() - select Failed For Input.");
    }
    // One reply is one whole record; a short read is continued until it is complete.
    uint8_t bytes[dirmon::kRecordSize];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = read(gfdFromMon[0], bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            note(__LINE__, errno, "getChangedDir - Error, Reading Pipe.");
            return -1;
        }
        if (n == 0) return -1; // the monitor has ended
        got += static_cast<size_t>(n);
    }
    // A stop or pause that came during the read discards the reply, which has been read in full,
    // so the pipe still stands at a record boundary.
    if (gnStopLauncher == 1 || gnPauseLauncher == 1) return -1;
    uint32_t command;
    // Copied byte by byte because the buffer gives no alignment guarantee for a 32-bit read.
    memcpy(&command, bytes + dirmon::kCommandOffset, sizeof command);
    if (command == dirmon::kCmdStop) {
        note(__LINE__, 0, "getChangedDir - Directory Monitor Is Shutting Down.");
        // With the flag set, watchDirectories takes the -1 for a requested stop and not for a
        // monitor failure.
        gnStopLauncher = 1;
        return -1;
    }
    // The extra byte ends the text even when the reply fills the whole field without a terminator.
    char text[dirmon::kTextSize + 1];
    memcpy(text, bytes + dirmon::kTextOffset, dirmon::kTextSize);
    text[dirmon::kTextSize] = '\0';
    return atoi(text);
}

// A failed send does not matter, since closing the write end also gives the monitor an end of
// file. Repeated calls do nothing because the ends are -1 by then.
void stopMonitor() {
    if (gfdToMon[1] >= 0) (void)sendRecord(dirmon::kCmdStop, 0, "");
    closeFd(gfdToMon[1]);
    closeFd(gfdFromMon[0]);
}

} // namespace

extern "C" int getChangedDir(int command, int count, char ***dirs) {
    // Cleared so that a caller that reports errno after -1 does not show an error left from
    // earlier work.
    errno = 0;
    switch (command) {
    case GALV_DIRMON_START:
        if (startMonitor(count, dirs) != 0) return -1;
        return queryMonitor();
    case GALV_DIRMON_QUERY: return queryMonitor();
    case GALV_DIRMON_STOP: stopMonitor(); return 0;
    default: {
        char text[64];
        snprintf(text, sizeof text, "getChangedDir - Error, Invalid Command: %d", command);
        note(__LINE__, errno, text);
        return -1;
    }
    }
}

extern "C" char *dirMonitorCheck(const char *dir) {
    if (!dir) {
        note(__LINE__, 0, "dirMonitorCheck - Error, Dir For Monitoring Is NULL.");
        return nullptr;
    }
    // F_OK asks only whether the path exists, not whether it is a directory or can be read.
    if (access(dir, F_OK) != 0) {
        note(__LINE__, errno, "dirMonitorCheck - Error, Unable To Access Dir For Monitoring.", dir);
        return nullptr;
    }
    char *copy = strdup(dir);
    if (!copy) note(__LINE__, errno, "dirMonitorCheck - Error, Unable To Malloc Memory For: ", dir);
    return copy;
}
