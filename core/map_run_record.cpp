/*
 * Fills a launcher run's record from its watch and later releases what the record owns.
 * LauncherInitStuff copies the watch's options, translates them into load options and, for a full
 * set-up, adds paths, run number, retries and the links between request and run. Masked display
 * copies sit in a table on the run, and each card refers to its pair by a 1-based index, which
 * stays valid when the table moves. FreeRunRecordContents calls the narrower release functions and
 * clears the pointers as it goes, so a second call finds nothing left to free.
 */
#include "core/map_run_record.h"

#include <stdio.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include "core/trace_log.h"
#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/system_file.h"
#include "core/thread_param.h"
#include "core/watch_table.h"

extern "C" {

// Builds the audit path from the watch's location: a trailing '/' is dropped (unless the location
// is "/"), and the first '*' stands for the wildcard text of the run's first trigger input that
// brought one. A path that would not fit is refused (left empty) rather than cut into another name.
static void BuildAuditPath(MAPSTORUN *run, const THREADPARAM *tp, const char *location) {
  char loc[LVX_EXE_LOCATION_LEN];
  snprintf(loc, sizeof loc, "%s", location);
  size_t len = strlen(loc);
  if (len > 1 && loc[len - 1] == '/') loc[len - 1] = '\0';
  run->szAuditPath[0] = '\0';
  const char *star = strchr(loc, '*');
  if (star == nullptr) {
    snprintf(run->szAuditPath, sizeof run->szAuditPath, "%s", loc);
  } else {
    const char *wild = "";
    size_t n = static_cast<size_t>(tp->wInputs) + tp->wOutputs;
    for (size_t i = 0; tp->pIO != nullptr && i < tp->wInputs && i < n; ++i) {
      if (tp->pIO[i].pszWildText != nullptr && tp->pIO[i].dwWildLen != 0) {
        wild = tp->pIO[i].pszWildText;
        break;
      }
    }
    int w = snprintf(run->szAuditPath, sizeof run->szAuditPath, "%.*s%s%s",
                     static_cast<int>(star - loc), loc, wild, star + 1);
    // snprintf returns the length it wanted to write, so a result equal to the field size already
    // means the last character was lost.
    if (w < 0 || static_cast<size_t>(w) >= sizeof run->szAuditPath) run->szAuditPath[0] = '\0';
  }
  CVLogMsg(1110, run->szAuditPath, static_cast<int32_t>(tp->dwRunInstance), __FILE__, __LINE__);
}

void LauncherInitStuff(THREADPARAM *tp, int optionsOnly) {
  MAPSTORUN *run = tp->pMapsToRun;
  EVENT_TRIGGER *et = GetWatchEvent(tp->dwWatch);
  if (run == nullptr || et == nullptr) return;
  const EXEOPTS *E = &et->eo;
  MapLoadOptions *m = &run->mlo;

  // The copy is taken first because later steps switch off bAuditOn or bRetryOn in it. The watch's
  // own options stay as configured for its next run.
  run->eo = *E;  // 1

  m->byTraceFlags = 0;  // 2
  if (E->bTraceOn) {
    if (E->bTraceInputs) m->byTraceFlags |= LVX_TRACE_INPUT;
    if (E->bTraceOutputs) m->byTraceFlags |= LVX_TRACE_OUTPUT;
    if (E->bTraceSummary) m->byTraceFlags |= LVX_TRACE_SUMMARY;
  }
  m->byValidationIgnore = 0;
  if (E->bValidationOn) {
    if (E->dwValidationRestrict == 1) m->byValidationIgnore |= LVX_VAL_RESTRICT1;
    if (E->dwValidationRestrict == 2) m->byValidationIgnore |= LVX_VAL_RESTRICT2;
    if (E->bIgnorePresentation) m->byValidationIgnore |= LVX_VAL_IGNORE_PRESENTATION;
    if (E->bIgnoreSize) m->byValidationIgnore |= LVX_VAL_IGNORE_SIZE;
  }

  // Kind 2 selects a single card and kind 3 a from-to range, for inputs only. Any other kind
  // leaves the zeros set here.
  m->dwTraceFrom = m->dwTraceTo = 0;  // 3
  m->wTraceInCard = m->wTraceOutCard = 0;
  if (E->bTraceInputs) {
    if (E->wInTraceKind == 2) {
      m->wTraceInCard = E->wInTraceCard;
    } else if (E->wInTraceKind == 3) {
      m->dwTraceFrom = E->dwInTraceFrom;
      m->dwTraceTo = E->dwInTraceTo;
    }
  }
  if (E->bTraceOutputs && E->wOutTraceKind == 2) m->wTraceOutCard = E->wOutTraceCard;

  // KiB become bytes in 32 bits: 64 gives 65536.
  m->dwPageSize = static_cast<uint32_t>(E->wPageSizeKiB) * 1024u;  // 4
  m->wPageCount = E->wPageCount;
  m->hEngineAudit = -1;
  run->bDeleteWorkFiles = E->bDeleteWorkFiles;
  run->bUniqueWorkFiles = (E->dwWorkFileKind == LVX_WORK_UNIQUE);
  run->bWorkInMemory = (E->dwWorkFileKind == LVX_WORK_MEMORY);
  if (E->bValidationOn) m->wValidationStop = E->bValidationStop ? 1 : 0;

  if (E->bAuditOn) {  // 5
    run->dwAuditSummary = E->dwAuditSummary;
    run->bAuditAppend = E->bAuditAppend;
    run->dwAuditData = E->dwAuditData;
    run->bAuditUnique = E->bAuditUnique;
    run->bAuditInMemory = E->bAuditInMemory;
    run->dwAuditDataSettings = E->dwAuditDataSettings;
    run->dwAuditMapSettings = E->dwAuditMapSettings;
    run->dwAuditBurst = E->dwAuditBurst;
    run->bAuditSized = E->bAuditSized;
    // An audit with none of its five parts selected has nothing to record, so it counts as
    // switched off for this run.
    if (!E->dwAuditSummary && !E->dwAuditData && !E->dwAuditDataSettings && !E->dwAuditMapSettings &&
        !E->dwAuditBurst) {
      run->eo.bAuditOn = 0;
    } else {
      m->bySizeValidation = 0;
      // Only the low 16 bits of dwAuditData decide whether the size wording bit is looked at.
      if ((E->dwAuditData & 0xFFFFu) != 0)
        m->bySizeValidation = (E->dwAuditData & LVX_AUDIT_SIZE_WORDING) ? 1 : 0;
    }
  } else {
    run->dwAuditSummary = run->bAuditAppend = run->dwAuditData = run->bAuditUnique = 0;
    run->bAuditInMemory = run->dwAuditDataSettings = run->dwAuditMapSettings = 0;
    run->dwAuditBurst = run->bAuditSized = 0;
  }

  m->wCentury = E->bSlidingCenturyOn ? E->wSlidingCentury : 0;  // 6
  tp->dwWarningMask = E->dwWarningMask;
  run->dwWarningMask = E->dwWarningMask;
  // The card pointers are dropped here, not freed. A record that still owns a card array must go
  // through FreeRunRecordContents before it is filled again.
  run->pOverrideCards = nullptr;
  run->nOverrideCards = 0;
  m->lpCards = nullptr;
  m->nCards = 0;
  // With optionsOnly the paths, command, priority, run number, retries and request link keep their
  // present values.
  if (optionsOnly) return;

  // Both flags must be set for the path to stay empty. With just one of them the configured
  // location is copied.
  if (E->bTraceInMapDir && E->bTraceDefaultName)  // 7
    run->szTracePath[0] = '\0';
  else
    snprintf(run->szTracePath, sizeof run->szTracePath, "%s", E->szTraceLocation);
  run->szMapDir[0] = '\0';
  run->szMapName[0] = '\0';

  if (E->bWorkInMapDir)  // 8
    run->szWorkDir[0] = '\0';
  else
    snprintf(run->szWorkDir, sizeof run->szWorkDir, "%s", E->szWorkDir);

  if (E->bAuditInMapDir && E->bAuditDefaultName)  // 9
    run->szAuditPath[0] = '\0';
  else
    BuildAuditPath(run, tp, E->szAuditLocation);

  // Points into the watch's entry instead of copying, so the entry must outlive the run's use of
  // it. FreeRunRecordContents leaves this pointer alone.
  run->pszCommand = et->szMapFile;  // 10
  tp->wPriority = et->wPriority;

  // Workers share the counter. Reading and raising it under one lock keeps two runs prepared at
  // the same time from drawing the same number.
  EnterCriticalSection(&gmtInstance);  // 11
  tp->dwRunInstance = dwInstance++;
  LeaveCriticalSection(&gmtInstance);

  if (E->bRetryOn) {  // 12
    run->nRetries = et->nMapRetries;
    run->nRetryInterval = et->nMapRetryInterval;
  } else {
    run->eo.bRetryOn = 0;
    run->nRetries = 0;
    run->nRetryInterval = 0;
  }

  run->pRequest = tp;  // 13
  // The watch number indexes ttr directly, hence the bound check. Beyond it pszSystemFile is left
  // as it was.
  if (tp->dwWatch < GALV_MAX_WATCHES) tp->pszSystemFile = ttr[tp->dwWatch].szSystemFile;
}

AliasCopyPair *GetAliasPair(MAPSTORUN *run, CARDINFO *card, int create) {
  uint32_t h = card->pAliasCopies;
  if (h != 0 && h <= run->nAliasPairs) return &run->pAliasPairs[h - 1];
  if (!create) return nullptr;
  // Growing may move the table, so a pair pointer obtained earlier must not be used after a call
  // that creates one. If memory is short the old table and the card's index stay intact.
  AliasCopyPair *grown = static_cast<AliasCopyPair *>(
      realloc(run->pAliasPairs, (run->nAliasPairs + 1) * sizeof(AliasCopyPair)));
  if (grown == nullptr) return nullptr;
  run->pAliasPairs = grown;
  grown[run->nAliasPairs] = AliasCopyPair{nullptr, nullptr};
  // The index is the count after adding: the first pair sits at position 0 and its card holds 1,
  // leaving 0 free to mean none.
  card->pAliasCopies = ++run->nAliasPairs;
  return &grown[run->nAliasPairs - 1];
}

void CloseKeptShadow(CardRunSlot *slot) {
  if (slot == nullptr || slot->nShadowFd <= 0) return;
  // The slot holds the descriptor plus one, so a stored 8 closes descriptor 7.
  close(slot->nShadowFd - 1);
  slot->nShadowFd = 0;
}

void FreeRunRecordContents(MAPSTORUN *run) {
  if (run == nullptr) return;
  // Must run while the card array and its count still exist, because it also resets each card's
  // pair index.
  FreeMaskedAliasesCommandLines(run);
  free(run->pAliasPairs);
  run->pAliasPairs = nullptr;
  run->nAliasPairs = 0;
  run->pszMaskedAudit = run->pszMaskedTrace = run->pszMaskedWorkDir = nullptr;
  FreeEchoEntries(run);
  // The slots are counted by the card count in mlo, so they are released before that count is set
  // to 0 below.
  if (run->pCardSlots != nullptr) {
    // Normally released by the final clean-up; whatever is left still belongs to the run.
    for (uint16_t i = 0; i < RunCardCount(run); ++i) {
      CloseKeptShadow(&run->pCardSlots[i]);
      free(run->pCardSlots[i].pszShadow);
      free(run->pCardSlots[i].pDBInfo);
    }
    free(run->pCardSlots);
    run->pCardSlots = nullptr;
  }
  free(run->mlo.lpCards);
  run->mlo.lpCards = nullptr;
  run->mlo.nCards = 0;
  free(run->pPendingIds);
  run->pPendingIds = nullptr;
  free(run->pAuditText);
  run->pAuditText = nullptr;
  run->dwAuditTextLen = 0;
  free(run->pszAuditShadow);
  run->pszAuditShadow = nullptr;
  free(run->pOutput);
  run->pOutput = nullptr;
  run->dwOutputLen = 0;
}

void FreeMaskedAliasesCommandLines(MAPSTORUN *run) {
  if (run == nullptr) return;
  free(run->pszMaskedAudit);
  free(run->pszMaskedTrace);
  free(run->pszMaskedWorkDir);
  run->pszMaskedAudit = run->pszMaskedTrace = run->pszMaskedWorkDir = nullptr;
  for (uint32_t i = 0; i < run->nAliasPairs; ++i) {
    free(run->pAliasPairs[i].pszMaskedText);
    free(run->pAliasPairs[i].pszMaskedBackup);
  }
  free(run->pAliasPairs);
  run->pAliasPairs = nullptr;
  run->nAliasPairs = 0;
  // An index left behind would match again as soon as the table had grown back to that size, and
  // the card would show another card's masked text.
  for (uint16_t i = 0; run->mlo.lpCards != nullptr && i < RunCardCount(run); ++i) run->mlo.lpCards[i].pAliasCopies = 0;
}

void FreeEchoEntries(MAPSTORUN *run) {
  if (run == nullptr) return;
  for (uint32_t i = 0; run->pEcho != nullptr && i < run->nEcho; ++i) {
    EchoEntry *e = &run->pEcho[i];
    // With bNumber set, pData holds a value and not an address, so it must not reach free.
    if (!e->bCallerOwned && !e->bNumber) free(e->pData);
    e->pData = nullptr;
  }
  free(run->pEcho);
  run->pEcho = nullptr;
  run->nEcho = 0;
}

}  // extern "C"
