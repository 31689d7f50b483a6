#include "cardio/shadow_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lvx/cardinfo.h>

#include "cardio/adapter_data.h"
#include "cardio/run_failure_note.h"
#include "cardio/card_file_io.h"
#include "cardio/card_file_open.h"
#include "cardio/cleanup.h"
#include "cardio/io_state.h"
#include "cardio/file_journal.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "platform/adapters/adapter_catalogue.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"


int16_t gsUse83Names = -1;

namespace {

constexpr uint32_t kCopyBlock = 32768;
// Names tried when the shadow name is already taken, before giving up.
constexpr int kNameAttempts = 1000;
constexpr size_t kPathMax = 4096;

void Debug(long line, long err, const char *msg, const char *extra) {
  fnDoDebug(__FILE__, line, err, msg, extra, 1);
}

// The callbacks of the run's table, or the card layer's own routines when no table is attached.
struct Io {
  IoState *state;
  IoCallbackTable *t;
  explicit Io(IoState *s) : state(s), t(s ? s->pTable : nullptr) {}
  int32_t open(const char *name, uint16_t flags) {
    return t && t->galvOpen ? t->galvOpen(state, name, IOT_OWN, flags) : galvOpen(state, name, IOT_OWN, flags);
  }
  int32_t read(int32_t h, void *buf, uint32_t n) {
    return t && t->galvRead ? t->galvRead(state, h, buf, n) : galvRead(state, h, buf, n);
  }
  int32_t write(int32_t h, const void *buf, uint32_t n) {
    return t && t->galvWrite ? t->galvWrite(state, h, buf, n) : galvWrite(state, h, buf, n);
  }
  int32_t seek(int32_t h, int32_t off, uint16_t whence) {
    return t && t->galvSeek ? t->galvSeek(state, h, off, whence) : galvSeek(state, h, off, whence);
  }
  int32_t close(int32_t h) { return t && t->galvClose ? t->galvClose(state, h, 0) : galvClose(state, h, 0); }
  int32_t rename(const char *from, const char *to) {
    return t && t->galvRename ? t->galvRename(state, from, to, IOT_OWN) : galvRename(state, from, to, IOT_OWN);
  }
  // True where a rename through this table is the card layer's own galvRename.
  bool OwnRename() const { return t == nullptr || t->galvRename == nullptr || t->galvRename == galvRename; }
  int32_t remove(const char *name) {
    return t && t->galvRemove ? t->galvRemove(state, name, IOT_OWN) : galvRemove(state, name, IOT_OWN);
  }
};

bool Exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

enum class Target { kAbsent, kRegular, kSpecial, kLink };

// What is at path, the name itself (a link is not followed). Something other than a regular file
// (device, FIFO, directory) is written in place, never shadowed, renamed over or removed. A link
// is never written through: a commit's rename replaces it, an append refuses it.
Target TargetAt(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return Target::kAbsent;
  if (S_ISLNK(st.st_mode)) return Target::kLink;
  return S_ISREG(st.st_mode) ? Target::kRegular : Target::kSpecial;
}

bool IsSpecialTarget(const char *path) { return TargetAt(path) == Target::kSpecial; }

// Copies the rest of src onto dst in blocks; false on a failed read or short write.
bool CopyBlocks(Io &io, int32_t src, int32_t dst, char *buf) {
  for (;;) {
    int32_t n = io.read(src, buf, kCopyBlock);
    if (n < 0) return false;
    if (n > 0 && io.write(dst, buf, static_cast<uint32_t>(n)) != n) return false;
    if (static_cast<uint32_t>(n) != kCopyBlock) return true;
  }
}

// The file name part of card i's shadow (no directory).
int FormatShadowName(char *out, size_t size, const MAPSTORUN *run, bool input, uint32_t cardNo, uint32_t unique) {
  if (UseShortShadowNames())
    return snprintf(out, size, "%s%02x%05x.tmp", input ? "I" : "O", cardNo % 255u, unique % 1048575u);
  return snprintf(out, size, "%s_%s%s%d.%s%u.tmp", run->bInProcess ? "Run" : "Gal", run->szMapName, szPIDandTIME,
                  static_cast<int>(unique), input ? "I" : "O", cardNo);
}

uint32_t NextUniqueNumber() {
  EnterCriticalSection(&gmtTmpName);
  uint32_t u = ++uUniqueFile;
  LeaveCriticalSection(&gmtTmpName);
  return u;
}

bool TargetWasAbsent(const MAPSTORUN *run, int card) {
  return run != nullptr && run->pCardSlots != nullptr && card >= 0 && card < RunCardCount(run) &&
         run->pCardSlots[card].bTargetAbsent != 0;
}

bool JournalOpen(const MAPSTORUN *run) {
  return run != nullptr && run->pRequest != nullptr && run->pRequest->journal.bJournalOpen;
}

// Renames shadow to target unless something (of any kind) is at the target; false then, or when
// the rename fails for any other reason, with nothing changed.
bool RenameIfAbsent(const char *shadow, const char *target) {
  return renameat2(AT_FDCWD, shadow, AT_FDCWD, target, RENAME_NOREPLACE) == 0;
}

void Journal(MAPSTORUN *run, int card, uint16_t status) {
  if (run == nullptr || run->pRequest == nullptr || run->pCardSlots == nullptr)
    return;
  UpdateQ9FileJournal(run->pRequest, status, run->pCardSlots[card].wJournalIndex);
}

int32_t AppendShadow(Io &io, MAPSTORUN *run, const char *shadow, const char *target) {
  const char *mapPath = run ? run->szMapPath : nullptr;
  int32_t ht = io.open(target, GALV_O_RDWR);
  if (ht == -1) {
    char text[kPathMax + 96];
    snprintf(text, sizeof text, "Error - DoShadowRename(): In Accessing Original File: [%s] For Map: ", target);
    Debug(__LINE__, errno, text, mapPath);
    return SHADOW_RENAME_FAILED;
  }
  int32_t hs = io.open(shadow, GALV_O_RDONLY);
  if (hs == -1) {
    int err = errno;
    io.close(ht);
    Debug(__LINE__, err, "", nullptr);
    return SHADOW_RENAME_FAILED;
  }
  io.seek(ht, 0, SEEK_END);
  char *buf = static_cast<char *>(malloc(kCopyBlock));
  bool ok = buf != nullptr && CopyBlocks(io, hs, ht, buf);
  int err = errno;
  free(buf);
  io.close(ht);
  io.close(hs);
  if (!ok) {
    Debug(__LINE__, err, "", nullptr);
    return SHADOW_RENAME_FAILED;
  }
  io.remove(shadow);
  return 0;
}

// A run that fails while its shadows are made ends before any cleanup: the shadows made so far
// (cards before `upto`) are removed so that no reserved or copied file is left behind.
void DropShadows(MAPSTORUN *run, IoState *state, uint16_t upto, const THREADPARAM *request) {
  Io io(state);
  for (uint16_t i = 0; i < upto; ++i) {
    bool file = request ? request->pIO[i].wCardType == LVX_CARD_FILE : run->mlo.lpCards[i].wCardType == LVX_CARD_FILE;
    CardRunSlot *slot = &run->pCardSlots[i];
    if (!file || slot->pszShadow == nullptr) continue;
    CloseKeptShadow(slot);
    io.remove(slot->pszShadow);
    free(slot->pszShadow);
    slot->pszShadow = nullptr;
  }
}

}  // namespace

