#include "runtime/process_semaphores.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include "platform/qpi/qpi.h"
#include "runtime/env_settings.h"

extern "C" {
int gnShmSemID = -1;
int gnDebugSemID = -1;
int gnRmgrSemID = -1;
int gnDirMonSemID = -1;
}

namespace {

constexpr int kSemLock = 0;
constexpr int kSemCounter = 1;
constexpr int kSemGuard = 2;
constexpr int kCounterFull = 10000;
// Every lock of a set is held for a few file operations at most: a wait this long means another
// process holds it and does not give it back, and the waiter gives up and says so.
constexpr long kLockWaitSeconds = 10;

// Applies one group of steps atomically, repeating it while a signal interrupts it, waiting at
// most kLockWaitSeconds in all; a time-out fails with EAGAIN and a line on stderr.
int applyOps(int id, struct sembuf *ops, size_t count)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kLockWaitSeconds;
    for (;;) {
        struct timespec now, left;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = deadline.tv_sec - now.tv_sec;
        left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        if (left.tv_sec < 0)
            left.tv_sec = left.tv_nsec = 0;
        if (semtimedop(id, ops, count, &left) == 0)
            return 0;
        if (errno == EAGAIN) {
            fprintf(stderr, "lvx: gave up after %ld s waiting for the process lock (semaphore set %d): another "
                            "process holds it\n", kLockWaitSeconds, id);
            fflush(stderr);
            errno = EAGAIN;
            return -1;
        }
        if (errno != EINTR)
            return -1;
    }
}

// The set for key, made for this user alone (0600). An existing set is used only when this user
// made and owns it (and is then narrowed to 0600); anything else is refused with a line on stderr
// naming the key and its owner.
int ownSet(key_t key)
{
    int id = semget(key, 3, IPC_CREAT | IPC_EXCL | 0600);
    if (id != -1 || errno != EEXIST)
        return id;
    id = semget(key, 3, 0);
    struct semid_ds ds;
    union {
        int val;
        struct semid_ds *buf;
    } arg;
    arg.buf = &ds;
    if (id == -1 || semctl(id, 0, IPC_STAT, arg) == -1) {
        fprintf(stderr, "lvx: the semaphore set with key 0x%08x belongs to another user (%s); not used\n",
                static_cast<unsigned>(key), strerror(errno));
        fflush(stderr);
        return -1;
    }
    if (ds.sem_perm.uid != geteuid() || ds.sem_perm.cuid != geteuid()) {
        fprintf(stderr, "lvx: the semaphore set with key 0x%08x (id %d, owner user %ld, made by user %ld, mode %03o) "
                        "is not this user's (%ld); not used: remove it (ipcrm -s %d) or set LVX_TMP_DIR to a "
                        "directory of your own\n",
                static_cast<unsigned>(key), id, static_cast<long>(ds.sem_perm.uid),
                static_cast<long>(ds.sem_perm.cuid), static_cast<unsigned>(ds.sem_perm.mode & 0777),
                static_cast<long>(geteuid()), id);
        fflush(stderr);
        errno = EPERM;
        return -1;
    }
    if (ds.sem_perm.mode & 077) {
        // This user's set from before the sets were private: no one else may use it from now on.
        ds.sem_perm.mode &= 0700;
        semctl(id, 0, IPC_SET, arg);
    }
    return id;
}

} // namespace

extern "C" int galvSemCreate(key_t key, int initial)
{
    if (key == 0 || key == (key_t)-1)
        return -1;
    for (;;) {
        int id = ownSet(key);
        if (id == -1)
            return -1;

        struct sembuf lockGuard[2] = {{kSemGuard, 0, 0}, {kSemGuard, 1, SEM_UNDO}};
        if (applyOps(id, lockGuard, 2) != 0) {
            if (errno == EINVAL || errno == EIDRM)
                continue; // removed by its last user in the meantime: create it again
            return -1;
        }

        int counter = semctl(id, kSemCounter, GETVAL);
        if (counter == -1)
            return -1;
        if (counter == 0) {
            // Fresh set: the lock is free and no process has it open yet.
            if (semctl(id, kSemLock, SETVAL, initial) == -1)
                return -1;
            if (semctl(id, kSemCounter, SETVAL, kCounterFull) == -1)
                return -1;
        }

        struct sembuf endCreate[2] = {{kSemCounter, -1, SEM_UNDO}, {kSemGuard, -1, SEM_UNDO}};
        if (applyOps(id, endCreate, 2) != 0)
            return -1;
        return id;
    }
}

