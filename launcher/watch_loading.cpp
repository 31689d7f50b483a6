/*
 * Turns the watch definitions of the system files into loaded maps and trigger objects, and
 * releases them again. LoadTriggers first fills the slots in ttr with PrepareWatchSlot, then reads
 * the cards of each map, builds the trigger object, compares the card counts and loads the map.
 * InitAdapters arms the trigger objects later and writes the saved database texts back. Slots,
 * card records and the lists in gDbInfo are shared by watch index and live until DestroyTriggers,
 * which has to run before FreePET because it still needs the watch count and the card counts.
 */
#include "launcher/watch_loading.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <lvx/map_status.h>

#include "cardio/adapter_data.h"
#include "cardio/exit_library.h"
#include "cardio/exit_procedure.h"
#include "cardio/io_callbacks.h"
#include "cardio/io_state.h"
#include "launcher/launcher_main.h"
#include "core/launcher_globals.h"
#include "core/launcher_settings.h"
#include "core/map_run_record.h"
#include "core/report_log.h"
#include "core/thread_param.h"
#include "launcher/time_schedule.h"
#include "core/trace_log.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/alias/resource_alias.h"
#include "platform/engine/engine.h"
#include "platform/qpi/qpi.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"

extern "C" {
// The file adapter's delete routine (set by LoadTriggers, used by the runs' file overrides).
CardDeleteFn lpfnFileDelete = nullptr;
}

namespace {

// Database information per watch; CARDINFO.pAliasCopies of a watch's database card holds the
// 1-based index into its watch's list.
std::vector<char *> gDbInfo[GALV_MAX_WATCHES];

// Status record handed with the trigger objects.
MapStatusRecord gTriggerStatus;

void Trace(int id, const char *text) { CVLogMsg(id, text ? text : "", -1, __FILE__, __LINE__); }

// Reads a field by its byte offset in the record. The memcpy makes any offset valid whatever its
// alignment, but the offsets used below are tied to the layout of EVENT_TRIGGER: moving a member
// there silently changes what is read here.
uint32_t EtU32(const EVENT_TRIGGER *et, size_t off) {
  uint32_t v;
  memcpy(&v, reinterpret_cast<const uint8_t *>(et) + off, sizeof v);
  return v;
}
uint16_t EtU16(const EVENT_TRIGGER *et, size_t off) {
  uint16_t v;
  memcpy(&v, reinterpret_cast<const uint8_t *>(et) + off, sizeof v);
  return v;
}

// A card flagged as trigger counts only with type 0, 5 or above 99. One of type 7, say, still gets
// its name resolved in BuildTriggerObject but has no influence on wTriggerMode or bByName.
bool CountsAsTrigger(const MAPINPUTCARDS &c) {
  return c.bTrigger && (c.wCardType == 0 || c.wCardType == 5 || c.wCardType > 99);
}

// Load context of the watches' maps: the I/O table's state points to a record and argument block
// of a launcher run that is never started.
struct LoadContext {
  IoCallbackTable *io = nullptr;
  RunArguments *args = nullptr;
  MAPSTORUN *run = nullptr;
  THREADPARAM *tp = nullptr;
  void *mapSet = nullptr;

