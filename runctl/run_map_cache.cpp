/*
 * Keeps maps loaded between RUN calls in one growing array that threads share under csRunMaps. A
 * lookup scans the array for the exact path, loads the map on a miss, and hands out the engine
 * handle, a private copy of the cards and the index by which the use is released later. Entries
 * count their borrowers; once the array has reached its maximum, a miss unloads the least recently
 * borrowed entry that nobody uses. InitializeRunMapTable has to come first, since it sets the
 * maximum and installs the lookup and release procedures. DoMapOptionDefaults, which turns a map's
 * stored options into load settings, touches none of the shared state.
 */
#include "runctl/run_map_cache.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "cardio/exit_procedure.h"
#include "cardio/io_callbacks.h"
#include "core/launcher_settings.h"
#include "platform/engine/engine.h"
#include "platform/qpi/qpi.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"

namespace {

enum { kNoMemory = 50 };

struct RunMapEntry {
  CARDINFO *pCards;
  GalvMap *hMap;
  EXEOPTS eo;
  uint16_t wCards;
  char szMapPath[GALV_PATH_FIELD];  // the whole path; an emptied slot has none
  time_t tLastUse;
  uint32_t dwUses;
};

// Guarded by csRunMaps. realloc may move the array, so callers get an index and not a pointer to
// an entry.
RunMapEntry *prmht = nullptr;
// Set once the count reaches the maximum; from then on a miss looks for an entry to replace before
// it grows the array.
bool gbFull = false;
unsigned gnFirstCalls = 0;
CRITICAL_SECTION csRunMaps = PTHREAD_MUTEX_INITIALIZER;
// Debug totals of hits, loads and replacements; they advance only while gnGalvDoDebug is set.
uint32_t nFound = 0, nNew = 0, nReplaced = 0;

const char kTag[] = "qiv";

void Debug(long line, const char *text, const char *extra) {
  fnDoDebug("rungalex", line, 0, text, extra, GALV_DEBUG_INFO);
}

uint64_t NowUs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// Keys compare whole: two long paths that share a prefix are different maps.
bool SamePath(const RunMapEntry &e, const char *path) { return e.szMapPath[0] != '\0' && strcmp(e.szMapPath, path) == 0; }

// The load settings pointed the engine at pCards, so the map is unloaded before the cards are
// freed. Both pointers are nulled, which makes a second call on the entry harmless; path and use
// count are left to the caller.
void Unload(RunMapEntry &e, IoCallbackTable *table) {
  if (e.hMap != nullptr) UnLoadGalvMap(e.hMap, table);
  e.hMap = nullptr;
  free(e.pCards);
  e.pCards = nullptr;
}

}  // namespace

