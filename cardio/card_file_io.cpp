/*
 * Carries out seek, read, write, close and truncate for the handles of a run. Each handle leads
 * through IoRecordOf to a CardIoRecord, and the record decides where the data lives: behind the
 * window functions, in a stream, in a list of memory blocks or behind a file descriptor. Position,
 * length and blocks in the record are shared by all operations, so a write moves the place of the
 * next read. Reads may first have to fetch adapter data, and closing passes finished audit or echo
 * data on to the run. Failures are marked on the record as well as returned.
 */
#include "cardio/card_file_io.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cardio/adapter_data.h"
#include "cardio/run_failure_note.h"
#include "cardio/card_overrides.h"
#include "cardio/io_callbacks.h"
#include "cardio/audit_bursts.h"
#include "runtime/file_access.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "platform/qpi/qpi.h"
#include "runtime/debug_records.h"
#include "runtime/message_texts.h"

namespace {

void Debug(long line, long err, const char *msg, const char *extra) {
  fnDoDebug(__FILE__, line, err, msg, extra, 1);
}

// Tells which kinds have their data brought in by GetInputBuffer on first read; every kind from
// IOT_ADAPTER_FIRST upwards counts.
bool IsAdapterFetchKind(uint16_t kind) {
  return kind == IOT_DB || kind == IOT_APP || kind == IOT_STREAM32 || kind >= IOT_ADAPTER_FIRST;
}

// Either a burst mode or a data mode is enough. Only the low 16 bits of dwAuditData hold the mode,
// so its flags alone do not ask for bursts.
bool AuditWantsBursts(const MAPSTORUN *run) {
  return run != nullptr && run->eo.bAuditOn && (run->dwAuditBurst != 0 || (run->dwAuditData & 0xFFFFu) != 0);
}

// Reads and writes call this before they move data, so the audit's burst element is opened by the
// first card access. Records without a card do not open it, nor does any access while a burst is
// already open.
void BurstHeader(IoState *s, const CardIoRecord *r) {
  if (s->bBurstHeaders && r->wCardIdx != IO_NONE_IDX && !s->bBurstOpen && AuditWantsBursts(s->pRun))
    DoBurstHeader(s->pTable);
}

bool IsConsoleRun(const MAPSTORUN *run) {
  const RunArguments *args = run ? run->pRunArgs : nullptr;
  if (args == nullptr || args->pHost == nullptr) return false;
  uint32_t mode;
  // The mode is copied out bytewise because pHost is addressed by a byte offset, which need not be
  // aligned for a uint32_t.
  memcpy(&mode, args->pHost + HOST_MODE_OFFSET, sizeof mode);
  return mode == HOST_MODE_CONSOLE;
}

// One write may take only part of the data, so it loops until all is out. An interrupted call is
// repeated, and a result of 0 counts as failure, since otherwise the loop could spin forever.
bool WriteAll(int fd, const char *data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Records the size of a work area in its card's slot, but only while dwBursts is 0. Card numbers
// start at 1 here, so card 3 goes to slot 2 and 0 means no card.
void StoreWorkBytes(IoState *s, CardIoRecord *r) {
  MAPSTORUN *run = s->pRun;
  if (r->wIOType != IOT_WORK || s->dwBursts != 0 || r->wCardIdx == 0 || run == nullptr || run->pCardSlots == nullptr)
    return;
  if (r->wCardIdx > RunCardCount(run)) return;
  run->pCardSlots[r->wCardIdx - 1].dwWorkBytes = r->dwLength;
}

// Copies from the block list at the current position and moves the position on. Returns 0 at the
// end of the data, and fewer bytes than asked for when less is left.
int32_t MemRead(CardIoRecord *r, void *buffer, uint32_t count) {
  if (r->dwPos >= r->dwLength) return 0;
  uint32_t left = r->dwLength - r->dwPos;
  // The limit is dwLength and not the size of the blocks, because galvTruncate lowers the length
  // without shrinking them.
  if (count > left) count = left;
  if (count == 0 || r->dwBlocks == 0 || r->pBlocks == nullptr) return 0;
  uint32_t b = 0;
  while (b < r->dwBlocks && !(r->pBlocks[b].dwFirst <= r->dwPos && r->dwPos <= r->pBlocks[b].dwLast)) ++b;
  uint32_t done = 0;
  char *out = static_cast<char *>(buffer);
  uint32_t pos = r->dwPos;
  // With blocks 0 to 99 and 100 to 149, position 90 and count 30, the first pass copies 10 bytes,
  // the second 20, and the position ends at 120.
  for (; b < r->dwBlocks && done < count; ++b) {
    const MemBlock *m = &r->pBlocks[b];
    if (m->pData == nullptr || pos < m->dwFirst || pos - m->dwFirst >= m->dwLen) break;
    uint32_t off = pos - m->dwFirst;
    uint32_t n = m->dwLen - off;
    if (n > count - done) n = count - done;
    memcpy(out + done, m->pData + off, n);
    done += n;
    pos += n;
  }
  r->dwPos += done;
  return static_cast<int32_t>(done);
}

// Memory write; 0 when memory is short (the record is marked), else count.
int32_t MemWrite(IoState *s, CardIoRecord *r, const void *buffer, uint32_t count) {
  // A position beyond the end is pulled back, so a write cannot leave a gap between blocks.
  if (r->dwPos > r->dwLength) r->dwPos = r->dwLength;
  if (count == 0) return 0;
  uint32_t newLen = r->dwPos + count > r->dwLength ? r->dwPos + count : r->dwLength;
  if (r->wWritten == 1) r->wWritten = 2;
  const char *in = static_cast<const char *>(buffer);
  // Writing at the end adds a new block and leaves the existing data where it is. After a block 0
  // to 99, 50 more bytes become block 100 to 149.
  if (r->dwPos == r->dwLength) {
    MemBlock *list = static_cast<MemBlock *>(realloc(r->pBlocks, (r->dwBlocks + 1) * sizeof(MemBlock)));
    char *data = list ? static_cast<char *>(malloc(count)) : nullptr;
    // The new list is stored even when the data allocation failed, because realloc may already
    // have released the old one.
    if (list != nullptr) r->pBlocks = list;
    if (data == nullptr) goto nomem;
    memcpy(data, in, count);
    MemBlock *m = &r->pBlocks[r->dwBlocks];
    m->pData = data;
    m->dwLen = count;
    m->dwFirst = r->dwBlocks == 0 ? 0 : r->pBlocks[r->dwBlocks - 1].dwLast + 1;
    m->dwLast = m->dwFirst + count - 1;
    r->dwBlocks++;
  } else {
    // An overwrite that runs past the end first enlarges the last block. At length 150, position
    // 140 and count 30 the excess is 20, so a last block of 100 to 149 becomes 100 to 169 and the
    // copy below finds room for everything.
    if (r->dwPos + count > r->dwLength) {
      uint32_t excess = r->dwPos + count - r->dwLength;
      MemBlock *last = &r->pBlocks[r->dwBlocks - 1];
      char *grown = static_cast<char *>(realloc(last->pData, last->dwLen + excess));
      // On failure realloc leaves the old block valid, so last->pData is replaced only after this
      // test.
      if (grown == nullptr) goto nomem;
      last->pData = grown;
      last->dwLen += excess;
      last->dwLast += excess;
      r->dwLength += excess;
    }
    uint32_t pos = r->dwPos, done = 0;
    for (uint32_t b = 0; b < r->dwBlocks && done < count; ++b) {
      MemBlock *m = &r->pBlocks[b];
      if (pos < m->dwFirst || pos > m->dwLast) continue;
      uint32_t off = pos - m->dwFirst;
      uint32_t n = m->dwLen - off;
      if (n > count - done) n = count - done;
      memcpy(m->pData + off, in + done, n);
      done += n;
      pos += n;
    }
  }
  r->dwPos += count;
  r->dwLength = newLen;
  (void)s;
  return static_cast<int32_t>(count);
// Nothing has been added to the data when control gets here: dwBlocks and dwLength still have
// their old values, and the message is left in the record.
nomem:
  r->lAdptRc = -99995;
  GetStringFromResource(0, "AdptMemError", r->szMsg, sizeof r->szMsg);
  r->szMsg[sizeof r->szMsg - 1] = '\0';
  return 0;
}

}  // namespace

extern "C" {

int32_t galvSeek(void *state, int32_t handle, int32_t offset, uint16_t whence) {
  if (handle == -1) return -1;
  IoState *s = static_cast<IoState *>(state);
  CardIoRecord *r = IoRecordOf(s, handle, "galvSeek");
  if (r == nullptr) return -1;
  errno = 0;
  if (r->wHandling == IOH_WINDOW) return seekHandleFn(s, handle, offset, whence);
  if (r->bStream) {
    int64_t off = offset;
    // Only an input whose adapter data spans bursts has a burst base in its stream; otherwise the
    // base is 0 and positions are those of the stream.
    uint32_t base = (r->bBurstMode && r->bAdptSpans && r->bInput) ? r->dwBurstBase : 0;
    off += base;
    uint32_t pos = 0;
    if (qpiStreamSeek(r->pStream, off, whence) != 0 || qpiStreamTell(r->pStream, &pos) != 0) return -1;
    return static_cast<int32_t>(pos - base);
  }
  if (r->wHandling == IOH_MEMORY) {
    uint32_t base = whence == 0 ? ((r->bBurstMode && r->bAdptSpans) ? r->dwBurstBase : 0)
                                : whence == 2 ? r->dwLength : r->dwPos;
    // Offsets are limited to the data after the base. With base 1000, length 1500 and offset 700
    // the position becomes 1500; for whence 2 there is no room, so it is the end.
    uint32_t room = r->dwLength > base ? r->dwLength - base : 0;
    uint32_t off = static_cast<uint32_t>(offset);
    if (off > room) off = room;
    r->dwPos = base + off;
    return static_cast<int32_t>(r->dwPos);
  }
  if (!r->bBurstMode) return static_cast<int32_t>(lseek(r->fd, offset, whence));
  // In burst mode positions are relative to the start of the current burst.
  off_t target = offset;
  // With a burst base of 1000, offset 20 from the start seeks to 1020 and returns 20. The other
  // whence values need no shift before the seek, but their result is still made relative.
  if (whence == 0) target += r->dwBurstBase;
  off_t pos = lseek(r->fd, target, whence);
  if (pos < 0) return -1;
  return static_cast<int32_t>(pos - r->dwBurstBase);
}

int32_t galvRead(void *state, int32_t handle, void *buffer, uint32_t count) {
  if (handle == -1) return -1;
  IoState *s = static_cast<IoState *>(state);
  CardIoRecord *r = IoRecordOf(s, handle, "galvRead");
  if (r == nullptr) return -1;
  errno = 0;
  BurstHeader(s, r);
  if (r->wHandling == IOH_WINDOW) return readHandleFn(s, handle, buffer, count);
  // Adapter data is fetched on the first read and not when the handle is opened. bFetched keeps
  // later reads from fetching again.
  if (!r->bFetched && !r->bEof && r->bInput && IsAdapterFetchKind(r->wIOType)) {
    // After the first burst the record may still own the data of the one before, which is released
    // here; data it does not own is left alone.
    if (s->dwBursts != 0 && r->bOwnsData) {
      free(r->pData);
      r->pData = nullptr;
      free(r->pBlocks);
      r->pBlocks = nullptr;
      r->dwBlocks = 0;
      r->bOwnsData = 0;
    }
    char *name = r->pszName;
    if (!GetInputBuffer(name, s, handle - 1)) {
      // Set on failure too, so another read does not repeat the fetch.
      s->pCardIo[handle - 1].bFetched = 1;
      MarkInputReadFailed(s, &s->pCardIo[handle - 1]);
      return -1;
    }
    // The record is taken from the table again, so the code below does not rely on a pointer
    // obtained before the fetch.
    r = &s->pCardIo[handle - 1];
  }
  r->bFetched = 1;
  if (r->bStream) {
    uint32_t got = 0;
    if (qpiStreamRead(r->pStream, buffer, count, &got) == 0) return static_cast<int32_t>(got);
    MarkInputReadFailed(s, r);
    return -1;
  }
  if (r->wHandling == IOH_MEMORY) return MemRead(r, buffer, count);
  ssize_t n = read(r->fd, buffer, count);
  if (n == 0) r->bEof = 1;
  if (n < 0) MarkInputReadFailed(s, r);
  return static_cast<int32_t>(n);
}

int32_t galvWrite(void *state, int32_t handle, const void *buffer, uint32_t count) {
  if (handle == -1) return -1;
  IoState *s = static_cast<IoState *>(state);
  CardIoRecord *r = IoRecordOf(s, handle, "galvWrite");
  if (r == nullptr || r->wHandling == IOH_WINDOW) return -1;
  errno = 0;
  BurstHeader(s, r);
  if (r->bStream) return qpiStreamWrite(r->pStream, buffer, count) == 0 ? static_cast<int32_t>(count) : -1;
  if (r->wHandling == IOH_MEMORY) {
    // MemWrite also returns 0 for an empty write, so count tells that apart from a lack of memory.
    if (MemWrite(s, r, buffer, count) == 0 && count != 0) return 0;
    if (r->wIOType == IOT_WORK) {
      StoreWorkBytes(s, r);
      return static_cast<int32_t>(count);
    }
    MAPSTORUN *run = s->pRun;
    // The data is already in memory at this point; in a console run an echo output is also copied
    // to standard output, unless its entry forbids it.
    if (r->wIOType == IOT_ECHO && r->wEchoIdx != IO_NONE_IDX && IsConsoleRun(run) && run->pEcho != nullptr &&
        r->wEchoIdx < run->nEcho && !run->pEcho[r->wEchoIdx].bNoEcho) {
      bool ok = true;
      // With the prefix on, the five bytes hello appear as "5 hello".
      if (run->pEcho[r->wEchoIdx].bLengthPrefix == 1) {
        char prefix[24];
        int n = snprintf(prefix, sizeof prefix, "%ld ", static_cast<long>(count));
        ok = WriteAll(STDOUT_FILENO, prefix, static_cast<size_t>(n));
      }
      if (ok) ok = WriteAll(STDOUT_FILENO, static_cast<const char *>(buffer), count);
      if (!ok) {
        Debug(__LINE__, errno, "Error Detected In Outputting Echo Data", nullptr);
        return 0;
      }
    }
    return static_cast<int32_t>(count);
  }
  const char *p = static_cast<const char *>(buffer);
  uint32_t done = 0;
  ssize_t w = 0;
  while (done < count) {
    w = write(r->fd, p + done, count - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<uint32_t>(w);
  }
  // errno is saved before the calls below can change it. A write that stopped without an error is
  // noted as a full disk.
  const int writeError = w < 0 ? errno : (done != count ? ENOSPC : 0);
  if (w < 0) Debug(__LINE__, writeError, "", nullptr);
  if (done != count) {
    MarkOutputWriteFailed(s, r);
    NoteFileFailure(r->pszName, writeError);
  }
  if (r->wIOType == IOT_WORK && s->dwBursts == 0) {
    // The work area's length is its file's size; asked without moving the file position.
    struct stat st;
    if (fstat(r->fd, &st) == 0) r->dwLength = static_cast<uint32_t>(st.st_size);
    StoreWorkBytes(s, r);
  }
  if (done == count) return static_cast<int32_t>(count);
  // An error returns -1, while a write that merely stopped short returns 0, so a partial count is
  // never reported.
  return w < 0 ? -1 : 0;
}

int32_t galvClose(void *state, int32_t handle, int32_t keepOpen) {
  if (handle == 0) return 0;
  if (handle == -1) return -1;
  IoState *s = static_cast<IoState *>(state);
  CardIoRecord *r = IoRecordOf(s, handle, "galvClose");
  if (r == nullptr) return -1;
  errno = 0;
  // Set before any of the branches, so the record counts as closed even when keepOpen leaves the
  // descriptor open.
  r->bClosed = 1;
  if (r->wHandling == IOH_WINDOW) return closeHandleFn(s, handle);
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  if (r->wIOType == IOT_STREAM31) {
    if (!r->bInput)
      r->tStamp = now;
    else
      r->dwLength = r->dwBurstBase;
  }
  MAPSTORUN *run = s->pRun;
  // An audit in memory gives its text to the run, which owns it from then on. A single block is
  // passed on without copying; several are joined into one buffer and freed one by one.
  if (r->wIOType == IOT_AUDIT && r->wHandling == IOH_MEMORY) {
    if (run == nullptr) return -1;
    if (r->dwBlocks == 0 && run->pAuditText != nullptr) return 0;  // already handed over
    char *text = nullptr;
    if (r->dwBlocks == 1) {
      text = r->pBlocks[0].pData;
    } else if (r->dwBlocks > 1) {
      text = static_cast<char *>(malloc(r->dwLength ? r->dwLength : 1));
      if (text == nullptr) return -1;
      uint32_t at = 0;
      for (uint32_t b = 0; b < r->dwBlocks; ++b) {
        uint32_t n = r->pBlocks[b].dwLen;
        // Blocks can hold more than dwLength after a truncate, so the copy stops at the length:
        // blocks of 100 and 50 with length 120 give 100 and 20 bytes.
        if (at + n > r->dwLength) n = r->dwLength - at;
        memcpy(text + at, r->pBlocks[b].pData, n);
        at += n;
        free(r->pBlocks[b].pData);
      }
    }
    free(r->pBlocks);
    r->pBlocks = nullptr;
    r->dwBlocks = 0;
    // Frees an earlier text, but not when it is the very buffer being stored.
    if (run->pAuditText != text) free(run->pAuditText);
    run->pAuditText = text;
    run->dwAuditTextLen = r->dwLength;
    return 0;
  }
  if (r->bStream || r->wHandling == IOH_MEMORY) {
    if (!r->bInput) r->tStamp = now;
    if (r->wIOType == IOT_ECHO) r->bEchoClosed = 1;
    // Only an echo output hands its data to its entry; an input's entry already holds its data.
    if (r->wEchoIdx == IO_NONE_IDX || r->bInput || run == nullptr || run->pEcho == nullptr ||
        r->wEchoIdx >= run->nEcho)
      return 0;
    EchoEntry *entry = &run->pEcho[r->wEchoIdx];
    // The entry's old data is freed only if the entry owns it: not when it is the record's own
    // buffer, belongs to the caller or is marked as a number.
    if (entry->pData != nullptr && entry->pData != r->pData && !entry->bCallerOwned && !entry->bNumber)
      free(entry->pData);
    entry->pData = r->pData;
    entry->dwLen = r->dwLength;
    r->bEchoOwned = 1;
    r->dwSize = r->dwLength;
    return 0;
  }
  // Matters only for descriptors, as streams and memory have returned above.
  if (keepOpen) return 0;
  if (r->fd < 0) return -1;
  // The lock has to be released while the descriptor is still valid. A failure is only logged and
  // the close goes on.
  if (gnGalvDoFileLocks && r->wIOType != IOT_FILE_NOLOCK) {
    int result = 0;
    if (galvFAC(r->fd, 3, &result, nullptr) == -1)
      Debug(__LINE__, errno, "Error In Doing IO Lock Release.", nullptr);
  }
  // While the request's journal is open, the data is forced to disk before the descriptor is given
  // up.
  if (r->wHandling == IOT_FILE && !r->bInput && run != nullptr && run->pRequest != nullptr &&
      run->pRequest->journal.bJournalOpen)
    fsync(r->fd);
  int rc = close(r->fd);
  // Cleared even if close failed, so a second close returns -1 and cannot hit a descriptor number
  // the system has since reused.
  r->fd = -1;
  if (rc == -1) {
    const int err = errno;
    Debug(__LINE__, err, "", nullptr);
    // Errors from earlier writes may surface only at close, so a failure here is marked like a
    // failed write.
    MarkOutputWriteFailed(s, r);
    if (!r->bInput) NoteFileFailure(r->pszName, err);
  }
  return rc;
}

// Works on the file position of a work file directly, without the burst base that galvSeek
// applies; other kinds and records without a descriptor get -1.
int32_t Seek64(void *state, int32_t handle, int32_t offset, uint16_t whence) {
  IoState *s = static_cast<IoState *>(state);
  CardIoRecord *r = IoRecordOf(s, handle, "Seek64");
  if (r == nullptr || r->wIOType != IOT_WORK || r->fd < 0) return -1;
  return static_cast<int32_t>(lseek(r->fd, offset, whence));
}

// Returns 0 on every path; a failed ftruncate is only logged, so callers cannot detect it from the
// result.
int32_t galvTruncate(void *state, int32_t handle, uint32_t length) {
  IoState *s = static_cast<IoState *>(state);
  if (s == nullptr) return 0;
  CardIoRecord *r = IoRecordOf(s, handle, "galvTruncate");
  if (s->pRun != nullptr && s->pRun->bAuditInMemory) {
    s->pRun->dwAuditTextLen = length;
    // Only the length drops and the blocks stay allocated. A position beyond the new end is moved
    // back to it.
    if (r != nullptr && r->wHandling == IOH_MEMORY && length < r->dwLength) {
      r->dwLength = length;
      if (r->dwPos > length) r->dwPos = length;
    }
  } else if (r != nullptr && r->fd >= 0) {
    if (ftruncate(r->fd, length) != 0) Debug(__LINE__, errno, "", nullptr);
  }
  return 0;
}

}  // extern "C"
