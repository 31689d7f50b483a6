/*
 * Merges a watch's card settings with the names a run brought along, writing into the run's cards
 * and a parallel array of run slots. DoFileOverrides drives it: fresh slots first, then
 * ApplyRecord for the inputs and the outputs, then CardTexts for each card. The order matters,
 * because CardTexts refines the backup path and the burst mode that ApplyRecord left. Fixed-size
 * fields are filled through length checks, and a path or name that does not fit ends the pass with
 * 0.
 */
#include "launcher/file_overrides.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lvx/cardinfo.h>

#include "cardio/adapter_data.h"
#include "cardio/card_overrides.h"
#include "cardio/run_directories.h"
#include "cardio/shadow_files.h"
#include "core/launcher_globals.h"
#include "launcher/launcher_main.h"
#include "core/map_run_record.h"
#include "core/system_file.h"
#include "core/thread_param.h"
#include "core/trace_log.h"
#include "core/watch_table.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/alias/resource_alias.h"
#include "runtime/debug_records.h"

extern "C" {
// The file adapter's delete routine, set when the launcher loads the file adapter's library.
extern CardDeleteFn lpfnFileDelete __attribute__((weak));
}

namespace {

constexpr uint32_t kBackupDisplaySize = 260;
constexpr uint32_t kTextDisplaySize = 2050;

void Debug(long line, const char *msg, const char *extra) { fnDoDebug(__FILE__, line, 0, msg, extra, 1); }

char *Dup(const char *text) {
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

// Copies text into a fixed field; false (field unchanged) when it does not fit.
bool Put(char *field, size_t size, const char *text) {
  // The terminator needs a place too, so a field of 10 bytes takes at most 9 characters.
  size_t n = strlen(text);
  if (n >= size) return false;
  memmove(field, text, n + 1);
  return true;
}

// "<mapdir>/" in front of a relative path in a fixed field; false when it would not fit.
bool UnderMapDir(const MAPSTORUN *m, char *field, size_t size) {
  // An empty field would turn into the bare map directory, so callers come here only with a path
  // that has text.
  if (field[0] == '/') return true;
  char joined[GALV_PATH_FIELD + LVX_CARD_BACKUP_LEN + 2];
  int n = snprintf(joined, sizeof joined, "%s/%s", m->szMapDir, field);
  // snprintf returns the length it needed, so a value at or above the buffer size means the path
  // was cut and is refused.
  return n >= 0 && static_cast<size_t>(n) < sizeof joined && Put(field, size, joined);
}

// Stores the display form of an aliased text in the card's alias pair, which owns the copy. The
// new copy is made before the old one is freed, so running out of memory keeps the old text; no
// failure here stops the run.
void KeepMasked(MAPSTORUN *m, CARDINFO *ci, const char *display, bool backup) {
  if (display[0] == '\0') return;
  AliasCopyPair *pair = GetAliasPair(m, ci, 1);
  if (pair == nullptr) return;
  char *copy = Dup(display);
  if (copy == nullptr) return;
  char **slot = backup ? &pair->pszMaskedBackup : &pair->pszMaskedText;
  free(*slot);
  *slot = copy;
}

// The backup path of card c from its record's name and flags.
bool BuildBackupPath(THREADPARAM *tp, MAPSTORUN *m, int c, const char *backupName, uint16_t flags) {
  // Works in place on the card's path: name from the record, alias resolved, then directory and
  // file name chosen separately by flags 0x10 and 0x20. True with an empty path means that there
  // is no backup; false means something did not fit.
  CARDINFO *ci = &m->mlo.lpCards[c];
  char *path = ci->szBackupPath;
  const size_t size = sizeof ci->szBackupPath;
  if (!Put(path, size, backupName)) return false;

  if (mrah != nullptr && path[0] != '\0') {
    char display[kBackupDisplaySize];
    display[0] = '\0';
    uint32_t displaySize = kBackupDisplaySize;
    uint16_t kind = ci->wBackupType, spare = 0;
    const char *context = tp->dwWatch < GALV_MAX_WATCHES ? ttr[tp->dwWatch].szSystemFile : nullptr;
    // The path is both source and target, and kind goes in as the present type and is stored back
    // afterwards.
    ResolveCommandLineAlias(mrah, context, path, path, size, display, &displaySize, &kind, &spare);
    KeepMasked(m, ci, display, true);
    ci->wBackupType = kind;
  }

  // The file-name part starts after the last '/' at index 1 or later, else at the first character.
  size_t len = strlen(path);
  // Example: in "/a/b/out.txt" the search from the end stops at nameAt = 5, giving "/a/b/" and
  // "out.txt".
  size_t nameAt = 0;
  for (size_t k = len; k > 1; --k) {
    if (path[k - 1] == '/') {
      nameAt = k;
      break;
    }
  }
  char name[LVX_CARD_BACKUP_LEN + 64];
  // Flag 0x20 replaces the given name with a generated one. With map M, szPIDandTIME "_12345_",
  // dwUnique 7 and card index 0 it is "Gal_M_12345_7.I1.bak"; the card number keeps the cards of
  // one run apart.
  if (flags & 0x20) {
    int n = snprintf(name, sizeof name, "%s_%s%s%d.%s%d.bak", "Gal", m->szMapName, szPIDandTIME,
                     static_cast<int>(m->dwUnique), "I", c + 1);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return false;
  } else {
    snprintf(name, sizeof name, "%s", path + nameAt);
  }
  if (name[0] == '\0') {
    // Nothing to name the backup file by: no backup rather than a directory as its path.
    path[0] = '\0';
    return true;
  }
  // Flag 0x10 keeps the directory given in the path; without it the file goes into the map
  // directory.
  char dir[GALV_PATH_FIELD + 2];
  if (flags & 0x10)
    snprintf(dir, sizeof dir, "%.*s", static_cast<int>(nameAt), path);
  else
    snprintf(dir, sizeof dir, "%s/", m->szMapDir);
  // Large enough for both parts together, so the length is decided by Put against the card's
  // field.
  char joined[sizeof dir + sizeof name];
  snprintf(joined, sizeof joined, "%s%s", dir, name);
  // A kept directory may be relative: "sub/out.txt" becomes "<mapdir>/sub/out.txt" here.
  return Put(path, size, joined) && UnderMapDir(m, path, size);
}

// A template because input and output records are distinct types that share the field names used
// here. The slot holds the settings for the run, and several are mirrored into the card, some in
// another coding.
template <typename Rec>
bool ApplyRecord(THREADPARAM *tp, MAPSTORUN *m, int c, const Rec &rec, bool input) {
  CARDINFO *ci = &m->mlo.lpCards[c];
  CardRunSlot *slot = &m->pCardSlots[c];
  slot->dwRetryCount = rec.nRetries;
  slot->dwRetryInterval = rec.nRetryInterval;
  slot->dwRollback = ci->dwRollback = rec.dwRollback;
  slot->wOnSuccess = rec.wDelete;
  // The card codes the choice as separate bits: 0, 1 and 2 become 1, 2 and 4. Another value leaves
  // the card's setting as it was, while the slot keeps the raw number.
  if (rec.wDelete == 0)
    ci->wOnSuccess = 1;
  else if (rec.wDelete == 1)
    ci->wOnSuccess = 2;
  else if (rec.wDelete == 2)
    ci->wOnSuccess = 4;
  slot->wScope = ci->wScope = rec.wScope;
  slot->dwInputSetting = ci->dwInputSetting = rec.dwInputSetting;
  // The card stores the opposite sense: integral is 1 when the record does not ask for bursts,
  // just as warnings are ignored when they do not fail the run.
  ci->dwIntegral = rec.bInBursts ? 0 : 1;
  // An output starts at 0 here; CardTexts switches it on when an input runs in bursts.
  slot->dwBurstMode = input ? rec.bInBursts : 0;
  slot->bWarningsFail = rec.bWarningsFail;
  ci->dwIgnoreWarnings = rec.bWarningsFail ? 0 : 1;
  ci->bValidation = static_cast<uint8_t>(rec.bValidation & 0xFFu);

  slot->wBackupFlags = 0;
  // Bit 0x4 turns the backup on, 0x1 chooses between 1 and 2, and 0x2 adds 4: a record value of
  // 0x7 gives 5, 0x6 gives 6 and 0x4 gives 2.
  if (rec.wBackupFlags & 0x4) {
    slot->wBackupFlags = static_cast<uint16_t>(((rec.wBackupFlags & 0x1) ? 1 : 2) | ((rec.wBackupFlags & 0x2) ? 4 : 0));
    if (!BuildBackupPath(tp, m, c, rec.szBackupName, rec.wBackupFlags)) {
      Debug(__LINE__, "Error - DoFileOverrides(): Backup Path Too Long: ", rec.szBackupName);
      return false;
    }
    // BuildBackupPath found nothing to name the file by, so the flags are withdrawn along with the
    // path.
    if (ci->szBackupPath[0] == '\0') slot->wBackupFlags = 0;
  }
  return true;
}

// The wildcard text of the first trigger input of the watch that brought one, or "".
const char *TriggerWildText(const THREADPARAM *tp, const EVENT_TRIGGER *et) {
  // Bounded by both the watch's inputs and the run's, as the two counts come from different
  // records. The result points into the run's data and is not a copy.
  for (uint16_t k = 0; tp->pIO != nullptr && k < et->wNumInputs && k < tp->wInputs; ++k) {
    if (!et->pInputCards[k].bTrigger) continue;
    const char *w = tp->pIO[k].pszWildText;
    if (w != nullptr && w[0] != '\0') return w;
  }
  return "";
}

// Finishes one card: text, alias, echo data, wildcard in the backup path, then kind and delete
// routine. Each step uses the result of those before it; the kind is read last because an alias
// may have changed it.
bool CardTexts(THREADPARAM *tp, MAPSTORUN *m, const EVENT_TRIGGER *et, const TIMETORUN *w, int c) {
  CARDINFO *ci = &m->mlo.lpCards[c];
  CardRunSlot *slot = &m->pCardSlots[c];
  THREADIO *tio = &tp->pIO[c];
  bool input = (ci->bCardFlags & LVX_CARD_INPUT) != 0;

  // One burst input puts the outputs handled after it into burst mode, so inputs have to come
  // before outputs.
  if (input && slot->dwBurstMode) m->bBurstMode = 1;
  if (!input && m->bBurstMode) slot->dwBurstMode = 1;

  // A database card's name is not card text; it goes to DoDBoverride further down.
  if (tio->wCardType != LVX_CARD_DB && !Put(ci->szCardText, sizeof ci->szCardText, tio->szName)) {
    Debug(__LINE__, "Error - DoFileOverrides(): Card Name Too Long: ", tio->szName);
    return false;
  }

  if (mrah != nullptr) {
    char display[kTextDisplaySize];
    display[0] = '\0';
    uint32_t displaySize = kTextDisplaySize;
    // Passed by address and written back to the I/O entry, so the type chosen by the alias lookup
    // decides the branch taken at the end. File cards skip the lookup and keep their type.
    uint16_t kind = tio->wCardType, spare = 0;
    if (tio->wCardType == LVX_CARD_DB)
      ResolveCommandLineAlias(mrah, w->szSystemFile, tio->szName, tio->szName, sizeof tio->szName, display,
                              &displaySize, &kind, &spare);
    else if (tio->wCardType != LVX_CARD_FILE)
      ResolveCommandLineAlias(mrah, w->szSystemFile, ci->szCardText, ci->szCardText, sizeof ci->szCardText,
                              display, &displaySize, &kind, &spare);
    // pCardNames is read only within the watch's own inputs plus outputs; its name stands in when
    // the lookup gave no display text.
    size_t names = static_cast<size_t>(et->wNumInputs) + et->wNumOutputs;
    if (display[0] == '\0' && w->pCardNames != nullptr && static_cast<size_t>(c) < names &&
        w->pCardNames[c] != nullptr && w->pCardNames[c][0] != '\0')
      snprintf(display, sizeof display, "%s", w->pCardNames[c]);
    KeepMasked(m, ci, display, false);
    tio->wCardType = kind;
    if (ci->szBackupPath[0] != '\0' && ci->wBackupType == 21 &&
        !UnderMapDir(m, ci->szBackupPath, sizeof ci->szBackupPath)) {
      Debug(__LINE__, "Error - DoFileOverrides(): Backup Path Too Long: ", ci->szBackupPath);
      return false;
    }
  }

  // Done after the alias step so that the echo entry receives the resolved text. The entry carries
  // the card number counted from 1, and the card itself keeps only the marker.
  if (input && c < et->wNumInputs && et->pInputCards[c].wCardType == LVX_CARD_ECHO) {
    if (!AppendEchoEntry(m, ci->szCardText, static_cast<uint16_t>(c + 1))) return false;
    snprintf(ci->szCardText, sizeof ci->szCardText, "%s", LVX_ECHO_MARKER);
  }

  if (strchr(ci->szBackupPath, '*') != nullptr && tp->wWildCard != WILDCARD_NONE) {
    const char *wild = TriggerWildText(tp, et);
    // The wildcard text comes from an arrived file's name: it may only fill in a name.
    if (!IsSafeWildText(wild)) {
      Debug(__LINE__, "Error - DoFileOverrides(): Wildcard Text Refused In Backup Path: ", wild);
      return false;
    }
    char *star = strchr(ci->szBackupPath, '*');
    char joined[LVX_CARD_BACKUP_LEN + THREADIO_NAME_SIZE];
    snprintf(joined, sizeof joined, "%.*s%s%s", static_cast<int>(star - ci->szBackupPath), ci->szBackupPath, wild,
             star + 1);
    if (!Put(ci->szBackupPath, sizeof ci->szBackupPath, joined)) {
      Debug(__LINE__, "Error - DoFileOverrides(): Backup Path Too Long: ", joined);
      return false;
    }
    CVLogMsg(1127, ci->szBackupPath, static_cast<int>(tp->dwRunInstance), __FILE__, __LINE__);
  }

  // The default gives the slot a callable routine in every branch; a file card gets the real one
  // when it is available.
  slot->pfnDelete = DummyDelete;
  uint16_t type = tio->wCardType;
  if (type == LVX_CARD_DB) {
    if (tio->szName[0] != '\0' && !DoDBoverride(m, c, tio->szName)) return false;
    ci->wCardType = LVX_CARD_DB;
    slot->bRMServed = AdptTestCondition(LVX_CARD_DB, ADPT_COND_RMSERVED) ? 1 : 0;
  } else if (type == LVX_CARD_APP) {
    ci->wCardType = LVX_CARD_APP;
  } else if (type == LVX_CARD_FILE) {
    ci->wCardType = LVX_CARD_FILE;
    // The variable is a weak reference, so its address is tested first: without a definition
    // linked in, reading its value would be an access through null.
    if (&lpfnFileDelete != nullptr && lpfnFileDelete != nullptr) slot->pfnDelete = lpfnFileDelete;
  } else if (type < LVX_CARD_ADAPTER_FIRST) {
    // Echo, stream and calling-map cards have no catalogue entry and so no adapter text.
    ci->wCardType = type;
  } else {
    ci->wCardType = type;
    if (!GetAdapterShadow(m, c, type)) {
      Debug(__LINE__, "Error - DoFileOverrides(): No Adapter Text For Card: ", ci->szCardText);
      return false;
    }
    slot->bRMServed = AdptTestCondition(type, ADPT_COND_RMSERVED) ? 1 : 0;
  }
  return true;
}

}  // namespace

extern "C" {

// Can run again on the same record, since slots and echo entries of an earlier pass are released
// first. A 0 after the slots are made leaves the cards partly rewritten, with the new slots
// attached to the run.
int DoFileOverrides(THREADPARAM *tp) {
  if (tp == nullptr || tp->pMapsToRun == nullptr) return 0;
  MAPSTORUN *m = tp->pMapsToRun;
  EVENT_TRIGGER *et = GetWatchEvent(tp->dwWatch);
  if (et == nullptr || tp->dwWatch >= GALV_MAX_WATCHES || m->mlo.lpCards == nullptr) return 0;
  TIMETORUN *w = &ttr[tp->dwWatch];
  uint16_t n = RunCardCount(m);

  // 1. Run slots.
  CardRunSlot *slots = static_cast<CardRunSlot *>(calloc(n ? n : 1, sizeof(CardRunSlot)));
  // A run without cards still asks for one slot, because calloc may answer a zero-size request
  // with null and that would count as a failure here.
  if (slots == nullptr) return 0;
  // Old slots go only after the new array exists. Their shadows are closed and freed first, as the
  // array holds the only pointers used here to reach them.
  if (m->pCardSlots != nullptr) {
    for (uint16_t i = 0; i < n; ++i) {
      CloseKeptShadow(&m->pCardSlots[i]);
      free(m->pCardSlots[i].pszShadow);
    }
    free(m->pCardSlots);
  }
  m->pCardSlots = slots;
  // Inputs use their card index, outputs count from 0 again: with two inputs, cards 2 and 3 get
  // directory indexes 0 and 1. This relies on the inputs standing first.
  int32_t inputs = 0;
  for (uint16_t c = 0; c < n; ++c) {
    CARDINFO *ci = &m->mlo.lpCards[c];
    CardRunSlot *slot = &slots[c];
    if (ci->bCardFlags & LVX_CARD_INPUT) {
      slot->bInput = 1;
      slot->dwDirIndex = c;
      ++inputs;
    } else {
      slot->bInput = 0;
      slot->dwDirIndex = static_cast<uint32_t>(c - inputs);
    }
    memset(ci->abRunBlock, 0, 16);
    ci->pAliasCopies = 0;
  }
  m->nInputs = inputs;
  m->iNextEcho = 0;
  m->iOpenCard = 0;

  // 2. Masked path copies.
  if (m->pszMaskedAudit == nullptr && w->pszAuditPath != nullptr) m->pszMaskedAudit = Dup(w->pszAuditPath);
  // A copy from an earlier pass is kept. If memory runs out the field stays null and the run goes
  // on.
  if (m->pszMaskedTrace == nullptr && w->pszTracePath != nullptr) m->pszMaskedTrace = Dup(w->pszTracePath);
  if (m->pszMaskedWorkDir == nullptr && w->pszWorkDir != nullptr) m->pszMaskedWorkDir = Dup(w->pszWorkDir);
  // Entries of an earlier pass would be lost when the count restarts.
  FreeEchoEntries(m);

  // 3, 4. The watch's card settings.
  for (uint16_t i = 0; i < et->wNumInputs && i < n; ++i) {
    const MAPINPUTCARDS &rec = et->pInputCards[i];
    CARDINFO *ci = &m->mlo.lpCards[i];
    // A work file can be reused only when the work is not held in memory; otherwise the flag is
    // cleared, so a value already on the card does not survive.
    if (rec.bReuseWorkFile && !m->bWorkInMemory)
      ci->bCardFlags |= LVX_CARD_REUSE_WORK;
    else
      ci->bCardFlags &= static_cast<uint8_t>(~LVX_CARD_REUSE_WORK);
    if (!ApplyRecord(tp, m, i, rec, true)) return 0;
  }
  for (uint16_t j = 0; j < et->wNumOutputs; ++j) {
    // Output records follow the inputs in the card array: with two inputs, output 0 is card 2.
    int c = et->wNumInputs + j;
    if (c >= n) break;
    const MAPOUTPUTCARDS &rec = et->pOutputCards[j];
    CARDINFO *ci = &m->mlo.lpCards[c];
    // The I/O array is tested for null because the check that ends the pass without it comes only
    // later. The type seen here is the one before aliases are resolved.
    bool fileCard = tp->pIO != nullptr && tp->pIO[c].wCardType == LVX_CARD_FILE;
    if (rec.bAppend && fileCard)
      ci->bCardFlags |= LVX_CARD_APPEND;
    else
      ci->bCardFlags &= static_cast<uint8_t>(~LVX_CARD_APPEND);
    if (!ApplyRecord(tp, m, c, rec, false)) return 0;
  }

  // 6. Card texts, aliases, echo data and kinds.
  if (tp->pIO == nullptr) return 0;
  // The loop below stops at the smaller of the card count and the I/O count, so a card without an
  // I/O entry is left as it is.
  uint32_t ioCount = static_cast<uint32_t>(tp->wInputs) + tp->wOutputs;
  // Reset here because CardTexts only ever sets it; a burst run before this pass must not carry
  // over.
  m->bBurstMode = 0;
  for (uint16_t c = 0; c < n && c < ioCount; ++c)
    if (!CardTexts(tp, m, et, w, c)) return 0;
  return 1;
}

}  // extern "C"
