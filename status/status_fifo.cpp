/*
 * Answers local clients over FIFOs with a snapshot of the launcher's status record. One thread
 * creates the server FIFO, gathers fixed-size requests from it and writes answers into FIFOs that
 * the clients have made beside it. A small table keeps the descriptors of known clients open
 * between requests; it lives on the service thread's stack and needs no lock. The shared record
 * and the administrative thread count are touched under their own locks. SIGPIPE has to be blocked
 * in the thread before the first answer is written.
 */
#include "status/status_fifo.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/suspended_threads.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/thread_data.h"
#include "core/status_record.h"

static_assert(sizeof(GalvStatRecord) == 124, "FIFO answer");
static_assert(sizeof(GalvStatRecord) <= PIPE_BUF, "an answer is written atomically");

namespace {

const char kServerFifo[] = "LSTATUS_FIFO";

// The caller passes its own __LINE__, so the debug record points at the failing step and not at
// this helper.
void note(int line, int err, const char *text) { fnDoDebug(__FILE__, line, err, text, nullptr, 1); }

// The size counts the slash and the terminating NUL: "/a" and "b" need 2 + 1 + 1 + 1 = 5 bytes.
// The caller frees the result, which is null when memory runs out.
char *joinPath(const char *dir, const char *name) {
    size_t size = strlen(dir) + 1 + strlen(name) + 1;
    char *path = static_cast<char *>(malloc(size));
    if (path != nullptr) snprintf(path, size, "%s/%s", dir, name);
    return path;
}

// One slot of the client table. A negative fd marks the slot free, and name has a meaning only
// while fd is open.
struct Client {
    char name[GALV_FIFO_NAME_FIELD];
    int fd = -1;
};

// A client names a FIFO in the service's own directory: a plain name, never a path.
bool plainName(const char *name) {
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Closing a free slot does nothing, so count falls once per open client and the final clean-up can
// run over the whole table.
void closeClient(Client &c, int &count) {
    if (c.fd < 0) return;
    close(c.fd);
    c.fd = -1;
    c.name[0] = '\0';
    --count;
}

// The answer never blocks the service: a client whose FIFO is full misses this record, and one
// that closed its end is not a signal to the process.
void writeRecord(const Client &c) {
    GalvStatRecord copy;
    // The record is copied under the lock and written after it is released, so the answer is
    // consistent and no system call is made while holding gmtStatus.
    EnterCriticalSection(&gmtStatus);
    copy = galvStat;
    LeaveCriticalSection(&gmtStatus);
    (void)!write(c.fd, &copy, sizeof copy);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    struct timespec none = {0, 0};
    // Takes back the SIGPIPE that a write to a closed FIFO leaves pending. The zero time-out makes
    // the call return at once when none is pending. This relies on serve() having blocked the
    // signal in this thread.
    while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
    }
}

// Opens the client's FIFO for writing without waiting for its reader and without following links;
// -1 unless it is a FIFO.
int openClient(const char *dir, const char *name) {
    if (!plainName(name)) return -1;
    char *path = joinPath(dir, name);
    if (path == nullptr) return -1;
    int fd;
    do {
        // With O_NONBLOCK a write-only open fails with ENXIO when nobody reads the FIFO, so a
        // client must have its reading end open before it sends a request.
        fd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    free(path);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool clientFifoExists(const char *dir, const char *name) {
    char *path = joinPath(dir, name);
    // When memory runs out the FIFO counts as present, so a shortage does not disconnect a client.
    if (path == nullptr) return true;
    struct stat st;
    bool exists = lstat(path, &st) == 0;
    free(path);
    return exists;
}

// Drops clients whose FIFO has been removed, then answers a known name through its open
// descriptor, and otherwise takes a free slot for a new client. The known names are searched
// before the limit is checked, so a connected client is still answered when the table is full.
void sendStatus(const char *dir, Client (&clients)[GALV_FIFO_CLIENTS], int &count, const char *name) {
    for (Client &c : clients)
        if (c.fd >= 0 && !clientFifoExists(dir, c.name)) closeClient(c, count);
    for (Client &c : clients) {
        if (c.fd >= 0 && strcmp(c.name, name) == 0) {
            writeRecord(c);
            return;
        }
    }
    if (count >= GALV_FIFO_CLIENTS) {
        note(__LINE__, 0, "Info - GalvStatPipeProc(): Reached Maximun # Of Status Monitors.");
        return;
    }
    // Below the limit of two at least one slot is free, so if slot 0 is taken slot 1 must be open
    // for use. When client 0 leaves while client 1 stays, count is 1 and the next newcomer gets
    // slot 0.
    int slot = clients[0].fd < 0 ? 0 : 1;
    int fd = openClient(dir, name);
    if (fd < 0) {
        if (slot == 0) {
            char text[96];
            snprintf(text, sizeof text, "Error - GalvStatPipeProc(): Unable To Open Client Pipe; [%s]", name);
            note(__LINE__, errno, text);
        } else {
            note(__LINE__, errno, "Error - GalvStatPipeProc(): Unable To Open Client Pipe.");
        }
        return;
    }
    Client &c = clients[slot];
    c.fd = fd;
    snprintf(c.name, sizeof c.name, "%s", name);
    ++count;
    writeRecord(c);
}

int openServerEnd(const char *path, int flags) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void serve(const char *path) {
    // Writing to a client that left must not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    // Opened for writing as well, so that a read never sees end-of-file between clients.
    int reader = openServerEnd(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    // The reader has to be opened first: this blocking write-only open would otherwise wait until
    // some process opened the FIFO for reading.
    int writer = reader >= 0 ? openServerEnd(path, O_WRONLY | O_NOFOLLOW) : -1;
    struct stat st;
    if (reader < 0 || writer < 0 || fstat(reader, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        note(__LINE__, errno, "Error - GalvStatPipeProc(): Unable to open Status Pipe.");
        if (reader >= 0) close(reader);
        if (writer >= 0) close(writer);
        return;
    }
    const char *slash = strrchr(path, '/');
    char dir[PATH_MAX];
    // Keeps the part before the last slash, where client FIFOs are looked up:
    // "/x/data/LSTATUS_FIFO" gives "/x/data".
    snprintf(dir, sizeof dir, "%.*s", slash != nullptr ? (int)(slash - path) : 0, path);

    Client clients[GALV_FIFO_CLIENTS];
    int count = 0;
    unsigned char request[GALV_FIFO_REQUEST];
    size_t got = 0;
    for (;;) {
        if (galvReadyToRead(&reader, 0) != 0) {
            if (gnStopLauncher == 1)
                note(__LINE__, 0, "Info: GalvStatPipeProc: Shutdown Detected, Thread Exiting.");
            else
                note(__LINE__, errno, "Error: GalvStatProcThread()- Failed Select.");
            break;
        }
        // Asks for no more than the rest of the current request, so a read never runs into the
        // next one. After 10 of the 24 bytes, got is 10 and the next read asks for 14.
        ssize_t n = read(reader, request + got, sizeof request - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            note(__LINE__, errno, "Leaving GalvStatPipeProc()");
            break;
        }
        // A stop that came during the wait ends the loop before the bytes just read are acted on.
        if (gnStopLauncher == 1) break;
        if (n == 0) {
            // Pauses half a second so that repeated empty reads do not turn the loop into a busy
            // one.
            usleep(500 * 1000);
            continue;
        }
        got += static_cast<size_t>(n);
        if (got < sizeof request) continue;
        got = 0;
        char name[GALV_FIFO_NAME_FIELD];
        memcpy(name, request, sizeof name);
        // The field comes from another process and may lack its terminator; cutting it at 19
        // characters keeps the string functions below inside the array.
        name[sizeof name - 1] = '\0';
        int32_t command;
        memcpy(&command, request + GALV_FIFO_NAME_FIELD, sizeof command);
        if (command == GALV_FIFO_LEAVE) {
            if (clients[0].fd >= 0 && strcmp(clients[0].name, name) == 0) {
                closeClient(clients[0], count);
                continue;
            }
            if (clients[1].fd >= 0 && strcmp(clients[1].name, name) == 0) {
                closeClient(clients[1], count);
                continue;
            }
            char text[96];
            snprintf(text, sizeof text, "Fifo1 Name Mismatch: %s", name);
            note(__LINE__, 0, text);
            if (clients[1].fd >= 0) {
                snprintf(text, sizeof text, "Fifo2 Name Mismatch: %s", name);
                note(__LINE__, 0, text);
            } else {
                note(__LINE__, 0, "Errror - GalvStatPipeProc(): Recevied Invalid FIFO Name: ");
            }
            command = GALV_FIFO_SEND_STATUS;
        }
        if (command != GALV_FIFO_SEND_STATUS) {
            note(__LINE__, 0, "Error - GalvStatPipeProc() - Invalid Client For Exiting Command.");
            continue;
        }
        sendStatus(dir, clients, count, name);
    }
    for (Client &c : clients) closeClient(c, count);
    close(writer);
    close(reader);
}

} // namespace

extern "C" int makeFifo(const char *name, char **path, mode_t mode, int withPid) {
    // A non-null *path is refused, so a path the caller still owns is not overwritten and leaked.
    if (path == nullptr || *path != nullptr || name == nullptr) return -1;
    char *dir = joinPath(gszGalvHomeDir, "data");
    if (dir == nullptr) {
        note(__LINE__, errno, "Error - makeFifo(): Creating FIFO Dir Path Name");
        return -1;
    }
    struct stat st;
    // EEXIST is accepted because another process may create the directory between the stat and the
    // mkdir.
    if (stat(dir, &st) != 0 && mkdir(dir, 0777) != 0 && errno != EEXIST) {
        note(__LINE__, errno, "Error - makeFifo(): Creating FIFO Directory.");
        free(dir);
        return -1;
    }
    char *fifo;
    if (withPid == 1) {
        char withNumber[NAME_MAX + 1];
        snprintf(withNumber, sizeof withNumber, "%s%ld", name, (long)getpid());
        fifo = joinPath(dir, withNumber);
        if (fifo == nullptr) note(__LINE__, errno, "Error - makeFifo(): Creating FIFO Name With PidNo.");
    } else {
        fifo = joinPath(dir, name);
        if (fifo == nullptr) note(__LINE__, errno, "Error - makeFifo(): Creating FIFO Name.");
    }
    free(dir);
    if (fifo == nullptr) return -1;
    // A FIFO left from an earlier run is reused. lstat does not follow links, so a symbolic link
    // of that name is refused even if it leads to a FIFO.
    if (mknod(fifo, mode | S_IFIFO, 0) != 0 && !(errno == EEXIST && lstat(fifo, &st) == 0 && S_ISFIFO(st.st_mode))) {
        note(__LINE__, errno, "Error - makeFifo():  Unable To Create FIFO.");
        free(fifo);
        return -1;
    }
    *path = fifo;
    return 0;
}

extern "C" void *GalvStatPipeProc(void *) {
    initThreadSpecificData(&gpnTsd);
    char *path = nullptr;
    if (makeFifo(kServerFifo, &path, 0666, 0) != 0) {
        note(__LINE__, errno, "Error - GalvStatPipeProc(): Unable To Create FIFO.");
    } else {
        serve(path);
    }
    free(path);
    // Reached after a failed creation as well as after serve() returns, so the count is lowered
    // once however the thread ends.
    EnterCriticalSection(&gmtThreadCount);
    gnAdminThreadNo = gnAdminThreadNo - 1;
    LeaveCriticalSection(&gmtThreadCount);
    return nullptr;
}
