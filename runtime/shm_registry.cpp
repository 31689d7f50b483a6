// Shared-memory registry: the segment, its pid list, growth, the bookkeeping files and the
// open and close of a process.
#include "runtime/shm_registry.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/process_semaphores.h"
#include "runtime/shm_registry_io.h"
#include "runtime/thread_data.h"

static const char kSrc[] = "shm_registry.cpp";

int gnUidNo = 0;
// Id of the segment this process works with, -1 when it has none. At -1, an open also runs the
// check for old segments. Attaching and detaching do not change it; the callers do.
int gnShmID = -1;
// Growth replaces the segment, so this pointer and every address derived from it must be fetched
// again after a successful growShm.
ShmRegistry *gpShm = nullptr;
// Copy of the in-use flag in the first byte of .galvShm. Reading the whole record sets it and
// writing the whole record stores it, so it must be right before such a write.
int gbShmIsLocked = 0;
int gnGalvShmExist = 0;
int ghGalvShmInfo = -1;

static uint64_t s_segSize = 0;  // size of the attached segment
static int s_registered = 0;    // this process's record is in .galvPid

// ---------------------------------------------------------------------------------------------
// Segment layout

static_assert(SHM_INITIAL_SIZE == 48 + 4 * SHM_PID_CAPACITY + 24 * SHM_FILE_CAPACITY, "segment size");
static_assert(sizeof(SHM_GUARD_TEXT) == SHM_GUARD_SIZE, "guard text with its zero");

// The fixed 48 bytes are the 24 before the pid list, 8 for the file capacity and file count, and
// 16 for the closing guard. With room for 10 pids and 5 files the size is 48 + 40 + 120 = 208. The
// 64-bit arithmetic keeps large 32-bit capacities from wrapping.
uint64_t shmSizeFor(uint64_t pidCapacity, uint64_t fileCapacity)
{
    return 48 + 4 * pidCapacity + 24 * fileCapacity;
}

uint32_t *shmPidList(ShmRegistry *shm)
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(shm) + 24);
}

// The place depends on dwPidCapacity, which must therefore be set before this or any accessor
// built on it is used. With 10 pid slots the file capacity lies at 24 + 40 = 64, the file count at
// 68 and the file table at 72.
uint32_t *shmFileCapacity(ShmRegistry *shm)
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(shm) + 24 + 4 * static_cast<size_t>(shm->dwPidCapacity));
}

uint32_t *shmFileCount(ShmRegistry *shm)
{
    return shmFileCapacity(shm) + 1;
}

ShmFileEntry *shmFileTable(ShmRegistry *shm)
{
    return reinterpret_cast<ShmFileEntry *>(shmFileCapacity(shm) + 2);
}

// Follows the last file slot, used or not, so both capacities must be set first. With 10 pid and 5
// file slots it starts at 72 + 120 = 192.
char *shmSecondGuard(ShmRegistry *shm)
{
    return reinterpret_cast<char *>(shmFileTable(shm) + *shmFileCapacity(shm));
}

// The checks run from front to back, each one proving that the next read stays inside the segment.
// The capacities come from shared memory and are not believed until they fit segSize.
int shmLayoutIsSound(const ShmRegistry *shm, uint64_t segSize)
{
    if (!shm || segSize < 32 + 2 * SHM_GUARD_SIZE)
        return 0;
    if (memcmp(shm->szGuard, SHM_GUARD_TEXT, SHM_GUARD_SIZE) != 0)
        return 0;
    ShmRegistry *s = const_cast<ShmRegistry *>(shm);
    uint64_t pidCap = shm->dwPidCapacity;
    // The file capacity sits behind the pid list, so the list and the 8 bytes after it must fit
    // before that word may be read.
    if (24 + 4 * pidCap + 8 > segSize)
        return 0;
    uint64_t fileCap = *shmFileCapacity(s);
    if (shmSizeFor(pidCap, fileCap) > segSize)
        return 0;
    return memcmp(shmSecondGuard(s), SHM_GUARD_TEXT, SHM_GUARD_SIZE) == 0 ? 1 : 0;
}

// Sets gpShm and the segment size on success and leaves both as they were on failure. It neither
// detaches an earlier segment nor sets gnShmID, so callers detach first and keep the id
// themselves.
ShmRegistry *shmAttachSegment(int id)
{
    if (id < 0)
        return nullptr;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return nullptr;
    // A segment another user made (or was given) is never used: its owner could change it under us.
    if (ds.shm_perm.cuid != geteuid() || ds.shm_perm.uid != geteuid()) {
        SHM_DEBUG(kSrc, 0, "Error - shared memory segment %d belongs to user %ld (made by %ld); not used", id,
                  static_cast<long>(ds.shm_perm.uid), static_cast<long>(ds.shm_perm.cuid));
        fprintf(stderr, "lvx: the registry's shared memory segment %d belongs to user %ld, not to this user (%ld); "
                        "not used\n", id, static_cast<long>(ds.shm_perm.uid), static_cast<long>(geteuid()));
        // Set after the messages, because printing may change errno and callers log it.
        errno = EPERM;
        return nullptr;
    }
    // Takes away group and other access from a segment that still has it: mode 0666 becomes 0600.
    if (ds.shm_perm.mode & 077) {
        ds.shm_perm.mode &= 0700;
        shmctl(id, IPC_SET, &ds);
    }
    void *p = shmat(id, nullptr, 0);
    // shmat signals failure with the address -1, not with null.
    if (p == reinterpret_cast<void *>(-1))
        return nullptr;
    gpShm = static_cast<ShmRegistry *>(p);
    s_segSize = ds.shm_segsz;
    return gpShm;
}

