// Clean-up of a run's scopes: kept rule cards first, then the cards (outputs before inputs), each
// committed when the run succeeded and rolled back when it failed; then backups and the reset of
// output streams, and at the end of the run the release of the cards' slot resources.
#include "cardio/cleanup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lvx/cardinfo.h>
#include <lvx/exit_param.h>

#include "cardio/adapter_data.h"
#include "cardio/audit_log.h"
#include "cardio/card_file_io.h"
#include "cardio/card_file_open.h"
#include "cardio/io_state.h"
#include "cardio/shadow_files.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/qpi/qpi.h"
#include "platform/rmgr/rmgr.h"
#include "core/adapter_events.h"
#include "runtime/debug_records.h"
#include "runtime/message_texts.h"
#include "runtime/return_codes.h"

namespace {

// Limits the DB text copied back into szCardText, which must hold this many characters and a
// terminator.
constexpr size_t kCardTextMax = 2050;

void Debug(long line, long err, const char *msg, const char *extra) {
  fnDoDebug(__FILE__, line, err, msg, extra, 1);
}

void BundleMessage(tagExitParamStruct *block, const char *key) {
  char text[LVX_EXIT_MESSAGE_LEN + 1];
  GetStringFromResource(0, key, text, sizeof text);
  text[sizeof text - 1] = '\0';
  SetBlockMessage(block, text);
}

// The state of one DoCleanup pass.
struct Pass {
  MAPSTORUN *run;
  IoCallbackTable *table;
  IoState *s;
  bool console;
  uintptr_t handle;
  // 0 makes the cards commit, anything else rolls them back. A code that IsSuccess accepts gives 0
  // here, while finalCode still carries the code itself.
  int32_t effective;
  uint16_t finalCode;

