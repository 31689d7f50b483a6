/*
 * Turns a run's card array and its override records into the state the run works from: final
 * fields in the cards and one run slot per card. OverrideCards drives the work in a fixed order.
 * It first numbers the cards and counts the inputs, then merges the override records, then walks
 * the cards again to resolve aliases, move echo text into the echo list, fill the slots and
 * complete the paths. The merge needs the input count, and the last walk needs the run block and
 * override bits that the merge left in the cards.
 */
#include "cardio/card_overrides.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lvx/cardinfo.h>

#include "cardio/adapter_data.h"
#include "cardio/shadow_files.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/alias/resource_alias.h"

namespace {

constexpr uint32_t kAliasDisplaySize = 2050;
constexpr uint32_t kBackupDisplaySize = 256;

// memcpy is used because an offset into the run block need not be aligned for the integer type.
uint32_t RbU32(const CARDINFO *c, int off) {
  uint32_t v;
  memcpy(&v, c->abRunBlock + off, sizeof v);
  return v;
}
uint16_t RbU16(const CARDINFO *c, int off) {
  uint16_t v;
  memcpy(&v, c->abRunBlock + off, sizeof v);
  return v;
}

// The copy comes from malloc and belongs to the caller; null means out of memory. The text itself
// must not be null.
char *Dup(const char *text) {
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

// Puts "<dir>/" in front of a relative path held in a fixed field; false when it would not fit.
bool MakeAbsolute(char *field, size_t size, const char *dir) {
  if (field[0] == '/') return true;
  char joined[4096];
  int n = snprintf(joined, sizeof joined, "%s/%s", dir, field);
  // snprintf returns the length it needed, so 10 characters take a field of 11. Testing before the
  // copy leaves the field unchanged on failure.
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  memcpy(field, joined, static_cast<size_t>(n) + 1);
  return true;
}

// Applies one override record to the cards it matches. Records are merged in array order, so a
// later record for the same card overwrites what an earlier one set. Only a failed DB override
// sets *failed.
void MergeOverride(MAPSTORUN *run, const CARDINFO *ovr, bool *failed) {
  uint16_t n = RunCardCount(run);
  // Override numbers count inputs and outputs separately, while wCardNo runs through both. With 2
  // inputs, output override 1 gets base 2 and matches card 3.
  uint16_t base = (ovr->bCardFlags & LVX_CARD_INPUT) ? 0 : static_cast<uint16_t>(run->nInputs);
  for (uint16_t i = 0; i < n && !*failed; ++i) {
    CARDINFO *c = &run->mlo.lpCards[i];
    if ((c->bCardFlags & LVX_CARD_INPUT) != (ovr->bCardFlags & LVX_CARD_INPUT)) continue;
    if (c->wCardNo != static_cast<uint16_t>(ovr->wCardNo + base)) continue;
    // An empty text or a single "." keeps the card's own text while the rest of the record still
    // applies.
    if (ovr->szCardText[0] != '\0' && strcmp(ovr->szCardText, ".") != 0) {
      if (ovr->wCardType == LVX_CARD_DB) {
        if (!DoDBoverride(run, i, ovr->szCardText)) {
          *failed = true;
          return;
        }
      } else {
        snprintf(c->szCardText, sizeof c->szCardText, "%s", ovr->szCardText);
      }
    }
    c->wCardType = ovr->wCardType;
    if (ovr->abRunBlock[LVX_RB_REPLACE_FLAGS] != 0) c->bCardFlags = ovr->bCardFlags;
    // Runs after the flags may have been replaced, so a record with a card type clears append even
    // when its own flags carry it.
    if (ovr->wCardType != 0) c->bCardFlags &= static_cast<uint8_t>(~LVX_CARD_APPEND);
    // The block and the bits are replaced, not combined. OverrideCards reads both later for the
    // success, rollback and retry settings, so the last matching record decides these.
    memcpy(c->abRunBlock, ovr->abRunBlock, 16);
    c->wOverrideBits = ovr->wOverrideBits;
    uint16_t bits = ovr->wOverrideBits;
    // Each of these fields is taken over only when its bit is set; otherwise the card keeps its
    // own value.
    if (bits & LVX_OVR_SCOPE) c->wScope = ovr->wScope;
    if (bits & LVX_OVR_VALIDATION) c->bValidation = ovr->bValidation;
    if (bits & LVX_OVR_IGNORE_WARNINGS) c->dwIgnoreWarnings = ovr->dwIgnoreWarnings;
    if (bits & LVX_OVR_INTEGRAL) c->dwIntegral = ovr->dwIntegral;
    if (bits & LVX_OVR_INPUT_SETTING) c->dwInputSetting = ovr->dwInputSetting;
    if (bits & LVX_OVR_BACKUP) {
      c->dwBackupOn = ovr->dwBackupOn;
      c->dwBackupAlways = ovr->dwBackupAlways;
      c->dwBackupAppend = ovr->dwBackupAppend;
      c->dwBackupDefaultName = ovr->dwBackupDefaultName;
      c->dwBackupInMapDir = ovr->dwBackupInMapDir;
    }
    if (ovr->szBackupPath[0] != '\0') snprintf(c->szBackupPath, sizeof c->szBackupPath, "%s", ovr->szBackupPath);
  }
}

// Resolves aliases of text in place (capacity size) and keeps a masked copy as member `which` of
// the card's pair.
void ResolveAliases(MAPSTORUN *run, CARDINFO *c, void *table, const char *context, char *text, size_t size,
                    uint16_t *kind, uint32_t maskedSize, int which) {
  char *masked = run->szScratch1;
  // Starting with an empty buffer lets the test below tell whether there is a masked text to keep.
  // The text is already resolved by then, so the early returns lose only the masked copy.
  masked[0] = '\0';
  uint16_t fail = 0;
  ResolveCommandLineAlias(table, context, text, text, size, masked, &maskedSize, kind, &fail);
  if (masked[0] == '\0') return;
  AliasCopyPair *pair = GetAliasPair(run, c, 1);
  if (pair == nullptr) return;
  char *copy = Dup(masked);
  if (copy == nullptr) return;
  char **slot = which == 0 ? &pair->pszMaskedText : &pair->pszMaskedBackup;
  // An earlier copy is released only once its replacement exists.
  free(*slot);
  *slot = copy;
}

// Splits the backup setting into name and directory and joins them again in szBackupPath. Both
// parts are copied out first because path points into the field that is overwritten at the end.
bool BuildBackupPath(MAPSTORUN *run, CARDINFO *c, const CardRunSlot *slot) {
  char name[512];
  char dir[512];
  const char *path = c->szBackupPath;
  const char *slash = strrchr(path, '/');
  // With a default name szBackupPath holds just a directory. The card number in the name is
  // 1-based within its direction, so the second output ends in ".O2.bak".
  if (c->dwBackupDefaultName) {
    int n = snprintf(name, sizeof name, "%s_%s%s%d.%s%d.bak", run->bInProcess ? "Run" : "Gal", run->szMapName,
                     szPIDandTIME, static_cast<int>(run->dwUnique), slot->bInput ? "I" : "O",
                     static_cast<int>(static_cast<uint16_t>(slot->dwDirIndex)) + 1);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return false;
  } else {
    snprintf(name, sizeof name, "%s", slash ? slash + 1 : path);
  }
  if (c->dwBackupInMapDir) {
    snprintf(dir, sizeof dir, "%s", run->szMapDir);
  } else if (c->dwBackupDefaultName) {
    snprintf(dir, sizeof dir, "%s", path);
  } else {
    // The length includes the slash: "save/a.bak" gives 5 characters, "save/", and the slash is
    // stripped below. Without a slash the directory is empty and the map directory steps in.
    size_t len = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    snprintf(dir, sizeof dir, "%.*s", static_cast<int>(len), path);
  }
  size_t dl = strlen(dir);
  if (dl > 0 && dir[dl - 1] == '/') dir[--dl] = '\0';
  if (dl == 0) snprintf(dir, sizeof dir, "%s", run->szMapDir);
  char joined[1100];
  int n = snprintf(joined, sizeof joined, "%s/%s", dir, name);
  // Two parts of at most 511 characters and a slash always fit joined, so only the card's field
  // can be too small.
  if (n < 0 || static_cast<size_t>(n) >= sizeof c->szBackupPath) return false;
  memcpy(c->szBackupPath, joined, static_cast<size_t>(n) + 1);
  return true;
}

}  // namespace

int AppendEchoEntry(MAPSTORUN *run, const char *text, uint16_t cardNo) {
  EchoEntry *grown = static_cast<EchoEntry *>(realloc(run->pEcho, (run->nEcho + 1) * sizeof(EchoEntry)));
  if (grown == nullptr) return 0;
  // Stored at once because realloc may have freed the old array. nEcho grows last, so a failed
  // text copy leaves the list with its old count.
  run->pEcho = grown;
  EchoEntry *e = &grown[run->nEcho];
  memset(e, 0, sizeof *e);
  e->pData = Dup(text);
  if (e->pData == nullptr) return 0;
  e->dwLen = static_cast<uint32_t>(strlen(text));
  e->bInline = 1;
  e->wCardNo = cardNo;
  run->nEcho++;
  return 1;
}

extern "C" {

int OverrideCards(MAPSTORUN *run) {
  uint16_t n = RunCardCount(run);
  if (n == 0 || run->mlo.lpCards == nullptr) return 0;
  free(run->pCardSlots);
  // calloc matters: slot fields not set below, such as pszShadow or bRMServed, start as 0.
  run->pCardSlots = static_cast<CardRunSlot *>(calloc(n, sizeof(CardRunSlot)));
  if (run->pCardSlots == nullptr) return 0;

  int32_t inputs = 0;
  for (uint16_t i = 0; i < n; ++i) {
    CARDINFO *c = &run->mlo.lpCards[i];
    CardRunSlot *slot = &run->pCardSlots[i];
    slot->bInput = c->bCardFlags & LVX_CARD_INPUT;
    // Counts within the direction, provided inputs come before outputs: two inputs and two outputs
    // get 0, 1, 0, 1.
    slot->dwDirIndex = slot->bInput ? i : static_cast<uint32_t>(i - inputs);
    if (slot->bInput) ++inputs;
    memset(c->abRunBlock, 0, 16);
    c->pAliasCopies = 0;
  }
  // Must be set before the merge, which adds it to the numbers of output overrides.
  run->nInputs = inputs;
  run->iNextEcho = 0;
  run->iOpenCard = 0;

  bool failed = false;
  for (int32_t k = 0; run->pOverrideCards != nullptr && k < run->nOverrideCards && !failed; ++k)
    MergeOverride(run, &run->pOverrideCards[k], &failed);
  if (failed) return 0;

  RunArguments *args = run->pRunArgs;
  // An in-process run brings its own alias table, and a context only when bLauncher is set. Other
  // runs use the global table.
  void *table = mrah;
  const char *context = nullptr;
  if (args != nullptr && args->bInProcess) {
    table = args->pAliasTable;
    context = args->bLauncher ? args->pAliasContext : nullptr;
  }

  run->bBurstMode = 0;
  for (uint16_t i = 0; i < n; ++i) {
    CARDINFO *c = &run->mlo.lpCards[i];
    CardRunSlot *slot = &run->pCardSlots[i];
    if (run->bWorkInMemory) c->bCardFlags &= static_cast<uint8_t>(~LVX_CARD_REUSE_WORK);

    if (table != nullptr) {
      uint16_t kind = c->wCardType;
      if (c->wCardType == LVX_CARD_DB) {
        // For a DB card the text to resolve is in the slot, not in szCardText.
        if (slot->pszShadow != nullptr)
          ResolveAliases(run, c, table, context, slot->pszShadow, DB_OVERRIDE_SIZE, &kind, kAliasDisplaySize, 0);
      } else if (!(c->wCardType == LVX_CARD_ECHO && strcmp(c->szCardText, LVX_ECHO_MARKER) == 0)) {
        ResolveAliases(run, c, table, context, c->szCardText, sizeof c->szCardText, &kind, kAliasDisplaySize, 0);
      }
      // Resolving may change the card type, so the type tests below have to come after this.
      c->wCardType = kind;
    }

    // The text moves to the echo list under its 1-based card number and the marker takes its
    // place. A card that already holds the marker is left alone.
    if (i < inputs && c->wCardType == LVX_CARD_ECHO && strcmp(c->szCardText, LVX_ECHO_MARKER) != 0) {
      if (!AppendEchoEntry(run, c->szCardText, static_cast<uint16_t>(i + 1))) return 0;
      snprintf(c->szCardText, sizeof c->szCardText, "%s", LVX_ECHO_MARKER);
    }

    uint16_t bits = c->wOverrideBits;
    if (bits & LVX_OVR_ONSUCCESS) {
      // The slot uses 0, 1, 2, 4 where the card uses 1, 2, 4, 8. An override sets the card from
      // the block; otherwise the slot is derived from the card, with 0 for an unknown value.
      slot->wOnSuccess = RbU16(c, LVX_RB_ONSUCCESS);
      switch (slot->wOnSuccess) {
        case 0: c->wOnSuccess = 1; break;
        case 1: c->wOnSuccess = 2; break;
        case 2: c->wOnSuccess = 4; break;
        case 4: c->wOnSuccess = 8; break;
        default: break;
      }
    } else {
      switch (c->wOnSuccess) {
        case 1: slot->wOnSuccess = 0; break;
        case 2: slot->wOnSuccess = 1; break;
        case 4: slot->wOnSuccess = 2; break;
        case 8: slot->wOnSuccess = 4; break;
        default: slot->wOnSuccess = 0; break;
      }
    }

    if (bits & LVX_OVR_ROLLBACK)
      slot->dwRollback = c->dwRollback = RbU32(c, LVX_RB_ROLLBACK);
    else
      slot->dwRollback = c->dwRollback;

    if (bits & LVX_OVR_RETRY) {
      // The slot keeps the full 32-bit numbers, while the card's fields take only the low 16 bits.
      slot->dwRetryCount = RbU32(c, LVX_RB_RETRY_ATTEMPTS);
      slot->dwRetryInterval = RbU32(c, LVX_RB_RETRY_INTERVAL);
      c->wRetryAttempts = static_cast<uint16_t>(slot->dwRetryCount);
      c->wRetryInterval = static_cast<uint16_t>(slot->dwRetryInterval);
      c->dwRetryOn = 1;
    } else if (c->dwRetryOn) {
      slot->dwRetryCount = c->wRetryAttempts;
      slot->dwRetryInterval = c->wRetryInterval;
    } else {
      slot->dwRetryCount = slot->dwRetryInterval = 0;
    }

    slot->wScope = c->wScope;
    slot->dwInputSetting = c->dwInputSetting;
    slot->dwBurstMode = c->dwIntegral == 0 ? 1 : 0;
    if (slot->dwBurstMode) run->bBurstMode = 1;
    // Inputs come first, so by the time an output is reached, one bursting input has set
    // bBurstMode and the output follows it, whatever its own dwIntegral says.
    if (i >= inputs && run->bBurstMode) slot->dwBurstMode = 1;
    slot->bWarningsFail = c->dwIgnoreWarnings == 0 ? 1 : 0;

    if (c->dwBackupOn) {
      // 1 backs up always, 2 only when the run ends with a nonzero code, and 4 adds append. An
      // appending backup on failure is 2 + 4 = 6.
      slot->wBackupFlags = static_cast<uint16_t>((c->dwBackupAlways ? 1 : 2) + (c->dwBackupAppend ? 4 : 0));
      // Aliases are resolved before the path is split, since an alias may stand for directory and
      // name together.
      if (table != nullptr) {
        uint16_t kind = c->wBackupType;
        ResolveAliases(run, c, table, context, c->szBackupPath, sizeof c->szBackupPath, &kind, kBackupDisplaySize,
                       1);
        c->wBackupType = kind;
      }
      if (!BuildBackupPath(run, c, slot)) return 0;
    } else {
      slot->wBackupFlags = 0;
    }

    slot->pfnDelete = DummyDelete;

    if (c->szBackupPath[0] != '\0' && c->wBackupType == 21 &&
        !MakeAbsolute(c->szBackupPath, sizeof c->szBackupPath, run->szMapDir))
      return 0;

    if (c->wCardType == LVX_CARD_FILE) {
      if (!MakeAbsolute(c->szCardText, sizeof c->szCardText, run->szMapDir)) return 0;
    } else if (c->wCardType == LVX_CARD_DB) {
      slot->bRMServed = AdptTestCondition(LVX_CARD_DB, ADPT_COND_RMSERVED) ? 1 : 0;
    } else if (c->wCardType == LVX_CARD_STREAM) {
      slot->bRMServed = 1;
    } else if (c->wCardType >= LVX_CARD_ADAPTER_FIRST) {
      if (!GetAdapterShadow(run, i, c->wCardType)) return 0;
      // bRMServed later decides whether DoCleanup reaches the adapter through the resource manager
      // or through its exit.
      if (c->wCardType != 113) slot->bRMServed = AdptTestCondition(c->wCardType, ADPT_COND_RMSERVED) ? 1 : 0;
    }
  }
  return 1;
}

}  // extern "C"