extern "C" {

int UseShortShadowNames(void) {
  int16_t v = __atomic_load_n(&gsUse83Names, __ATOMIC_RELAXED);
  if (v == -1) {
    const char *env = getenv("LVX_USE83SHADOWFILES");
    v = (env != nullptr && strcasecmp(env, "TRUE") == 0) ? 1 : 0;
    __atomic_store_n(&gsUse83Names, v, __ATOMIC_RELAXED);
  }
  return v;
}

namespace {
thread_local char tShadowFailure[kPathMax + 160];
thread_local int tShadowFailureErrno;

void NoteShadowFailure(const char *format, const char *path, int err) {
  snprintf(tShadowFailure, sizeof tShadowFailure, format, path, err != 0 ? strerror(err) : "");
  tShadowFailureErrno = err;
}
}  // namespace

const char *LastShadowFailure(void) { return tShadowFailure; }

int LastShadowFailureErrno(void) { return tShadowFailureErrno; }

void RemoveRunShadows(MAPSTORUN *run) {
  if (run == nullptr || run->pCardSlots == nullptr || run->mlo.lpCards == nullptr) return;
  for (uint16_t i = 0; i < RunCardCount(run); ++i) {
    CardRunSlot *slot = &run->pCardSlots[i];
    if (run->mlo.lpCards[i].wCardType != LVX_CARD_FILE || slot->pszShadow == nullptr) continue;
    CloseKeptShadow(slot);
    if (unlink(slot->pszShadow) != 0 && errno != ENOENT)
      Debug(__LINE__, errno, "Error - RemoveRunShadows(): Unable To Remove Shadow File: ", slot->pszShadow);
    free(slot->pszShadow);
    slot->pszShadow = nullptr;
  }
}

int CheckForShadowFile(MAPSTORUN *run, IoState *ioState, int i) {
  tShadowFailure[0] = '\0';
  tShadowFailureErrno = 0;
  if (run == nullptr || run->pCardSlots == nullptr || run->mlo.lpCards == nullptr) return 0;
  CARDINFO *ci = &run->mlo.lpCards[i];
  CardRunSlot *slot = &run->pCardSlots[i];
  bool input = (ci->bCardFlags & LVX_CARD_INPUT) != 0;
  if (input && !(ci->bCardFlags & LVX_CARD_UPDATE_IN_PLACE)) return 1;
  const char *path = ci->szCardText;
  const Target target = TargetAt(path);
  if (target == Target::kSpecial) return 1;
  if (target == Target::kLink && !input && (ci->bCardFlags & LVX_CARD_APPEND)) {
    // Whoever may write the directory could point the name at any file the launcher can write.
    Debug(__LINE__, 0, "Error - CheckForShadowFile(): Output To Append To Is A Symbolic Link: ", path);
    NoteShadowFailure("the output %s is a symbolic link: an output is never appended through a link%s", path, 0);
    return 0;
  }

  char dir[kPathMax];
  const char *slash = strrchr(path, '/');
  size_t dl = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  if (dl >= sizeof dir) return 0;
  memcpy(dir, path, dl);
  dir[dl] = '\0';

  uint32_t cardNo = slot->dwDirIndex + 1;
  uint32_t unique = run->dwUnique;
  char shadow[kPathMax];
  Io io(ioState);
  bool made = false;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && !made; ++attempt) {
    char name[256];
    int n = FormatShadowName(name, sizeof name, run, input, cardNo, unique);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return 0;
    n = snprintf(shadow, sizeof shadow, "%s%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof shadow) return 0;
    // Created exclusively so that no other run (or left-over file) shares this shadow.
    fd = ::open(shadow, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd != -1) {
      made = true;
    } else if (errno == EEXIST) {
      unique = NextUniqueNumber();
    } else {
      const int err = errno;
      Debug(__LINE__, err, "Error - CheckForShadowFile(): Unable To Create Shadow File: ", shadow);
      NoteShadowFailure("cannot create a shadow file in the directory %s: %s", dl ? dir : "./", err);
      return 0;
    }
  }
  if (!made) {
    Debug(__LINE__, 0, "Error - CheckForShadowFile(): No Free Shadow File Name For: ", path);
    NoteShadowFailure("no free shadow file name for %s%s", path, 0);
    return 0;
  }

  size_t len = strlen(shadow);
  char *text = static_cast<char *>(malloc(len + 1));
  if (text == nullptr) {
    ::close(fd);
    io.remove(shadow);
    NoteShadowFailure("cannot keep the name of the shadow file of %s: %s", path, ENOMEM);
    return 0;
  }
  memcpy(text, shadow, len + 1);
  CloseKeptShadow(slot);
  free(slot->pszShadow);
  slot->pszShadow = text;
  slot->bShadowGone = 0;
  slot->bTargetAbsent = target == Target::kAbsent ? 1 : 0;
  // An output's shadow is written through the descriptor it was made with; an updated input's
  // shadow is filled from the input first.
  if (input)
    ::close(fd);
  else
    slot->nShadowFd = fd + 1;

  if (input && !CopyShadowFile(run, ioState, path, text)) {
    // An updated input whose copy failed would be committed over the original; the run fails.
    Debug(__LINE__, 0, "Error - CheckForShadowFile(): Unable To Copy Input To Shadow File: ", text);
    NoteShadowFailure("cannot copy the input into its shadow file %s%s", text, 0);
    free(slot->pszShadow);
    slot->pszShadow = nullptr;
    return 0;
  }
  return 1;
}

int CopyShadowFile(MAPSTORUN *, IoState *ioState, const char *source, const char *shadow) {
  Io io(ioState);
  io.remove(shadow);
  int32_t hs = io.open(shadow, GALV_O_CREATE_NEW);
  if (hs == -1) return 0;
  int32_t hsrc = io.open(source, GALV_O_RDONLY);
  if (hsrc == -1) {
    io.close(hs);
    io.remove(shadow);
    return 0;
  }
  char *buf = static_cast<char *>(malloc(kCopyBlock));
  bool ok = buf != nullptr && CopyBlocks(io, hsrc, hs, buf);
  free(buf);
  io.close(hs);
  io.close(hsrc);
  if (!ok) {
    io.remove(shadow);
    return 0;
  }
  return 1;
}

int DoShadows(MAPSTORUN *run, IoCallbackTable *io) {
  if (run == nullptr) return 0;
  IoState *state = io ? static_cast<IoState *>(io->pIoState) : nullptr;
  uint16_t n = RunCardCount(run);
  for (uint16_t i = 0; i < n; ++i) {
    if (run->mlo.lpCards[i].wCardType != LVX_CARD_FILE) continue;
    if (!CheckForShadowFile(run, state, i)) {
      DropShadows(run, state, i, nullptr);
      return 0;
    }
  }
  return 1;
}

int DoShadowsES(THREADPARAM *request, IoCallbackTable *io) {
  if (request == nullptr || request->pMapsToRun == nullptr) return 0;
  MAPSTORUN *run = request->pMapsToRun;
  IoState *state = io ? static_cast<IoState *>(io->pIoState) : nullptr;
  uint16_t n = RunCardCount(run);
  for (uint16_t i = 0; i < n; ++i) {
    if (request->pIO == nullptr || request->pIO[i].wCardType != LVX_CARD_FILE) continue;
    if (!CheckForShadowFile(run, state, i)) {
      DropShadows(run, state, i, request);
      return 0;
    }
  }
  return 1;
}

int32_t RenameShadowFile(IoState *ioState, MAPSTORUN *run, const char *shadow, const char *target, int replace,
                         int append, int i) {
  if (shadow == nullptr || target == nullptr) return SHADOW_RENAME_FAILED;
  Io io(ioState);
  // Where nothing was at the target when the shadow was made, one rename that refuses to replace
  // answers both questions below (special file? something to append to?) and does the commit. It
  // stands in for our own rename only, and only where no journal records the steps around it. Any
  // refusal (something is there now, or the file system cannot do it) takes the checks as before.
  if (TargetWasAbsent(run, i) && !JournalOpen(run) && io.OwnRename() && RenameIfAbsent(shadow, target)) return 0;
  if (IsSpecialTarget(target)) {
    Debug(__LINE__, 0, "Error - DoShadowRename(): Target Is Not A Regular File, Shadow Kept: ", shadow);
    return SHADOW_RENAME_FAILED;
  }
  if (!append || replace || !Exists(target)) {
    Journal(run, i, 5);
    if (io.rename(shadow, target) != 0) {
      // The shadow stays so that a retry (or an operator) can still put it in place.
      char text[kPathMax + 96];
      const int err = errno;
      snprintf(text, sizeof text, "Error - DoShadowRename(): Unable To Rename Shadow File: [%s] To: ", shadow);
      Debug(__LINE__, err, text, target);
      NoteFileFailure(target, err);
      return SHADOW_RENAME_FAILED;
    }
    Journal(run, i, 6);
    return 0;
  }
  return AppendShadow(io, run, shadow, target);
}

int32_t DoShadowRenamePAC(IoState *ioState, RuleCard *rule, int failed) {
  if (rule == nullptr) return 0;
  const char *target = reinterpret_cast<const char *>(rule->dwAdapterState1);
  const char *shadow = reinterpret_cast<const char *>(rule->dwAdapterState2);
  Io io(ioState);
  int replace = (rule->dwCallKind & 0x1u) ? 1 : 0;
  int append = (rule->dwCallKind & 0x4u) ? 1 : 0;
  int32_t rc = 0;
  if (shadow != nullptr && target != nullptr) {
    struct stat st;
    bool exists = stat(shadow, &st) == 0;
    if (failed) {
      if (rule->bDiscardOnFail)
        io.remove(shadow);
      else if (exists)
        rc = RenameShadowFile(ioState, nullptr, shadow, target, replace, append, 0);
    } else if (rule->wExitIndex == 0) {
      rc = RenameShadowFile(ioState, nullptr, shadow, target, replace, append, 0);
    } else if (rule->wExitIndex == 1) {
      io.remove(shadow);
    } else if (exists) {
      if (st.st_size != 0)
        rc = RenameShadowFile(ioState, nullptr, shadow, target, replace, append, 0);
      else
        io.remove(shadow);
    }
  }
  free(reinterpret_cast<char *>(rule->dwAdapterState1));
  free(reinterpret_cast<char *>(rule->dwAdapterState2));
  rule->dwAdapterState1 = 0;
  rule->dwAdapterState2 = 0;
  return rc;
}

int DoDBoverride(MAPSTORUN *run, int card, const char *text) {
  CardRunSlot *slot = &run->pCardSlots[card];
  char *copy = static_cast<char *>(calloc(DB_OVERRIDE_SIZE, 1));
  if (copy == nullptr) return 0;
  snprintf(copy, DB_OVERRIDE_SIZE, "%s", text);
  free(slot->pszShadow);
  slot->pszShadow = copy;
  return 1;
}

int GetAdapterShadow(MAPSTORUN *run, int card, uint16_t type) {
  CardRunSlot *slot = &run->pCardSlots[card];
  CARDINFO *ci = &run->mlo.lpCards[card];
  char *text = static_cast<char *>(calloc(ADAPTER_SHADOW_SIZE, 1));
  if (text == nullptr) return 0;
  char *lib = run->szScratch1;
  int err = 0;
  if (!GetAdptString(lib, type, ADPT_ITEM_LIBRARY, 2051, &err)) {
    free(text);
    return 0;
  }
  char func[2051];
  int item = (ci->bCardFlags & LVX_CARD_INPUT) ? ADPT_ITEM_GETFUNC : ADPT_ITEM_PUTFUNC;
  if (!GetAdptString(func, type, item, sizeof func, &err)) {
    free(text);
    return 0;
  }
  int n = snprintf(text, ADAPTER_SHADOW_SIZE, "%s,%s,%s", lib, func, ci->szCardText);
  if (n < 0 || n >= ADAPTER_SHADOW_SIZE) {
    free(text);
    return 0;
  }
  free(slot->pszShadow);
  slot->pszShadow = text;
  return 1;
}

void DummyDelete(struct tagExitParamStruct *) {}

}  // extern "C"