  void SetMapCode(void *map, int32_t code) const {
    if (map != nullptr) qpiPropertySetInteger(static_cast<QPIOBJECT>(map), 0, 0, code);
  }
  // A commit of a successful run failed: the run fails with 75 (input) or 76 (output).
  void Fail(bool input) {
    // Only the first failure counts, and a run that had already failed keeps its code. Once
    // effective is set, the cards still to come are rolled back instead of committed.
    if (effective != 0) return;
    effective = input ? 75 : 76;
    finalCode = static_cast<uint16_t>(effective);
    SetMapCode(reinterpret_cast<void *>(run->hMapObject), effective);
  }
  void NewBlock(tagExitParamStruct *block) const {
    memset(block, 0, sizeof *block);
    block->dwSize = LVX_EXIT_PARAM_SIZE;
    block->lRC = effective;  // 0 commits, anything else rolls back
    block->dwKeep = 1;
  }
  void Trace(int id, const char *consoleFormat, const char *driverFormat, int a, int b, int c, int d) const {
    char text[160];
    // All four numbers are passed whatever the format uses; printf-style functions ignore surplus
    // arguments.
    snprintf(text, sizeof text, console ? consoleFormat : driverFormat, a, b, c, d);
    AdapterTraceLine(run, id, text);
  }
};

// Finishes the rule cards of the current run depth. Entries of other depths are skipped, and bDone
// keeps an entry from being committed twice when the list is walked again.
void RuleCards(Pass &p, RuleCardList *rcl) {
  for (uint16_t i = 0; i < rcl->wRuleCards; ++i) {
    RuleCard *rc = &rcl->pRuleCards[i];
    if (rc->bDone || rc->dwDepth != rcl->wRunDepth) continue;
    // Type 0 is a file card: its shadow is committed or dropped directly, with no adapter call and
    // no exit block.
    if (rc->wAdapterType == 0) {
      int32_t res = DoShadowRenamePAC(p.s, rc, p.effective != 0 ? 1 : 0);
      rc->bDone = 1;
      if (res < 0) {
        Debug(__LINE__, 0, "DoCleanup(): Commit Of A Rule File Card Failed.", nullptr);
        p.Fail(false);
      }
      continue;
    }
    tagExitParamStruct block;
    // The block starts with lRC set to the run's effective code, which tells the adapter whether
    // to commit or roll back. The call's result is read from the same field.
    p.NewBlock(&block);
    block.pContext = reinterpret_cast<void *>(rc->pContext);
    block.dwAdapterState1 = rc->dwAdapterState1;
    block.dwAdapterState2 = rc->dwAdapterState2;
    FillRunFields(p.run, &block);
    block.dwCallKind = 2;
    block.dwRuleCall = 1;
    block.dwFetch = rc->dwFetch;
    uint16_t type = rc->wAdapterType;
    int fetch = rc->dwFetch ? 1 : 0;
    p.run->wExitType = type;
    p.Trace(114, "CLEANUP: adpt=%d src=%d (rule)", "RUN map : CLEANUP: adpt=%d src=%d (rule)", type, fetch, 0, 0);
    p.SetMapCode(rc->pMapObject, p.effective);
    ReportAdapterEvent(fetch ? 1 : 2, 1, 1, 2, type, 0, nullptr, p.run);
    if (AdptTestCondition(type, ADPT_COND_RMSERVED)) {
      uint8_t keep = 3;
      block.lRC = CallResourceManager(p.handle, rc->pAdapterObject, fetch, &keep);
      if (block.lRC < 0) SetBlockMessage(&block, RMGetLastError());
    } else if (rc->wExitIndex == 65535 || CallExitAt(rc->wExitIndex, &block) != 0) {
      block.lRC = LVX_EXIT_RC_NOT_AVAILABLE;
      BundleMessage(&block, "AdptAdaptNotFound");
    }
    // The temporary card of a GET or PUT rule is done with either way.
    if (rc->pTempCard != nullptr) {
      // The card object is detached from its map before the card's memory is freed, and the
      // pointer is cleared so that no later walk frees it again.
      if (rc->pMapObject != nullptr && rc->pCardObject != nullptr)
        qpiMapDetachCard(static_cast<QPIOBJECT>(rc->pMapObject), static_cast<QPIOBJECT>(rc->pCardObject));
      free(rc->pTempCard);
      rc->pTempCard = nullptr;
    }
    ReportAdapterEvent(fetch ? 1 : 2, 1, 2, 2, type, block.lRC, nullptr, p.run);
    p.Trace(115, "CLEANUP: adpt=%d src=%d rc=%d (rule)", "RUN map : CLEANUP: adpt=%d src=%d rc=%d (rule)", type, fetch,
            static_cast<int>(block.lRC), 0);
    p.run->wExitType = 0;
    rc->bDone = 1;
    if (block.lRC < 0) {
      block.bRunFlags = 0;  // the terminator of a message that fills the field
      Debug(__LINE__, 0, "DoCleanup(): Commit Or Rollback Of A Rule Card Failed: ", block.szMessage);
      // A failed fetch gives 75, any other rule card 76. Entries later in the list then see a
      // failed run.
      p.Fail(fetch != 0);
    }
  }
  // Nested runs leave the array in place, because the outer run's entries are in it too. Only
  // depth 0 releases it.
  if (rcl->wRunDepth == 0 && rcl->wRuleCards != 0) {
    free(rcl->pRuleCards);
    rcl->pRuleCards = nullptr;
    rcl->wRuleCards = 0;
  }
}

// Follows links, unlike OwnFileSize below. A null path counts as a missing file.
bool StatFile(const char *path, struct stat *st) { return path != nullptr && stat(path, st) == 0; }

// The size of the regular file named by path itself (no link followed), or -1.
off_t OwnFileSize(const char *path) {
  struct stat st;
  return path != nullptr && lstat(path, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

// Cuts the regular file at path back to size; a link put in its place meanwhile is not followed.
bool RestoreSize(const char *path, off_t size) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader. The type is then checked on
  // the descriptor, so the file that was checked is the one that is cut.
  int fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, size) == 0;
  close(fd);
  return ok;
}

// Puts the shadow in place of the target, retrying; 0 or the last failure code.
int32_t CommitShadow(Pass &p, const CARDINFO *ci, const CardRunSlot *slot, int card) {
  const char *shadow = slot->pszShadow;
  const char *target = ci->szCardText;
  int replace = (ci->bCardFlags & LVX_CARD_INPUT) ? 1 : 0;
  int append = (ci->bCardFlags & LVX_CARD_APPEND) ? 1 : 0;
  // The size is taken once, before the first attempt, and only for an appending output. A missing
  // target gives -1, which turns the restore off.
  const off_t before = append && !replace ? OwnFileSize(target) : -1;
  const bool restoreSize = before >= 0;
  int32_t rc = 0;
  // A retry count of 2 means up to three attempts with two pauses. If a 100-byte target grew to
  // 125 in a failed append, it is cut back to 100 before the next attempt. The cut also follows
  // the last failure, so no partial append stays behind.
  for (uint32_t attempt = 0; attempt <= slot->dwRetryCount; ++attempt) {
    rc = RenameShadowFile(p.s, p.run, shadow, target, replace, append, card);
    if (rc == 0) return 0;
    // A half-done append must not be appended again by the retry.
    if (restoreSize && !RestoreSize(target, before))
      Debug(__LINE__, errno, "DoCleanup(): Unable To Restore Target Size: ", target);
    if (attempt < slot->dwRetryCount) galvSleepSeconds(slot->dwRetryInterval);
  }
  return rc;
}

void ShadowStamp(CardIoRecord *r, const struct stat &st) {
  // Falls back to the change time when the modification time is -1. Time and size are both
  // narrowed to 32 bits.
  r->tStamp = static_cast<uint32_t>(st.st_mtime == static_cast<time_t>(-1) ? st.st_ctime : st.st_mtime);
  r->dwSize = static_cast<uint32_t>(st.st_size);
}

// Commit or rollback of a file card with a shadow; fills block.lRC and its message on failure.
void FileCard(Pass &p, int card, CardIoRecord *r, CardRunSlot *slot, CARDINFO *ci, tagExitParamStruct *block) {
  const char *shadow = slot->pszShadow;
  struct stat st;
  bool commit = false;
  // bOutputWriteFailed affects all outputs cleaned after it was set, while an input is dropped
  // here only for its own failed write.
  if (r->bWriteFailed || (p.s->bOutputWriteFailed && !(ci->bCardFlags & LVX_CARD_INPUT))) {
    // Whatever reached the shadow is not the whole output: it never replaces the target.
    galvRemove(p.s, shadow, IOT_OWN);
    if (p.effective == 0) p.Fail(false);
    return;
  }
  // A card with status 0 and scope 4 is treated as successful even when the run failed. For the
  // others dwRollback decides: set, the shadow is removed; not set, an existing shadow is still
  // committed.
  if (p.effective != 0 && !(r->wStatus == 0 && slot->wScope == 4)) {
    if (slot->dwRollback)
      galvRemove(p.s, shadow, IOT_OWN);
    else if (StatFile(shadow, &st))
      commit = true;
  } else {
    // 0 and 4 commit, 1 discards, and 2 commits only a shadow that is not empty.
    switch (slot->wOnSuccess) {
      case 0:
      case 4:
        commit = true;
        break;
      case 1:
        if (StatFile(shadow, &st)) {
          // Time and size have to be recorded before the removal, since they cannot be read
          // afterwards.
          ShadowStamp(r, st);
          galvRemove(p.s, shadow, IOT_OWN);
        }
        break;
      case 2:
        if (StatFile(shadow, &st)) {
          ShadowStamp(r, st);
          if (st.st_size != 0) {
            commit = true;
          } else {
            galvRemove(p.s, shadow, IOT_OWN);
            // Outputs are cleaned before inputs, so the 1 set here is already in place when the
            // input with the same text gets its turn. The texts must match exactly.
            if (!(ci->bCardFlags & LVX_CARD_INPUT) && !(ci->bCardFlags & LVX_CARD_APPEND)) {
              // Nothing was made of the input that this output would have replaced.
              for (int32_t k = 0; k < p.run->nInputs; ++k)
                if (strcmp(p.run->mlo.lpCards[k].szCardText, ci->szCardText) == 0) p.run->pCardSlots[k].wOnSuccess = 1;
              slot->wOnSuccess = 1;
            }
          }
        }
        break;
      default:
        break;
    }
  }
  if (!commit) return;
  int32_t rc = CommitShadow(p, ci, slot, card);
  // Without append the commit is a rename: the shadow's name is gone with it.
  if (rc == 0 && (!(ci->bCardFlags & LVX_CARD_APPEND) || (ci->bCardFlags & LVX_CARD_INPUT))) slot->bShadowGone = 1;
  // Setting lRC makes CleanCard report the failure, and with the flags below the outputs still to
  // be cleaned drop their shadows instead of replacing their targets.
  if (rc != 0) {
    block->lRC = rc;
    BundleMessage(block, "AdptShadowRenameFail");
    if (!(ci->bCardFlags & LVX_CARD_INPUT)) {
      // The output did not reach its target: the run's inputs stay for a run that can write it.
      // (The commit may have added records, so r is found again.)
      const int index = FindIOindex(p.table, card);
      if (index > 0) p.s->pCardIo[index].bWriteFailed = 1;
      p.s->bOutputWriteFailed = 1;
      galvRemove(p.s, shadow, IOT_OWN);
    }
  }
}

// The extra bound on the card count keeps the loop inside the slot array if nInputs is too large.
bool AnyInputInBursts(const MAPSTORUN *run) {
  for (int32_t i = 0; i < run->nInputs && i < RunCardCount(run); ++i)
    if (run->pCardSlots[i].dwBurstMode) return true;
  return false;
}

// Commits or rolls back one card: it fills an exit block from the slot, calls the resource
// manager, the adapter's exit or FileCard, and records a negative result in the run and the card's
// I/O record.
void CleanCard(Pass &p, int card, int final, int cleanupCard) {
  MAPSTORUN *run = p.run;
  int index = FindIOindex(p.table, card);
  // Index 0 or below means the card has no I/O record, so there is nothing to finish.
  if (index <= 0) return;
  CardIoRecord *r = &p.s->pCardIo[index];
  if (r->bCleaned) return;
  CardRunSlot *slot = &run->pCardSlots[card];
  CARDINFO *ci = &run->mlo.lpCards[card];
  uint16_t kind = ci->wCardType;
  // Between bursts, file cards and cards of scope 1 wait for the final call. A pass over all cards
  // also leaves out those not in burst mode, while a call for one card does not.
  if (!final && ((cleanupCard == -1 && !r->bBurstMode) || kind == LVX_CARD_FILE || slot->wScope == 1)) return;
  r->bCleaned = 1;

  bool adapterKind = kind == LVX_CARD_APP || kind >= LVX_CARD_ADAPTER_FIRST;
  tagExitParamStruct block;
  p.NewBlock(&block);
  block.pInData = r->pData;
  block.dwInLen = r->dwCardBytes;
  block.dwRetryCount = slot->dwRetryCount;
  block.dwRetryInterval = slot->dwRetryInterval;
  block.dwRollback = slot->dwRollback;
  block.dwAdapterState1 = slot->dwAdapterState1;
  block.dwAdapterState2 = slot->dwAdapterState2;
  block.wCardIndex = static_cast<uint16_t>(slot->dwDirIndex);
  // Scope 2 is passed on only if some input works in bursts; otherwise the adapter is given 1.
  block.wScope = (slot->wScope == 2 && !AnyInputInBursts(run)) ? 1 : slot->wScope;
  block.dwCallKind = slot->dwInputSetting;
  block.dwBurstMode = final ? 0 : slot->dwBurstMode;
  FillRunFields(run, &block);
  block.dwRuleCall = 0;
  block.dwFetch = slot->bInput;
  // Turns the slot's 0, 1, 2, 4 back into 1, 2, 4, 8, the reverse of what OverrideCards does. An
  // appending card gets 8 whatever its setting.
  switch (slot->wOnSuccess) {
    case 0: block.wOnSuccess = 1; break;
    case 1: block.wOnSuccess = 2; break;
    case 2: block.wOnSuccess = 4; break;
    case 4: block.wOnSuccess = 8; break;
    default: block.wOnSuccess = 1; break;
  }
  if (ci->bCardFlags & LVX_CARD_APPEND) block.wOnSuccess = 8;
  char *command = nullptr;
  // The offset is checked against the length so that the command starts inside the text; an offset
  // equal to the length gives an empty command.
  if (adapterKind && slot->pszShadow != nullptr && slot->dwCommandOffset <= strlen(slot->pszShadow)) {
    command = strdup(slot->pszShadow + slot->dwCommandOffset);
    // The command of a quoted adapter text ends before the closing quote.
    size_t n = command ? strlen(command) : 0;
    // Works on the private copy, so the slot's text keeps its quotes. For 'abc -T' with offset 5
    // the copy is -T' and becomes -T.
    if (n > 0 && slot->pszShadow[0] == '\'' && command[n - 1] == '\'') command[n - 1] = '\0';
    block.pszCommand = command;
  }
  int input = slot->bInput ? 1 : 0;
  int number = card + 1;
  bool rmCalled = false;

  // The card text is filled again from the slot's DB text, cut to kCardTextMax. The adapter is
  // called only if the slot is still kept.
  if (kind == LVX_CARD_DB) {
    if (slot->pszShadow != nullptr)
      snprintf(ci->szCardText, kCardTextMax + 1, "%.*s", static_cast<int>(kCardTextMax), slot->pszShadow);
    else
      ci->szCardText[0] = '\0';
    if (slot->bKept) {
      block.pContext = reinterpret_cast<void *>(slot->dwAdapterContext);
      block.pszCommand = slot->pszShadow;
      p.Trace(114, "CLEANUP: adpt=%d src=%d crd=%d", "RUN map - CLEANUP: adpt=%d src=%d crd=%d", kind, input, number, 0);
      ReportAdapterEvent(input ? 1 : 2, 2, 1, 2, kind, 0, nullptr, run);
      slot->bActive = 1;
      if (input)
        block.pInData = slot->pDBInfo;
      else
        block.pOutData = slot->pDBInfo;
      if (slot->bRMServed) {
        // keep goes in and comes out. If bit 1 is still set after the call for a bursting output,
        // bCleaned is taken back so that a later pass visits the card again.
        uint8_t keep = block.dwBurstMode ? 1 : 3;
        rmCalled = true;
        block.lRC = CallResourceManager(p.handle, slot->pAdapterObject, input, &keep);
        if (!input && (keep & 1u) && block.dwBurstMode) r->bCleaned = 0;
      }
      slot->bActive = 0;
      ReportAdapterEvent(input ? 1 : 2, 2, 2, 2, kind, block.lRC, nullptr, run);
    }
    p.Trace(115, "CLEANUP: adpt=%d src=%d crd=%d rc=%d", "RUN map - CLEANUP: adpt=%d src=%d crd=%d rc=%d", kind, input,
            number, static_cast<int>(block.lRC));
  } else if (adapterKind && slot->bKept) {
    block.pContext = reinterpret_cast<void *>(slot->dwAdapterContext);
    p.Trace(114, "CLEANUP: adpt=%d src=%d crd=%d", "RUN map - CLEANUP: adpt=%d src=%d crd=%d", kind, input, number, 0);
    ReportAdapterEvent(input ? 1 : 2, 2, 1, 2, kind, 0, nullptr, run);
    slot->bActive = 1;
    // A card served by the resource manager goes through it with keep 3; the others go through the
    // exit stored in the slot.
    if (slot->bRMServed) {
      uint8_t keep = 3;
      rmCalled = true;
      block.lRC = CallResourceManager(p.handle, slot->pAdapterObject, input, &keep);
    } else if (CallExitAt(slot->nExitIndex, &block) != 0) {
      block.lRC = LVX_EXIT_RC_NOT_AVAILABLE;
      BundleMessage(&block, "AdptAdaptNotFound");
    }
    slot->bActive = 0;
    ReportAdapterEvent(input ? 1 : 2, 2, 2, 2, kind, block.lRC, nullptr, run);
    p.Trace(115, "CLEANUP: adpt=%d src=%d crd=%d rc=%d", "RUN map - CLEANUP: adpt=%d src=%d crd=%d rc=%d", kind, input,
            number, static_cast<int>(block.lRC));
  } else if (kind == LVX_CARD_FILE && slot->pszShadow != nullptr) {
    FileCard(p, card, r, slot, ci, &block);
    r = &p.s->pCardIo[index];  // the shadow calls may add records
  }
  free(command);

  if (block.lRC < 0) {
    // The resource manager's last error is used only if it was called. For the two excluded codes
    // the message already in the block stays.
    if (rmCalled && block.lRC != LVX_EXIT_RC_SHADOW_RENAME && block.lRC != LVX_EXIT_RC_NOT_AVAILABLE)
      SetBlockMessage(&block, RMGetLastError());
    block.bRunFlags = 0;  // the terminator of a message that fills the field
    p.Fail(input != 0);
    // The record keeps the first error: once lAdptRc is negative, later failures change neither
    // code nor message. The length is bounded because the message may fill its field without a
    // terminator.
    if (r->lAdptRc >= 0) {
      size_t n = strnlen(block.szMessage, sizeof r->szMsg - 1);
      memcpy(r->szMsg, block.szMessage, n);
      r->szMsg[n] = '\0';
      r->lAdptRc = block.lRC;
    }
  }
}

}  // namespace

