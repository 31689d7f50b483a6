/*
 * Creates and frees the callback table through which the engine does its I/O, together with the
 * IoState behind it and the array of handle records. Around that state it offers record lookup,
 * failure marks, windows that show part of a parent handle as a handle of their own, and decoding
 * of card numbers from work-file names. InitGalvIO has to run first and FreeGalvIO last, as the
 * table, state and records are released together. The map adapter trace is separate from this
 * state: a trace file is opened, checked on its open descriptor, and only then emptied or given a
 * banner.
 */
#include "cardio/io_callbacks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cardio/card_file_io.h"
#include "cardio/card_file_open.h"
#include "cardio/end_of_card.h"
#include "cardio/validation_threads.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "core/trace_log.h"
#include "runtime/debug_records.h"
#include "runtime/message_texts.h"

extern "C" {

// Handle 1 is refused along with the out-of-range ones because record 0 is a placeholder. With
// wIoCount 3, handles 2 and 3 are valid and give records 1 and 2.
CardIoRecord *IoRecordOf(IoState *state, int32_t handle, const char *caller) {
  if (state == nullptr || state->pCardIo == nullptr || handle < 2 || handle > state->wIoCount) {
    char text[96];
    snprintf(text, sizeof text, "%s- Invalid Handle: %ld", caller, static_cast<long>(handle));
    fnDoDebug(__FILE__, __LINE__, 0, text, nullptr, 1);
    return nullptr;
  }
  return &state->pCardIo[handle - 1];
}

// Sets the mark on the record and on the whole run. Other kinds, such as trace, echo or audit, are
// passed over, so their failure does not hold back the run's outputs. A work file counts whether
// it is open for input or output.
void MarkOutputWriteFailed(IoState *state, CardIoRecord *r) {
  if (state == nullptr || r == nullptr) return;
  // Work files carry the cards' data on its way to the outputs.
  const bool card = !r->bInput && (r->wIOType == IOT_FILE || r->wIOType == IOT_STREAM31 || r->wIOType == IOT_STREAM32);
  if (!card && r->wIOType != IOT_WORK) return;
  r->bWriteFailed = 1;
  state->bOutputWriteFailed = 1;
}

// Inputs have a run-wide mark only, so the record stays const.
void MarkInputReadFailed(IoState *state, const CardIoRecord *r) {
  if (state != nullptr && r != nullptr && r->bInput) state->bInputReadFailed = 1;
}

IoCallbackTable *InitGalvIO(void) {
  IoCallbackTable *table = static_cast<IoCallbackTable *>(calloc(1, sizeof(IoCallbackTable)));
  IoState *state = table ? static_cast<IoState *>(calloc(1, sizeof(IoState))) : nullptr;
  CardIoRecord *rec = state ? static_cast<CardIoRecord *>(calloc(1, sizeof(CardIoRecord))) : nullptr;
  // Each allocation is tried only if the one before it succeeded, so this one test covers all
  // three.
  if (rec == nullptr) {
    // Saved first, since the calls that follow may change errno.
    int err = errno;
    free(state);
    free(table);
    fnDoDebug(__FILE__, __LINE__, err, "", nullptr, 1);
    return nullptr;
  }
  table->galvOpen = galvOpen;
  table->galvCreat = galvCreat;
  table->galvSeek = galvSeek;
  table->galvRead = galvRead;
  table->galvWrite = galvWrite;
  table->galvClose = galvClose;
  table->galvRename = galvRename;
  table->galvRemove = galvRemove;
  table->galvEndCard = galvEndCard;
  table->galvEndBurst = galvEndBurst;
  table->galvECS = galvECS;
  table->galvLCS = galvLCS;
  table->Seek64 = Seek64;
  table->ThreadStart = ThreadStart;
  table->ThreadEnd = ThreadEnd;
  table->ResetIO = ResetIO;
  table->ThreadsWait = ThreadsWait;
  table->GetStringFromResource = GetStringFromResource;

  state->pTable = table;
  state->pCardIo = rec;
  // The placeholder record is counted from the start, so the first record added after it answers
  // to handle 2.
  state->wIoCount = 1;
  state->wCardSeq = 0;
  rec->wCardIdx = IO_NONE_IDX;
  rec->wEchoIdx = IO_NONE_IDX;
  // The zeroed record would hold 0, which is a valid descriptor.
  rec->fd = -1;
  table->pIoState = state;
  return table;
}

// Releases from the inside out: block buffers, data, block array and name of each record, then the
// record array, the state and the table. Descriptors are not closed here.
void FreeGalvIO(IoCallbackTable **table) {
  if (table == nullptr || *table == nullptr) return;
  IoState *state = static_cast<IoState *>((*table)->pIoState);
  if (state != nullptr) {
    for (uint16_t i = 0; state->pCardIo != nullptr && i < state->wIoCount; ++i) {
      CardIoRecord *r = &state->pCardIo[i];
      bool dataIsBlock = false;
      if (r->wIOType == IOT_WORK && r->wHandling == IOH_MEMORY) {
        // Work files in memory never reach an end of card: their blocks are only released here.
        for (uint32_t b = 0; r->pBlocks != nullptr && b < r->dwBlocks; ++b) {
          // pData may point at one of the blocks; noting that here keeps the test below from
          // freeing the same memory twice.
          if (r->pBlocks[b].pData == r->pData) dataIsBlock = true;
          free(r->pBlocks[b].pData);
        }
      }
      // Data that belongs to an echo, or that the record does not own, is left alone.
      if (state->pRun != nullptr && r->pData != nullptr && !r->bEchoOwned && r->bOwnsData && !dataIsBlock)
        free(r->pData);
      if (r->dwBlocks != 0 || r->pBlocks != nullptr) free(r->pBlocks);
      free(r->pszName);
    }
    free(state->pCardIo);
    free(state);
  }
  free(*table);
  *table = nullptr;
}

uint16_t GetIOfromName(const char *name, int nInputs) {
  if (name == nullptr) return 0;
  size_t len = strlen(name);
  if (len < 3) return 0;
  char c = name[len - 3];
  if (c == 'F' || c == 'f') return 0;
  int base = (c == 'I' || c == 'i') ? 1 : nInputs + 1;
  char d1 = name[len - 2], d2 = name[len - 1];
  if (d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9') return 0;  // only decimal codes are decoded
  int n = (d1 - '0') * 10 + (d2 - '0');
  // Two digits cannot spell 100, so "00" stands for it: "I00" is card 100.
  int card = n == 0 ? base + 99 : base + n - 1;
  return static_cast<uint16_t>(card);
}

void ResetIO(void *state) {
  IoState *s = static_cast<IoState *>(state);
  if (s != nullptr && s->pRun != nullptr) s->pRun->iOpenCard = 0;
}

// Positions are relative to the window and are shifted by dwWinStart for the parent. Example: with
// a window at 100 of length 50, whence 2 and offset -10 give position 40 and move the parent to
// 140. In burst mode whence 0 counts from dwBurstBase.
int32_t seekHandleFn(IoState *state, int32_t handle, int32_t offset, uint16_t whence) {
  CardIoRecord *r = IoRecordOf(state, handle, "seekHandleFn");
  if (r == nullptr || r->pParentIo == nullptr) return -1;
  uint32_t target;
  switch (whence) {
    case 0: target = static_cast<uint32_t>(offset) + (r->bBurstMode ? r->dwBurstBase : 0); break;
    case 1: target = r->dwPos + static_cast<uint32_t>(offset); break;
    case 2: target = r->dwWinLen + static_cast<uint32_t>(offset); break;
    default: return 0;
  }
  if (target > r->dwWinLen) target = r->dwWinLen;
  r->dwPos = target;
  galvSeek(r->pParentIo, r->nParentHandle, static_cast<int32_t>(r->dwWinStart + target), 0);
  return static_cast<int32_t>(r->dwPos);
}

// The parent reads at its own current position, so that must match dwPos, as seekHandleFn leaves
// it; moving the parent in between would return other bytes. Requests are cut at the window's end:
// at position 40 of 50, asking for 20 reads 10.
int32_t readHandleFn(IoState *state, int32_t handle, void *buffer, uint32_t count) {
  CardIoRecord *r = IoRecordOf(state, handle, "readHandleFn");
  if (r == nullptr || r->pParentIo == nullptr) return -1;
  uint32_t left = r->dwWinLen > r->dwPos ? r->dwWinLen - r->dwPos : 0;
  if (count > left) count = left;
  r->dwPos += count;
  if (count == 0) return 0;
  return galvRead(r->pParentIo, r->nParentHandle, buffer, count);
}

// Neither the parent nor the record is closed; the parent is just moved to this record's dwSize.
int32_t closeHandleFn(IoState *state, int32_t handle) {
  CardIoRecord *r = IoRecordOf(state, handle, "closeHandleFn");
  if (r == nullptr || r->pParentIo == nullptr) return -1;
  galvSeek(r->pParentIo, r->nParentHandle, static_cast<int32_t>(r->dwSize), 0);
  return 0;
}

const char *MapAdapterTraceCheckText(int check) {
  switch (check) {
    case MAT_FILE_OK: return "usable";
    case MAT_FILE_LINK: return "is a symbolic link";
    case MAT_FILE_NOT_REGULAR: return "is not a regular file";
    case MAT_FILE_FOREIGN: return "exists and is not an adapter trace file";
    default: return "cannot be opened";
  }
}

int IsMapAdapterTraceStart(const char *bytes, size_t n) {
  // Ends at the bracket so that EXE-START and RUN-START both match. It must agree with the start
  // formats in WriteMapAdapterTrace, or the launcher would refuse its own trace files.
  static const char kMark[] = " Orvane Veltrane LUMO Map Adapter Trace File (";
  static const char *const kRules[] = {"********", "--------"};
  for (const char *rule : kRules) {
    size_t r = strlen(rule), m = strlen(kMark);
    // The length test comes first, so that a short file is not compared beyond its bytes.
    if (n >= r + m && memcmp(bytes, rule, r) == 0 && memcmp(bytes + r, kMark, m) == 0) return 1;
  }
  return 0;
}

namespace {

// The check of an open descriptor: a regular file that is empty or begins with a trace banner.
int CheckOpenTrace(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return MAT_FILE_ERROR;
  if (!S_ISREG(st.st_mode)) return MAT_FILE_NOT_REGULAR;
  if (st.st_size == 0) return MAT_FILE_OK;
  char head[128];
  // pread leaves the file position where it was.
  ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 0) return MAT_FILE_ERROR;
  return IsMapAdapterTraceStart(head, static_cast<size_t>(n)) ? MAT_FILE_OK : MAT_FILE_FOREIGN;
}

}  // namespace

int CheckMapAdapterTraceFile(const char *path) {
  // Only what is known to be there is refused; a path that cannot be examined holds nothing the
  // trace could harm, and the open at the run refuses it again if need be.
  struct stat st;
  if (lstat(path, &st) != 0) return MAT_FILE_OK;
  if (S_ISLNK(st.st_mode)) return MAT_FILE_LINK;
  if (!S_ISREG(st.st_mode)) return MAT_FILE_NOT_REGULAR;
  // O_NONBLOCK: a file swapped for a FIFO since the lstat must not hold the caller.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // ELOOP here means that the path became a symbolic link after the lstat.
  if (fd < 0) return errno == ELOOP ? MAT_FILE_LINK : MAT_FILE_OK;
  int check = CheckOpenTrace(fd);
  close(fd);
  return check;
}

int OpenMapAdapterTrace(const char *path, int truncate, int *check) {
  *check = MAT_FILE_ERROR;
  // Read access is needed for the banner check. O_TRUNC is left out on purpose: it would empty a
  // foreign file before the check could refuse it.
  int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    if (errno == ELOOP) *check = MAT_FILE_LINK;
    if (errno == ENXIO || errno == EISDIR) *check = MAT_FILE_NOT_REGULAR;
    return -1;
  }
  *check = CheckOpenTrace(fd);
  // Emptied only after the check has accepted the content.
  if (*check == MAT_FILE_OK && truncate && ftruncate(fd, 0) != 0) *check = MAT_FILE_ERROR;
  if (*check != MAT_FILE_OK) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes only in trace mode 3. The four combinations of exe and start select the banner text.
int WriteMapAdapterTrace(THREADPARAM *request, const char *mapPath, int exe, int start) {
  if (request == nullptr) return 0;
  const MAPADAPTERTRACE *mat = &request->mat;
  if (mat->bTraceMode != 3) return 0;
  // One byte longer than the field, which may be full and then has no terminator.
  char path[sizeof mat->szTraceFile + 1];
  memcpy(path, mat->szTraceFile, sizeof mat->szTraceFile);
  path[sizeof mat->szTraceFile] = '\0';
  // Only the start banner of a launcher run begins a new trace, and not when bAppendMode is 2;
  // run-driver banners and end banners are appended.
  const bool truncate = !(mat->bAppendMode == 2 || exe == 0 || start == 0);
  int check;
  int fd = OpenMapAdapterTrace(path, truncate ? 1 : 0, &check);
  if (fd < 0) {
    char text[400];
    snprintf(text, sizeof text, "Error - WriteMapAdapterTrace(): Adapter Trace File Refused, %s: %.260s",
             MapAdapterTraceCheckText(check), path);
    fnDoDebug(__FILE__, __LINE__, errno, text, nullptr, 1);
    CVLogMsg(4129, text, -1, __FILE__, __LINE__);
    return 0;
  }
  FILE *f = fdopen(fd, "a");
  if (f == nullptr) {
    // fdopen takes over the descriptor only when it succeeds; after that fclose closes it.
    close(fd);
    return 0;
  }
  time_t now = time(nullptr);
  // The formats have no line break after the time because ctime_r's text ends with one, so the
  // fallback must supply it too.
  char when[64] = "\n";
  if (ctime_r(&now, when) == nullptr) snprintf(when, sizeof when, "\n");
  const char *fmt;
  if (exe && start)
    fmt = "******** Orvane Veltrane LUMO Map Adapter Trace File (EXE-START) ********\n%sInstance: %d  Map: %s\n\n";
  else if (!exe && start)
    fmt = "-------- Orvane Veltrane LUMO Map Adapter Trace File (RUN-START) --------\n%sInstance: %d  Map: %s\n\n";
  else if (exe)
    fmt = "\n******** Orvane Veltrane LUMO Map Adapter Trace File (EXE-END)********\n%sInstance: %d  Map: %s\n\n";
  else
    fmt = "\n-------- Orvane Veltrane LUMO Map Adapter Trace File (RUN-END)--------\n%sInstance: %d  Map: %s\n\n";
  fprintf(f, fmt, when, static_cast<int>(request->dwRunInstance), mapPath ? mapPath : "");
  fclose(f);
  return 1;
}

}  // extern "C"