  // May return false with part of the blocks allocated; the destructor releases whatever was
  // obtained, so the caller needs no clean-up of its own.
  bool Open() {
    io = InitGalvIO();
    if (io == nullptr) return false;
    args = static_cast<RunArguments *>(calloc(1, sizeof(RunArguments)));
    run = static_cast<MAPSTORUN *>(calloc(1, sizeof(MAPSTORUN)));
    tp = static_cast<THREADPARAM *>(calloc(1, sizeof(THREADPARAM)));
    mapSet = calloc(1, 88);
    if (!args || !run || !tp || !mapSet) return false;
    args->bFlags = RUNARGS_HOST_GIVEN | RUNARGS_LAUNCHER;
    args->pMapSetHandle = static_cast<struct MapSetHandle *>(mapSet);
    // The run points to the same request that LoadTriggers refills for each watch, so the I/O
    // state sees the current watch's options without being set up again.
    run->pRequest = tp;
    IoState *st = IoStateOf(io);
    if (st != nullptr) {
      st->pRun = run;
      st->pRunArgs = args;
    }
    return true;
  }
  void Close() {
    if (io != nullptr) FreeGalvIO(&io);
  }
  ~LoadContext() {
    // The I/O table goes first, because its state still points to run and args.
    Close();
    free(args);
    free(run);
    free(tp);
    free(mapSet);
  }
};

// Keeps a display name for a card, inputs first and outputs after them. The array is made at the
// first name, and the first name given to a card stays. An index past the watch's cards or a
// failed allocation just leaves the card without a name.
void SetCardNameSlot(TIMETORUN *t, EVENT_TRIGGER *et, uint16_t c, const char *display) {
  const uint32_t cards = static_cast<uint32_t>(et->wNumInputs) + et->wNumOutputs;
  if (c >= cards) return;
  if (t->pCardNames == nullptr) {
    t->pCardNames = static_cast<char **>(calloc(cards, sizeof(char *)));
    if (t->pCardNames == nullptr) return;
  }
  if (t->pCardNames[c] == nullptr) t->pCardNames[c] = strdup(display);
}

// Steps of the second pass that only run while no watch has failed. false = the watch failed;
// *fatal = the whole pass must end.
bool BuildTriggerObject(uint32_t w, EVENT_TRIGGER *et, TIMETORUN *t, IoCallbackTable *io, bool *fatal) {
  // Saved four-character source texts of database cards (written back after the triggers start).
  uint16_t nDb = 0;
  // The bound of 5 lets strnlen tell a text of exactly four characters from a longer one. The
  // copying loop below uses the same test, so it fills exactly the nDb entries counted here.
  for (uint16_t i = 0; i < t->wCards; ++i)
    if (t->pCardInfo[i].wCardType == 5 && strnlen(t->pCardInfo[i].szCardText, 5) == 4) ++nDb;
  if (nDb > 0) {
    DbCardEntry *db = static_cast<DbCardEntry *>(calloc(nDb, sizeof(DbCardEntry)));
    if (db == nullptr) {
      *fatal = true;
      return false;
    }
    uint16_t k = 0;
    for (uint16_t i = 0; i < t->wCards; ++i) {
      const CARDINFO &ci = t->pCardInfo[i];
      if (ci.wCardType == 5 && strnlen(ci.szCardText, 5) == 4) {
        // Four characters and the terminator. The text must be saved now, as the loop over the
        // inputs overwrites szCardText with the watch's card name.
        memcpy(db[k].szText, ci.szCardText, 5);
        db[k].wCard = i;
        ++k;
      }
    }
    // The slot owns the array from here: InitAdapters frees it after writing the texts back,
    // otherwise DestroyTriggers does.
    t->pDbCards = db;
    t->wDbCards = nDb;
  }

  // Both bounds are needed, since LoadTriggers compares the map's card count with the watch's only
  // after this function has returned.
  for (uint16_t c = 0; c < et->wNumInputs && c < t->wCards; ++c) {
    MAPINPUTCARDS &mc = et->pInputCards[c];
    if (!mc.bTrigger) continue;
    CARDINFO &ci = t->pCardInfo[c];
    ci.wCardType = mc.wCardType;
    ci.pAliasCopies = 0;
    if (mc.wCardType == 5) {
      // Uses the card text of the map itself, so it has to come before that text is replaced at
      // the end of the loop.
      char *info = GetDBInfoFromQMC(et->szMapFile, ci.szCardText, io);
      if (info != nullptr) {
        try {
          gDbInfo[w].push_back(info);
          // The size after the push is the 1-based index: the first entry gives 1, and 0 keeps
          // meaning that there is no information. If the push runs out of memory the text is freed
          // and the card stays at 0.
          ci.pAliasCopies = static_cast<uint32_t>(gDbInfo[w].size());
        } catch (const std::bad_alloc &) {
          free(info);
        }
      }
    }
    if (mrah != nullptr && mc.wCardType != 0) {
      char out[sizeof mc.szCardName];
      char display[2050] = "";
      const uint32_t displaySize = sizeof display;
      uint16_t kind = mc.wCardType, fail = 0;
      ResolveCommandLineAlias(mrah, t->szSystemFile, mc.szCardName, out, sizeof out, display, &displaySize,
                              &kind, &fail);
      // The type that comes back goes to the card record even when the alias failed, while the
      // watch's own card keeps its configured type.
      ci.wCardType = kind;
      // On failure the configured name stays in place and the watch is still built; the failure is
      // only traced.
      if (fail == 0) {
        memcpy(mc.szCardName, out, sizeof out);
        mc.szCardName[sizeof mc.szCardName - 1] = '\0';
      }
      display[sizeof display - 1] = '\0';
      if (display[0] != '\0') SetCardNameSlot(t, et, c, display);
      char text[128];
      if (fail != 0) {
        snprintf(text, sizeof text, "Failed to resolve alias for watch %d, card %d, IO %d", static_cast<int>(w), c,
                 mc.wCardType);
        Trace(3106, text);
        Trace(3106, mc.szCardName);
      } else {
        snprintf(text, sizeof text, "Resolved alias for watch %d, card %d, IO %d", static_cast<int>(w), c,
                 mc.wCardType);
        Trace(2145, text);
        Trace(2145, display[0] ? display : mc.szCardName);
      }
    }
    snprintf(ci.szCardText, sizeof ci.szCardText, "%s", mc.szCardName);
    ci.dwTextFromWatch = 1;
  }

  const uint8_t mode = bMapAdapterTraceOff ? 2 : 1;
  t->mat.bTraceMode = mode;
  t->eo.wMapAdapterTrace = mode;

  // The trigger object references the watch's own records (kept until DestroyTriggers, which
  // destroys the object first): a copy would cost 16 KB per watch and is read only once, when
  // the triggers are armed.
  QPIOBJECT obj = nullptr;
  if (qpiMapCreateAllObjectsBorrowed(&obj, et->szMapFile, &t->eo, t->pCardInfo, t->wCards, SetMapStatus,
                                     &gTriggerStatus) != 0) {
    Trace(5106, et->szMapFile);
    return false;
  }
  // Stored before the properties are set, so that an object whose properties fail still belongs to
  // the slot and is destroyed by DestroyTriggers.
  t->hTrigger = obj;
  bool ok = true;
  const int32_t props[3][2] = {{160, static_cast<int32_t>(et->dwInitPendingHigh)},
                               {161, static_cast<int32_t>(et->dwInitPendingLow)},
                               {165, mode == 2 ? 2 : 1}};
  // A refused property fails the watch, but the remaining ones are still tried, so each refusal is
  // traced.
  for (const auto &p : props) {
    if (qpiPropertySetInteger(obj, static_cast<uint32_t>(p[0]), 0, p[1]) != 0) {
      Trace(5106, et->szMapFile);
      ok = false;
    }
  }
  t->bTriggerPaused = 0;
  return ok;
}

// The file adapter's delete routine for the runs' file overrides: "FileDelete" of
// lib<file adapter's exit library>.so, found through the exit-library lookup.
void BindFileDelete() {
  char name[257];
  int err = 0;
  name[0] = '\0';
  // Without a library name lpfnFileDelete keeps the value it had. A name "abc" leads to
  // "libabc.so".
  if (GetAdptString(name, 0, 5, sizeof name, &err) == 0 || name[0] == '\0') return;
  char library[270];
  snprintf(library, sizeof library, "lib%s.so", name);
  // An installed lookup function takes precedence over the built-in GetExitFunction.
  auto lookup = reinterpret_cast<LvxExitFunction (*)(const char *, const char *)>(lpfnExitFn);
  if (lookup == nullptr) lookup = GetExitFunction;
  lpfnFileDelete = reinterpret_cast<CardDeleteFn>(lookup(library, "FileDelete"));
}

} // namespace