extern "C" {

// Adds the object for DestroyDeferredMaps to destroy. One that is already listed counts as success
// and keeps its old bHandedUp.
int DeferMapObject(RuleCardList *list, void *object, uint32_t handedUp) {
  if (list == nullptr || object == nullptr) return 0;
  for (uint16_t i = 0; list->pDeferredMaps != nullptr && i < list->wDeferredMaps; ++i)
    if (list->pDeferredMaps[i].pMapObject == object) return 1;
  // The count has 16 bits, so a full list refuses the entry instead of wrapping to 0.
  if (list->wDeferredMaps == 0xFFFFu) return 0;
  DeferredMap *grown = static_cast<DeferredMap *>(
      realloc(list->pDeferredMaps, (list->wDeferredMaps + 1u) * sizeof(DeferredMap)));
  if (grown == nullptr) return 0;
  grown[list->wDeferredMaps].pMapObject = object;
  grown[list->wDeferredMaps].bHandedUp = handedUp;
  list->pDeferredMaps = grown;
  list->wDeferredMaps++;
  return 1;
}

// Unlike DeferMapObject, this updates the owner of an object already listed, though an owner of 0
// never clears one. It also reuses an entry emptied by PoolKeepsMapObject before the array grows.
int PoolMapObject(RuleCardList *list, void *object, uint32_t owner) {
  if (list == nullptr || object == nullptr) return 0;
  int freeEntry = -1;
  for (uint16_t i = 0; list->pDeferredMaps != nullptr && i < list->wDeferredMaps; ++i) {
    DeferredMap &e = list->pDeferredMaps[i];
    if (e.pMapObject == object) {
      if (owner != 0) e.bHandedUp = owner;
      return 1;
    }
    if (e.pMapObject == nullptr) freeEntry = i;
  }
  if (freeEntry >= 0) {
    list->pDeferredMaps[freeEntry].pMapObject = object;
    list->pDeferredMaps[freeEntry].bHandedUp = owner;
    return 1;
  }
  return DeferMapObject(list, object, owner);
}

// Returns 1 when the entry has an owner, and the object then stays in the list. Without an owner
// the entry is emptied and 0 is returned, so DestroyDeferredMaps will no longer destroy that
// object.
int PoolKeepsMapObject(RuleCardList *list, void *object) {
  if (list == nullptr || object == nullptr) return 0;
  for (uint16_t i = 0; list->pDeferredMaps != nullptr && i < list->wDeferredMaps; ++i) {
    DeferredMap &e = list->pDeferredMaps[i];
    if (e.pMapObject != object) continue;
    if (e.bHandedUp != 0) return 1;
    e.pMapObject = nullptr;
    return 0;
  }
  return 0;
}

void DestroyDeferredMaps(RuleCardList *list) {
  if (list == nullptr) return;
  // Emptied entries are skipped. The list itself is not freed and can take new entries afterwards.
  for (uint16_t i = 0; list->pDeferredMaps != nullptr && i < list->wDeferredMaps; ++i)
    if (list->pDeferredMaps[i].pMapObject != nullptr)
      qpiObjectDestroy(static_cast<QPIOBJECT>(list->pDeferredMaps[i].pMapObject));
  free(list->pDeferredMaps);
  list->pDeferredMaps = nullptr;
  list->wDeferredMaps = 0;
}

// Copies the record as it is, pointers included, so the list's pTempCard is the one RuleCards
// later frees. The caller must not free it as well.
int AppendRuleCard(RuleCardList *list, const RuleCard *card) {
  if (list == nullptr || card == nullptr || list->wRuleCards == 0xFFFFu) return 0;
  RuleCard *grown;
  if (list->wRuleCards == 0 || list->pRuleCards == nullptr)
    grown = static_cast<RuleCard *>(calloc(1, sizeof(RuleCard)));
  else
    grown = static_cast<RuleCard *>(realloc(list->pRuleCards, (list->wRuleCards + 1u) * sizeof(RuleCard)));
  if (grown == nullptr) return 0;
  // An array left over with a count of 0 is replaced, not extended, and is freed only once the new
  // one exists.
  if (list->wRuleCards == 0 && list->pRuleCards != nullptr) free(list->pRuleCards);
  list->pRuleCards = grown;
  grown[list->wRuleCards] = *card;
  list->wRuleCards++;
  return 1;
}

// Runs one clean-up pass, over all cards when card is -1 and otherwise over that one. final marks
// the end of the run. The result is the run's code, or 75 or 76 if a commit failed.
uint16_t DoCleanup(MAPSTORUN *run, IoCallbackTable *table, int32_t code, int final, int card) {
  IoState *s = table ? static_cast<IoState *>(table->pIoState) : nullptr;
  // Without a run or an I/O state nothing can be cleaned, and the code is handed back as it came.
  if (run == nullptr || s == nullptr) return static_cast<uint16_t>(code);
  Pass p{run, table, s, IsConsoleRunRecord(run) != 0, RunResourceHandle(run), 0, static_cast<uint16_t>(code)};
  if (!p.console) CopyHostStatusRecord(run);
  uint16_t reported = 0;
  // Has to be settled before any card is touched, since commit or rollback depends on it.
  p.effective = IsSuccess(&reported, run->dwWarningMask, code) ? 0 : code;
  p.SetMapCode(reinterpret_cast<void *>(run->hMapObject), p.effective);

  RuleCardList *rcl = RunRuleCardList(run);
  if (card == -1 && rcl != nullptr) RuleCards(p, rcl);

  uint16_t cards = RunCardCount(run);
  if (run->pCardSlots == nullptr || run->mlo.lpCards == nullptr) return p.finalCode;
  int32_t inputs = run->nInputs;
  if (inputs < 0 || inputs > cards) inputs = cards;
  int outputs = cards - inputs;
  for (int pos = 0; pos < cards; ++pos) {
    // With 5 cards, 2 of them inputs, the order is 2, 3, 4, 0, 1. An output that cannot be
    // committed thus fails the run before its inputs are finished.
    int idx = pos < outputs ? inputs + pos : pos - outputs;
    if (card != -1 && idx != card) continue;
    CleanCard(p, idx, final, card);
  }
  // A call for a single card ends here; backups, stream resets and the release of the slots belong
  // to passes over all cards.
  if (card != -1) return p.finalCode;

  int http = GetAdptFromString("HTTP", ADPT_ITEM_SHORT);
  for (uint16_t i = 0; i < cards; ++i) {
    int index = FindIOindex(table, i);
    if (index <= 0) continue;
    CardIoRecord *r = &s->pCardIo[index];
    CardRunSlot *slot = &run->pCardSlots[i];
    uint16_t kind = run->mlo.lpCards[i].wCardType;
    if (!final && (!r->bBurstMode || kind == LVX_CARD_FILE)) continue;
    // The burst number limits a card to one backup per burst. finalCode is tested after the
    // commits, so a failed commit triggers the failure backup, and so does a warning code accepted
    // as success.
    if (s->dwBursts != slot->dwLastBackupBurst &&
        ((slot->wBackupFlags & 1) || ((slot->wBackupFlags & 2) && p.finalCode != 0))) {
      BackupAdapter(s, run, table, index + 1, i, (slot->wBackupFlags & 4) ? 1 : 0, final, card);
      slot->dwLastBackupBurst = s->dwBursts;
      // The record is looked up again in case the array moved during the backup.
      r = &s->pCardIo[index];
    }
    if (!r->bInput && r->bStream && kind != LVX_CARD_STREAM) {
      bool inRunExit = rcl != nullptr && rcl->wRunDepth != 0;
      // Inside a nested run an HTTP output keeps its stream content unless its scope is 2. The
      // test for 0 covers an adapter name that was not found.
      if (http != 0 && kind == http && slot->wScope != 2 && inRunExit) continue;
      QPIOBJECT stream = nullptr;
      if (qpiPropertyGetObject(static_cast<QPIOBJECT>(slot->pAdapterObject), QPI_PROP_OUTPUT_STREAM, 0, &stream) != QPI_OK ||
          qpiStreamSetSize(stream, 0) != QPI_OK)
        return 50;
    }
  }

  if (final) {
    for (uint16_t i = 0; i < cards; ++i) {
      CardRunSlot *slot = &run->pCardSlots[i];
      // The kept shadow is closed before its name is removed and the path freed.
      CloseKeptShadow(slot);
      // A file card the engine never opened (the run failed first) still has its empty shadow;
      // once the run is over no shadow of it may stay.
      if (run->mlo.lpCards[i].wCardType == LVX_CARD_FILE && slot->pszShadow != nullptr && !slot->bShadowGone &&
          unlink(slot->pszShadow) != 0 && errno != ENOENT)
        Debug(__LINE__, errno, "DoCleanup(): Unable To Remove Shadow File: ", slot->pszShadow);
      // For a DB card this is text, not a file, so it is freed without an unlink. Clearing the
      // pointers and the handle lets another final pass find nothing left to release.
      free(slot->pszShadow);
      slot->pszShadow = nullptr;
      slot->bShadowGone = 0;
      if (run->mlo.lpCards[i].wCardType == LVX_CARD_DB) {
        free(slot->pDBInfo);
        slot->pDBInfo = nullptr;
      }
      if (slot->hBackup != 0) {
        galvClose(s, static_cast<int32_t>(slot->hBackup), 0);
        slot->hBackup = 0;
      }
    }
  }
  return p.finalCode;
}

// Builds the path from the map directory and the map name, or the last part of the map path if the
// name is empty. Only the last extension is replaced: orders.v2.map becomes orders.v2.dbl.
int GetDBTraceFileName(MAPSTORUN *run, char *buffer, size_t size) {
  if (run == nullptr || buffer == nullptr || size == 0) return 0;
  const char *base = run->szMapName;
  if (base[0] == '\0') {
    base = strrchr(run->szMapPath, '/');
    base = base ? base + 1 : run->szMapPath;
  }
  const char *dot = strrchr(base, '.');
  int nameLen = dot ? static_cast<int>(dot - base) : static_cast<int>(strlen(base));
  int n = snprintf(buffer, size, "%s/%.*s.dbl", run->szMapDir, nameLen, base);
  // A path that does not fit is not returned cut off: the buffer is emptied and the result is 0.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return 1;
}

}  // extern "C"
