// Verification of the registry named in .galvShm and recovery of stale, corrupt and retired
// segments (.galvOldShm with its pid copies .galvPid<n>). Runs with the registry lock held.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/shm_registry.h"
#include "runtime/shm_registry_io.h"

static const char kSrc[] = "shm_registry_verify.cpp";
static const char kOldShm[] = ".galvOldShm";

// The buffer is thread_local, so the returned pointer outlives the call and threads do not
// overwrite each other's text.
static const char *oldShmPath(void)
{
    static thread_local char path[GALV_PATH_SIZE];
    shmTmpPath(kOldShm, path, sizeof path);
    return path;
}

// The number ties a pid copy to its record: slot 3 of .galvOldShm belongs with .galvPid3.
static void pidRecnoName(int slot, char *name, size_t size)
{
    snprintf(name, size, ".galvPid%d", slot);
}

// ---------------------------------------------------------------------------------------------
// Liveness

int galvPidsAreAlive(int fd, int slot, int *alive)
{
    (void)slot;
    *alive = 0;
    // An empty or unreadable pid file is a failure, not an answer of "nobody alive": galvRemoveShm
    // deletes a segment on that answer, so a lost list must not look like one.
    off_t size = shmFileSize(fd);
    if (size == 0) {
        SHM_DEBUG(kSrc, 0, "Error - galvPidsAreAlive(): .galvPid File Has Size Of Zero.");
        return 0;
    }
    size_t length = 0;
    char *all = size > 0 ? shmReadWhole(fd, &length) : nullptr;
    if (!all) {
        SHM_DEBUG(kSrc, errno, "Error - galvPidsAreAlive(); Unable To Read Pid File.");
        return 0;
    }
    // Whole records are examined and a torn tail is ignored: with 24-byte records a 60-byte file
    // is read at 0 and 24, and the last 12 bytes are skipped.
    for (size_t i = 0; i + SHM_PID_RECORD_SIZE <= length; i += SHM_PID_RECORD_SIZE) {
        long uid, pid;
        shmParsePidRecord(all + i, &uid, &pid);
        // -1 marks an empty record. The pid in gpidNo is passed over too, so *alive tells whether
        // some other listed process is running.
        if (pid == -1 || pid == gpidNo)
            continue;
        if (shmProcessIsAlive(pid)) {
            *alive = 1;
            break;
        }
    }
    free(all);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Files of retired segments

int galvOpenPidRecno(int slot, int *fd)
{
    char name[32];
    pidRecnoName(slot, name, sizeof name);
    *fd = shmOpenTmpFile(name, 1);
    if (*fd < 0)
        return 0;
    return 1;
}

// Copies from the start of source in steps of up to 512 bytes: 1000 bytes are read as 512, 488 and
// then 0, which ends the loop. A failure midway leaves the part already written in destination.
int galvIOCopyFile(int source, int destination, int append)
{
    if (source < 0 || destination < 0)
        return 0;
    off_t at;
    if (append == 1) {
        at = shmFileSize(destination);
        if (at < 0)
            return 0;
    } else {
        // Without the truncation a shorter source would leave old records behind the new ones, and
        // their pids would count as users of the segment.
        if (ftruncate(destination, 0) != 0)
            return 0;
        at = 0;
    }
    char chunk[512];
    off_t from = 0;
    for (;;) {
        ssize_t got = shmReadAt(source, chunk, sizeof chunk, from);
        if (got < 0)
            return 0;
        if (got == 0)
            return 1;
        if (!shmWriteAt(destination, chunk, static_cast<size_t>(got), at))
            return 0;
        from += got;
        at += got;
    }
}

// Keeps the list of users of a segment being retired by copying the open pid file ghGalvPid into
// the slot's own file. The source is not emptied here; that is up to the caller, after the copy.
int galvMovePidInfo(int slot)
{
    int fd = -1;
    if (!galvOpenPidRecno(slot, &fd))
        return 0;
    int ok = 1;
    char rec[SHM_PID_RECORD_SIZE];
    // The first record alone decides whether the copy may be overwritten. Fewer than 24 bytes, as
    // in a newly created file, or a pid of -1 allow it.
    ssize_t got = shmReadAt(fd, rec, sizeof rec, 0);
    if (got < 0) {
        ok = 0;
    } else if (got == SHM_PID_RECORD_SIZE) {
        long uid, pid;
        shmParsePidRecord(rec, &uid, &pid);
        if (pid != -1)
            ok = 0; // the slot's copy still lists a process
    }
    if (ok)
        ok = galvIOCopyFile(ghGalvPid, fd, 0);
    close(fd);
    return ok;
}

// Picks the lowest free slot, or the one just past the last whole record. Records with ids 7, -1
// and 9 give slot 1; ids 7, 8 and 9 give slot 3. Nothing is reserved: the slot stays free until
// galvWriteStaleInfo fills it, so both steps belong under one hold of the registry lock.
int galvNewSlotOldShm(int fd, int *slot)
{
    off_t size = shmFileSize(fd);
    if (size < 0)
        return 0;
    if (size == 0) {
        SHM_DEBUG(kSrc, 0, "Info - galvNewSlotOldShm(): new %s File Detected.", oldShmPath());
        *slot = 0;
        return 1;
    }
    // The division drops a torn tail: 70 bytes count as 2 records, and if neither is free the new
    // record goes over the tail from byte 60.
    int count = static_cast<int>(size / SHM_RECORD_SIZE);
    for (int i = 0; i < count; ++i) {
        char rec[SHM_RECORD_SIZE];
        if (shmReadAt(fd, rec, sizeof rec, static_cast<off_t>(i) * SHM_RECORD_SIZE) != SHM_RECORD_SIZE) {
            SHM_DEBUG(kSrc, errno, "Error - galvNewSlotOldShm(); Unable To Read File: %s.", oldShmPath());
            return 0;
        }
        ShmIdRecord r;
        shmParseIdRecord(rec, nullptr, &r);
        if (r.lShmId == -1) {
            *slot = i;
            return 1;
        }
    }
    *slot = count;
    return 1;
}

// Slot n starts at byte n * 30, so writing to the slot past the last record makes the file longer
// by one. A record with id -1 frees the slot.
int galvWriteStaleInfo(int fd, const ShmIdRecord *record, int slot)
{
    char rec[SHM_RECORD_SIZE];
    shmFormatIdRecord(rec, 'N', record->lNumber, record->lUid, record->lShmId);
    return shmWriteAt(fd, rec, sizeof rec, static_cast<off_t>(slot) * SHM_RECORD_SIZE);
}

int galvSaveStaleInfo(const ShmIdRecord *record)
{
    int fd = shmOpenTmpFile(kOldShm, 1);
    if (fd < 0)
        return -1;
    int slot = -1;
    if (!galvNewSlotOldShm(fd, &slot) || !galvWriteStaleInfo(fd, record, slot))
        slot = -1;
    close(fd);
    return slot;
}

int galvFreeOldShmSlot(int slot)
{
    int fd = shmOpenTmpFile(kOldShm, 0);
    if (fd < 0)
        return 0;
    ShmIdRecord freeRec = {0, -1, -1};
    int ok = galvWriteStaleInfo(fd, &freeRec, slot);
    close(fd);
    int pfd = -1;
    // The pid copy is emptied as well, because galvMovePidInfo refuses a slot whose copy still
    // names a process. The return value covers the record alone.
    if (galvOpenPidRecno(slot, &pfd)) {
        shmWriteEmptyPidFile(pfd);
        close(pfd);
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Removal and retirement

int galvRemoveShm(int slot, long shmId, long uid, int *removed)
{
    *removed = 0;
    // Slot -1 stands for the current segment, whose users are listed in the already open
    // ghGalvPid; a retired segment has its own copy.
    int fd = ghGalvPid;
    int opened = -1;
    char name[32] = ".galvPid";
    if (slot != -1) {
        pidRecnoName(slot, name, sizeof name);
        // Not created when missing: without its list of users a retired segment must not be
        // deleted, so a missing or empty copy is a failure.
        opened = shmOpenTmpFile(name, 0);
        if (opened < 0) {
            char path[GALV_PATH_SIZE];
            shmTmpPath(name, path, sizeof path);
            SHM_DEBUG(kSrc, errno, "Info - galvRemoveShm(): Unable To Open File: %s.", path);
            return 0;
        }
        off_t size = shmFileSize(opened);
        if (size <= 0) {
            close(opened);
            return 0;
        }
        fd = opened;
    }
    int ok = 1;
    // A segment recorded under another uid is passed over with success and *removed 0, the same
    // result as for one with a live process. galvCleanupShmSlot then retires it.
    if (uid == gnUidNo) {
        int alive = 0;
        if (!galvPidsAreAlive(fd, slot, &alive)) {
            char path[GALV_PATH_SIZE];
            shmTmpPath(name, path, sizeof path);
            SHM_DEBUG(kSrc, 0, "Error - galvRemoveShm(); Error Found In Checking For Live Pids For File: %s", path);
            ok = 0;
        } else if (!alive) {
            struct shmid_ds ds;
            // A segment that cannot be queried counts as removed, so that its record and pid copy
            // get cleared instead of being tried again on each sweep.
            if (shmctl(static_cast<int>(shmId), IPC_STAT, &ds) != 0) {
                SHM_DEBUG(kSrc, errno, "Info - galvRemoveShm(); System Reboot?; Found Invalid Old ShmId With No Live Pids.");
                *removed = 1;
            } else if (static_cast<long>(ds.shm_perm.uid) != gnUidNo) {
                // The recorded uid matched but the segment belongs to someone else, as can happen
                // when the system gives an old id to a new segment. It is left alone.
                SHM_DEBUG(kSrc, 0, "Error - galvRemoveShm(): Not Shm Owner; Process Uid: %ld, Shm Uid: %ld.",
                          static_cast<long>(gnUidNo), static_cast<long>(ds.shm_perm.uid));
                ok = 0;
            } else if (shmctl(static_cast<int>(shmId), IPC_RMID, nullptr) != 0) {
                SHM_DEBUG(kSrc, errno, "Error - galvRemoveShm(); Unable To Remove Shmid: %ld.", shmId);
                ok = 0;
            } else {
                *removed = 1;
            }
        }
    }
    // For slot -1 the pid file is left as it is; the callers clear the current files with
    // galvResetCurrShmFiles.
    if (ok && *removed && slot != -1)
        shmWriteEmptyPidFile(fd);
    if (opened >= 0)
        close(opened);
    return ok;
}

// Tries to delete the segment and retires it if that is not possible yet. Success with *slot -1
// means it is gone; success with *slot n means it waits in slot n with a copy of its pid list.
int galvCleanupShmSlot(long shmId, long uid, int kind, int *slot)
{
    *slot = -1;
    if (shmId == -1)
        return 0;
    int removed = 0;
    if (!galvRemoveShm(-1, shmId, uid, &removed)) {
        SHM_DEBUG(kSrc, 0, "Error - galvCleanupShm(): Unable To Process Deletion Of Shmid: %ld, Uid: %ld.", shmId, uid);
        return 0;
    }
    if (removed)
        return 1;
    // The kind travels in lNumber. galvCheckOldShm reads it back to decide whether a process still
    // using the segment loses its registry or moves to the current one.
    ShmIdRecord rec = {kind, uid, shmId};
    int n = galvSaveStaleInfo(&rec);
    if (n < 0) {
        SHM_DEBUG(kSrc, errno, "Error - galvCleanupShm(): Unable To Save Stale Shm Info To File: %s.", oldShmPath());
        return 0;
    }
    if (!galvMovePidInfo(n)) {
        SHM_DEBUG(kSrc, errno, "Error - galvCleanupShm(): Unable To Move Pid File To PidRecno With Recno Of: %d.", n);
        // A slot without its pid copy could never be removed later: give it back.
        galvFreeOldShmSlot(n);
        return 0;
    }
    *slot = n;
    return 1;
}

int galvCleanupShm(long shmId, long uid, int kind)
{
    int slot = -1;
    return galvCleanupShmSlot(shmId, uid, kind, &slot);
}

// ---------------------------------------------------------------------------------------------
// Checks

int galvCheckForShmCorruption(long *shmId, long *uid, int *broken)
{
    *broken = 0;
    struct shmid_ds ds;
    // A segment that cannot be queried is not reported as broken: both values become -1 and the
    // current files are reset, so the caller goes on as if no registry were recorded.
    if (shmctl(static_cast<int>(*shmId), IPC_STAT, &ds) != 0) {
        SHM_DEBUG(kSrc, errno, "Info - galvCheckForShmCorruption(); Unable To IPC_STAT Shm.");
        *shmId = -1;
        *uid = -1;
        galvResetCurrShmFiles();
        return 1;
    }
    const ShmRegistry *shm = nullptr;
    void *mine = nullptr;
    if (gpShm && gnShmID == *shmId) {
        shm = gpShm;
    } else {
        mine = shmat(static_cast<int>(*shmId), nullptr, SHM_RDONLY);
        // shmat reports failure as the pointer value -1, not null. A failed attach says nothing
        // about the layout, so it is an error and *broken stays 0.
        if (mine == reinterpret_cast<void *>(-1)) {
            SHM_DEBUG(kSrc, errno, "Error - galvCheckForShmCorruption() - Unable To Attach To ShmID: %ld.", *shmId);
            return 0;
        }
        shm = static_cast<const ShmRegistry *>(mine);
    }
    *broken = shmLayoutIsSound(shm, ds.shm_segsz) ? 0 : 1;
    if (mine)
        shmdt(mine);
    return 1;
}

int galvCheckForInvalidShm(int *corrupt, long *shmId, long *uid)
{
    *corrupt = 0;
    ShmIdRecord rec;
    if (!galvIOShm(1, &rec)) {
        SHM_DEBUG(kSrc, errno, "Error - galvCheckForInvalidShm(); Unable To Establish Shm Id Value From File: %s",
                  shmIdFileName());
        return 0;
    }
    int inUse = gbShmIsLocked;
    *shmId = rec.lShmId;
    *uid = rec.lUid;
    int broken = 0;
    // A set gbShmIsLocked already counts as corrupt, so the layout check is skipped. This also
    // means *corrupt can be 1 while the id is -1.
    if (*shmId != -1 && !inUse && !galvCheckForShmCorruption(shmId, uid, &broken)) {
        SHM_DEBUG(kSrc, 0, "Error - galvCheckForInvalidShm(); In Checking For Shm Overwrites.");
        return 0;
    }
    *corrupt = inUse || broken;
    return 1;
}

int galvCleanupCorruptedShm(long shmId, long uid)
{
    // Reached when gbShmIsLocked alone made the state corrupt. There is no segment to remove, so
    // the flag is reset and nothing else.
    if (shmId == -1) {
        SHM_DEBUG(kSrc, 0, "Error - galvCleanupCorruptedShm(); Internal Error #1.");
        int flag = 0;
        if (!galvIOShmUpdate(0, &flag)) {
            SHM_DEBUG(kSrc, errno, "Error - galvCleanupCorruptedShm(); Unable To Reset Shm 'InUse' Status.");
            return 0;
        }
        return 1;
    }
    // The cleanup must come before the reset, since galvRemoveShm and galvMovePidInfo read the
    // current pid file. If it fails, the files are not reset.
    if (!galvCleanupShm(shmId, uid, SHM_RETIRE_STALE)) {
        SHM_DEBUG(kSrc, 0, "Error - galvCleanupCorruptedShm(); Unable To Cleanup Old Shm.");
        return 0;
    }
    return galvResetCurrShmFiles();
}

// Type 1 sweeps this user's retired segments and removes those without live processes. Type 2
// looks for this process's own segment, gives the reason for its retirement in *kind (-1 when it
// is not listed) and lets the process follow: detached after SHM_RETIRE_STALE, otherwise attached
// to the segment now named in .galvShm.
int galvCheckOldShm(int type, int *kind)
{
    *kind = -1;
    if (type != 1 && type != 2) {
        SHM_DEBUG(kSrc, 0, "Error - galvCheckOldShm(); Invalid Old Shm Cleanup Type.");
        return 0;
    }
    long mine = gnShmID;
    if (type == 2 && mine == -1) {
        SHM_DEBUG(kSrc, 0, "Error - galvCheckOldShm(); Attempting Shmid Cleanup For Shmid Of -1.");
        return 0;
    }
    int fd = shmOpenTmpFile(kOldShm, 1);
    if (fd < 0) {
        SHM_DEBUG(kSrc, errno, "Error - galvCheckOldShm(); Unable To Create/Open Old Shm File: %s.", oldShmPath());
        return 0;
    }
    off_t size = shmFileSize(fd);
    if (size <= 0) {
        close(fd);
        // An empty file is normal for a sweep, but type 2 is looking for a segment that should
        // have been recorded here.
        if (size == 0 && type == 1)
            return 1;
        SHM_DEBUG(kSrc, 0, "Error - galvCheckOldShm(): Found Empty Old Shm File: %s", oldShmPath());
        return 0;
    }
    int count = static_cast<int>(size / SHM_RECORD_SIZE);
    bool listed = false, fromMine = false;
    int ok = 1;
    for (int i = 0; i < count && ok; ++i) {
        char raw[SHM_RECORD_SIZE];
        if (shmReadAt(fd, raw, sizeof raw, static_cast<off_t>(i) * SHM_RECORD_SIZE) != SHM_RECORD_SIZE) {
            SHM_DEBUG(kSrc, errno, "Error - galvCheckOldShm(); Unable To Read File: %s.", oldShmPath());
            ok = 0;
            break;
        }
        ShmIdRecord rec;
        shmParseIdRecord(raw, nullptr, &rec);
        if (rec.lShmId == -1)
            continue;
        if (type == 2 && rec.lShmId == mine) {
            if (listed) {
                ok = 0; // two slots for one segment: the file cannot be trusted
                break;
            }
            listed = fromMine = true;
            *kind = static_cast<int>(rec.lNumber);
            if (*kind == SHM_RETIRE_GROWN)
                shmDetachSegment();
        }
        if (rec.lUid != gnUidNo || (type == 2 && !fromMine))
            continue;
        int removed = 0;
        if (!galvRemoveShm(i, rec.lShmId, rec.lUid, &removed)) {
            ok = 0;
            break;
        }
        // galvRemoveShm has already emptied the pid copy, so freeing the record makes the slot
        // reusable. With removed 0 the record stays for a later sweep.
        if (removed) {
            ShmIdRecord freeRec = {0, -1, -1};
            if (!galvWriteStaleInfo(fd, &freeRec, i)) {
                SHM_DEBUG(kSrc, errno, "Error - galvCheckOldShm; Unable To Write To File: %s.", oldShmPath());
                ok = 0;
                break;
            }
        }
        if (type == 2)
            break;
    }
    close(fd);
    if (!ok || type == 1 || !listed)
        return ok;
    if (*kind == SHM_RETIRE_STALE) {
        // This process has lost its registry.
        shmDetachSegment();
        // With -1 here the next galvVerifyShm takes its start-up path.
        gnShmID = -1;
        return 1;
    }
    ShmIdRecord cur;
    if (!galvIOShm(1, &cur)) {
        SHM_DEBUG(kSrc, errno, "Error - galvCheckOldShm(); Unable To Establish Shm Id Value From File: %s",
                  shmIdFileName());
        return 0;
    }
    if (cur.lShmId == -1) {
        SHM_DEBUG(kSrc, 0, "Error - galvCheckOldShm(); Invalid Shm Id of -1 From File: %s.", shmIdFileName());
        return 0;
    }
    shmDetachSegment();
    if (!shmAttachSegment(static_cast<int>(cur.lShmId))) {
        SHM_DEBUG(kSrc, errno, "Error - galvCheckOldShm() - Found nShmID: %ld, But Unable To Attach.", cur.lShmId);
        return 0;
    }
    // Set after the attach has worked, so that gnShmID does not name a segment this process failed
    // to map.
    gnShmID = static_cast<int>(cur.lShmId);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Verification

int galvVerifyShmRuntime(int corrupt, long shmId, long uid)
{
    long mine = gnShmID;
    int kind = -1;
    // Gives 0 even when the cleanup succeeds, because the recorded registry is being discarded and
    // the caller cannot go on with it.
    if (corrupt) {
        SHM_DEBUG(kSrc, 0, "Error - galvVerifyShmRuntime(): Corrupt Shm Detected.");
        // Differing ids mean this process still holds an earlier segment, so that one is looked up
        // among the retired ones first. A failure is logged and does not stop the cleanup.
        if (shmId != mine && !galvCheckOldShm(2, &kind))
            SHM_DEBUG(kSrc, 0, "Error - galvVerifyShmRuntime(): Detected In Old Shared Memory Cleanup.");
        if (galvCleanupShm(shmId, uid, SHM_RETIRE_STALE)) {
            SHM_DEBUG(kSrc, 0, "Info - galvVerifyShmRuntime(): Doing Reset On Files: %s and %s.", shmIdFileName(),
                      shmPidFileName());
            galvResetCurrShmFiles();
        } else {
            SHM_DEBUG(kSrc, 0, "Error - galvVerifyShmRuntime(): Detected In Shared Memory Cleanup.");
        }
        return 0;
    }
    if (shmId == mine)
        return 1;
    if (!galvCheckOldShm(2, &kind)) {
        SHM_DEBUG(kSrc, 0, "Error - galvVerifyShmRunTime(): Detected In Stale Shared Memory Cleanup.");
        return 0;
    }
    // galvCheckOldShm reports success here too, but it has detached this process, so the
    // verification must fail.
    if (kind == SHM_RETIRE_STALE) {
        SHM_DEBUG(kSrc, 0, "Error - galvVerifyShmRuntime(): Suspect Shared Memory Detected.");
        return 0;
    }
    return 1;
}

// A process that already holds a registry (gnShmID not -1) checks that it is still the current
// one. Otherwise the recorded segment is examined before use, and success with *shmId -1 means
// there is none to use.
int galvVerifyShm(long *shmId, long *uid)
{
    int corrupt = 0;
    if (!galvCheckForInvalidShm(&corrupt, shmId, uid)) {
        SHM_DEBUG(kSrc, 0, "Error - galvVerifyShm(); In Checking For Invalid Shared Memory.");
        return 0;
    }
    if (gnShmID != -1) {
        if (!galvVerifyShmRuntime(corrupt, *shmId, *uid)) {
            SHM_DEBUG(kSrc, 0, "Error - galvVerifyShm(); In Verifying Shm At Runtime");
            return 0;
        }
        return 1;
    }
    if (corrupt) {
        SHM_DEBUG(kSrc, 0, "Error - galvVerifyShm(); Doing Shm Cleanup For Id In File: %s", shmIdFileName());
        if (!galvCleanupCorruptedShm(*shmId, *uid)) {
            SHM_DEBUG(kSrc, 0, "Error - galvVerifyShm(); Unable To Do Shm Cleanup For Id In File: %s", shmIdFileName());
            return 0;
        }
        *shmId = *uid = -1;
        return 1;
    }
    if (*shmId == -1)
        return 1;
    int alive = 0;
    if (!galvPidsAreAlive(ghGalvPid, -1, &alive)) {
        SHM_DEBUG(kSrc, 0, "Error - doOpenShm(): Checking For Live Pids Against Invalid ShmId.");
        return 0;
    }
    // With no listed process alive the segment is removed, or retired if it is recorded under
    // another uid. Id 7 with dead pids is thus reported as -1, while one live pid keeps 7.
    if (!alive) {
        if (!galvCleanupShm(*shmId, *uid, SHM_RETIRE_STALE)) {
            SHM_DEBUG(kSrc, 0, "Error - doOpenShm(): Unable To Save Old Shm Info.");
            return 0;
        }
        if (!galvResetCurrShmFiles()) {
            SHM_DEBUG(kSrc, errno, "Error - doOpenShm(): Unable To Reset One Or Both Files: %s and %s.",
                      shmIdFileName(), shmPidFileName());
            return 0;
        }
        *shmId = *uid = -1;
    }
    return 1;
}
