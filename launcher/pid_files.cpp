#include "launcher/pid_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/launcher_settings.h"
#include "core/trace_log.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/file_modes.h"

extern "C" {
char szpidFile[LVX_PIDFILE_PATH_SIZE] = {0};
char szPidLockFile[LVX_PIDFILE_PATH_SIZE] = {0};
}

namespace {

const char kExitStatusName[] = ".launcherExitStatus";
// The pid file's name follows the trace-log name, so two launchers started with different flags
// would lock different pid files: the lock is on this name instead.
const char kLockName[] = ".launcherLock";

// Writes all of text (length n) to fd, retrying while interrupted. true when all was written.
bool WriteAll(int fd, const char *text, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        text += w;
        n -= (size_t)w;
    }
    return true;
}

// Reads up to 79 bytes from the start of fd, retrying while interrupted; -1 on failure.
ssize_t ReadNumberText(int fd, char *buf) {
    ssize_t r;
    do {
        r = read(fd, buf, 79);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) buf[r] = '\0';
    return r;
}

// "<number>" followed by its NUL byte, as the readers expect.
size_t NumberText(long value, char *buf, size_t size) {
    int n = snprintf(buf, size, "%ld", value);
    return (size_t)n + 1;
}

bool FileExists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The lock file stays open and exclusively locked for the whole life of the process: the lock is
// what tells a second launcher on this home that the first still lives.
int gPidLockFd = -1;
// What the lock file (or, from an older launcher, the pid file) held when this process took it
// over: a launcher of this home that died.
long gStalePid = 0;
time_t gStaleWritten = 0;

// The pid a file left by a dead launcher holds, with the file's time; false when none.
bool DeadLaunchersPid(int fd, const struct stat &st, long *pid, time_t *written) {
    char buf[80];
    if (st.st_size <= 0 || lseek(fd, 0, SEEK_SET) != 0 || ReadNumberText(fd, buf) <= 0) return false;
    const long value = atol(buf);
    if (value <= 0 || value == (long)getpid()) return false;
    *pid = value;
    *written = st.st_mtime;
    return true;
}

bool BuildPidFilePath() {
    char base[LVX_PIDFILE_PATH_SIZE];
    PidFileBaseName(gszQivsDebugFile, base, sizeof base);
    int n = snprintf(szpidFile, sizeof szpidFile, "%s/%s", gszGalvHomeDir, base);
    if (n < 0 || (size_t)n >= sizeof szpidFile) {
        // Never create a file under a cut name.
        szpidFile[0] = '\0';
        fnDoDebug(__FILE__, __LINE__, ENAMETOOLONG, "Unable to create PID file: ", base, 1);
        return false;
    }
    n = snprintf(szPidLockFile, sizeof szPidLockFile, "%s/%s", gszGalvHomeDir, kLockName);
    if (n < 0 || (size_t)n >= sizeof szPidLockFile) {
        szPidLockFile[0] = '\0';
        fnDoDebug(__FILE__, __LINE__, ENAMETOOLONG, "Unable to create PID file: ", kLockName, 1);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

void PidFileBaseName(const char *name, char *out, unsigned long outSize) {
    snprintf(out, outSize, ".launcherPID");
    if (!name) return;
    size_t len = strlen(name);
    // The last dot, not examining the first character.
    size_t dot = 0;
    for (size_t i = len; i-- > 1;)
        if (name[i] == '.') { dot = i; break; }
    if (dot == 0) return;
    // The last slash before the dot, again not examining the first character.
    size_t slash = 0;
    for (size_t i = dot; i-- > 1;)
        if (name[i] == '/') { slash = i; break; }
    if (slash == 0) return;
    snprintf(out, outSize, ".%.*sPID", (int)(dot - slash - 1), name + slash + 1);
}

int claimPidFile(long *holder) {
    if (holder) *holder = 0;
    if (gPidLockFd >= 0) return 0;
    if (!BuildPidFilePath()) return -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Only the launcher's user opens it: a lock that any user could take would stop the launcher.
        int fd = open(szPidLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, (mode_t)0600);
        if (fd < 0) {
            fnDoDebug(__FILE__, __LINE__, errno, "Unable to create PID file: ", szPidLockFile, 1);
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EWOULDBLOCK && holder) {
                char buf[80];
                if (ReadNumberText(fd, buf) > 0) *holder = atol(buf);
            }
            close(fd);
            if (err == EWOULDBLOCK) return 1;
            fnDoDebug(__FILE__, __LINE__, err, "Unable to lock PID file: ", szPidLockFile, 1);
            return -1;
        }
        // A launcher that ended between our open and our lock removed the file we hold: lock the
        // file that the name now gives.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(szPidLockFile, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            gPidLockFd = fd;
            if (!DeadLaunchersPid(fd, held, &gStalePid, &gStaleWritten)) {
                // A pid file without a lock file: left by a launcher that locked the pid file itself.
                int pf = open(szpidFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                struct stat st;
                if (pf >= 0 && fstat(pf, &st) == 0) DeadLaunchersPid(pf, st, &gStalePid, &gStaleWritten);
                if (pf >= 0) close(pf);
            }
            return 0;
        }
        close(fd);
    }
    fnDoDebug(__FILE__, __LINE__, EAGAIN, "Unable to lock PID file: ", szPidLockFile, 1);
    return -1;
}