// The text stays owned by gDbInfo and is valid until DestroyTriggers; the caller must not free it.
// Index 2 gives the second entry of the watch's list, while 0 or an index past the end gives null.
extern "C" const char *WatchDbInfo(uint32_t w, const CARDINFO *card) {
  if (w >= GALV_MAX_WATCHES || card == nullptr || card->pAliasCopies == 0) return nullptr;
  if (card->pAliasCopies > gDbInfo[w].size()) return nullptr;
  return gDbInfo[w][card->pAliasCopies - 1];
}

// Resets the slot to its state before the first run. It must precede the second pass of
// LoadTriggers, which counts bTimeEvent when it works out bByName.
extern "C" void PrepareWatchSlot(uint32_t w, EVENT_TRIGGER *et) {
  if (w >= GALV_MAX_WATCHES || et == nullptr) return;
  TIMETORUN *t = &ttr[w];
  et->dwWatchFlags &= 1u;
  t->tNextRun = FindNextRunTime(&et->tt, 0, 1);
  t->bTimeEvent = et->tt.wInterval != 0 ? 1 : 0;
  t->dwRunCount = 0;
  t->dwDelayMs = et->dwMapDelay;
  // Unit 0 is hours, 1 minutes and anything else seconds: an expiry of 2 becomes 7200, 120 or 2
  // seconds.
  const uint32_t unit = et->wPendingExpiryUnit == 0 ? 3600u : et->wPendingExpiryUnit == 1 ? 60u : 1u;
  t->dwExpirySecs = static_cast<uint32_t>(et->wPendingExpiry) * unit;
  // A once-only watch counts as having a time event even with no interval, so this must follow the
  // assignment from wInterval. LaunchAdapter moves wRunOnce from 1 to 2 at the first complete run
  // and then ignores further triggers.
  if (et->tt.dwTimeOptions & 0x1u) {
    t->wRunOnce = 1;
    t->bTimeEvent = 1;
  } else {
    t->wRunOnce = 0;
  }
  t->dwRunning = 0;
  t->bNormalWorkFiles = et->eo.dwWorkFileKind == 0 ? 1 : 0;
  t->wWildCard = WILDCARD_NONE;
  t->mat.dwWatch = w;
  t->mat.bTraceMode = bMapAdapterTraceOff ? 2 : 1;
  t->mat.bAppendMode = 1;

  uint32_t triggers = 0;
  for (uint16_t c = 0; c < et->wNumInputs && et->pInputCards != nullptr; ++c) {
    MAPINPUTCARDS &mc = et->pInputCards[c];
    if (mc.wCardType > 99 && mc.bTrigger) Trace(2114, mc.szCardName);
    if (mc.bTrigger) {
      const char *star = strchr(mc.szCardName, '*');
      if (star != nullptr) {
        if (t->wWildCard == WILDCARD_NONE) {
          // The span runs from the first star to the last wildcard after it. For "in/a*b?.txt" the
          // start is 4, the span 3 and the length 11. When "in/aXXbY.txt" with 12 characters
          // arrives, ResolveWildCards takes 12 - 11 + 3 = 4 characters from position 4, which is
          // "XXbY".
          const char *lastWild = star;
          for (const char *p = star; *p; ++p)
            if (*p == '*' || *p == '?') lastWild = p;
          t->wWildCard = c;
          t->wWildStart = static_cast<uint16_t>(star - mc.szCardName);
          t->wWildNameLen = static_cast<uint16_t>(strnlen(mc.szCardName, sizeof mc.szCardName));
          t->wWildSpan = static_cast<uint16_t>(lastWild - star + 1);
        } else {
          // With stars in two or more trigger inputs no single card can supply the wildcard text
          // for the watch.
          t->wWildCard = WILDCARD_PER_RUN;
        }
      }
    }
    mc.dwRollback &= 1u;
    if (CountsAsTrigger(mc)) ++triggers;
  }
  // Mode 2 means no counted trigger input, 1 that option bit 0x10 is set, 0 the rest. In mode 0
  // LaunchAdapter moves tNextRun on whenever it makes a new request.
  t->wTriggerMode = triggers == 0 ? 2 : (et->tt.dwTimeOptions & 0x10u) ? 1 : 0;
  // Set when exactly one source can start the watch. Arrivals then never join a pending request,
  // as there is no partner to wait for; one trigger plus a time event makes two sources and clears
  // it.
  t->bByName = (triggers + (t->bTimeEvent ? 1u : 0u)) == 1 ? 1 : 0;
}