// Ends only this process's mapping; the segment itself and gnShmID remain, so a caller can still
// remove the segment by its id afterwards. Calling it with nothing attached does no harm.
void shmDetachSegment(void)
{
    if (gpShm)
        shmdt(gpShm);
    gpShm = nullptr;
    s_segSize = 0;
}

uint64_t shmAttachedSize(void)
{
    return s_segSize;
}

int shmProcessIsAlive(long pid)
{
    // Never a group or every process: only a real single pid is probed.
    if (pid <= 0 || pid > INT_MAX)
        return 0;
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
    // exists but may not be signalled, which counts as alive.
    if (kill(static_cast<pid_t>(pid), 0) == 0)
        return 1;
    return errno == EPERM ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Bookkeeping files

static int ensureIdFile(void)
{
    off_t size = shmFileSize(ghGalvShm);
    if (size < 0)
        return 0;
    if (size > 0)
        return 1;
    SHM_DEBUG(kSrc, 0, "Info - galvIOShmID() - Initializing File: %s", shmIdFileName());
    // An empty file gets a record meaning not in use, no owner and no segment, so a first open
    // reads a valid state instead of failing.
    char rec[SHM_RECORD_SIZE];
    shmFormatIdRecord(rec, 'N', 0, -1, -1);
    return shmWriteAt(ghGalvShm, rec, sizeof rec, 0);
}

// Operation 1 reads the record and any other value writes it. The in-use flag is not part of the
// caller's record: it travels through gbShmIsLocked in both directions, so a write made during an
// open keeps the 'Y' in place.
int galvIOShm(int op, ShmIdRecord *record)
{
    if (ghGalvShm < 0 || !record || !ensureIdFile())
        return 0;
    char rec[SHM_RECORD_SIZE];
    if (op == 1) {
        ssize_t got = shmReadAt(ghGalvShm, rec, sizeof rec, 0);
        // A short read counts as failure as well, but errno is logged only when the read itself
        // reported an error.
        if (got != SHM_RECORD_SIZE) {
            SHM_DEBUG(kSrc, got < 0 ? errno : 0, "Error - galvIOShm(); Unable To Read File: %s", shmIdFileName());
            return 0;
        }
        char flag = 0;
        shmParseIdRecord(rec, &flag, record);
        gbShmIsLocked = flag == 'Y' ? 1 : 0;
        return 1;
    }
    shmFormatIdRecord(rec, gbShmIsLocked == 1 ? 'Y' : 'N', record->lNumber, record->lUid, record->lShmId);
    if (!shmWriteAt(ghGalvShm, rec, sizeof rec, 0)) {
        SHM_DEBUG(kSrc, errno, "Error - galvIOShm(); Unable To Write File: %s", shmIdFileName());
        return 0;
    }
    return 1;
}

// Handles the first byte of .galvShm alone, leaving the ids untouched: operation 0 writes the flag
// and 1 reads it. The flag must hold 0 or 1 on entry even for a read. Any character other than 'N'
// reads as in use, and an empty file fails.
int galvIOShmUpdate(int op, int *flag)
{
    if (!flag || (*flag != 0 && *flag != 1))
        return 0;
    off_t size = shmFileSize(ghGalvShm);
    if (size <= 0)
        return 0;
    if (op == 0)
        return shmWriteAt(ghGalvShm, *flag ? "Y" : "N", 1, 0);
    if (op == 1) {
        char c = 0;
        if (shmReadAt(ghGalvShm, &c, 1, 0) != 1)
            return 0;
        *flag = c == 'N' ? 0 : 1;
        return 1;
    }
    return 0;
}

// Operation 1 stores this process's record and 2 removes it. It does not look for an existing
// record when storing, so the caller must make sure that it registers once.
int galvPidFileIO(int op)
{
    off_t size = shmFileSize(ghGalvPid);
    if (size < 0)
        return 0;
    char rec[SHM_PID_RECORD_SIZE];
    if (op == 1) {
        shmFormatPidRecord(rec, gnUidNo, gpidNo);
        off_t at = size;
        if (size == 0) {
            at = 0;
        } else if (size == SHM_PID_RECORD_SIZE) {
            // A single record with pid -1 is a placeholder for an empty list. It is overwritten at
            // offset 0, whereas a real record is kept and the new one goes after it.
            char old[SHM_PID_RECORD_SIZE];
            long uid, pid;
            if (shmReadAt(ghGalvPid, old, sizeof old, 0) != SHM_PID_RECORD_SIZE)
                return 0;
            shmParsePidRecord(old, &uid, &pid);
            if (pid == -1)
                at = 0;
        }
        if (!shmWriteAt(ghGalvPid, rec, sizeof rec, at)) {
            SHM_DEBUG(kSrc, errno, "Error - galvPidFileIO(); Unable To Write File: %s", shmPidFileName());
            return 0;
        }
        return 1;
    }
    if (op != 2)
        return 0;
    // There is no record to remove, so the call fails, but the placeholder is put back first.
    if (size == 0) {
        shmWriteEmptyPidFile(ghGalvPid);
        SHM_DEBUG(kSrc, 0, "Error - galvPidFileIO(): .galvPid File Has Size Of Zero.");
        return 0;
    }
    size_t length = 0;
    char *all = shmReadWhole(ghGalvPid, &length);
    if (!all) {
        SHM_DEBUG(kSrc, errno, "Error - galvPidFileIO(); Unable To Read File: %s", shmPidFileName());
        return 0;
    }
    // The division drops an incomplete record at the end of the file.
    size_t count = length / SHM_PID_RECORD_SIZE;
    size_t found = count;
    for (size_t i = 0; i < count; ++i) {
        long uid, pid;
        shmParsePidRecord(all + i * SHM_PID_RECORD_SIZE, &uid, &pid);
        if (pid == gpidNo) {
            found = i;
            break;
        }
    }
    int ok = 1;
    if (found == count) {
        SHM_DEBUG(kSrc, 0, "Error - galvPidFileIO(): Process Pid Number Not Found In File: %s", shmPidFileName());
        ok = 0;
    } else if (count == 1) {
        // The last remaining record is replaced by the placeholder form, so the file does not end
        // up with size zero.
        ok = shmWriteEmptyPidFile(ghGalvPid);
    } else {
        // The last record fills the gap and the file is then shortened. With 4 records and a match
        // at index 1, record 3 is copied to slot 1 and 3 records remain. Truncating only after a
        // successful copy keeps the moved record from being lost.
        if (found != count - 1)
            ok = shmWriteAt(ghGalvPid, all + (count - 1) * SHM_PID_RECORD_SIZE, SHM_PID_RECORD_SIZE,
                            static_cast<off_t>(found * SHM_PID_RECORD_SIZE));
        if (ok && ftruncate(ghGalvPid, static_cast<off_t>((count - 1) * SHM_PID_RECORD_SIZE)) != 0)
            ok = 0;
    }
    free(all);
    return ok;
}

// Tells whether another process with this user id is still listed. If not, otherUid receives the
// user id of the last record of a different user, or -1 when there is none; if so, otherUid is
// left unchanged. Placeholder records are skipped. The result is 0 only when the file cannot be
// read or holds less than one record.
int galvCheckPidFileSameUid(int *same, long *otherUid)
{
    size_t length = 0;
    char *all = shmReadWhole(ghGalvPid, &length);
    if (!all)
        return 0;
    if (length < SHM_PID_RECORD_SIZE) {
        free(all);
        return 0;
    }
    *same = 0;
    long other = -1;
    for (size_t i = 0; i + SHM_PID_RECORD_SIZE <= length; i += SHM_PID_RECORD_SIZE) {
        long uid, pid;
        shmParsePidRecord(all + i, &uid, &pid);
        if (pid == -1)
            continue;
        if (uid == gnUidNo) {
            // This process's own record does not count, so the check gives the same answer before
            // and after that record is removed.
            if (pid != gpidNo)
                *same = 1;
        } else {
            other = uid;
        }
    }
    free(all);
    if (!*same) {
        *otherUid = other;
        if (other == -1)
            SHM_DEBUG(kSrc, 0, "Error - galvCheckPidFileSameUid(): Process Uid: %ld, Not Found In Pid File.",
                      static_cast<long>(gnUidNo));
    }
    return 1;
}

// Replaces the owner field in .galvShm and nothing else. The value -1 is refused because it stands
// for no owner.
int galvUpdUidInShmFile(long uid)
{
    if (uid == -1)
        return 0;
    off_t size = shmFileSize(ghGalvShm);
    if (size <= 0)
        return 0;
    char rec[SHM_RECORD_SIZE];
    // A full record is formatted just to get the field's layout. Only the bytes from offset 6 are
    // written, so the other values given here never reach the file.
    shmFormatIdRecord(rec, 'N', 0, uid, -1);
    return shmWriteAt(ghGalvShm, rec + 6, SHM_FIELD_ID, 6);
}

// Brings both files back to the state without a registry. Truncating first removes anything beyond
// the new record. If the id file fails, the pid file is left alone.
int galvResetCurrShmFiles(void)
{
    if (ghGalvShm < 0 || ghGalvPid < 0)
        return 0;
    char rec[SHM_RECORD_SIZE];
    shmFormatIdRecord(rec, 'N', 0, -1, -1);
    if (ftruncate(ghGalvShm, 0) != 0 || !shmWriteAt(ghGalvShm, rec, sizeof rec, 0))
        return 0;
    return shmWriteEmptyPidFile(ghGalvPid);
}

// ---------------------------------------------------------------------------------------------
// Segment content

int galvMakeShm(size_t *size)
{
    // Only this user's processes may attach the registry.
    int id = shmget(IPC_PRIVATE, SHM_INITIAL_SIZE, IPC_CREAT | 0600);
    if (id < 0) {
        SHM_DEBUG(kSrc, errno, "Error - galvMakeShm() - shmget");
        gnShmID = -1;
        return 0;
    }
    *size = SHM_INITIAL_SIZE;
    // IPC_PRIVATE gives the segment no key that others could look up. They find it through the id,
    // which the caller must still write to .galvShm.
    gnShmID = id;
    return 1;
}

// Attaches the segment named by gnShmID and gives it its starting content. On failure the caller
// has to detach and remove it.
int galvInitShm(size_t size)
{
    if (size < SHM_INITIAL_SIZE || !shmAttachSegment(gnShmID))
        return 0;
    memset(gpShm, 0, size);
    memcpy(gpShm->szGuard, SHM_GUARD_TEXT, SHM_GUARD_SIZE);
    // Must come before the file accessors below, which work out their addresses from this
    // capacity.
    gpShm->dwPidCapacity = SHM_PID_CAPACITY;
    gpShm->dwPidCount = 1;
    // The creator enters itself as the first pid, so the open does not call galvUpdateShmList for
    // a new segment.
    shmPidList(gpShm)[0] = static_cast<uint32_t>(gpidNo);
    *shmFileCapacity(gpShm) = SHM_FILE_CAPACITY;
    *shmFileCount(gpShm) = 0;
    memcpy(shmSecondGuard(gpShm), SHM_GUARD_TEXT, SHM_GUARD_SIZE);
    return 1;
}

// Attaches the segment named in .galvShm without adding this process to the pid list or the pid
// file. Returns 0, or -1 when no segment is recorded or it cannot be attached.
int galvAttachToShm(void)
{
    ShmIdRecord rec;
    if (!galvIOShm(1, &rec) || rec.lShmId == -1)
        return -1;
    // Attaching overwrites gpShm, so an earlier mapping has to be released first or its address
    // would be lost.
    shmDetachSegment();
    if (!shmAttachSegment(static_cast<int>(rec.lShmId)))
        return -1;
    gnShmID = static_cast<int>(rec.lShmId);
    return 0;
}

// Each match is overwritten by the last entry, so the order of the table is not kept. The index
// stays put after a removal because the entry moved in may match too: pids 7, 9, 7 with 7 to
// remove leave only 9, with a count of 1 and 2 removed.
void removeShmFilesForOldPID(ShmFileEntry *entries, uint32_t *count, uint32_t pid, uint32_t *removed)
{
    *removed = 0;
    uint32_t i = 0;
    while (i < *count) {
        if (entries[i].dwPid == pid) {
            entries[i] = entries[*count - 1];
            memset(&entries[*count - 1], 0, sizeof(ShmFileEntry));
            --*count;
            ++*removed;
        } else {
            ++i;
        }
    }
}

// Takes this process's pid out by moving the last pid into its place and clearing the freed slot.
// One match is enough, since galvUpdateShmList does not add a pid twice. If the pid is absent,
// nothing changes.
void galvCleanShmPIDList(uint32_t *pids, uint32_t *count)
{
    if (*count == 0) {
        SHM_DEBUG(kSrc, 0, "Info - galvCleanShmPIDList(): File List Is Empty.");
        return;
    }
    for (uint32_t i = 0; i < *count; ++i) {
        if (pids[i] == static_cast<uint32_t>(gpidNo)) {
            pids[i] = pids[*count - 1];
            pids[*count - 1] = 0;
            --*count;
            return;
        }
    }
}

// Counts beyond their capacities mean a damaged segment; nothing may index with them.
static int countsAreSound(ShmRegistry *shm)
{
    return shm->dwPidCount <= shm->dwPidCapacity && *shmFileCount(shm) <= *shmFileCapacity(shm);
}

// Drops pids whose process is gone, together with their file entries. The result is 0 in every
// case, even when there is no segment or its counts are unsound and nothing was done.
int galvDeleteOldPIDs(void)
{
    if (!gpShm || !countsAreSound(gpShm))
        return 0;
    uint32_t *pids = shmPidList(gpShm);
    uint32_t count = gpShm->dwPidCount;
    uint32_t i = 0;
    while (i < count) {
        uint32_t pid = pids[i];
        // A zero pid is treated as a dead entry, and this process's own pid is kept without a
        // probe. Values above INT_MAX count as dead because shmProcessIsAlive rejects them.
        bool dead = pid == 0 || (pid != static_cast<uint32_t>(gpidNo) && !shmProcessIsAlive(pid));
        if (dead) {
            uint32_t removed = 0;
            removeShmFilesForOldPID(shmFileTable(gpShm), shmFileCount(gpShm), pid, &removed);
            pids[i] = pids[count - 1];
            pids[count - 1] = 0;
            --count;
            // Stored after each removal, so the shared count matches the list before the next pid
            // is probed.
            gpShm->dwPidCount = count;
        } else {
            ++i;
        }
    }
    return 0;
}

// Adds this process to the pid list unless it is already there, so repeated opens are harmless.
// Returns 0 or -1.
int galvUpdateShmList(int add)
{
    (void)add;
    if (!gpShm || !countsAreSound(gpShm))
        return -1;
    uint32_t *pids = shmPidList(gpShm);
    uint32_t count = gpShm->dwPidCount;
    for (uint32_t i = 0; i < count; ++i)
        if (pids[i] == static_cast<uint32_t>(gpidNo))
            return 0;
    if (count >= gpShm->dwPidCapacity) {
        // Growing with addSelf 1 already enters the pid in the new segment. The pids pointer
        // refers to the old, detached one by then, so nothing may be written through it here.
        if (growShm(SHM_GROW_PIDS, 1, nullptr) != 0) {
            SHM_DEBUG(kSrc, errno, "Note - galvUpdateShmList() - Unable To Grow PIDList");
            return -1;
        }
        return 0;
    }
    pids[count] = static_cast<uint32_t>(gpidNo);
    gpShm->dwPidCount = count + 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Growth

// Another process listed in .galvPid is alive (they still use the old segment).
static int othersAreAlive(void)
{
    int alive = 0;
    return galvPidsAreAlive(ghGalvPid, -1, &alive) && alive;
}

// After a failed growth: with other live users the files keep naming the old segment and this
// process goes back to it; alone, the files are reset and this process has no registry.
static void growFailed(int oldId, int slot)
{
    if (othersAreAlive()) {
        if (slot >= 0)
            galvFreeOldShmSlot(slot);
        // Set before the attempt, so the process is left without a registry if the old segment
        // cannot be attached again.
        gnShmID = -1;
        if (shmAttachSegment(oldId))
            gnShmID = oldId;
        return;
    }
    gpShm = nullptr;
    gnShmID = -1;
    galvResetCurrShmFiles();
}

// Moves the registry to a larger segment: a new one is filled from the old, the old id is handed
// to galvCleanupShmSlot, and .galvShm is then made to name the new one. The kind chooses which
// table gains one more block of slots. Returns 0, or 156 when .galvShm cannot be read, or -1 for
// other failures.
int growShm(int kind, int addSelf, const ShmFileEntry *entry)
{
    if (kind < SHM_GROW_PIDS || kind > SHM_GROW_BOTH || !gpShm || !countsAreSound(gpShm))
        return -1;
    ShmRegistry *old = gpShm;
    int oldId = gnShmID;
    uint64_t pidCap = old->dwPidCapacity, fileCap = *shmFileCapacity(old);
    uint64_t newPidCap = pidCap + (kind != SHM_GROW_FILES ? SHM_PID_CAPACITY : 0);
    uint64_t newFileCap = fileCap + (kind != SHM_GROW_PIDS ? SHM_FILE_CAPACITY : 0);
    // Keeps the new capacities well within the 32-bit fields that hold them.
    if (newPidCap > UINT32_MAX / 8 || newFileCap > UINT32_MAX / 32)
        return -1;
    size_t size = static_cast<size_t>(shmSizeFor(newPidCap, newFileCap));

    // Up to the detach further down the old segment is only read, so a failure here or in shmat
    // leaves the process attached to it as before.
    int newId = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (newId < 0) {
        SHM_DEBUG(kSrc, errno, "Error - growShmID() - shmget");
        return -1;
    }
    void *mem = shmat(newId, nullptr, 0);
    if (mem == reinterpret_cast<void *>(-1)) {
        SHM_DEBUG(kSrc, errno, "Error - growShmID() - shmat");
        shmctl(newId, IPC_RMID, nullptr);
        return -1;
    }
    ShmRegistry *grown = static_cast<ShmRegistry *>(mem);
    memset(grown, 0, size);
    memcpy(grown->szGuard, SHM_GUARD_TEXT, SHM_GUARD_SIZE);
    grown->dwPidCapacity = static_cast<uint32_t>(newPidCap);
    uint32_t pidCount = old->dwPidCount;
    memcpy(shmPidList(grown), shmPidList(old), 4 * static_cast<size_t>(pidCount));
    // The pid is added only when the pid list grows and the caller asked for it; growth for files
    // alone copies the list unchanged.
    if (kind != SHM_GROW_FILES && addSelf == 1 && pidCount < newPidCap)
        shmPidList(grown)[pidCount++] = static_cast<uint32_t>(gpidNo);
    grown->dwPidCount = pidCount;
    *shmFileCapacity(grown) = static_cast<uint32_t>(newFileCap);
    uint32_t fileCount = *shmFileCount(old);
    // Only the used entries are copied. The remaining slots are already zero from the memset.
    memcpy(shmFileTable(grown), shmFileTable(old), sizeof(ShmFileEntry) * fileCount);
    if (kind != SHM_GROW_PIDS && entry && fileCount < newFileCap)
        shmFileTable(grown)[fileCount++] = *entry;
    *shmFileCount(grown) = fileCount;
    memcpy(shmSecondGuard(grown), SHM_GUARD_TEXT, SHM_GUARD_SIZE);

    if (shmdt(old) != 0)
        SHM_DEBUG(kSrc, errno, "Error - growShm(); Unable To Detach From Shared Memory.");
    gpShm = nullptr;
    s_segSize = 0;

    ShmIdRecord rec;
    // Nothing in the files has changed yet, so the new segment is discarded and the process
    // returns to the old one.
    if (!galvIOShm(1, &rec)) {
        SHM_DEBUG(kSrc, errno, "Error - growShm(); Unable To Establish Shm Id Value From File: %s", shmIdFileName());
        // Detached directly, because gpShm does not point to the new segment yet and
        // shmDetachSegment would not release it.
        shmdt(grown);
        shmctl(newId, IPC_RMID, nullptr);
        if (shmAttachSegment(oldId))
            gnShmID = oldId;
        else
            gnShmID = -1;
        return 156;
    }
    int slot = -1;
    // The old id is handed over before .galvShm stops naming it; otherwise a stop in between would
    // leave no record of that segment. The slot is kept so that it can be freed if the next write
    // fails.
    if (!galvCleanupShmSlot(rec.lShmId, rec.lUid, SHM_RETIRE_GROWN, &slot)) {
        SHM_DEBUG(kSrc, 0, "Error - growShm(): Unable To Process Cleanup Of Shmid: %ld, Uid: %ld.", rec.lShmId,
                  rec.lUid);
        shmdt(grown);
        shmctl(newId, IPC_RMID, nullptr);
        growFailed(oldId, -1);
        return -1;
    }
    gpShm = grown;
    gnShmID = newId;
    s_segSize = size;
    ShmIdRecord now = {0, gnUidNo, newId};
    if (!galvIOShm(2, &now)) {
        SHM_DEBUG(kSrc, errno, "Error - growShm(); Unable To Write SHMID: %d To File: %s", newId, shmIdFileName());
        // By now gpShm points to the new segment, so the normal detach releases it. Then
        // growFailed frees the slot and returns to the old segment if other users are alive.
        shmDetachSegment();
        shmctl(newId, IPC_RMID, nullptr);
        gnShmID = -1;
        growFailed(oldId, slot);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Open

// Steps 7 to 10 of the open, with the in-use flag set.
static int doOpenLocked(long shmId)
{
    if (shmId != -1) {
        // An attachment is reused only if it belongs to the recorded id. Another process may have
        // grown the registry since, which leaves this one on a replaced segment.
        if (gnShmID != shmId || !gpShm) {
            shmDetachSegment();
            gnShmID = static_cast<int>(shmId);
            if (!shmAttachSegment(gnShmID)) {
                // Saved because the first message may change errno before the second one reports
                // it.
                int err = errno;
                SHM_DEBUG(kSrc, 0, "Error - doOpenShm(): Found Shm ID Of: %ld, But Unable To Attach.", shmId);
                SHM_DEBUG(kSrc, err, "Error - doOpenShm() - shmat");
                gnShmID = -1;
                return 170;
            }
        }
        // Dead pids go first, so their slots can be reused and the list grows only when it is full
        // of live ones.
        galvDeleteOldPIDs();
        if (galvUpdateShmList(1) != 0) {
            SHM_DEBUG(kSrc, 0, "Error - doOpenShm(); Problem With Updating Shm List, Exiting.");
            return 157;
        }
    } else {
        shmDetachSegment();
        gnShmID = -1;
        size_t size = 0;
        if (!galvMakeShm(&size)) {
            SHM_DEBUG(kSrc, 0, "Error - doOpenShm(); Unable Create Shared Memory.");
            return 169;
        }
        if (!galvInitShm(size)) {
            SHM_DEBUG(kSrc, errno, "Error - doOpenShm(); Unable To Initialize Shared Memory.");
            shmDetachSegment();
            // The detach left gnShmID in place, so it still names the segment to remove; it is
            // reset only afterwards.
            shmctl(gnShmID, IPC_RMID, nullptr);
            gnShmID = -1;
            return 134;
        }
        ShmIdRecord rec = {0, gnUidNo, gnShmID};
        if (!galvIOShm(2, &rec)) {
            SHM_DEBUG(kSrc, errno, "Error - doOpenShm(); Unable To Write SHMID: %d To File: %s", gnShmID,
                      shmIdFileName());
            // Without its id in .galvShm no other process could find the segment, so it is removed
            // again and the files are reset.
            shmDetachSegment();
            shmctl(gnShmID, IPC_RMID, nullptr);
            gnShmID = -1;
            galvResetCurrShmFiles();
            return 139;
        }
    }
    // A later open in the same process skips this step, so .galvPid does not get a second record
    // for it.
    if (!s_registered) {
        if (!galvPidFileIO(1)) {
            SHM_DEBUG(kSrc, errno, "Error - doOpenShm(): Unable To Update Pid File: %s, Exiting.", shmPidFileName());
            return 177;
        }
        s_registered = 1;
    }
    return 0;
}

static int doOpenShm(void)
{
    // Checks the recorded state first and changes the registry only once it is consistent. The
    // caller must hold the process lock. Failures are numbers from the run driver's range, so
    // GetRunDriverKey has a key for them: 156 gives "IoShmVerErr".
    ShmIdRecord rec;
    if (!galvIOShm(1, &rec)) {
        SHM_DEBUG(kSrc, errno, "Error - doOpenShm(); Unable To Establish Shm Id Value From File: %s", shmIdFileName());
        return 156;
    }
    long shmId = rec.lShmId, uid = rec.lUid;
    // Both fields at -1 mean that there is no registry yet, which is fine. An owner without a
    // segment is a contradiction and stops the open.
    if (shmId == -1 && uid != -1) {
        SHM_DEBUG(kSrc, 0, "Error - doOpenShm(); Missing Shm Id or Bad Uid In File: %s", shmIdFileName());
        return 182;
    }
    if (shmId != -1) {
        struct shmid_ds ds;
        // The recorded segment no longer exists, as after a restart of the machine. If no listed
        // process is alive, the files are reset and the open goes on to create a new segment; with
        // live processes it fails with 183 rather than starting a second registry beside theirs.
        if (shmctl(static_cast<int>(shmId), IPC_STAT, &ds) != 0) {
            SHM_DEBUG(kSrc, errno, "Info - doOpenShm(); Reboot?; Invalid Shm ID In File: %s.", shmIdFileName());
            int alive = 0;
            if (!galvPidsAreAlive(ghGalvPid, -1, &alive)) {
                SHM_DEBUG(kSrc, 0, "Error - doOpenShm(): Checking For Live Pids Against Invalid ShmId.");
                return 183;
            }
            if (alive) {
                SHM_DEBUG(kSrc, 0, "Error - doOpenShm(): Found Invalid ShmId With Live Pids.");
                return 183;
            }
            if (!galvResetCurrShmFiles())
                SHM_DEBUG(kSrc, errno, "Error - doOpenShm(): Unable To Reset One Or Both Files: %s and %s.",
                          shmIdFileName(), shmPidFileName());
            shmId = uid = -1;
        } else if (static_cast<long>(ds.shm_perm.uid) != uid) {
            SHM_DEBUG(kSrc, 0, "Error - doOpenShm(); Invalid Uid In File: %s", shmIdFileName());
            return 184;
        }
    }
    // Runs only while this process has no segment of its own, so a repeated open skips it.
    if (gnShmID == -1) {
        int kind = -1;
        if (!galvCheckOldShm(1, &kind)) {
            SHM_DEBUG(kSrc, 0, "Error - doOpenShm(); In Doing Old Shm Cleanup");
            return 185;
        }
    }
    if (shmId != -1 && !galvVerifyShm(&shmId, &uid)) {
        SHM_DEBUG(kSrc, 0, "Error - doOpenShm(); Shared Memory Verification, Aborting.");
        return 156;
    }
    // Read again because the steps above may have changed the file; the decision to attach or
    // create rests on this fresh id.
    if (!galvIOShm(1, &rec)) {
        SHM_DEBUG(kSrc, errno, "Error - doOpenShm(); Unable To Establish Shm Id Value From File: %s", shmIdFileName());
        return 156;
    }
    shmId = rec.lShmId;
    // The file is marked in use before the registry is changed and cleared afterwards. A process
    // that stops in between leaves the 'Y' behind.
    int flag = 1;
    if (!galvIOShmUpdate(0, &flag)) {
        SHM_DEBUG(kSrc, errno, "Error - Unable To Reset .galvShm File, Exiting.");
        return 147;
    }
    // Whole-record writes during the open or a growth take the flag from here and would otherwise
    // put an 'N' over the mark just set.
    gbShmIsLocked = 1;
    int rc = doOpenLocked(shmId);
    if (rc != 0) {
        // The mark is cleared after a failure too, while the code of the first error is what the
        // caller gets.
        flag = 0;
        if (!galvIOShmUpdate(0, &flag) && rc == 157)
            SHM_DEBUG(kSrc, errno, "Error - doOpenShm(): Unable To Reset File: %s, Exiting.", shmIdFileName());
        return rc;
    }
    flag = 0;
    if (!galvIOShmUpdate(0, &flag)) {
        SHM_DEBUG(kSrc, errno, "Error - Unable To Reset .galvShm File, Exiting.");
        return 147;
    }
    gnGalvShmExist = 1;
    return 0;
}

// Runs the open under the process lock. Failing to get the lock gives 150. Failing to release it
// gives 151, but only if the open itself succeeded, so an earlier error is not hidden.
int openShm(void)
{
    if (lockProcessResource(&gmtShm, &gnShmSemID) != 0)
        return 150;
    int rc = doOpenShm();
    if (unlockProcessResource(&gmtShm, &gnShmSemID) != 0 && rc == 0)
        rc = 151;
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Close

static int doCloseShm(int final)
{
    // With final 1 this process leaves the registry; with other values it only verifies and
    // attaches if needed. It sets the in-use flag and does not clear it, which is the job of
    // closeShm.
    long shmId = -1, uid = -1;
    if (!galvVerifyShm(&shmId, &uid)) {
        SHM_DEBUG(kSrc, 0, "Error - doCloseShm(); Shared Memory Verification, Aborting.");
        return 156;
    }
    int flag = 1;
    if (!galvIOShmUpdate(0, &flag)) {
        SHM_DEBUG(kSrc, errno, "Error - closeShm(); Unable To Set .galvShmUpdate File, Exiting.");
        return 147;
    }
    if (gnShmID == -1 || (!gpShm && !shmAttachSegment(gnShmID))) {
        SHM_DEBUG(kSrc, 0, "Error - closeShm(); Read empty SHMID From File .galvShm ");
        return 141;
    }
    if (final != 1)
        return 0;
    if (!countsAreSound(gpShm)) {
        SHM_DEBUG(kSrc, 0, "Error - doCloseShm(); Shared Memory Verification, Aborting.");
        return 156;
    }
    // What remains in the list after this decides the path: with no pid left the segment is
    // removed, otherwise only this process withdraws.
    galvCleanShmPIDList(shmPidList(gpShm), &gpShm->dwPidCount);

    ShmIdRecord rec;
    if (gpShm->dwPidCount == 0) {
        // From here on gpShm is null and the header can no longer be read; the removal below works
        // with gnShmID alone.
        shmDetachSegment();
        if (!galvIOShm(1, &rec)) {
            SHM_DEBUG(kSrc, errno, "Error - doCloseShm(); Unable To Establish Shm Id Value From File: %s",
                      shmIdFileName());
            return 156;
        }
        // The owner recorded in the file and the owner of the segment itself must both be this
        // user before the segment is removed.
        if (rec.lUid != gnUidNo) {
            SHM_DEBUG(kSrc, 0, "Error - doCloseShm(): Last Entry; Shm Owner Uid: %ld, Proc Uid: %ld.", rec.lUid,
                      static_cast<long>(gnUidNo));
            return 174;
        }
        struct shmid_ds ds;
        if (shmctl(gnShmID, IPC_STAT, &ds) != 0) {
            SHM_DEBUG(kSrc, errno, "Error - doCloseShm(); Unable To IPC_STAT Shm.");
            return 175;
        }
        if (static_cast<long>(ds.shm_perm.uid) != gnUidNo) {
            SHM_DEBUG(kSrc, 0, "Error - doCloseShm(); Shm Owner Uid: %ld, Proc Uid: %ld.",
                      static_cast<long>(ds.shm_perm.uid), static_cast<long>(gnUidNo));
            return 176;
        }
        if (shmctl(gnShmID, IPC_RMID, nullptr) != 0) {
            SHM_DEBUG(kSrc, errno, "Error - closeShm() - Unable To Remove Shared Memory.");
            return 174;
        }
        gnShmID = -1;
        // Resetting the files also drops this process's pid record, so a later open has to
        // register again.
        s_registered = 0;
        if (!galvResetCurrShmFiles())
            return 147;
        gnGalvShmExist = 0;
        return 0;
    }

    uint32_t removed = 0;
    // Entries still listed for this process would otherwise stay in the table after its pid has
    // gone.
    removeShmFilesForOldPID(shmFileTable(gpShm), shmFileCount(gpShm), static_cast<uint32_t>(gpidNo), &removed);
    if (removed)
        SHM_DEBUG(kSrc, 0, "Warning - doCloseShm(): Detected Remaining Files For This Process In File List.");
    if (!galvIOShm(1, &rec)) {
        SHM_DEBUG(kSrc, errno, "Error - doCloseShm(); Unable To Establish Shm Id Value From File: %s",
                  shmIdFileName());
        return 156;
    }
    // When the owner's last process leaves, ownership passes to a user who is still listed. If
    // user 500 leaves and .galvPid still holds a process of user 501, both the segment and the
    // file get 501. While another process of user 500 remains, nothing is changed.
    if (rec.lUid == gnUidNo) {
        int same = 0;
        long other = -1;
        if (!galvCheckPidFileSameUid(&same, &other)) {
            SHM_DEBUG(kSrc, errno, "Error - doCloseShm(); Error In Processing PID File: %s.", shmPidFileName());
            return 178;
        }
        if (!same) {
            struct shmid_ds ds;
            if (shmctl(gnShmID, IPC_STAT, &ds) != 0) {
                SHM_DEBUG(kSrc, errno, "Error - doCloseShm(); Unable To IPC_STAT Shm.");
                return 175;
            }
            if (static_cast<long>(ds.shm_perm.uid) != gnUidNo) {
                SHM_DEBUG(kSrc, 0, "Error - doCloseShm(); Shm Owner Uid: %ld, Proc Uid: %ld.",
                          static_cast<long>(ds.shm_perm.uid), static_cast<long>(gnUidNo));
                return 176;
            }
            // Kept for the message, since the field is overwritten on the next line.
            long before = static_cast<long>(ds.shm_perm.uid);
            ds.shm_perm.uid = static_cast<uid_t>(other);
            if (shmctl(gnShmID, IPC_SET, &ds) != 0) {
                int err = errno;
                SHM_DEBUG(kSrc, err, "doCloseShm(): Unable To Update Shared Memory Uid.");
                SHM_DEBUG(kSrc, err, "doCloseShm(): Shm Uid: %ld, Process Uid: %ld.", before,
                          static_cast<long>(gnUidNo));
                return 181;
            }
            // The file follows the segment, because an open compares the two owners and fails with
            // 184 when they differ.
            if (!galvUpdUidInShmFile(other)) {
                SHM_DEBUG(kSrc, errno, "Error- doCloseShm(): Unable To Update Uid In File: %s", shmIdFileName());
                return 180;
            }
        }
    }
    if (!galvPidFileIO(2)) {
        SHM_DEBUG(kSrc, errno, "Error- doCloseShm(): Unable To Remove My Pid From File: %s", shmPidFileName());
        return 177;
    }
    s_registered = 0;
    // This process no longer uses the segment: leave it so that the last user's removal frees it.
    shmDetachSegment();
    gnShmID = -1;
    return 0;
}

// Runs the close under the process lock, with 152 for a failed lock and 153 for a failed unlock.
// The in-use flag is cleared after success and failure alike, and the first error is the one
// returned.
int closeShm(int final)
{
    if (lockProcessResource(&gmtShm, &gnShmSemID) != 0)
        return 152;
    int rc = doCloseShm(final);
    int flag = 0;
    if (!galvIOShmUpdate(0, &flag)) {
        SHM_DEBUG(kSrc, errno, "Error - closeShm(); Unable To Reset .galvShmUpdate File, Exiting.");
        if (rc == 0)
            rc = 147;
    }
    if (unlockProcessResource(&gmtShm, &gnShmSemID) != 0 && rc == 0)
        rc = 153;
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Diagnostic dump

int galvViewShmList(void)
{
    // Writes the counts and capacities of the registry to galvshm.log. It sets up the directory,
    // critical sections, thread data and debug files that the registry calls rely on and takes
    // them down again at the end, so it must not run in a process that already has them in use.
    // Returns 0, or -1 when the directory or the registry is not available.
    if (galvGetEnvTmpDir("LVX_TMP_DIR", gszGalvTmpDir) != 0)
        return -1;
    InitializeCriticalSection(&gmtThreadData);
    InitializeCriticalSection(&gmtThreadIO);
    InitializeCriticalSection(&gmtDebug);
    InitializeCriticalSection(&gmtShm);
    InitializeCriticalSection(nullptr);
    initThreadSpecificData(&gpnTsd);

    ghGalvDebugInfo = fnOpenDebug("/ioDebug.log");
    ghGalvShmInfo = fnOpenDebug("/galvshm.log");

    int rc = 0;
    if (galvAttachToShm() != 0) {
        SHM_DEBUG(kSrc, 0, "INFO - galvViewShmList(); Shared Memory Not Found: OK.");
        rc = -1;
    } else {
        // Emptying the file first keeps the end of a longer earlier dump from remaining behind the
        // new text.
        if (ghGalvShmInfo > 0 && ftruncate(ghGalvShmInfo, 0) == 0 && countsAreSound(gpShm)) {
            char text[256];
            int n = snprintf(text, sizeof text,
                             "Quantity In ID List:   %d\nSize Of ID List:       %d\n"
                             "Quantity In File List: %d\nSize Of File List:     %d\n",
                             static_cast<int>(gpShm->dwPidCount), static_cast<int>(gpShm->dwPidCapacity),
                             static_cast<int>(*shmFileCount(gpShm)), static_cast<int>(*shmFileCapacity(gpShm)));
            shmWriteAt(ghGalvShmInfo, text, static_cast<size_t>(n), 0);
        }
        // With 0 the close leaves the pid list and the files' records as they are, so looking at
        // the registry does not remove it.
        if (closeShm(0) != 0)
            SHM_DEBUG(kSrc, 0, "Error - GalvViewShmList(); Unable To Close Shared Memory.");
    }
    if (ghGalvShmInfo > 0)
        fnCloseDebug(&ghGalvShmInfo);
    if (ghGalvDebugInfo > 0)
        fnCloseDebug(&ghGalvDebugInfo);
    DeleteCriticalSection(&gmtThreadData);
    DeleteCriticalSection(&gmtThreadIO);
    DeleteCriticalSection(&gmtDebug);
    DeleteCriticalSection(&gmtShm);
    DeleteCriticalSection(nullptr);
    // The key's destructor must not free the block a second time.
    threadSetSpecificData(nullptr);
    free(gpnTsd);
    gpnTsd = nullptr;
    return rc;
}
