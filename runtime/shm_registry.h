// Shared-memory registry of the processes that share a temporary directory and of the card
// files each of them holds open, with its bookkeeping files .galvShm, .galvPid, .galvOldShm and
// .galvPid<n>. Every entry point runs under gmtShm and process semaphore 711.
//
// Segment (native byte order, every count and capacity an unsigned 32-bit word):
//   0            16      "SHM_GUARD_ZONE_" and its zero
//   16           4       P, pid-list capacity (256, +256 per growth)
//   20           4       pid count
//   24           4P      pid list, packed, free slots 0
//   24+4P        4       F, file-table capacity (512, +512 per growth)
//   28+4P        4       file-entry count
//   32+4P        24F     ShmFileEntry table, packed, free entries zero
//   32+4P+24F    16      second guard
// Size 48 + 4P + 24F: 13360 bytes when created.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <sys/types.h>

#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SHM_GUARD_SIZE = 16,
    SHM_PID_CAPACITY = 256,   // initial P and the step of a pid growth
    SHM_FILE_CAPACITY = 512,  // initial F and the step of a file growth
    SHM_INITIAL_SIZE = 13360, // 48 + 4*256 + 24*512
    SHM_RECORD_SIZE = 30,     // one record of .galvShm / .galvOldShm
    SHM_PID_RECORD_SIZE = 24, // one record of .galvPid / .galvPid<n>
    SHM_FIELD_NUMBER = 2,     // decimal field widths of the text records
    SHM_FIELD_ID = 11
};

#define SHM_GUARD_TEXT "SHM_GUARD_ZONE_"

// Growth kinds of growShm; retirement kinds of .galvOldShm.
enum { SHM_GROW_PIDS = 7, SHM_GROW_FILES = 8, SHM_GROW_BOTH = 9 };
enum { SHM_RETIRE_GROWN = 1, SHM_RETIRE_STALE = 2 };
// File modes of a ShmFileEntry.
enum { SHM_MODE_READ = 1, SHM_MODE_WRITE = 2 };

// One open card file of one process (24 bytes, six 32-bit words).
typedef struct ShmFileEntry {
    uint32_t dwPid;     // process id of the opener
    uint32_t dwDevLow;  // 64-bit device number, low word first
    uint32_t dwDevHigh;
    uint32_t dwInode;   // inode number (low 32 bits)
    uint32_t dwCount;   // read opens of this process; 0 for a write entry
    uint32_t dwMode;    // 1 read (shared), 2 write (exclusive)
} ShmFileEntry;
LVX_ASSERT_SIZE(ShmFileEntry, 24);
LVX_ASSERT_OFFSET(ShmFileEntry, dwDevLow, 4);
LVX_ASSERT_OFFSET(ShmFileEntry, dwInode, 12);
LVX_ASSERT_OFFSET(ShmFileEntry, dwCount, 16);
LVX_ASSERT_OFFSET(ShmFileEntry, dwMode, 20);

// Fixed head of the segment; the pid list, the file part and the second guard follow at
// offsets that depend on P (use the accessors below).
typedef struct ShmRegistry {
    char szGuard[SHM_GUARD_SIZE];
    uint32_t dwPidCapacity;
    uint32_t dwPidCount;
    uint32_t adwPids[1]; // P words
} ShmRegistry;
LVX_ASSERT_OFFSET(ShmRegistry, dwPidCapacity, 16);
LVX_ASSERT_OFFSET(ShmRegistry, dwPidCount, 20);
LVX_ASSERT_OFFSET(ShmRegistry, adwPids, 24);

// The three words of a .galvShm (or .galvOldShm) record.
typedef struct ShmIdRecord {
    long lNumber; // always 0 in .galvShm; the retirement kind in .galvOldShm
    long lUid;    // owner's user id or -1
    long lShmId;  // segment id or -1
} ShmIdRecord;

// Process-wide state of the registry.
extern int gnUidNo;        // effective user id of the process, part of every entry's key
extern int gnShmID;        // attached segment, -1 when none
extern ShmRegistry *gpShm; // its address, null when detached
extern int gbShmIsLocked;  // the in-use flag as last read, 1 once this process opened
extern int gnGalvShmExist; // 1 after a successful open, 0 after the removal at close
extern int ghGalvShmInfo;  // dump file of galvViewShmList, -1 while closed

// Open and close (0 or a status code).
int openShm(void);
int closeShm(int final);

// Inner steps of Part "life cycle": 1 / 0 unless said otherwise.
int growShm(int kind, int addSelf, const ShmFileEntry *entry); // 0, -1 or 156
int galvUpdateShmList(int add);                                // 0 / -1
int galvMakeShm(size_t *size);
int galvInitShm(size_t size);
int galvAttachToShm(void); // 0 / -1
int galvDeleteOldPIDs(void); // always 0
void removeShmFilesForOldPID(ShmFileEntry *entries, uint32_t *count, uint32_t pid, uint32_t *removed);
void galvCleanShmPIDList(uint32_t *pids, uint32_t *count);
int galvIOShm(int op, ShmIdRecord *record);
int galvIOShmUpdate(int op, int *flag);
int galvPidFileIO(int op);
int galvCheckPidFileSameUid(int *same, long *otherUid);
int galvUpdUidInShmFile(long uid);
int galvResetCurrShmFiles(void);
ssize_t galvIOWrite(int fd, const void *buffer, size_t length);
int galvViewShmList(void); // 0 / -1

// Verification and recovery.
int galvVerifyShm(long *shmId, long *uid);
int galvCheckForInvalidShm(int *corrupt, long *shmId, long *uid);
int galvCheckForShmCorruption(long *shmId, long *uid, int *broken);
int galvVerifyShmRuntime(int corrupt, long shmId, long uid);
int galvCleanupCorruptedShm(long shmId, long uid);
int galvCleanupShm(long shmId, long uid, int kind);
int galvRemoveShm(int slot, long shmId, long uid, int *removed);
int galvSaveStaleInfo(const ShmIdRecord *record); // slot or -1
int galvNewSlotOldShm(int fd, int *slot);
int galvWriteStaleInfo(int fd, const ShmIdRecord *record, int slot);
int galvMovePidInfo(int slot);
int galvOpenPidRecno(int slot, int *fd);
int galvIOCopyFile(int source, int destination, int append);
int galvPidsAreAlive(int fd, int slot, int *alive);
int galvCheckOldShm(int type, int *kind);

// Segment accessors (the caller knows the segment is sound).
uint32_t *shmPidList(ShmRegistry *shm);
uint32_t *shmFileCapacity(ShmRegistry *shm);
uint32_t *shmFileCount(ShmRegistry *shm);
ShmFileEntry *shmFileTable(ShmRegistry *shm);
char *shmSecondGuard(ShmRegistry *shm);
uint64_t shmSizeFor(uint64_t pidCapacity, uint64_t fileCapacity);
// Both guards intact and the layout inside segSize bytes, counts within their capacities.
int shmLayoutIsSound(const ShmRegistry *shm, uint64_t segSize);
// Attaches segment id (read-write) and records its size; the address or null.
ShmRegistry *shmAttachSegment(int id);
void shmDetachSegment(void); // detaches gpShm (if any) and clears it
uint64_t shmAttachedSize(void);
int shmProcessIsAlive(long pid); // null signal succeeds or is refused for permission

#ifdef __cplusplus
}
#endif