// Translates the watch's settings into the load options of the request. Several options are
// written only under a condition, so the request must come in zeroed or old values remain.
extern "C" void LauncherPreInitStuff(THREADPARAM *tp) {
  if (tp == nullptr) return;
  const EVENT_TRIGGER *et = GetWatchEvent(tp->dwWatch);
  if (et == nullptr) return;
  MapLoadOptions *m = &tp->mlo;
  // The map's warning mask decides which of its warnings count as failures of the load too.
  tp->dwWarningMask = EtU32(et, 408);
  uint8_t trace = 0;
  // The field at 452 is the main switch: when it is zero the three trace settings after it have no
  // effect.
  if (EtU32(et, 452) != 0) {
    if (EtU32(et, 468)) trace |= LVX_TRACE_INPUT;
    if (EtU32(et, 472)) trace |= LVX_TRACE_OUTPUT;
    if (EtU32(et, 476)) trace |= LVX_TRACE_SUMMARY;
  }
  m->byTraceFlags = trace;
  // A value of 3 at offset 396 limits the input trace to a range, while 2, tested further down,
  // limits it to one card. Both matter only with input tracing on.
  if ((trace & LVX_TRACE_INPUT) && EtU16(et, 396) == 3) {
    m->dwTraceFrom = EtU32(et, 400);
    m->dwTraceTo = EtU32(et, 404);
  }
  // The setting is in units of 1024 bytes, so 64 gives 65536.
  m->dwPageSize = static_cast<uint32_t>(EtU16(et, 550)) * 1024u;
  m->wPageCount = EtU16(et, 552);
  if ((trace & LVX_TRACE_INPUT) && EtU16(et, 396) == 2) m->wTraceInCard = EtU16(et, 542);
  if ((trace & LVX_TRACE_OUTPUT) && EtU16(et, 398) == 2) m->wTraceOutCard = EtU16(et, 544);
  const bool validation = EtU32(et, 520) != 0;
  m->wValidationStop = (validation && EtU32(et, 480) != 0) ? 1 : 0;
  m->wCentury = EtU32(et, 524) != 0 ? EtU16(et, 540) : 0;
  uint8_t val = 0;
  if (validation) {
    // A kind other than 1 or 2 sets neither restriction flag.
    const uint32_t kind = EtU32(et, 484);
    if (kind == 1) val |= LVX_VAL_RESTRICT1;
    if (kind == 2) val |= LVX_VAL_RESTRICT2;
    if (EtU32(et, 488)) val |= LVX_VAL_IGNORE_PRESENTATION;
    if (EtU32(et, 492)) val |= LVX_VAL_IGNORE_SIZE;
  }
  m->byValidationIgnore = val;
}

