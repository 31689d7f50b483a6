// Cross-process file access control over the registry's file table.
#include "runtime/file_access.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/process_semaphores.h"
#include "runtime/shm_registry.h"
#include "runtime/shm_registry_io.h"

static const char kSrc[] = "file_access.cpp";

// Follows .galvShm to the current segment (the registry may have grown or been replaced).
static int attachCurrent(void)
{
    ShmIdRecord rec;
    if (!galvIOShm(1, &rec)) {
        SHM_DEBUG(kSrc, errno, "Error - galvFAC(); Unable To Establish Shm Id Value From File: %s", shmIdFileName());
        return -1;
    }
    if (rec.lShmId == -1) {
        SHM_DEBUG(kSrc, 0, "Error - galvFAC(); .galvShm Found To Be Empty.");
        return -1;
    }
    // Same id and still attached: the present mapping is reused. Otherwise the old segment is
    // detached before the new one is attached.
    if (rec.lShmId == gnShmID && gpShm)
        return 0;
    if (gpShm && shmdt(gpShm) != 0) {
        SHM_DEBUG(kSrc, errno, "Error - galvFAC(); shmdt");
        return -1;
    }
    gpShm = nullptr;
    if (!shmAttachSegment(static_cast<int>(rec.lShmId))) {
        SHM_DEBUG(kSrc, errno, "Error - galvFAC() - Cannot Attach To New Shared Memory.");
        // With the id at -1 and gpShm null, the next call cannot take the shortcut above and tries
        // to attach again.
        gnShmID = -1;
        return -1;
    }
    gnShmID = static_cast<int>(rec.lShmId);
    return 0;
}

// Expects the registry lock to be held by the caller. The file is identified through fstat by
// device and inode, so different paths or hard links to one file share the same entries. When -1
// is returned, result is left unwritten.
int doGalvFAC(int fd, int command, int *result)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SHM_DEBUG(kSrc, errno, "Error - galvFAC(); Unable To Stat File.");
        return -1;
    }
    if (attachCurrent() != 0)
        return -1;
    // The layout is checked before any count or table pointer is derived from the segment, because
    // other processes write to it too.
    if (!shmLayoutIsSound(gpShm, shmAttachedSize())) {
        SHM_DEBUG(kSrc, 0, "Error - galvFAC(): Detected Corrupted Shared Memory.");
        return -1;
    }
    if (command != FAC_OPEN_READ && command != FAC_OPEN_WRITE && command != FAC_CLOSE) {
        SHM_DEBUG(kSrc, 0, "Error - galvFAC(); Invalid Command: %ld", static_cast<long>(command));
        return -1;
    }
    uint32_t *count = shmFileCount(gpShm);
    uint32_t capacity = *shmFileCapacity(gpShm);
    if (*count > capacity) {
        SHM_DEBUG(kSrc, 0, "Error - galvFAC(); File List Count: %ld, is greater than Size: %ld.",
                  static_cast<long>(*count), static_cast<long>(capacity));
        return -1;
    }
    ShmFileEntry *table = shmFileTable(gpShm);
    uint64_t dev = static_cast<uint64_t>(st.st_dev);
    // The device number is stored as two 32-bit halves: 0x100000002 becomes low 2 and high 1.
    uint32_t devLow = static_cast<uint32_t>(dev), devHigh = static_cast<uint32_t>(dev >> 32);
    uint32_t inode = static_cast<uint32_t>(st.st_ino);
    uint32_t pid = static_cast<uint32_t>(gpidNo);
    auto sameFile = [&](const ShmFileEntry &e) {
        return e.dwDevLow == devLow && e.dwDevHigh == devHigh && e.dwInode == inode;
    };

    if (command == FAC_CLOSE) {
        for (uint32_t i = 0; i < *count; ++i) {
            ShmFileEntry &e = table[i];
            if (!sameFile(e) || e.dwPid != pid)
                continue;
            // A reader that opened the file three times goes from 3 to 2 and keeps its entry; its
            // last close, or a writer's close, removes the entry.
            if (e.dwMode == SHM_MODE_READ && e.dwCount > 1) {
                --e.dwCount;
            } else {
                // The last entry fills the gap and its old slot is zeroed, so the table stays
                // dense but its order is not preserved. When the entry is itself the last one, the
                // copy changes nothing.
                e = table[*count - 1];
                memset(&table[*count - 1], 0, sizeof(ShmFileEntry));
                --*count;
            }
            *result = FAC_RELEASED;
            return 0;
        }
        *result = FAC_GRANTED;
        SHM_DEBUG(kSrc, 0, "Error - galvFAC(); File Not Deleted From List.");
        SHM_DEBUG(kSrc, 0, "Error - galvFAC(); File - Device: [%x], Inode: [%x].", devLow, inode);
        return 0;
    }

    for (uint32_t i = 0; i < *count; ++i) {
        ShmFileEntry &e = table[i];
        if (!sameFile(e))
            continue;
        // A write request is refused by any entry for the file, even this process's own read
        // entry; a read request is refused only by a writer.
        if (command == FAC_OPEN_WRITE || e.dwMode == SHM_MODE_WRITE) {
            *result = FAC_BUSY;
            return 0;
        }
        // Returning at the first own read entry is sound because readers and a writer are never
        // granted together, so no writer can follow later in the table. Other processes' read
        // entries are passed over, and this process then gets its own.
        if (e.dwPid == pid) {
            ++e.dwCount;
            *result = FAC_GRANTED;
            return 0;
        }
    }
    // A reader starts with count 1, a writer with 0. The command number is stored as the mode, so
    // FAC_OPEN_READ and FAC_OPEN_WRITE must keep the values of the SHM_MODE_ constants they are
    // compared with.
    ShmFileEntry entry = {pid, devLow, devHigh, inode, command == FAC_OPEN_READ ? 1u : 0u,
                          static_cast<uint32_t>(command)};
    if (*count == capacity) {
        // The new entry is handed to growShm instead of being stored here; count and table point
        // into the segment used before the growth and are not touched afterwards.
        if (growShm(SHM_GROW_FILES, 0, &entry) != 0) {
            SHM_DEBUG(kSrc, 0, "Error - galvFAC(); Unable To Grow Shared Memory.");
            return -1;
        }
    } else {
        table[*count] = entry;
        ++*count;
    }
    *result = FAC_GRANTED;
    return 0;
}

int galvFAC(int fd, int command, int *result, const char *path)
{
    (void)path;
    if (!gnGalvDoFileLocks || !result)
        return -1;
    if (lockProcessResource(&gmtShm, &gnShmSemID) != 0)
        return -1;
    int flag = 1;
    if (!galvIOShmUpdate(0, &flag)) {
        SHM_DEBUG(kSrc, errno, "Error - galvFAC(); Unable To Set Shm 'InUse' Status.");
        unlockProcessResource(&gmtShm, &gnShmSemID);
        return -1;
    }
    // The command's result is held in rc so that the in-use flag is cleared and the lock released
    // even when the command fails.
    int rc = doGalvFAC(fd, command, result);
    flag = 0;
    if (!galvIOShmUpdate(0, &flag)) {
        SHM_DEBUG(kSrc, errno, "Error - galvFAC(); Unable To Reset Shm 'InUse' Status.");
        unlockProcessResource(&gmtShm, &gnShmSemID);
        return -1;
    }
    if (unlockProcessResource(&gmtShm, &gnShmSemID) != 0)
        rc = -1;
    return rc;
}