extern "C" int galvSemClose(int id)
{
    struct sembuf closeOps[3] = {{kSemGuard, 0, 0}, {kSemGuard, 1, SEM_UNDO}, {kSemCounter, 1, SEM_UNDO}};
    if (applyOps(id, closeOps, 3) != 0)
        return -1;

    int counter = semctl(id, kSemCounter, GETVAL);
    if (counter < 0 || counter > kCounterFull)
        return -1;
    if (counter == kCounterFull)
        return galvSemRemove(id);

    struct sembuf unlockGuard[1] = {{kSemGuard, -1, SEM_UNDO}};
    return applyOps(id, unlockGuard, 1);
}

extern "C" int galvSemRemove(int id)
{
    return semctl(id, 0, IPC_RMID) == -1 ? -1 : 0;
}

extern "C" int galvSemOp(int id, int change)
{
    if (change == 0)
        return -1;
    struct sembuf op[1] = {{kSemLock, (short)change, SEM_UNDO}};
    return applyOps(id, op, 1);
}

extern "C" int galvSemWait(int id)
{
    return galvSemOp(id, -1);
}

extern "C" int galvSemSignal(int id)
{
    return galvSemOp(id, 1);
}

extern "C" int initProcCriticalSection(int project, int *id)
{
    if (project < GALV_SEM_PROJECT_FIRST || project > GALV_SEM_PROJECT_LAST || id == nullptr)
        return -1;
    if (gpszGalvTmpDir == nullptr || gpszGalvTmpDir[0] == '\0')
        return -1;
    // ftok keeps only the low 8 bits of the project number; 711..715 stay distinct.
    key_t key = ftok(gpszGalvTmpDir, project);
    if (key == (key_t)-1)
        return -1;
    *id = galvSemCreate(key, 1);
    return *id == -1 ? -1 : 0;
}

extern "C" int enterProcCriticalSection(int *id)
{
    return galvSemWait(*id);
}

extern "C" int leaveProcCriticalSection(int *id)
{
    return galvSemSignal(*id);
}

extern "C" int deleteProcCriticalSection(int *id)
{
    return galvSemClose(*id);
}

extern "C" int lockProcessResource(CRITICAL_SECTION *section, int *id)
{
    int rc = EnterCriticalSection(section);
    if (rc != 0)
        return rc;
    if (enterProcCriticalSection(id) != 0) {
        LeaveCriticalSection(section);
        return -1;
    }
    return 0;
}

extern "C" int unlockProcessResource(CRITICAL_SECTION *section, int *id)
{
    leaveProcCriticalSection(id);
    return LeaveCriticalSection(section);
}

extern "C" int getGalvTmpDirFile(char **path, const char *name)
{
    if (path == nullptr || *path != nullptr || name == nullptr)
        return -1;
    if (gpszGalvTmpDir == nullptr || gpszGalvTmpDir[0] == '\0')
        return -1;
    size_t dirLen = strlen(gpszGalvTmpDir);
    size_t nameLen = strlen(name);
    char *p = static_cast<char *>(GlobalAllocPtr(0, dirLen + 1 + nameLen + 1));
    if (p == nullptr)
        return -1;
    memcpy(p, gpszGalvTmpDir, dirLen);
    p[dirLen] = '/';
    memcpy(p + dirLen + 1, name, nameLen + 1);
    *path = p;
    return 0;
}
