/*
 * Opens and creates the handles of a run and keeps a CardIoRecord for each in the IoState array;
 * it also renames and removes files and wraps the I/O lock. GrowRecords prepares the record at
 * index wIoCount, and Count turns it into a handle one above that index. Card kinds also take the
 * slot at iOpenCard through TakeCard, so cards must be opened in slot order, inputs before
 * outputs. Behind a handle lies a descriptor, memory, a platform stream or a window onto a
 * parent's handle. When galvCreat needs a file on disk, it goes through OpenRecord, which does the
 * retries, the locking and the failure marks.
 */
#include "cardio/card_file_open.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <lvx/cardinfo.h>

#include "cardio/adapter_data.h"
#include "cardio/run_failure_note.h"
#include "cardio/card_file_io.h"
#include "cardio/card_overrides.h"
#include "cardio/io_callbacks.h"
#include "core/late_bound.h"
#include "core/stop_wait.h"
#include "runtime/file_access.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/qpi/qpi.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/message_texts.h"

namespace {

constexpr size_t kWindowNameMax = 283;

void Debug(long line, long err, const char *msg, const char *extra) {
  fnDoDebug(__FILE__, line, err, msg, extra, 1);
}

// The last byte is forced to zero so that the text ends inside szMsg even if the lookup fills the
// whole field.
void SetMsg(CardIoRecord *r, const char *key) {
  GetStringFromResource(0, key, r->szMsg, sizeof r->szMsg);
  r->szMsg[sizeof r->szMsg - 1] = '\0';
}

// The success text that every opened card carries: taken from the bundle once per worker thread
// and bundle instead of at each open (the bundle's lookup locks and converts the text each time).
void SetSuccessMsg(CardIoRecord *r) {
  struct Cached {
    const void *bundle = nullptr;
    bool filled = false;
    char text[sizeof r->szMsg];
  };
  thread_local Cached cached;
  // A changed dih means another bundle, whose text may differ, so the cached copy is fetched
  // again. Being thread_local, the cache needs no lock.
  if (!cached.filled || cached.bundle != dih) {
    GetStringFromResource(0, "AdptSuccess", cached.text, sizeof cached.text);
    cached.text[sizeof cached.text - 1] = '\0';
    cached.bundle = dih;
    cached.filled = true;
  }
  // Copies only up to the terminator; the rest of szMsg is still zero from GrowRecords. The cached
  // text has the same size as the field, so it fits.
  memcpy(r->szMsg, cached.text, strlen(cached.text) + 1);
  r->szMsg[sizeof r->szMsg - 1] = '\0';
}

// At most 99 characters and the terminator.
void CopyMsg(CardIoRecord *r, const char *text) {
  size_t n = text ? strnlen(text, sizeof r->szMsg - 1) : 0;
  if (n) memcpy(r->szMsg, text, n);
  r->szMsg[n] = '\0';
}

// Tells which kinds go through TakeCard and use up a card slot. IOT_WINDOW is not among them
// because OpenWindow claims its slot itself.
bool IsCardKind(uint16_t kind) {
  return kind == IOT_FILE || kind == IOT_ECHO || kind == IOT_DB || kind == IOT_APP || kind == IOT_STREAM31 ||
         kind == IOT_STREAM32 || kind >= IOT_ADAPTER_FIRST;
}

// Any stat failure counts as missing, and stat follows symbolic links, so a link whose target is
// gone is reported as not there.
bool FileExists(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

// Null is copied as an empty string, so a null result means only that memory ran out. The copy
// comes from malloc and belongs to the record that stores it.
char *Dup(const char *text) {
  if (text == nullptr) text = "";
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

// Appends one zeroed record at index wIoCount without counting it; null when memory is short.
CardIoRecord *GrowRecords(IoState *s) {
  // The array may move here, so a CardIoRecord pointer taken earlier must be looked up again by
  // index. The result goes through a local first, which leaves pCardIo intact when realloc fails.
  // With wIoCount 3, room for 4 records is asked for and index 3 is handed out; a second call
  // without Count clears and returns that same index.
  CardIoRecord *grown =
      static_cast<CardIoRecord *>(realloc(s->pCardIo, (static_cast<size_t>(s->wIoCount) + 1) * sizeof(CardIoRecord)));
  if (grown == nullptr) return nullptr;
  s->pCardIo = grown;
  CardIoRecord *r = &grown[s->wIoCount];
  memset(r, 0, sizeof *r);
  // Zero is a valid descriptor, so "no file" has to be set explicitly after the memset.
  r->fd = -1;
  r->wCardIdx = IO_NONE_IDX;
  r->wEchoIdx = IO_NONE_IDX;
  return r;
}

// Commits the record that GrowRecords prepared and returns its handle. Handles are one-based: with
// wIoCount 3, the record at index 3 becomes handle 4. Store wIoCount as an index before calling
// this, not after.
int32_t Count(IoState *s) { return ++s->wIoCount; }

MAPSTORUN *RunOf(IoState *s) { return s ? s->pRun : nullptr; }

// Without a run the count is 0, so the iOpenCard limit checks refuse the card.
uint32_t CardCount(IoState *s) { return s->pRun ? RunCardCount(s->pRun) : 0; }

// The run's own arguments win over those of the state; with neither present the answer is false.
bool InProcess(IoState *s) {
  MAPSTORUN *run = RunOf(s);
  RunArguments *args = run && run->pRunArgs ? run->pRunArgs : s->pRunArgs;
  return args != nullptr && args->bInProcess;
}

int32_t RunInstance(IoState *s) {
  MAPSTORUN *run = RunOf(s);
  if (run == nullptr || run->pRequest == nullptr) return -1;
  return static_cast<int32_t>(run->pRequest->dwRunInstance);
}

// Reports only for in-process runs. The message is built in the run's szScratch2, overwriting what
// was there, and is passed on only when a log hook is set.
void TraceOpenFailure(IoState *s, const char *name, int card) {
  MAPSTORUN *run = RunOf(s);
  if (run == nullptr || !InProcess(s)) return;
  snprintf(run->szScratch2, sizeof run->szScratch2, "errorno = %d for %s (data is %d)", errno, name, card);
  if (lpfnRunLogMsg) lpfnRunLogMsg(3109, run->szScratch2, RunInstance(s), __FILE__, __LINE__);
}

// The window of a card of the parent run named "handle.start.length". Record appended and counted.
int32_t OpenWindow(IoState *s, const char *name) {
  MAPSTORUN *run = RunOf(s);
  // The checks down to the parent test come before GrowRecords and change nothing, so a refused
  // window leaves the card slot and the record count as they were.
  if (run == nullptr || !InProcess(s) || name == nullptr || strlen(name) > kWindowNameMax) return -1;
  RunArguments *args = run->pRunArgs ? run->pRunArgs : s->pRunArgs;
  if (run->iOpenCard >= CardCount(s)) return -1;
  char *end = nullptr;
  const char *p = name;
  long parts[3];
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    // strtol would accept leading blanks and a sign; requiring a digit first rules both out.
    // "5.100.50" gives parent handle 5, start 100 and length 50.
    if (*p < '0' || *p > '9') return -1;
    parts[i] = strtol(p, &end, 10);
    if (errno != 0 || end == p) return -1;
    if (i < 2) {
      if (*end != '.') return -1;
      p = end + 1;
    }
  }
  IoState *parent = args->pParentIoState;
  // Handles start at 1, so a parent handle of 0 cannot name a record.
  if (parent == nullptr || parts[0] == 0) return -1;
  CardIoRecord *r = GrowRecords(s);
  if (r == nullptr) {
    Debug(__LINE__, errno, "", nullptr);
    return -1;
  }
  r->wIOType = IOT_WINDOW;
  r->pParentIo = parent;
  r->nParentHandle = static_cast<int32_t>(parts[0]);
  r->dwWinStart = static_cast<uint32_t>(parts[1]);
  r->dwWinLen = static_cast<uint32_t>(parts[2]);
  r->tStamp = static_cast<uint32_t>(time(nullptr));
  r->wHandling = IOH_WINDOW;
  r->dwLength = r->dwWinLen;
  r->dwPos = 0;
  r->pszName = Dup(name);
  int32_t pos = galvSeek(parent, r->nParentHandle, 0, 1);
  // Looked up again by index after the call into the I/O layer, since a record pointer does not
  // survive a move of the array.
  r = &s->pCardIo[s->wIoCount];
  r->dwSize = static_cast<uint32_t>(pos);
  if (run->pCardSlots != nullptr) {
    run->pCardSlots[run->iOpenCard].bOpened = 1;
    // Stored before Count raises wIoCount, so this is the zero-based record index, one less than
    // the returned handle.
    run->pCardSlots[run->iOpenCard].nIoIndex = s->wIoCount;
  }
  r->wCardIdx = s->wCardSeq++;
  r->bInput = 1;
  run->iOpenCard++;
  return Count(s);
}

// The card checks of an open or create: the card slot is taken. Returns the slot, or null when
// refused (every card open, no slots).
CardRunSlot *TakeCard(IoState *s, CardIoRecord *r, uint16_t kind) {
  MAPSTORUN *run = RunOf(s);
  // A refusal here leaves the record uncounted, and the next GrowRecords reuses it. On success
  // iOpenCard is not yet moved: the caller must fill nIoIndex and advance it.
  if (run == nullptr || run->iOpenCard >= CardCount(s)) return nullptr;
  if (run->pCardSlots == nullptr) {
    Debug(__LINE__, errno, "", nullptr);
    return nullptr;
  }
  CardRunSlot *slot = &run->pCardSlots[run->iOpenCard];
  slot->bOpened = 1;
  r->bAdptSpans = AdptTestCondition(kind, ADPT_COND_SPANS) ? 1 : 0;
  r->lAdptRc = 0;
  SetSuccessMsg(r);
  r->wCardIdx = s->wCardSeq++;
  // Input cards occupy the first slots. With nInputs 2, slots 0 and 1 are inputs and slot 2 is the
  // first output.
  r->bInput = static_cast<int32_t>(run->iOpenCard) < run->nInputs ? 1 : 0;
  return slot;
}

// A card served through the platform's card, adapter and stream objects. Counted on success.
int32_t OpenPlatformCard(IoState *s, CardIoRecord *r, CardRunSlot *slot, uint16_t kind, const char *name,
                         uint16_t flags) {
  MAPSTORUN *run = RunOf(s);
  // Kept before iOpenCard moves on, because the map lookup below needs this card's own index. The
  // card is used up even when that lookup fails.
  uint32_t index = run->iOpenCard;
  slot->nIoIndex = s->wIoCount;
  run->iOpenCard++;
  QPIOBJECT map = reinterpret_cast<QPIOBJECT>(run->hMapObject);
  QPIOBJECT card = nullptr, adapter = nullptr, stream = nullptr;
  // The map numbers its cards from 1, inputs and outputs separately. With nInputs 2, index 1 is
  // input card 2, and index 2 is output card 2 - 2 + 1 = 1.
  int rc = r->bInput ? qpiMapGetInputCardObject(map, index + 1, &card)
                     : qpiMapGetOutputCardObject(map, index - static_cast<uint32_t>(run->nInputs) + 1, &card);
  if (rc == 0) rc = qpiCardGetAdapterObject(card, &adapter);
  if (rc == 0) rc = qpiPropertyGetObject(adapter, r->bInput ? 320 : 319, 0, &stream);
  // The three lookups form a chain in which each needs the object before it, so the first failure
  // skips the rest. The error code and text stay in the record, which is not counted.
  if (rc != 0) {
    r->lAdptRc = -99999;
    SetMsg(r, "AdptAdaptNotFound");
    return -1;
  }
  slot->pCardObject = card;
  slot->pAdapterObject = adapter;
  r->bStream = 1;
  r->pStream = stream;
  r->pszName = Dup(slot->pszShadow ? slot->pszShadow : "");
  // For IOT_DB the name replaces the success text that TakeCard put in szMsg; pszName holds the
  // shadow path instead.
  if (kind == IOT_DB) CopyMsg(r, name);
  r->wHandling = IOH_MEMORY;
  r->bFlags = static_cast<uint8_t>(flags);
  r->dwLength = r->dwPos = 0;
  return Count(s);
}

// A card uses its slot's own settings, other files those of the run, and without either both are
// 0, which means a single attempt. A count of 3 with interval 10 gives up to four attempts and 30
// seconds of waiting.
void RetrySettings(IoState *s, CardRunSlot *slot, uint32_t *count, uint32_t *interval) {
  *count = *interval = 0;
  if (slot != nullptr) {
    *count = slot->dwRetryCount;
    *interval = slot->dwRetryInterval;
  } else if (s->pRun != nullptr) {
    *count = s->pRun->nRetries;
    *interval = s->pRun->nRetryInterval;
  }
}

// O_CLOEXEC keeps the descriptor from passing to programs the process starts. The mode 0666 is
// still reduced by the process umask.
int OpenFd(const char *name, int flags, bool create) {
  int f = flags | O_CLOEXEC;
  return create ? open(name, f | O_CREAT, 0666) : open(name, f);
}

// Undoes the wCardSeq step of TakeCard after a failed file open. iOpenCard is not wound back, so
// the next card takes the next slot but gets the same sequence number.
void GiveBackCardSeq(IoState *s, uint16_t kind) {
  if (kind == IOT_FILE && s->wCardSeq > 0) s->wCardSeq--;
}

// Differs from the -1 of an ordinary failure and from handles, which start at 1, so galvCreat can
// tell a taken name from both.
constexpr int32_t kNameTaken = -2;
int32_t OpenRecord(void *state, const char *name, uint16_t kind, uint16_t flags, bool stopIfExists);

}  // namespace

extern "C" {

// The product is formed in 64 bits; in 32 bits it would wrap above 4294967 seconds.
void galvSleepSeconds(uint32_t seconds) {
  // Retry intervals run to hours: a stop of the launcher cuts them short.
  WaitUnlessStopping(static_cast<uint64_t>(seconds) * 1000u);
}

int32_t galvOpen(void *state, const char *name, uint16_t kind, uint16_t flags) {
  return OpenRecord(state, name, kind, flags, false);
}

}  // extern "C"

namespace {

// galvOpen's work. With `stopIfExists`, an exclusive create whose first attempt finds the name
// taken ends at once with kNameTaken, before any retry, having counted and logged nothing.
int32_t OpenRecord(void *state, const char *name, uint16_t kind, uint16_t flags, bool stopIfExists) {
  IoState *s = static_cast<IoState *>(state);
  if (s == nullptr) return -1;
  // Cleared so that failures reported below do not show an errno left by earlier work.
  errno = 0;
  CardIoRecord *r = GrowRecords(s);
  if (r == nullptr) {
    int err = errno;
    char text[64];
    Debug(__LINE__, err, "galvOpen- File: ", name ? name : "");
    snprintf(text, sizeof text, "galvOpen- wIOType: %ld", static_cast<long>(kind));
    Debug(__LINE__, err, text, nullptr);
    return -1;
  }
  r->wHandling = r->wIOType = kind;
  r->wEchoIdx = IO_NONE_IDX;

  // OpenWindow calls GrowRecords again. As nothing was counted in between, it gets this same
  // record, zeroed once more.
  if (kind == IOT_WINDOW) return OpenWindow(s, name);

  MAPSTORUN *run = RunOf(s);
  if (kind == IOT_AUDIT && run != nullptr && run->pszAuditShadow != nullptr) name = run->pszAuditShadow;
  if (kind == IOT_TRACE) {
    if (run == nullptr || run->szTracePath[0] == '\0') return -1;
    name = run->szTracePath;
  }
  if (name == nullptr) name = "";

  CardRunSlot *slot = nullptr;
  if (IsCardKind(kind)) {
    slot = TakeCard(s, r, kind);
    if (slot == nullptr) return -1;
    // From here the shadow file stands in for the card's name. The descriptor test further down
    // relies on name being this very pointer, not an equal string.
    if (kind == IOT_FILE && slot->pszShadow != nullptr) name = slot->pszShadow;
    if (kind == IOT_STREAM31) r->tStamp = static_cast<uint32_t>(time(nullptr));
    if (AdptTestCondition(kind, ADPT_COND_RMSERVED)) return OpenPlatformCard(s, r, slot, kind, name, flags);
    slot->dwLastBackupBurst = 0;
    slot->hBackup = 0;
    // Scope 4 survives only for an output outside burst mode; in other cases a file card is set to
    // scope 1.
    if (kind == IOT_FILE && !(slot->wScope == 4 && !r->bInput && !run->bBurstMode)) slot->wScope = 1;
    // The slot is tied to the record and the card used up before the open is tried, so a failed
    // open does not offer the same slot to the next card.
    slot->nIoIndex = s->wIoCount;
    run->iOpenCard++;
  }
  if (kind == IOT_WORK) r->wCardIdx = GetIOfromName(name, run ? run->nInputs : 0);
  r->wWritten = 0;

  if (kind == IOT_ECHO) {
    if (run == nullptr || run->pEcho == nullptr || run->iNextEcho >= run->nEcho) {
      Debug(__LINE__, 0, "galvOpen- No Echo Entry For Card: ", name);
      return -1;
    }
    // Echo entries are handed out in order. galvCreat advances the same counter, so the order of
    // opens and creates decides which entry a card gets.
    uint32_t e = run->iNextEcho++;
    r->wEchoIdx = static_cast<uint16_t>(e);
    if (r->bInput) {
      EchoEntry *entry = &run->pEcho[e];
      r->bEchoOwned = entry->bCallerOwned ? 1 : 0;
      // The input is one block that points straight at the entry's bytes without copying them, so
      // they must stay valid while the record reads them. dwFirst and dwLast are inclusive: a
      // length of 10 covers 0 to 9.
      r->pBlocks = static_cast<MemBlock *>(calloc(1, sizeof(MemBlock)));
      if (r->pBlocks == nullptr) return -1;
      r->pBlocks[0].pData = entry->pData;
      r->pBlocks[0].dwLen = entry->dwLen;
      r->pBlocks[0].dwFirst = 0;
      r->pBlocks[0].dwLast = entry->dwLen - 1;
      r->bEchoInput = 1;
      r->dwBlocks = 1;
      r->dwLength = r->dwSize = entry->dwLen;
      r->tStamp = static_cast<uint32_t>(time(nullptr));
    } else {
      r->dwLength = r->dwBlocks = r->dwSize = 0;
      r->pData = nullptr;
    }
    r->wHandling = IOH_MEMORY;
    r->dwPos = 0;
    r->pszName = Dup(name);
    return Count(s);
  }
  if (kind == IOT_DB) {
    r->pszName = Dup(slot->pszShadow ? slot->pszShadow : "");
    // Replaces the success text set by TakeCard, since szMsg carries the given name for this kind.
    // A longer name is cut to fit the field.
    CopyMsg(r, name);
    r->wHandling = IOH_MEMORY;
    r->bFlags = static_cast<uint8_t>(flags);
    r->dwLength = r->dwPos = 0;
    return Count(s);
  }
  if (kind == IOT_APP || kind >= IOT_ADAPTER_FIRST) {
    r->pszName = Dup(slot->pszShadow ? slot->pszShadow : name);
    r->wHandling = IOH_MEMORY;
    r->bFlags = static_cast<uint8_t>(flags);
    r->dwLength = r->dwPos = 0;
    return Count(s);
  }

  // Files: kinds 0, 31, 32 as cards, everything else as the launcher's or the engine's own files.
  bool card = kind == IOT_FILE || kind == IOT_STREAM31 || kind == IOT_STREAM32;
  r->pszName = Dup(name);
  uint32_t retries, interval;
  RetrySettings(s, card ? slot : nullptr, &retries, &interval);
  // The output's shadow as it was created: its descriptor is taken as it stands.
  int kept = -1;
  // nShadowFd holds the descriptor plus one, so 0 can mean none: a stored 8 is descriptor 7.
  // Zeroing the field hands the descriptor to this record and stops a second open from taking it
  // too.
  if (kind == IOT_FILE && slot != nullptr && slot->nShadowFd > 0 && !r->bInput && name == slot->pszShadow &&
      flags == GALV_O_RDWR) {
    kept = slot->nShadowFd - 1;
    slot->nShadowFd = 0;
  }
  // A missing output card is created, while a missing input is left to fail. GALV_O_CREATE_NEW
  // also leads here whatever the look says: 194 is 2 + 64 + 128, on Linux O_RDWR, O_CREAT and
  // O_EXCL.
  bool createMissing = kept == -1 && ((card && !r->bInput && !FileExists(name)) || (flags & O_CREAT));
  // An input card is read only from the file its name gives, never through a symbolic link; nor
  // does the card layer's own work on a target (an append, the audit log) follow one.
  const int openFlags = static_cast<int>(flags) | (((card && r->bInput) || kind == IOT_OWN) ? O_NOFOLLOW : 0);
  int fd;
  if (kept != -1) {
    fd = kept;
  } else if (createMissing) {
    fd = OpenFd(name, openFlags, true);
    if (fd == -1 && stopIfExists && errno == EEXIST) {
      // The record stays uncounted and will be zeroed by the next GrowRecords, so its name must be
      // freed now or the pointer would be lost.
      r = &s->pCardIo[s->wIoCount];
      free(r->pszName);
      r->pszName = nullptr;
      return kNameTaken;
    }
    for (uint32_t i = 0; fd == -1 && i < retries; ++i) {
      galvSleepSeconds(interval);
      fd = OpenFd(name, openFlags, true);
    }
  } else {
    fd = OpenFd(name, openFlags, false);
    // A work file that does not exist is created on the spot instead of being waited for. Only
    // failures with the file present, or of other kinds, reach the retry loop below.
    if (fd == -1 && kind == IOT_WORK && !FileExists(name)) {
      char text[2300];
      snprintf(text, sizeof text, "galvOpen- WARNING: We Have An Open Hit For File: %s.", name);
      Debug(__LINE__, 0, text, nullptr);
      fd = OpenFd(name, openFlags, true);
      if (fd == -1) {
        char t2[80];
        snprintf(t2, sizeof t2, "Redundant Create File Error - Flags: %ld, File: ", static_cast<long>(flags));
        Debug(__LINE__, errno, t2, name);
        Count(s);
        return -1;
      }
    }
    for (uint32_t i = 0; fd == -1 && i < retries; ++i) {
      galvSleepSeconds(interval);
      fd = OpenFd(name, openFlags, false);
    }
  }
  r = &s->pCardIo[s->wIoCount];
  if (fd == -1) {
    // Saved at once, because the tracing and marking calls below may change errno.
    int err = errno;
    GiveBackCardSeq(s, kind);
    if (createMissing) TraceOpenFailure(s, name, card ? 1 : 0);
    char text[80];
    snprintf(text, sizeof text, "Open File Error - Flags: %ld, File: ", static_cast<long>(flags));
    Debug(__LINE__, err, text, name);
    if (card) r->wStatus = r->bInput ? 12 : 9;
    if (card) MarkOutputWriteFailed(s, r);
    if (card) MarkInputReadFailed(s, r);
    if (card && !r->bInput) NoteFileFailure(name, err);
    // Running out of descriptors or memory concerns the whole run, not this file alone, so it is
    // also flagged on the state.
    if (err == EMFILE || err == ENFILE || err == ENOMEM) {
      s->bShortOfResources = 1;
      s->bOutputWriteFailed = 1;
    }
    // The failed record is counted although the caller gets -1, so its status is kept and
    // galvCreat can find it as the last record.
    Count(s);
    return -1;
  }
  r->fd = fd;
  // The run's clean-up removes only the work files it knows were made.
  if (kind == IOT_WORK && run != nullptr && run->pCardSlots != nullptr && r->wCardIdx != 0 &&
      r->wCardIdx <= RunCardCount(run))
    run->pCardSlots[r->wCardIdx - 1].bWorkMade = 1;

  if (gnGalvDoFileLocks && strcmp(name, "/dev/null") != 0 && kind != IOT_FILE_NOLOCK) {
    int result = 0;
    bool granted = false;
    // Only a return of 0 with result 4 counts as a granted lock. A return of 0 with another result
    // is tried again, and a nonzero return ends the attempts. Flags of 0, read only, ask with 1,
    // and others with 2.
    int rc = galvFAC(fd, flags ? 2 : 1, &result, name);
    if (rc == 0 && result == 4) {
      granted = true;
    } else if (rc == 0) {
      THREADPARAM *request = run ? run->pRequest : nullptr;
      // While the lock is awaited the request points at this file's name. The pointer is borrowed
      // from the record and must be withdrawn when the wait ends.
      if (request != nullptr)
        request->pEventData = r->pszName;
      else
        Debug(__LINE__, 0, "Info: galvOpen()- IOPENDING - HIT IT ... ", name);
      for (uint32_t i = 0; i < retries; ++i) {
        galvSleepSeconds(interval);
        rc = galvFAC(fd, flags ? 2 : 1, &result, name);
        if (rc != 0) break;
        if (result == 4) {
          granted = true;
          break;
        }
      }
      r = &s->pCardIo[s->wIoCount];
      // Cleared only if it is still this record's name, so a value set by someone else in the
      // meantime is left alone.
      if (request != nullptr && request->pEventData == r->pszName) request->pEventData = nullptr;
    }
    if (!granted) {
      int err = errno;
      close(fd);
      r->fd = -1;
      GiveBackCardSeq(s, kind);
      TraceOpenFailure(s, name, card ? 1 : 0);
      Debug(__LINE__, err, "Lock Not Obtainable; File: ", name);
      Count(s);
      return -1;
    }
  }
  return Count(s);
}

// The debug records of a failed exclusive create (errno still the create's).
void DebugCreateFailure(const char *actual, uint16_t kind) {
  const int err = errno;
  char text[96];
  snprintf(text, sizeof text, "Create File Error - Mode: %s, File: ", "O_RDWR|O_CREAT|O_EXCL");
  Debug(__LINE__, err, text, actual);
  snprintf(text, sizeof text, "Original Type Was: %ld", static_cast<long>(kind));
  Debug(__LINE__, 0, text, nullptr);
}

}  // namespace

extern "C" {

// Settles by kind where the data will live: a window, memory, a platform object or a file. Files
// go through OpenRecord, after a choice between a fresh shadow, an existing file to empty and a
// new one to make. Returns a handle or -1.
int32_t galvCreat(void *state, const char *name, uint16_t kind, uint16_t flags) {
  IoState *s = static_cast<IoState *>(state);
  if (s == nullptr) return -1;
  MAPSTORUN *run = RunOf(s);
  if (kind == IOT_WINDOW) return OpenWindow(s, name);

  // Nothing is created on disk and no card slot is used: the record starts empty, with fd -1, and
  // lives in memory.
  if ((kind == IOT_WORK && run != nullptr && run->bWorkInMemory) ||
      (kind == IOT_AUDIT && run != nullptr && run->bAuditInMemory)) {
    CardIoRecord *r = GrowRecords(s);
    if (r == nullptr) {
      Debug(__LINE__, errno, "", nullptr);
      return -1;
    }
    r->bInput = 0;
    r->wIOType = kind;
    r->wHandling = IOH_MEMORY;
    r->pszName = Dup(name);
    if (kind == IOT_WORK) {
      r->bFlags = static_cast<uint8_t>(flags);
      r->wCardIdx = GetIOfromName(name, run->nInputs);
    }
    return Count(s);
  }

  if (IsCardKind(kind) && kind != IOT_FILE && kind != IOT_STREAM31 && kind != IOT_STREAM32) {
    CardIoRecord *r = GrowRecords(s);
    if (r == nullptr) {
      Debug(__LINE__, errno, "", nullptr);
      return -1;
    }
    r->wHandling = r->wIOType = kind;
    CardRunSlot *slot = TakeCard(s, r, kind);
    // The record was not counted, so returning here leaves the handle numbering unchanged.
    if (slot == nullptr) return -1;
    if (AdptTestCondition(kind, ADPT_COND_RMSERVED)) return OpenPlatformCard(s, r, slot, kind, name, flags);
    slot->dwLastBackupBurst = 0;
    slot->hBackup = 0;
    slot->nIoIndex = s->wIoCount;
    run->iOpenCard++;
    r->wHandling = IOH_MEMORY;
    r->dwLength = r->dwSize = r->dwPos = 0;
    r->pData = nullptr;
    if (kind == IOT_ECHO) {
      r->bEchoOwned = 0;
      r->wEchoIdx = static_cast<uint16_t>(run->iNextEcho++);
      r->pszName = Dup(name);
    } else if (kind == IOT_DB) {
      r->pszName = Dup(slot->pszShadow ? slot->pszShadow : "");
      CopyMsg(r, name);
      r->bFlags = static_cast<uint8_t>(flags);
    } else {
      r->pszName = Dup(slot->pszShadow ? slot->pszShadow : name);
    }
    return Count(s);
  }

  // Files.
  if (kind == IOT_TRACE) {
    if (run == nullptr || run->szTracePath[0] == '\0' || run->mlo.byTraceFlags == 0) return -1;
    name = run->szTracePath;
  }
  if (name == nullptr) return -1;
  // Works out in advance the path that OpenRecord will choose, for the look and the messages. It
  // must be done before the open, which advances iOpenCard past this slot; name itself is passed
  // on unchanged.
  const char *actual = name;
  if (kind == IOT_AUDIT && run != nullptr && run->pszAuditShadow != nullptr) actual = run->pszAuditShadow;
  if (kind == IOT_FILE && run != nullptr && run->pCardSlots != nullptr && run->iOpenCard < RunCardCount(run) &&
      run->pCardSlots[run->iOpenCard].pszShadow != nullptr)
    actual = run->pCardSlots[run->iOpenCard].pszShadow;

  // A shadow still held from its creation is new and empty: opened through that descriptor and
  // not truncated (a truncate would also start the data's writeback at its close).
  const bool fresh = kind == IOT_FILE && actual != name && run->pCardSlots[run->iOpenCard].nShadowFd > 0;
  // Remembered so that a failure that counted a record can be told from one that did not.
  uint16_t before = s->wIoCount;
  int32_t h = kNameTaken;
  // A work file whose name is the run's own, or that the run removes at its end, is mostly new:
  // made exclusively at once, without a look first. Only where its name is taken does the look
  // below decide, as for every other file (and as at once for shared names that stay between runs,
  // which an earlier run's file usually holds).
  if (kind == IOT_WORK && !fresh && run != nullptr && (run->bUniqueWorkFiles || run->bDeleteWorkFiles))
    h = OpenRecord(s, name, kind, GALV_O_CREATE_NEW, true);
  // Any other value means the exclusive attempt has settled the matter, with a handle or with -1.
  // The initial kNameTaken sends files that skipped that attempt into the branches below.
  if (h != kNameTaken) {
    if (h == -1) DebugCreateFailure(actual, kind);
  } else if (fresh) {
    h = galvOpen(s, name, kind, GALV_O_RDWR);
    if (h == -1) Debug(__LINE__, errno, "Open File Error - Mode: O_RDWR, File: ", actual);
  } else if (FileExists(actual)) {
    h = galvOpen(s, name, kind, GALV_O_RDWR);
    if (h != -1) {
      // The file is emptied through the descriptor after galvOpen has returned, hence after any
      // lock was granted. Truncating as part of the open would wipe a file that another holder
      // still has locked.
      CardIoRecord *r = &s->pCardIo[h - 1];
      if (r->fd != -1 && ftruncate(r->fd, 0) != 0) Debug(__LINE__, errno, "", actual);
    } else {
      char text[80];
      snprintf(text, sizeof text, "Open File Error - Mode: %s, File: ", "O_RDWR");
      Debug(__LINE__, errno, text, actual);
    }
  } else {
    // Exclusive, so a file that appears between the look and this call makes the create fail
    // instead of being overwritten.
    h = galvOpen(s, name, kind, GALV_O_CREATE_NEW);
    if (h == -1) DebugCreateFailure(actual, kind);
  }
  // Some refusals return -1 without counting a record, and the last one would then belong to
  // another handle. With before at 4, a counted failure makes wIoCount 5, and index 4 is the
  // failed record.
  if (h == -1 && s->wIoCount > before) {
    CardIoRecord *r = &s->pCardIo[s->wIoCount - 1];
    r->lAdptRc = -99996;
    SetMsg(r, "AdptCantAccessFile");
  }
  return h;
}

// A rename interrupted by a signal is repeated without limit; any other error is logged with both
// names and gives -1.
int32_t galvRename(void *, const char *oldName, const char *newName, uint16_t) {
  errno = 0;
  while (rename(oldName, newName) != 0) {
    int err = errno;
    if (err == EINTR) {
      Debug(__LINE__, err, "EINTR->Will try again to Rename Source File: ", oldName);
      continue;
    }
    Debug(__LINE__, err, "Unable To Rename Source File: ", oldName);
    Debug(__LINE__, err, "To Destination File: ", newName);
    return -1;
  }
  return 0;
}

// Unlike galvRename, a failure returns the errno value itself, so a file already gone gives
// ENOENT. That case and work files are not logged.
int32_t galvRemove(void *, const char *path, uint16_t kind) {
  errno = 0;
  while (remove(path) != 0) {
    int err = errno;
    if (err == EINTR) {
      Debug(__LINE__, err, "EINTR->Will try again to Remove Source File: ", path);
      continue;
    }
    if (kind != IOT_WORK && err != ENOENT) Debug(__LINE__, err, "Unable To Remove File: ", path);
    return err;
  }
  return 0;
}

// Pairs with galvLCS on the same lock. The open and create routines above do not take it directly,
// so a caller that needs them serialised must enter it first.
int32_t galvECS(void *) { return EnterCriticalSection(&gmtThreadIO); }
int32_t galvLCS(void *) { return LeaveCriticalSection(&gmtThreadIO); }

int HasReuseWFOn(const char *name, IoState *state) {
  if (name == nullptr || state == nullptr || state->pRun == nullptr) return 0;
  size_t len = strlen(name);
  if (len < 3) return 0;
  char c = name[len - 3];
  if (c != 'I' && c != 'i') return 0;
  // Letters continue after the digits: 'A' is 65, so 65 - 54 = 11, and 'B' gives 12. The two lines
  // below replace the result for digits, '1' to '9' giving 1 to 9 and '0' giving 10.
  int card = static_cast<unsigned char>(name[len - 1]) - 54;
  if (name[len - 1] >= '1' && name[len - 1] <= '9') card = name[len - 1] - '0';
  if (name[len - 1] == '0') card = 10;
  MAPSTORUN *run = state->pRun;
  // The number is one-based and comes from the name, so it is checked against the run's card count
  // before it indexes lpCards.
  if (card < 1 || card > RunCardCount(run) || run->mlo.lpCards == nullptr) return 0;
  return (run->mlo.lpCards[card - 1].bCardFlags & LVX_CARD_REUSE_WORK) ? 1 : 0;
}

}  // extern "C"