int StalePidFile(long *pid, long *written) {
    if (gStalePid <= 0) return 0;
    if (pid) *pid = gStalePid;
    if (written) *written = (long)gStaleWritten;
    return 1;
}

int makePidFile(void) {
    if (gPidLockFd < 0) {
        long holder = 0;
        if (claimPidFile(&holder) != 0) return -1;
    }
    char text[32];
    size_t len = NumberText((long)getpid(), text, sizeof text);
    // The lock file holds a dead launcher's number or nothing: written again in place, so the lock stays.
    int lockFd = gPidLockFd;
    if (ftruncate(lockFd, 0) != 0 || lseek(lockFd, 0, SEEK_SET) != 0 || !WriteAll(lockFd, text, len)) {
        fnDoDebug(__FILE__, __LINE__, errno, "Error - makePidFile(): In Writing PID Info To File.", nullptr, 1);
        return -1;
    }
    // The pid file is made anew: whatever held its name before is removed first. The configured
    // mode, narrowed by the umask: a pid file anyone can write lets anyone name the process that a
    // stop script signals.
    unlink(szpidFile);
    int fd = open(szpidFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, (mode_t)(logFilePermissions & 07777));
    if (fd < 0) {
        fnDoDebug(__FILE__, __LINE__, errno, "Unable to create PID file: ", szpidFile, 1);
        return -1;
    }
    galvNarrowFileMode(fd, logFilePermissions);
    const bool ok = WriteAll(fd, text, len);
    const int err = errno;
    close(fd);
    if (!ok) {
        fnDoDebug(__FILE__, __LINE__, err, "Error - makePidFile(): In Writing PID Info To File.", nullptr, 1);
        return -1;
    }
    return 0;
}

int removePidFile(void) {
    if (szpidFile[0] && FileExists(szpidFile)) unlink(szpidFile);
    // Removed while still locked, so no second launcher locks a file that is about to go.
    if (gPidLockFd >= 0) {
        if (szPidLockFile[0]) unlink(szPidLockFile);
        close(gPidLockFd);
        gPidLockFd = -1;
    }
    return 0;
}

long getPidNo(void) {
    char path[LVX_PIDFILE_PATH_SIZE + 32];
    snprintf(path, sizeof path, "%s/.launcherPID", gszGalvHomeDir);
    if (!FileExists(path)) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fnDoDebug(__FILE__, __LINE__, errno, "Unable To Open PID File: ", path, 1);
        return -1;
    }
    char buf[80];
    ssize_t r = ReadNumberText(fd, buf);
    int err = errno;
    close(fd);
    if (r < 0) {
        fnDoDebug(__FILE__, __LINE__, err, "Error - getPidNo(): In Reading PID Info From File.", nullptr, 1);
        return -1;
    }
    return atol(buf);
}

int updateLExitStatFile(long status) {
    char *path = nullptr;
    if (!concatStrings(&path, gszGalvHomeDir, "/", kExitStatusName)) return 0;
    // An existing file is overwritten from its start, not truncated: the NUL ends the text.
    int fd = galvOpenLogFile(path, O_RDWR, logFilePermissions);
    if (fd < 0) {
        fnDoDebug(__FILE__, __LINE__, errno, "Unable To Create Launcher Status File: ", path, 1);
        free(path);
        return 0;
    }
    char text[32];
    size_t len = NumberText(status, text, sizeof text);
    bool ok = WriteAll(fd, text, len);
    int err = errno;
    close(fd);
    free(path);
    if (!ok) {
        fnDoDebug(__FILE__, __LINE__, err, "Error - makeLstatFile(): In Writing Launcher Status Info To File.", nullptr, 1);
        return 0;
    }
    return 1;
}

int getLExitStat(long *status) {
    char *path = nullptr;
    if (!concatStrings(&path, gszGalvHomeDir, "/", kExitStatusName)) return 0;
    if (!FileExists(path)) {
        fnDoDebug(__FILE__, __LINE__, 0, "getLExitStat()- Error: Exit Status File Not Found.", nullptr, 1);
        free(path);
        return 0;
    }
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fnDoDebug(__FILE__, __LINE__, errno, "getLExitStat()- Unable To Open Launcher Status File: ", path, 1);
        free(path);
        return 0;
    }
    char buf[80];
    ssize_t r = ReadNumberText(fd, buf);
    int err = errno;
    close(fd);
    free(path);
    if (r < 0) {
        fnDoDebug(__FILE__, __LINE__, err, "getLExitStat()- Error:  In Reading Launcher Exit Status Info.", nullptr, 1);
        return 0;
    }
    if (status) *status = atol(buf);
    return 1;
}

} // extern "C"
