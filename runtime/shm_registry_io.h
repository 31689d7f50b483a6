// Helpers shared by the registry sources: debug records with formatted texts, the fixed-width
// text records of the bookkeeping files, and safe opens in the shared temporary directory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "runtime/shm_registry.h"

// Formats the message and writes a kind-1 debug record.
void shmDebug(const char *source, long line, long errnum, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#define SHM_DEBUG(source, err, ...) shmDebug((source), __LINE__, (long)(err), __VA_ARGS__)

// "<tmp dir>/<name>" into out; 0 when it would be longer than 259 characters.
int shmTmpPath(const char *name, char *out, size_t size);
// Opens "<tmp dir>/<name>" read-write without following a link; the file must be a regular file.
// With create a missing file is made and given mode 0666 (it is shared by every user of the
// directory). Returns the descriptor or -1.
int shmOpenTmpFile(const char *name, int create);

// Reads exactly length bytes at offset (repeating interrupted reads): the count read
// (less at end of file), or -1.
ssize_t shmReadAt(int fd, void *buffer, size_t length, off_t offset);
// Writes length bytes at offset; 1 when all were written.
int shmWriteAt(int fd, const void *buffer, size_t length, off_t offset);
// Size of the open file, -1 on failure.
off_t shmFileSize(int fd);
// Reads the whole file into a new block (free with free); the size in *length. Null on failure;
// an empty file gives a non-null block of length 0.
char *shmReadWhole(int fd, size_t *length);

// 30-byte record of .galvShm / .galvOldShm.
void shmFormatIdRecord(char out[SHM_RECORD_SIZE], char flag, long number, long uid, long shmId);
void shmParseIdRecord(const char in[SHM_RECORD_SIZE], char *flag, ShmIdRecord *record);
// 24-byte record of .galvPid / .galvPid<n>.
void shmFormatPidRecord(char out[SHM_PID_RECORD_SIZE], long uid, long pid);
void shmParsePidRecord(const char in[SHM_PID_RECORD_SIZE], long *uid, long *pid);

// Empties fd and writes the empty pid record; 1 / 0.
int shmWriteEmptyPidFile(int fd);

// Internal form of galvCleanupShm that also gives the .galvOldShm slot it recorded (-1 when the
// segment was removed at once).
int galvCleanupShmSlot(long shmId, long uid, int kind, int *slot);
// Frees slot n of .galvOldShm and empties .galvPid<n>; 1 / 0.
int galvFreeOldShmSlot(int slot);

// Paths of the two current bookkeeping files for debug texts.
const char *shmIdFileName(void);
const char *shmPidFileName(void);
