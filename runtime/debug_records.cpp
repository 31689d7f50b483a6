#include "runtime/debug_records.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "runtime/console.h"
#include "runtime/critical_sections.h"
#include "runtime/env_settings.h"
#include "runtime/file_modes.h"
#include "runtime/process_semaphores.h"
#include "runtime/thread_data.h"

extern "C" {
int gnGalvDoDebug = 0;
int gnGalvDoFileLocks = 0;
int32_t glMaxDebugFileSize = 2048;
int gpidNo = 0;

int ghGalvDebugInfo = -1;
int ghGalvDebugDirMon = -1;
int ghGalvDebugRmgr = -1;
int ghGalvDebugMaps = -1;
int ghGalvAbortLog = -1;
int ghEventLog = -1;
int ghGalvShm = -1;
int ghGalvPid = -1;

int row = 0;
}

namespace {

constexpr size_t kMaxPath = 259;      // longest path built from a directory and a name
constexpr size_t kLineBuf = 1024;     // the message line, both line ends included, fits in 1023
constexpr size_t kMessageRoom = 1014; // room for message and extra text inside the message line

void writeAll(int fd, const char *data, size_t len)
{
    // The record's writes are not examined beyond completing short writes.
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= (size_t)n;
    }
}

// Why the file open on fd may not be used as one of this user's own, or nullptr when it may: a
// regular file of the process's user with no second name (a hard link) elsewhere.
const char *notOwnFile(int fd, uid_t *owner)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "cannot be examined";
    *owner = st.st_uid;
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    if (st.st_uid != geteuid())
        return "belongs to another user";
    if (st.st_nlink != 1)
        return "has more than one name";
    return nullptr;
}

// Opens path as one of this user's own files, created with mode (the umask applies) or an
// existing one narrowed to it; never through a symbolic link and never blocking on a FIFO. -1
// with *why set when something else has the name.
int openOwnFile(const char *path, uint32_t mode, const char **why, uid_t *owner)
{
    *owner = (uid_t)-1;
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, (mode_t)(mode & 07777));
    if (fd < 0) {
        const int err = errno;
        static thread_local char text[96];
        snprintf(text, sizeof text, "cannot be opened (%s)", strerror(err));
        *why = err == ELOOP ? "is a symbolic link" : err == EISDIR ? "is a directory" : text;
        struct stat st;
        if (lstat(path, &st) == 0)
            *owner = st.st_uid;
        return -1;
    }
    *why = notOwnFile(fd, owner);
    if (*why != nullptr) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    galvNarrowFileMode(fd, mode);
    return fd;
}

void sayRefused(const char *path, const char *why, uid_t owner, const char *instead)
{
    char user[48] = "";
    if (owner != (uid_t)-1 && owner != geteuid())
        snprintf(user, sizeof user, " (owner: user %ld)", (long)owner);
    if (instead != nullptr)
        fprintf(stderr, "lvx: %s %s%s; this process writes %s instead\n", path, why, user, instead);
    else
        fprintf(stderr, "lvx: %s %s%s; only a regular file of this process's user (%ld) is used there: remove it, "
                        "or set LVX_TMP_DIR to a directory of your own\n",
                path, why, user, (long)geteuid());
    fflush(stderr);
}

// Opens without truncating or positioning. The launcher's files are its own user's: a private
// file (a debug log, the abort log) is created with the configured mode under the umask, the
// registry's bookkeeping files and the event file 0600; an existing one is only narrowed. In the
// temporary directory, which other users may share, a name that something else holds (another
// user's file, a link, a directory, a FIFO) is refused: a private file then goes to a fresh name
// of its own, created exclusively, and a bookkeeping file, whose name the user's processes must
// agree on, fails with a message naming it.
int openDiagnostic(const char *path, bool sharedTmp, bool bookkeeping = false)
{
    const uint32_t mode = bookkeeping ? 0600 : gdwLogFileMode;
    if (!sharedTmp)
        return galvOpenLogFile(path, O_RDWR | (bookkeeping ? O_NOFOLLOW : 0), mode);
    const char *why = nullptr;
    uid_t owner;
    int fd = openOwnFile(path, mode, &why, &owner);
    if (fd >= 0)
        return fd;
    if (bookkeeping) {
        sayRefused(path, why, owner, nullptr);
        return -1;
    }
    char other[512];
    int n = snprintf(other, sizeof other, "%s.%ld.XXXXXX", path, (long)geteuid());
    if (n < 0 || (size_t)n >= sizeof other)
        return -1;
    fd = mkostemp(other, O_CLOEXEC);
    if (fd < 0)
        return -1;
    galvNarrowFileMode(fd, mode);
    sayRefused(path, why, owner, other);
    return fd;
}