extern "C" {

uint32_t gnRunMapTableMax = 0;
uint32_t dwRunMapTableCount = 0;

int InitializeRunMapTable(unsigned maximum, RunMapLookupFn *lookup, RunMapReleaseFn *release) {
  EnterCriticalSection(&csRunMaps);
  // Only the call that finds the counter at zero configures the cache. Later calls return 0 with
  // the maximum unchanged and the two output pointers unwritten.
  bool first = gnFirstCalls++ == 0;
  char text[80];
  snprintf(text, sizeof text, "InitializeRunMapTable FirstTime=%s\n", first ? "YES" : "<NO>");
  Debug(__LINE__, text, nullptr);
  if (!first) {
    LeaveCriticalSection(&csRunMaps);
    return 0;
  }
  gbUseRunMapCache = 1;
  // Zero asks for the default and other values are held to 10 to 10000: 0 gives 300, 5 gives 10,
  // 20000 gives 10000.
  if (maximum == 0)
    maximum = 300;
  else if (maximum < 10)
    maximum = 10;
  else if (maximum > 10000)
    maximum = 10000;
  gnRunMapTableMax = maximum;
  prmht = nullptr;
  dwRunMapTableCount = 0;
  gbFull = false;
  lpfnRunMapTableFn = GetRunMapHandle;
  lpfnDecUsageRunMapTableFn = DecUsageRunMapTable;
  if (lookup != nullptr) *lookup = GetRunMapHandle;
  if (release != nullptr) *release = DecUsageRunMapTable;
  LeaveCriticalSection(&csRunMaps);
  return 1;
}

// The mutex is held from the search to the return, the load included. Two threads asking for the
// same new path therefore load it once, while other lookups wait.
void *GetRunMapHandle(const char *mapPath, uint16_t *cardCount, void *options, CARDINFO **cards, unsigned *index,
                      uint16_t *error) {
  uint16_t dummy = 0;
  if (error == nullptr) error = &dummy;
  *error = 0;
  if (mapPath == nullptr || cards == nullptr) {
    *error = kNoMemory;
    return nullptr;
  }
  // The path is the key and has to fit the field with its terminator; a longer one is refused, not
  // cut.
  if (strlen(mapPath) >= GALV_PATH_FIELD) {
    *error = 143;
    return nullptr;
  }
  EnterCriticalSection(&csRunMaps);
  uint64_t start = 0;
  if (gnGalvDoDebug) {
    char text[80];
    snprintf(text, sizeof text, "GETMAPTABLE IN: TblCount=%d\n", static_cast<int>(dwRunMapTableCount));
    Debug(__LINE__, text, mapPath);
    start = NowUs();
  }
  // The candidate is the unused entry with the oldest tLastUse, looked for only in a full table.
  // With use counts 0, 1, 0 and last uses 50, 10, 40, index 2 is picked. An emptied slot has time
  // 0 and so goes first.
  int found = -1, candidate = -1;
  for (uint32_t i = 0; i < dwRunMapTableCount; ++i) {
    if (SamePath(prmht[i], mapPath)) {
      found = static_cast<int>(i);
      break;
    }
    if (gbFull && prmht[i].dwUses == 0 &&
        (candidate < 0 || prmht[i].tLastUse < prmht[candidate].tLastUse))
      candidate = static_cast<int>(i);
  }
  const char *label = "FOUND=";
  uint32_t *counter = &nFound;
  if (found >= 0) {
    prmht[found].dwUses++;
  } else {
    IoCallbackTable *table = InitGalvIO();
    if (table == nullptr) {
      *error = kNoMemory;
      LeaveCriticalSection(&csRunMaps);
      return nullptr;
    }
    // When the table is full but every entry is borrowed, the array grows past the maximum: with a
    // maximum of 10 and ten maps in use, the next path becomes entry 11.
    if (!gbFull || candidate < 0) {
      RunMapEntry *grown =
          static_cast<RunMapEntry *>(realloc(prmht, (dwRunMapTableCount + 1) * sizeof(RunMapEntry)));
      if (grown == nullptr) {
        FreeGalvIO(&table);
        *error = kNoMemory;
        LeaveCriticalSection(&csRunMaps);
        return nullptr;
      }
      prmht = grown;
      found = static_cast<int>(dwRunMapTableCount++);
      // Zeroed so that Unload finds null pointers if the load below fails.
      memset(&prmht[found], 0, sizeof(RunMapEntry));
      if (dwRunMapTableCount >= gnRunMapTableMax) gbFull = true;
      label = "NEW=";
      counter = &nNew;
    } else {
      found = candidate;
      Unload(prmht[found], table);
      label = "REPLACED=";
      counter = &nReplaced;
    }
    RunMapEntry &e = prmht[found];
    uint16_t code = 0, count = 0;
    e.pCards = GetCardInfo(mapPath, &count, table, &e.eo, &code);
    if (e.pCards != nullptr) {
      MapLoadOptions settings;
      DoMapOptionDefaults(&settings, &e.eo, e.pCards, count);
      e.hMap = LoadGalvMap(mapPath, nullptr, &settings, table, GalvExitProc, &code);
    }
    if (e.pCards == nullptr || e.hMap == nullptr) {
      Unload(e, table);
      // The entry being filled leaves the table. A new entry is the last one and goes; a replaced
      // slot stays as an empty, unused slot. Other entries keep their indexes, which borrowers hold.
      if (static_cast<uint32_t>(found) + 1 == dwRunMapTableCount && counter == &nNew)
        dwRunMapTableCount--;
      else
        memset(&e, 0, sizeof e);
      FreeGalvIO(&table);
      *error = code != 0 ? code : 3;
      LeaveCriticalSection(&csRunMaps);
      return nullptr;
    }
    // Count, path and first use are set only now that cards and map are both loaded, so a failed
    // load cannot be found by its path.
    e.wCards = count;
    memset(e.szMapPath, 0, sizeof e.szMapPath);
    memcpy(e.szMapPath, mapPath, strlen(mapPath));
    e.dwUses = 1;
    FreeGalvIO(&table);
  }
  RunMapEntry &e = prmht[found];
  // Each borrower gets cards of its own to free. At least one element is requested, so null means
  // out of memory and not a map without cards.
  CARDINFO *copy = static_cast<CARDINFO *>(calloc(e.wCards ? e.wCards : 1, sizeof(CARDINFO)));
  if (copy == nullptr) {
    // Takes back the use counted above; the map itself stays cached for the next lookup.
    e.dwUses--;
    *error = kNoMemory;
    LeaveCriticalSection(&csRunMaps);
    return nullptr;
  }
  memcpy(copy, e.pCards, static_cast<size_t>(e.wCards) * sizeof(CARDINFO));
  *cards = copy;
  if (cardCount != nullptr) *cardCount = e.wCards;
  if (options != nullptr) memcpy(options, &e.eo, sizeof(EXEOPTS));
  if (gnGalvDoDebug) {
    (*counter)++;
    char text[200];
    snprintf(text, sizeof text, "GETMAPTABLE OUT %s%d DIFF=%d: TblCount/MAX=%d/%d FoundInd=%d InUse=%d\n", label,
             static_cast<int>(*counter), static_cast<int>(NowUs() - start), static_cast<int>(dwRunMapTableCount),
             static_cast<int>(gnRunMapTableMax), found, static_cast<int>(e.dwUses));
    Debug(__LINE__, text, nullptr);
  }
  // The age used for replacement is the time of borrowing; a release does not refresh it.
  e.tLastUse = time(nullptr);
  if (index != nullptr) *index = static_cast<unsigned>(found);
  void *map = e.hMap;
  LeaveCriticalSection(&csRunMaps);
  return map;
}

void DecUsageRunMapTable(unsigned index) {
  EnterCriticalSection(&csRunMaps);
  // A use is never released below zero, so an extra release cannot make a borrowed map replaceable.
  if (index < dwRunMapTableCount && prmht[index].dwUses > 0) prmht[index].dwUses--;
  LeaveCriticalSection(&csRunMaps);
}

int32_t RunMapTableUseCount(unsigned index) {
  EnterCriticalSection(&csRunMaps);
  int32_t uses = index < dwRunMapTableCount ? static_cast<int32_t>(prmht[index].dwUses) : -1;
  LeaveCriticalSection(&csRunMaps);
  return uses;
}

// Use counts are not looked at, so borrowers must be done with their maps and indexes before this
// is called.
int DestroyRunMapTable(void) {
  EnterCriticalSection(&csRunMaps);
  char text[80];
  snprintf(text, sizeof text, "DestroyRunMapTablen - dwRunMapTableCount=%d", static_cast<int>(dwRunMapTableCount));
  Debug(__LINE__, text, nullptr);
  IoCallbackTable *table = InitGalvIO();
  for (uint32_t i = 0; i < dwRunMapTableCount; ++i) Unload(prmht[i], table);
  if (table != nullptr) FreeGalvIO(&table);
  free(prmht);
  prmht = nullptr;
  dwRunMapTableCount = 0;
  Debug(__LINE__, "DestroyRunMapTablen - done!", nullptr);
  LeaveCriticalSection(&csRunMaps);
  return 1;
}

// The settings keep the cards pointer without copying, so the cards must live as long as the
// settings are used. Without options, only the cards, the tag and the -1 handle differ from zero.
void DoMapOptionDefaults(MapLoadOptions *s, const EXEOPTS *E, CARDINFO *cards, uint16_t cardCount) {
  memset(s, 0, sizeof *s);
  s->lpCards = cards;
  s->nCards = cardCount;
  s->dwCardCompanion = 0;
  s->pszTracePath = kTag;
  s->hEngineAudit = -1;
  if (E == nullptr) return;
  if (E->bTraceInputs) s->byTraceFlags |= LVX_TRACE_INPUT;
  if (E->bTraceOutputs) s->byTraceFlags |= LVX_TRACE_OUTPUT;
  if (E->bTraceSummary) s->byTraceFlags |= LVX_TRACE_SUMMARY;
  // Kind 2 traces one card and kind 3 a range; for other kinds card and range stay zero.
  if (s->byTraceFlags & LVX_TRACE_INPUT) {
    if (E->wInTraceKind == 2) {
      s->wTraceInCard = E->wInTraceCard;
    } else if (E->wInTraceKind == 3) {
      s->dwTraceFrom = E->dwInTraceFrom;
      s->dwTraceTo = E->dwInTraceTo;
    }
  }
  if ((s->byTraceFlags & LVX_TRACE_OUTPUT) && E->wOutTraceKind == 2) s->wTraceOutCard = E->wOutTraceCard;
  // Size and count are taken only as a pair: 64 and 8 give 65536 bytes and 8 pages, while a zero
  // in either leaves both at zero.
  if (E->wPageSizeKiB != 0 && E->wPageCount != 0) {
    s->dwPageSize = static_cast<uint32_t>(E->wPageSizeKiB) * 1024u;
    s->wPageCount = E->wPageCount;
  }
  if (lvxExeU16(E, 28) != 0) s->bySizeValidation = (E->dwAuditData & 0x10000u) ? 1 : 0;
  if (E->bIgnoreSize) s->byValidationIgnore |= LVX_VAL_IGNORE_SIZE;
  if (E->bIgnorePresentation) s->byValidationIgnore |= LVX_VAL_IGNORE_PRESENTATION;
  s->wValidationStop = lvxExeU16(E, 84) != 0 ? 1 : 0;
  s->wCentury = E->wSlidingCentury;
}

}  // extern "C"