namespace {

// The map's path with the engine's reason (for a bad map text its line number and what is wrong).
void RecordMapError(const char *mapPath) {
  // Call it straight after the failed load, while the engine's reason still belongs to this map.
  // With no reason the report holds the path alone.
  char why[400];
  GetMapLoadError(why, sizeof why);
  std::string text = mapPath;
  if (why[0]) text += std::string(": ") + why;
  LLogAddMapErrorToStartup(text.c_str());
}

} // namespace

extern "C" int LoadTriggers(SYSTEM_EVENTS *events) {
  if (events == nullptr || events->dwCount == 0 || events->ppEvents == nullptr || *events->ppEvents == nullptr) {
    char text[256];
    ReportError(GetStringFromResource(0, "NoSystemsToRun", text, sizeof text));
    std::string cause = "No watch to run: the system files hold no watch that could be loaded";
    // Without system files on the command line they are looked for in the home: say where.
    if (nNumGSLs == 0) cause += std::string(" (system files are looked for as ") + gszGalvHomeDir + "/systems/*.gsl)";
    LLogAddErrorToStartup(cause.c_str(), LLOG_SU_CAUSE);
    return 0;
  }
  // Has to come before the first pass, because the watch number indexes gDbInfo, which has
  // GALV_MAX_WATCHES entries.
  if (events->dwCount > GALV_MAX_WATCHES) {
    ReportError("too many watches: at most 5000 can be loaded");
    return 0;
  }
  EVENT_TRIGGER *watches = *events->ppEvents;
  const uint32_t count = events->dwCount;
  for (uint32_t w = 0; w < count; ++w) PrepareWatchSlot(w, &watches[w]);

  LoadContext ctx;
  if (!ctx.Open()) {
    Trace(5111, "initing IO");
    return 0;
  }
  // After a failure the loop goes on, so that the start-up report names the other bad maps too,
  // but no more trigger objects are built.
  bool allOk = true;
  for (uint32_t w = 0; w < count; ++w) {
    EVENT_TRIGGER *et = &watches[w];
    TIMETORUN *t = &ttr[w];
    et->dwWatchFlags &= 1u;
    for (uint16_t c = 0; c < et->wNumInputs && et->pInputCards; ++c) et->pInputCards[c].dwRollback &= 1u;
    uint32_t triggers = 0;
    for (uint16_t c = 0; c < et->wNumInputs && et->pInputCards; ++c)
      if (CountsAsTrigger(et->pInputCards[c])) ++triggers;
    t->bByName = (triggers + (t->bTimeEvent ? 1u : 0u)) == 1 ? 1 : 0;

    uint16_t err = 0;
    t->pCardInfo = GetCardInfo(et->szMapFile, &t->wCards, ctx.io, &t->eo, &err);
    if (t->pCardInfo == nullptr) {
      t->wCards = 0;
      Trace(5105, et->szMapFile);
      RecordMapError(et->szMapFile);
      allOk = false;
      continue;
    }
    if (allOk) {
      bool fatal = false;
      if (!BuildTriggerObject(w, et, t, ctx.io, &fatal)) {
        allOk = false;
        if (fatal) return 0;
        continue;
      }
    }
    // The map must list its inputs before its outputs. For a watch with two inputs and one output,
    // the order input, output, input has the right total of 3 but only one leading input, and is
    // refused.
    uint32_t leadingInputs = 0;
    while (leadingInputs < t->wCards && (t->pCardInfo[leadingInputs].bCardFlags & LVX_CARD_INPUT)) ++leadingInputs;
    if (t->wCards != static_cast<uint32_t>(et->wNumInputs) + et->wNumOutputs || leadingInputs != et->wNumInputs) {
      LLogAddMapIOcountErrorToStartup(et->szMapFile);
      allOk = false;
      continue;
    }
    // One request serves all watches in turn; clearing it keeps the options of the previous watch
    // out of this one.
    memset(ctx.tp, 0, sizeof *ctx.tp);
    ctx.tp->dwWatch = w;
    LauncherPreInitStuff(ctx.tp);
    MapLoadOptions *m = &ctx.tp->mlo;
    m->lpCards = t->pCardInfo;
    m->pszWorkPrefix = nullptr;
    m->pszTracePath = "qiv";
    m->nCards = t->wCards;
    m->hEngineAudit = -1;
    err = 0;
    // No status procedure: a stop waits for the runs in progress instead of aborting them. An
    // aborted run fails, and a failed run deletes an input with delete=delete but no rollback.
    t->hMap = LoadGalvMap(et->szMapFile, nullptr, m, ctx.io, GalvExitProc, &err);
    if (t->hMap == nullptr) {
      Trace(5117, et->szMapFile);
      RecordMapError(et->szMapFile);
      allOk = false;
    }
  }
  ctx.Close();
  BindFileDelete();
  // A result of 0 undoes nothing: objects and maps already made stay in their slots until
  // DestroyTriggers.
  return allOk ? 1 : 0;
}