// "<dir>/<name without its first character>" into path; false when longer than 259 characters.
bool buildPath(char *path, size_t size, const char *dir, const char *name)
{
    if (dir == nullptr || name == nullptr)
        return false;
    const char *rest = name[0] ? name + 1 : name;
    size_t dirLen = strlen(dir), restLen = strlen(rest);
    size_t len = dirLen + 1 + restLen;
    if (len > kMaxPath || len >= size)
        return false;
    memcpy(path, dir, dirLen);
    path[dirLen] = '/';
    memcpy(path + dirLen + 1, rest, restLen + 1);
    return true;
}

void pagePrompt(const char *erase)
{
    fputs("Hit ENTER to continue", stderr);
    fflush(stderr);
    getchar();
    fputs(erase, stderr);
    fflush(stderr);
    row = 1;
}

} // namespace

extern "C" int ctimeMS(char *buffer)
{
    struct timeval tv;
    buffer[0] = '\0';
    if (gettimeofday(&tv, nullptr) != 0)
        return -1;
    time_t secs = tv.tv_sec;
    char text[64];
    if (ctime_r(&secs, text) == nullptr)
        return -1;
    // "Www Mmm dd hh:mm:ss yyyy\n": the microseconds go after the seconds (offset 19).
    size_t len = strcspn(text, "\n");
    if (len < 19)
        return -1;
    text[len] = '\0';
    char usec[16];
    snprintf(usec, sizeof usec, "%06ld", (long)(tv.tv_usec % 1000000));
    size_t restLen = len - 19;
    if (restLen > 6)
        restLen = 6; // " yyyy" and room for a five-digit year
    memcpy(buffer, text, 19);
    buffer[19] = '.';
    memcpy(buffer + 20, usec, 6);
    memcpy(buffer + 26, text + 19, restLen);
    buffer[26 + restLen] = '\0';
    return 0;
}

extern "C" int fnDD(const char *sourceFile, long line, long errnum, const char *message, const char *extra,
                    int fd)
{
    if (fd == -1)
        return -1;
    if (message == nullptr)
        message = "";
    if (sourceFile == nullptr)
        sourceFile = "";

    uint32_t apiRef = 0;
    if (gnInitTsdIsDone) {
        uint32_t *block = nullptr;
        if (threadGetSpecificData(&block) == 0 && block != nullptr)
            apiRef = *block;
    }

    off_t end = lseek(fd, 0, SEEK_END);
    if (end > (off_t)glMaxDebugFileSize) {
        lseek(fd, 0, SEEK_SET);
        if (ftruncate(fd, 0) != 0) {
            // An unshrinkable file still gets the record appended.
            lseek(fd, 0, SEEK_END);
        }
    }

    char timeText[40];
    ctimeMS(timeText);
    char buf[kLineBuf + 512];
    int n = snprintf(buf, sizeof buf, "PROCESS_ID: %ld, API_REF: %ld\n\tDate/Time: %s\n", (long)gpidNo,
                     (long)apiRef, timeText);
    writeAll(fd, buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);

    if (errnum != 0) {
        char errText[256];
        const char *e = strerror_r((int)errnum, errText, sizeof errText);
        n = snprintf(buf, sizeof buf, "FILE: %s, line: %ld, error: %ld\n  msg : [%s]\n", sourceFile, line,
                     errnum, e);
    } else {
        n = snprintf(buf, sizeof buf, "FILE: %s, line: %ld\n", sourceFile, line);
    }
    writeAll(fd, buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);

    char msgLine[kLineBuf];
    size_t pos = 0;
    size_t msgLen = strlen(message);
    auto put = [&](const char *s, size_t len) {
        memcpy(msgLine + pos, s, len);
        pos += len;
    };
    if (extra != nullptr) {
        if (msgLen > kMessageRoom - 1)
            msgLen = kMessageRoom - 1; // keep at least room for "[... " and the closing text
        size_t room = kMessageRoom - msgLen;
        size_t extraLen = strlen(extra);
        put("  ", 2);
        put(message, msgLen);
        if (extraLen <= room) {
            put("[", 1);
            put(extra, extraLen);
        } else {
            put("[... ", 5);
            put(extra + extraLen - (room - 1), room - 1);
        }
        put("]\n\n", 3);
    } else {
        if (msgLen == 0)
            return 0;
        size_t maxMsg = (kLineBuf - 1) - 12; // "  info: [" + "]\n" + "\n"
        if (msgLen > maxMsg)
            msgLen = maxMsg;
        put("  info: [", 9);
        put(message, msgLen);
        put("]\n\n", 3);
    }
    writeAll(fd, msgLine, pos);
    return 0;
}

