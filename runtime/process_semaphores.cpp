#include "runtime/process_semaphores.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>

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

// Applies one group of steps atomically, repeating it while a signal interrupts it.
int applyOps(int id, struct sembuf *ops, size_t count)
{
    for (;;) {
        if (semop(id, ops, count) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

} // namespace

extern "C" int galvSemCreate(key_t key, int initial)
{
    if (key == 0 || key == (key_t)-1)
        return -1;
    for (;;) {
        int id = semget(key, 3, IPC_CREAT | 0666);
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