extern "C" int DestroyTriggers(void) {
  IoCallbackTable *io = InitGalvIO();
  const uint32_t count = se.dwCount < static_cast<uint32_t>(GALV_MAX_WATCHES) ? se.dwCount : static_cast<uint32_t>(GALV_MAX_WATCHES);
  for (uint32_t w = 0; w < count; ++w) {
    TIMETORUN *t = &ttr[w];
    const EVENT_TRIGGER *et = GetWatchEvent(w);
    if (t->wCards && t->pCardInfo) {
      // The trigger object borrows pCardInfo and t->eo: it goes before them.
      if (t->hTrigger) qpiObjectDestroy(t->hTrigger);
      // Pointers are cleared as they are released, so a second call finds nothing left to free
      // here.
      t->hTrigger = nullptr;
      if (t->hMap) UnLoadGalvMap(static_cast<GalvMap *>(t->hMap), io);
      t->hMap = nullptr;
      free(t->pCardInfo);
      t->pCardInfo = nullptr;
    }
    for (char *p : gDbInfo[w]) free(p);
    gDbInfo[w].clear();
    free(t->pDbCards);
    t->pDbCards = nullptr;
    t->wDbCards = 0;
    // The number of names comes from the watch's card counts, which DestroyCardSpace sets to zero;
    // hence the watches must still be intact.
    if (t->wCards != 0 && t->pCardNames != nullptr && et != nullptr) {
      const uint32_t cards = static_cast<uint32_t>(et->wNumInputs) + et->wNumOutputs;
      for (uint32_t i = 0; i < cards; ++i) free(t->pCardNames[i]);
      free(t->pCardNames);
      t->pCardNames = nullptr;
    }
    free(t->pszAuditPath);
    free(t->pszTracePath);
    free(t->pszWorkDir);
    t->pszAuditPath = t->pszTracePath = t->pszWorkDir = nullptr;
  }
  if (io != nullptr) FreeGalvIO(&io);
  return 1;
}