extern "C" int fnDoDebug(const char *sourceFile, long line, long errnum, const char *message, const char *extra,
                         int kind)
{
    if (gnGalvDoDebug == 0)
        return 0;

    int fd;
    CRITICAL_SECTION *section;
    int *semId;
    switch (kind) {
    case GALV_DEBUG_INFO:
        fd = ghGalvDebugInfo;
        section = &gmtDebug;
        semId = &gnDebugSemID;
        break;
    case GALV_DEBUG_DIRMON:
        fd = ghGalvDebugDirMon;
        section = &gmtDirMon;
        semId = &gnDirMonSemID;
        break;
    case GALV_DEBUG_RMGR:
        fd = ghGalvDebugRmgr;
        section = &gmtRmgr;
        semId = &gnRmgrSemID;
        break;
    default:
        return -1;
    }
    if (fd == -1)
        return -1;

    if (lockProcessResource(section, semId) != 0)
        return -1;
    fnDD(sourceFile, line, errnum, message, extra, fd);
    if (unlockProcessResource(section, semId) != 0)
        return -1;
    return 0;
}

extern "C" int galv_printf(const char *text)
{
    if (text == nullptr)
        text = "";
    if (!bScreenControl) {
        fprintf(stderr, "%s", text);
        fflush(stderr);
        return 0;
    }

    char line[1024];
    size_t len = 0;
    for (const char *p = text; *p; ++p) {
        line[len++] = *p;
        if (*p == '\n') {
            fwrite(line, 1, len, stderr);
            len = 0;
            ++row;
            if (row >= nScreenLines - 1)
                pagePrompt("\r                       \r");
        } else if (len == sizeof line) {
            // A line longer than the buffer goes out in pieces; only its end counts as a line.
            fwrite(line, 1, len, stderr);
            len = 0;
        }
    }
    if (len > 0)
        fwrite(line, 1, len, stderr);
    if (row >= nScreenLines - 1)
        pagePrompt("\r                      \r");
    fflush(stderr);
    return 0;
}

extern "C" int fnOpenDebug(const char *name)
{
    if (!gnGalvDoDebug)
        return 0;
    char path[512];
    if (!buildPath(path, sizeof path, gpszGalvTmpDir, name))
        return -1;
    return openDiagnostic(path, true);
}

extern "C" int fnOpenAbortLog(void)
{
    ghGalvAbortLog = -1;
    struct stat st;
    if (gpszGalvTmpDir == nullptr || stat(gpszGalvTmpDir, &st) != 0)
        return -1;
    char path[512];
    if (!buildPath(path, sizeof path, gpszGalvTmpDir, "/lvxAbort.log"))
        return -1;
    int fd = openDiagnostic(path, true);
    if (fd < 0)
        return -1;
    ghGalvAbortLog = fd;
    return 0;
}

extern "C" int fnOpenTxt(const char *name)
{
    char path[512];
    if (!buildPath(path, sizeof path, gpszGalvHomeDir, name))
        return -1;
    return openDiagnostic(path, false, true);
}

extern "C" int fnOpenQivsDebug(const char *path, int inTmpDir)
{
    if (path == nullptr)
        return -1;
    if (!inTmpDir)
        return openDiagnostic(path, false);
    char full[512];
    if (!buildPath(full, sizeof full, gpszGalvTmpDir, path))
        return -1;
    return openDiagnostic(full, true);
}

extern "C" int fnOpenShmFile(const char *name)
{
    if (!gnGalvDoFileLocks)
        return 0;
    char *path = nullptr;
    if (getGalvTmpDirFile(&path, name) != 0)
        return -1;
    int fd = openDiagnostic(path, true, true);
    free(path);
    return fd;
}

extern "C" int fnCloseDebug(int *fd)
{
    if (gnGalvDoDebug && fd != nullptr) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
    return 0;
}

extern "C" void fnCloseAbortLog(void)
{
    if (ghGalvAbortLog != -1)
        close(ghGalvAbortLog);
    ghGalvAbortLog = -1;
}

extern "C" int fnCloseTxt(int *fd)
{
    if (fd != nullptr && *fd != -1) {
        close(*fd);
        *fd = -1;
    }
    return 0;
}

extern "C" int fnCloseQivsDebug(int *fd)
{
    if (fd != nullptr) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
    return 0;
}

extern "C" int fnCloseShmFile(int *fd)
{
    if (gnGalvDoFileLocks && fd != nullptr) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
    return 0;
}

extern "C" void fnDoAbortLog(const char *text)
{
    if (ghGalvAbortLog == -1)
        return;
    lseek(ghGalvAbortLog, 0, SEEK_END);
    time_t now = time(nullptr);
    char stamp[64];
    if (ctime_r(&now, stamp) == nullptr)
        stamp[0] = '\0';
    writeAll(ghGalvAbortLog, stamp, strlen(stamp));
    if (text != nullptr)
        writeAll(ghGalvAbortLog, text, strlen(text));
    writeAll(ghGalvAbortLog, "\n\n", 2);
    fnCloseAbortLog();
}
