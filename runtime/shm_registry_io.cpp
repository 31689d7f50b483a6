// Fixed-width text records and file helpers of the registry's bookkeeping files.
#include "runtime/shm_registry_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/debug_records.h"
#include "runtime/env_settings.h"

// Nothing is formatted unless gnGalvDoDebug is set. Text beyond 767 characters is cut by
// vsnprintf, so a long path shortens the message and cannot overrun the buffer.
void shmDebug(const char *source, long line, long errnum, const char *format, ...)
{
    if (!gnGalvDoDebug)
        return;
    char text[768];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fnDoDebug(source, line, errnum, text, nullptr, GALV_DEBUG_INFO);
}

// Returns 1 on success. On failure it returns 0 and leaves an empty string, which is what callers
// that ignore the result pass on.
int shmTmpPath(const char *name, char *out, size_t size)
{
    int n = snprintf(out, size, "%s/%s", gszGalvTmpDir, name);
    // The GALV_PATH_SIZE limit holds even when the caller's buffer is larger.
    if (n < 0 || static_cast<size_t>(n) >= size || n > GALV_PATH_SIZE - 1) {
        if (size)
            out[0] = '\0';
        return 0;
    }
    return 1;
}

int shmOpenTmpFile(const char *name, int create)
{
    char path[GALV_PATH_SIZE];
    if (!shmTmpPath(name, path, sizeof path))
        return -1;
    // The registry's files are this user's alone: made 0600, and an existing one is taken only
    // when it is a regular file of this user with no other name.
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    if (create) {
        // O_EXCL makes this call either create the file or fail. EEXIST is the one failure that
        // goes on to the plain open below, so an existing file is reused with its contents.
        fd = open(path, flags | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    if (fd < 0) {
        do {
            // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps the open from
            // waiting on a special file before its type is checked.
            fd = open(path, flags);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return -1;
    }
    struct stat st;
    // The checks use the descriptor, not the path, so they describe the very file that is returned
    // even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        int saved = errno;
        close(fd);
        SHM_DEBUG("shm_registry_io.cpp", 0, "Error - %s is not a regular file of this user; not used", path);
        errno = saved ? saved : EPERM;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Group and other bits are dropped from an existing file: 0644 & 0700 gives 0600.
    if (st.st_mode & 077)
        fchmod(fd, st.st_mode & 0700);
    return fd;
}

// Uses pread, so the file offset stays put. A result below length means end of file was reached;
// -1 is an error.
ssize_t shmReadAt(int fd, void *buffer, size_t length, off_t offset)
{
    size_t total = 0;
    char *p = static_cast<char *>(buffer);
    while (total < length) {
        ssize_t n = pread(fd, p + total, length - total, offset + static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

// Unlike shmReadAt this moves the file offset. A partial write counts as failure, though its bytes
// stay in the file.
int shmWriteAt(int fd, const void *buffer, size_t length, off_t offset)
{
    if (lseek(fd, offset, SEEK_SET) == static_cast<off_t>(-1))
        return 0;
    return galvIOWrite(fd, buffer, length) == static_cast<ssize_t>(length) ? 1 : 0;
}

off_t shmFileSize(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    return st.st_size;
}

char *shmReadWhole(int fd, size_t *length)
{
    *length = 0;
    off_t size = shmFileSize(fd);
    if (size < 0)
        return nullptr;
    // The extra byte keeps the request nonzero for an empty file. It is never set, so the block
    // has no terminator and callers must go by *length; they also free the block.
    char *block = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (!block)
        return nullptr;
    ssize_t got = shmReadAt(fd, block, static_cast<size_t>(size), 0);
    if (got < 0) {
        free(block);
        return nullptr;
    }
    *length = static_cast<size_t>(got);
    return block;
}

// A decimal number at the start of a zero-filled field.
static void putField(char *field, size_t width, long value)
{
    char text[24];
    int n = snprintf(text, sizeof text, "%ld", value);
    memset(field, 0, width);
    // A value as wide as the field leaves no zero after it: -2147483648 fills all 11 bytes. Longer
    // text loses its last digits.
    memcpy(field, text, static_cast<size_t>(n) < width ? static_cast<size_t>(n) : width);
}

// Copies the field first because a full one has no terminator and strtol would read past it. An
// empty field gives 0.
static long getField(const char *field, size_t width)
{
    char text[24];
    size_t n = width < sizeof text - 1 ? width : sizeof text - 1;
    memcpy(text, field, n);
    text[n] = '\0';
    return strtol(text, nullptr, 10);
}

// For number 0, uid 1000 and id 42, "0" goes to offset 3, "1000" to 6 and "42" to 18, with zeros
// filling each field.
void shmFormatIdRecord(char out[SHM_RECORD_SIZE], char flag, long number, long uid, long shmId)
{
    memset(out, 0, SHM_RECORD_SIZE);
    out[0] = flag;
    out[2] = '|';
    putField(out + 3, SHM_FIELD_NUMBER, number);
    out[5] = '|';
    putField(out + 6, SHM_FIELD_ID, uid);
    out[17] = '|';
    putField(out + 18, SHM_FIELD_ID, shmId);
    out[29] = '\n';
}

// Separators are not checked, and flag may be null when the caller does not need it.
void shmParseIdRecord(const char in[SHM_RECORD_SIZE], char *flag, ShmIdRecord *record)
{
    if (flag)
        *flag = in[0];
    record->lNumber = getField(in + 3, SHM_FIELD_NUMBER);
    record->lUid = getField(in + 6, SHM_FIELD_ID);
    record->lShmId = getField(in + 18, SHM_FIELD_ID);
}

void shmFormatPidRecord(char out[SHM_PID_RECORD_SIZE], long uid, long pid)
{
    memset(out, 0, SHM_PID_RECORD_SIZE);
    putField(out, SHM_FIELD_ID, uid);
    out[11] = '|';
    putField(out + 12, SHM_FIELD_ID, pid);
    out[23] = '\n';
}

void shmParsePidRecord(const char in[SHM_PID_RECORD_SIZE], long *uid, long *pid)
{
    *uid = getField(in, SHM_FIELD_ID);
    *pid = getField(in + 12, SHM_FIELD_ID);
}

// An empty pid file still holds one 24-byte record with -1 in both fields, so its size is not
// zero.
int shmWriteEmptyPidFile(int fd)
{
    if (fd < 0 || ftruncate(fd, 0) != 0)
        return 0;
    char rec[SHM_PID_RECORD_SIZE];
    shmFormatPidRecord(rec, -1, -1);
    return shmWriteAt(fd, rec, sizeof rec, 0);
}

const char *shmIdFileName(void)
{
    static thread_local char path[GALV_PATH_SIZE];
    shmTmpPath(".galvShm", path, sizeof path);
    return path;
}

// Has its own per-thread buffer, so this result and that of shmIdFileName can be held together.
const char *shmPidFileName(void)
{
    static thread_local char path[GALV_PATH_SIZE];
    shmTmpPath(".galvPid", path, sizeof path);
    return path;
}

// Repeats after short writes and signals. An error returns -1 even if earlier rounds already wrote
// some bytes.
ssize_t galvIOWrite(int fd, const void *buffer, size_t length)
{
    const char *p = static_cast<const char *>(buffer);
    size_t total = 0;
    while (total < length) {
        ssize_t n = write(fd, p + total, length - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}