// Frees the card arrays of the watches but not the watch array itself, which FreePET releases
// afterwards.
extern "C" int DestroyCardSpace(EVENT_TRIGGER *array, uint32_t count) {
  for (uint32_t i = 0; array != nullptr && i < count; ++i) {
    if (array[i].wNumInputs) free(array[i].pInputCards);
    if (array[i].wNumOutputs) free(array[i].pOutputCards);
    array[i].pInputCards = nullptr;
    array[i].pOutputCards = nullptr;
    array[i].wNumInputs = array[i].wNumOutputs = 0;
  }
  return 1;
}

// Takes over the cell as well as the array it points to: both must come from the heap, and the
// caller's pointer is dead afterwards.
extern "C" int FreePET(EVENT_TRIGGER **cell, uint32_t count) {
  if (cell == nullptr) return 1;
  if (*cell != nullptr) {
    DestroyCardSpace(*cell, count);
    free(*cell);
    *cell = nullptr;
  }
  // If the cell is the one in se, the global count drops to 0 too, so later loops over the watches
  // do not run on freed records.
  if (se.ppEvents == cell) {
    se.ppEvents = nullptr;
    se.dwCount = 0;
  }
  free(cell);
  return 1;
}

extern "C" int UpdateFileTimes(void) { return 1; }
extern "C" int AllocTrigger(int, int) { return 1; }
