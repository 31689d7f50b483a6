#include "runctl/run_loop.h"
#include "launcher/worker_pool.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <lvx/map_status.h>

#include "cardio/adapter_data.h"
#include "cardio/audit_bursts.h"
#include "cardio/audit_log.h"
#include "cardio/audit_settings.h"
#include "cardio/card_overrides.h"
#include "cardio/cleanup.h"
#include "cardio/io_callbacks.h"
#include "cardio/io_state.h"
#include "cardio/run_directories.h"
#include "cardio/run_failure_note.h"
#include "cardio/run_file_claims.h"
#include "cardio/run_housekeeping.h"
#include "cardio/shadow_files.h"
#include "cardio/file_journal.h"
#include "launcher/file_overrides.h"
#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "launcher/launcher_main.h"
#include "core/launcher_settings.h"
#include "core/map_run_record.h"
#include "launcher/report_sections.h"
#include "launcher/run_dispatch.h"
#include "core/trace_log.h"
#include "core/stop_wait.h"
#include "core/wake_bell.h"
#include "platform/qpi/qpi_slice.h"
#include "platform/engine/engine.h"
#include "platform/rmgr/rmgr.h"
#include "runtime/debug_records.h"
#include "runtime/return_codes.h"
#include "runtime/thread_data.h"
#include "status/monitor_protocol.h"
#include "status/run_failure.h"
#include "core/status_record.h"

extern "C" {
MAPTHREADSLOT *pmapThread = nullptr;
uint32_t nmapThreadCnt = 0, nmapThreadMax = 0;
}

namespace {

void Trace(int id, const char *text, int instance = -1) {
  CVLogMsg(id, text ? text : "", instance, __FILE__, __LINE__);
}
void Debug(long line, long err, const char *message) {
  fnDoDebug(__FILE__, line, err, message, nullptr, GALV_DEBUG_INFO);
}
// A debug record whose text has one %s filled with arg.
void DebugS(long line, const char *format, const char *arg) {
  char text[600];
  snprintf(text, sizeof text, format, arg ? arg : "");
  Debug(line, 0, text);
}

// The run's millisecond tick: the clock the audit's burst times are read from as well, so that a
// difference of the two is a time.
uint32_t RunTickMs() {
  uint32_t ms = 0;
  GetMSTick(&ms);
  return ms;
}

void ReleaseRequest(THREADPARAM *tp) {
  if (tp == nullptr) return;
  if (tp->bAllocated) FreeThreadParam(tp);
  free(tp);
}

void GiveBackRunning(uint32_t watch) {
  if (watch >= GALV_MAX_WATCHES) return;
  TIMETORUN *t = &ttr[watch];
  EnterCriticalSection(&t->csRunning);
  if (t->dwRunning > 0) --t->dwRunning;
  LeaveCriticalSection(&t->csRunning);
  t->bInUse = 0;
  // Only when a queued run of the watch may start now: a request that becomes ready later rings
  // itself, and a run held by the launcher's thread limit waits for EndOfRun, which always rings.
  if (t->dwPending != 0 && WatchLimitAllows(watch)) RingWakeBell(WAKE_DISPATCHER);
}

void EndOfRun(uint32_t index) {
  EnterCriticalSection(&gmtThreadCount);
  gnThreadNo = gnThreadNo - 1;
  LeaveCriticalSection(&gmtThreadCount);
  CallMappingThread(nullptr, static_cast<int>(index));
  RingWakeBell(WAKE_DISPATCHER);  // a worker is free
}

// A request taken while the launcher stops: it is not run, but its counts are given back and it
// is freed, so that shutdown sees no run left.
void DropForStop(THREADPARAM *tp, uint32_t index) {
  GiveBackRunning(tp->dwWatch);
  EndOfRun(index);
}

void RemoveRunEntry(THREADPARAM *tp, MAPSTORUN *run) {
  Trace(123, tp->pszMapFile);
  RMRemoveRunEntry(hrm, tp->dwRunId, static_cast<uint32_t>(gpid));
  Trace(124, tp->pszMapFile);
  (void)run;
}

// Removes the shadows of a run that ends before its map ran: no clean-up will commit or remove
// them, and a shadow left behind would be taken for a stray file.
void DiscardShadows(THREADPARAM *tp, MAPSTORUN *run) {
  if (run == nullptr || run->pCardSlots == nullptr || tp->pIO == nullptr) return;
  for (uint16_t i = 0; i < RunCardCount(run); ++i) {
    CardRunSlot *slot = &run->pCardSlots[i];
    if (tp->pIO[i].wCardType != LVX_CARD_FILE || slot->pszShadow == nullptr) continue;
    CloseKeptShadow(slot);
    if (unlink(slot->pszShadow) != 0 && errno != ENOENT)
      DebugS(__LINE__, "Error - GalvoriaThread(); Unable To Remove Shadow File [%s].", slot->pszShadow);
    free(slot->pszShadow);
    slot->pszShadow = nullptr;
  }
}

// One run of request tp on worker slot index (given back unrun when the launcher stops).
void RunRequest(THREADPARAM *tp, uint32_t index) {
  const uint32_t w = tp->dwWatch;
  TIMETORUN *t = &ttr[w];
  t->bInUse = 1;
  EnterCriticalSection(&gmtGalvoriaThreadStartup);
  bool startupHeld = true;
  if (gnStopLauncher) {
    Debug(__LINE__, 0, "Error - GalvoriaThread(); Detected Launcher Shutdown, Exiting.");
    LeaveCriticalSection(&gmtGalvoriaThreadStartup);
    DropForStop(tp, index);
    return;
  }

  IoCallbackTable *io = nullptr;
  MAPSTORUN *run = nullptr;
  CARDINFO *cards = nullptr;
  QPIOBJECT mapObject = nullptr;
  bool runEntry = false;
  bool shadowsMade = false;
  uint16_t early = 0;
  // The run could not start for want of descriptors or memory: it is tried again later.
  bool shortOfResources = false;
  bool retry = false; // the same after the map ran
  const char *shortCause = "not enough memory";
  RunArguments args;
  memset(&args, 0, sizeof args);
  uint8_t host[88];
  memset(host, 0, sizeof host);
  uint8_t *deleteFlags = nullptr;
  const uint16_t count = t->wCards;
  bool adapterTrace = false;
  uint16_t wRc = 0;

  run = static_cast<MAPSTORUN *>(calloc(1, sizeof(MAPSTORUN)));
  if (run == nullptr) {
    if (tp->bPending) DoStat(5, -1, tp);
    Trace(4110, "mapstorun init failure");
    early = 52;
    shortOfResources = true;
    goto failed;
  }
  tp->pMapsToRun = run;
  snprintf(run->szMapPath, sizeof run->szMapPath, "%s", tp->pszMapFile ? tp->pszMapFile : "");
  LauncherInitStuff(tp, 0);
  tp->hTriggerTable = hpt;
  args.pMaps = run;
  args.hTriggerTable = hpt;
  args.pHost = host;
  args.bFlags = RUNARGS_HOST_GIVEN | RUNARGS_LAUNCHER;
  args.bLauncher = 1;
  tp->pRunArgs = &args;
  run->pRunArgs = &args;
  Trace(110, tp->pszMapFile);
  Trace(2121, tp->pszMapFile);
  run->bInProcess = 0;
  EnterCriticalSection(&gmtTmpName);
  run->dwUnique = ++uUniqueFile;
  LeaveCriticalSection(&gmtTmpName);

  // The map's directory becomes the current one, and the run's derived paths are settled. A path
  // that does not fit its field (or a refused wildcard text) fails the run rather than letting it
  // write somewhere else.
  if (!GotoMapDirectory(run)) {
    char text[400];
    snprintf(text, sizeof text, "Error - GalvoriaThread(); GotoMapDirectory Failed For Map [%s].", tp->pszMapFile);
    Debug(__LINE__, errno, text);
  }
  if (!FixDirectories(run)) {
    char text[400];
    snprintf(text, sizeof text, "Error - GalvoriaThread(); FixDirectories Failed For Map [%s].", tp->pszMapFile);
    Debug(__LINE__, errno, text);
    if (tp->bPending) DoStat(5, -1, tp);
    Trace(4110, "fix directories failure");
    early = 51;
    goto failed;
  }
  if (tp->bPending) DoStat(5, -1, tp);

  ClearRunFailure();
  io = InitGalvIO();
  if (io == nullptr) {
    Trace(4110, "init galvio failure");
    DebugS(__LINE__, "Error: GalvoriaThread - Init Galvio Failure: [%s].", tp->pszMapFile);
    early = 52;
    shortOfResources = true;
    goto failed;
  }
  if (IoState *st = IoStateOf(io)) {
    st->pRun = run;
    st->pRunArgs = &args;
  }

  cards = static_cast<CARDINFO *>(calloc(count ? count : 1, sizeof(CARDINFO)));
  if (cards == nullptr || (count != 0 && t->pCardInfo == nullptr)) {
    Trace(4110, "cardinfo allocation failure");
    early = 50;
    shortOfResources = cards == nullptr;
    goto failed;
  }
  if (count) memcpy(cards, t->pCardInfo, count * sizeof(CARDINFO));
  free(run->mlo.lpCards);
  run->mlo.lpCards = cards;
  cards = nullptr; // owned by the record from here
  run->nOverrideCards = count;
  run->mlo.nCards = count;
  run->szCallee[0] = '\0';
  if (!DoFileOverrides(tp)) {
    Trace(4110, "file override failure");
    Debug(__LINE__, 0, "Error: GalvoriaThread() - Failed DoFileOverrides().");
    DebugS(__LINE__, "Error: GalvoriaThread() - Map Failed [%s]", tp->pszMapFile);
    early = 51;
    goto failed;
  }

  run->pPendingIds = static_cast<uint32_t *>(calloc(count ? count : 1, sizeof(uint32_t)));
  deleteFlags = static_cast<uint8_t *>(calloc(count ? count : 1, 1));
  if (run->pPendingIds == nullptr || deleteFlags == nullptr) {
    Trace(4110, "lpdwpends failure");
    early = 50;
    shortOfResources = true;
    goto failed;
  }
  for (uint16_t i = 0; tp->pIO != nullptr && i < tp->wInputs && i < count; ++i)
    if (tp->pIO[i].bIdValid) run->pPendingIds[i] = tp->pIO[i].dwPendingId;
  DoDelFlagsForRM(io, deleteFlags);

  Trace(112, tp->pszMapFile);
  Trace(1112, tp->pszMapFile);
  DoStat(11, 1, tp);
  LeaveCriticalSection(&gmtGalvoriaThreadStartup);
  startupHeld = false;

  if (t->dwDelayMs != 0) {
    char delay[32];
    snprintf(delay, sizeof delay, "%u ms", t->dwDelayMs);
    char text[400];
    snprintf(text, sizeof text, "Galvoria- Sleep Delay Of [%s] For Map [%s].", delay, tp->pszMapFile);
    Debug(__LINE__, 0, text);
    // In steps the stop can cut: one sleep of dwDelayMs * 1000 microseconds would wrap above 71
    // minutes and hold a stop for as long as the delay.
    if (!WaitUnlessStopping(t->dwDelayMs)) {
      DebugS(__LINE__, "Galvoria- Stop During The Delay Of Map [%s]; Not Run.", tp->pszMapFile);
      DoStat(11, -1, tp);
      early = GALV_RC_USER_ABORTED;
      goto failed;
    }
  }

  {
    const EVENT_TRIGGER *et = GetWatchEvent(w);
    tp->dwRunId = RMAddRunEntry(hrm, static_cast<uint16_t>(w), run->mlo.lpCards, count,
                                run->eo.bAuditOn ? run->szAuditPath : nullptr, run->mlo.pszWorkPrefix,
                                tp->dwRunInstance, static_cast<uint32_t>(gpid), et ? et->wPriority : 0,
                                tp->tidWorker, run->pPendingIds, deleteFlags);
    if (tp->dwRunId == RM_INVALID_ID) {
      Trace(4110, "Add Run Entry failure");
      DoStat(11, -1, tp);
      early = 73;
      goto failed;
    }
    runEntry = true;
  }
  DoStat(11, -1, tp);
  Trace(113, tp->pszMapFile);
  Trace(1113, tp->pszMapFile);

  if (!DoShadowsES(tp, io)) {
    Trace(4110, "shadows failed"); // DoShadowsES has removed the ones it made
    LLogSetRunCause(LastShadowFailure());
    early = 50;
    const int err = LastShadowFailureErrno();
    shortOfResources = err == EMFILE || err == ENFILE || err == ENOMEM;
    if (shortOfResources) shortCause = LastShadowFailure();
    goto failed;
  }
  shadowsMade = true;
  for (uint16_t i = 0; tp->pIO != nullptr && i < tp->wInputs; ++i) tp->pIO[i].bIdValid = 0;

  // Audit log (through its shadow when there is one); the header is written by the open.
  if (!OpenAuditLog(io)) {
    Trace(4110, "open audit failed");
    early = 53;
    goto failed;
  }

  DoStat(1, 0, tp);
  if (tp->bPending) DebugS(__LINE__, "Pending Thread Removed: %s.", tp->pszMapFile);
  memset(&tp->rcl, 0, sizeof tp->rcl);
  run->dwRunInstance = tp->dwRunInstance;
  if (IoState *st = IoStateOf(io)) st->bBurstHeaders = 1;
  run->pRequest = tp;
  tp->tStart = run->tStart = static_cast<uint32_t>(time(nullptr));
  run->dwStartTick = RunTickMs();
  DoMonitor(tp, 1);

  {
    MapStatusRecord status;
    memset(&status, 0, sizeof status);
    if (qpiMapCreateAllObjects(&mapObject, run->szMapPath, &run->eo, run->mlo.lpCards, count, SetMapStatus,
                               &status) != 0) {
      Trace(4110, "object creation failed");
      mapObject = nullptr;
      early = 50;
      goto failed;
    }
  }
  run->hMapObject = reinterpret_cast<uintptr_t>(mapObject);
  {
    int bad = qpiPropertySetInteger(mapObject, 101, 0, static_cast<int32_t>(tp->dwRunInstance));
    switch (tp->mat.bTraceMode) {
    case 2: bad |= qpiPropertySetInteger(mapObject, 165, 0, 2); break;
    case 3:
      bad |= qpiPropertySetInteger(mapObject, 165, 0, 3);
      bad |= qpiPropertySetInteger(mapObject, 166, 0, 2);
      bad |= qpiPropertySetText(mapObject, 167, 0, tp->mat.szTraceFile, 0);
      adapterTrace = WriteMapAdapterTrace(tp, run->szMapPath, 1, 1) != 0;
      break;
    default: bad |= qpiPropertySetInteger(mapObject, 165, 0, 1); break;
    }
    if (bad != 0) {
      early = 50;
      goto failed;
    }
  }
  if (bJournalQ9File) InitializeQ9FileJournal(tp);
  Trace(125, tp->pszMapFile);
  run->dwActivity = 2;

  MarkUnseenWorkAreas(run);
  {
    GalvEngineOutput out{nullptr, 0};
    wRc = RunGalvMap(static_cast<GalvMap *>(t->hMap), run->mlo.lpCards, count, run->mlo.pszWorkPrefix,
                     run->mlo.hEngineAudit, io, &out, &run->mlo);
    run->pOutput = out.pData;
    run->dwOutputLen = out.dwLen;
  }
  tp->wRc = run->wRc = wRc;
  {
    const uint32_t endMs = RunTickMs();
    Trace(126, tp->pszMapFile);
    const uint32_t secs = static_cast<uint32_t>(time(nullptr)) - tp->tStart;
    const int32_t elapsedMs = static_cast<int32_t>(secs * 1000u);
    const int32_t tickMs = static_cast<int32_t>(endMs - run->dwStartTick);

    wRc = DoCleanup(run, io, wRc, 1, -1);
    tp->wRc = run->wRc = wRc;
    if (adapterTrace) WriteMapAdapterTrace(tp, run->szMapPath, 1, 0);

    if (run->eo.bAuditOn) {
      run->wRc = wRc;
      if (run->dwAuditSummary != 0)
        DoReturnCode(run, io, wRc, secs, tickMs);
      else
        DoAuditPlus(io, 0);
      if (run->dwAuditMapSettings != 0) DoMapSettings(io);
      if (run->dwAuditDataSettings != 0) DoCardSettings(io);
      DoAuditLogTrailer(io);
    } else {
      DoAuditPlus(io, 0);
    }

    uint16_t reported = wRc;
    const int ok = IsSuccess(&reported, tp->dwWarningMask, wRc);
    // A card or work file that could not be opened for want of descriptors or memory: the run has
    // committed and deleted nothing and is run again (reported the first time only).
    const IoState *ioState = IoStateOf(io);
    retry = !ok && ioState != nullptr && ioState->bShortOfResources && !gnStopLauncher;
    if (ok) {
      DoStat(4, static_cast<int32_t>(secs), tp);
    } else {
      PMIOtoLPTP(io, run);
      char text[400];
      snprintf(text, sizeof text, "%s - return code %d", tp->pszMapFile, static_cast<int16_t>(reported));
      Trace(4103, text);
      snprintf(text, sizeof text, "Error: GalvoriaThread() - Map Failed: [%s], Status: [%ld].", tp->pszMapFile,
               static_cast<long>(static_cast<int16_t>(reported)));
      Debug(__LINE__, 0, text);
      DoStat(3, static_cast<int32_t>(secs), tp);
    }
    DeleteIOfiles(io, ok);
    if (bJournalQ9File) TerminateQ9FileJournal(tp);
    if (run->bDeleteWorkFiles) DeleteWorkFiles(run);
    ReleaseWorkFilePrefix(run);

    RemoveRunEntry(tp, run);
    runEntry = false;
    free(run->pPendingIds);
    run->pPendingIds = nullptr;
    if (!retry) GiveBackRunning(w);

    // RUN children: card copies, engine maps (unloaded with this run's table) or cache uses, map
    // objects (those the pool keeps for handed-up cards go with the pool).
    ReleaseChildMaps(run, io, &tp->rcl);
    if (tp->rcl.wRunDepth == 0) {
      DestroyDeferredMaps(&tp->rcl);
    } else if (mapObject != nullptr && DeferMapObject(&tp->rcl, mapObject, 0)) {
      // Runs below this one still use the map object: it goes with the list, not here.
      mapObject = nullptr;
    }
    FreeGalvIO(&io);
    if (ok && wRc != 0) {
      LLogWarningsAndErrors(tp, elapsedMs, 0, reported);
    } else if (!ok && !(retry && tp->dwStartRetries != 0)) {
      // What the card layer could not do (a file and the system's reason, an exit library and
      // the loader's) says more than the code alone.
      if (LastRunFailure()[0] != '\0') LLogSetRunCause(LastRunFailure());
      LLogWarningsAndErrors(tp, elapsedMs, 1, reported);
    }
    // The error detail of a failed run (an exit's or the XML module's text) is kept until the
    // report-log section has shown it.
    if (wRc == 30 && run->pOutput != nullptr && run->dwOutputLen != 0) {
      free(run->pOutput);
      run->pOutput = nullptr;
      run->dwOutputLen = 0;
    }
  }
  DoMonitor(tp, 0);
  FreeMaskedAliasesCommandLines(run);
  FreeRunRecordContents(run);
  Trace(111, tp->pszMapFile);
  Trace(2122, tp->pszMapFile);
  DebugS(__LINE__, "Exiting GalvoriaThread [%s].", tp->pszMapFile);
  DoStat(2, 0, tp);
  if (mapObject != nullptr) qpiObjectDestroy(mapObject);
  qpiMapThreadDone();
  free(run);
  tp->pMapsToRun = nullptr;
  tp->pRunArgs = nullptr;
  free(deleteFlags);
  if (retry) {
    tp->bHeap = 0; // the block belongs to the slot; the list gets a copy with the card arrays
    RequeueMapRun(tp);
  }
  FreeThreadParam(tp);
  EndOfRun(index);
  return;

failed:
  if (startupHeld) LeaveCriticalSection(&gmtGalvoriaThreadStartup);
  if (shadowsMade) DiscardShadows(tp, run);
  if (mapObject != nullptr) qpiObjectDestroy(mapObject);
  free(cards);
  if (deleteFlags != nullptr && count != 0) memset(deleteFlags, 0, count);
  free(deleteFlags);
  tp->pRunArgs = nullptr;
  ReleaseWorkFilePrefix(run);
  // SimulateMapRun reports the run, frees the record and the request's arrays and gives back
  // the watch's count.
  const uint32_t runId = tp->dwRunId;
  tp->bHeap = 0; // the block belongs to the slot, which frees it at the end of the run
  if (shortOfResources)
    RetryMapRunLater(tp, early, shortCause);
  else
    SimulateMapRun(tp, early);
  if (runEntry) {
    Trace(123, tp->pszMapFile);
    RMRemoveRunEntry(hrm, runId, static_cast<uint32_t>(gpid));
    Trace(124, tp->pszMapFile);
  }
  if (io != nullptr) FreeGalvIO(&io);
  EndOfRun(index);
}

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A worker that ends a run while the dispatcher holds a ready run back for want of a free worker
// looks at its event for a short while before it sleeps: the dispatcher, rung by the end of the
// run, mostly hands it that run within the while, and then neither side makes a futex call. True
// when the event was set meanwhile.
bool HandedWhileAwake(QPIOBJECT event) {
  constexpr int64_t kAwakeNs = 50 * 1000;
  if (!DispatcherHoldsReadyRun()) return false;
  const int64_t end = MonotonicNs() + kAwakeNs;
  do {
    if (qpiEventWait(event, 0) == QPI_OK) return true;
    for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
  } while (MonotonicNs() < end);
  return false;
}

// A worker that ends takes its idle slot out of the pool for good (busy without a request): a run
// handed to the slot of a worker that is gone would never run nor end, and the stop would wait
// for it for ever. False when a run was handed to the slot meanwhile: it is the worker's to give back.
bool LeavePool(uint32_t index) {
  qpiCriticalSectionEnter(&csMapThread);
  MAPTHREADSLOT *s = &pmapThread[index];
  const bool idle = !s->bBusy;
  if (idle) s->bBusy = 1;
  qpiCriticalSectionLeave(&csMapThread);
  return idle;
}

} // namespace

extern "C" uint32_t GalvoriaThread(void *slotArg) {
  uint32_t *tsd = nullptr;
  initThreadSpecificData(&tsd);
  qpiThreadPreferPromptWake();
  MAPTHREADSLOT *slot = static_cast<MAPTHREADSLOT *>(slotArg);
  const uint32_t index = slot->dwIndex;
  // The slot's event lives as long as the slot; the slot itself may move when the table grows.
  QPIOBJECT event = slot->hEvent;
  __atomic_store_n(&slot->bStarted, 1u, __ATOMIC_RELEASE);
  for (;;) {
    if (gnStopLauncher && LeavePool(index)) break;
    if (!HandedWhileAwake(event)) qpiEventWait(event, -1);
    qpiCriticalSectionEnter(&csMapThread);
    THREADPARAM *tp = pmapThread[index].ptp;
    qpiCriticalSectionLeave(&csMapThread);
    if (tp == nullptr) continue;
    // A run taken at a stop is given back, and the loop's first check leaves the pool.
    if (gnStopLauncher)
      DropForStop(tp, index);
    else
      RunRequest(tp, index);
  }
  return 0;
}

extern "C" int CallMappingThread(THREADPARAM *tp, int index) {
  if (index >= 0) {
    THREADPARAM *done = nullptr;
    qpiCriticalSectionEnter(&csMapThread);
    if (static_cast<uint32_t>(index) < nmapThreadCnt) {
      MAPTHREADSLOT *s = &pmapThread[index];
      done = s->ptp;
      s->ptp = nullptr;
      s->bBusy = 0;
    }
    qpiCriticalSectionLeave(&csMapThread);
    // Freed outside the table's lock: the slot no longer names it.
    ReleaseRequest(done);
    return 1;
  }
  QPIOBJECT wake = nullptr;
  const int result = HandToWorker(tp, &wake);
  if (wake != nullptr) qpiEventSet(wake);
  return result;
}

extern "C" int HandToWorker(THREADPARAM *tp, QPIOBJECT *wakeOut) {
  *wakeOut = nullptr;
  if (tp == nullptr) return MAPTHREAD_FAILED;
  qpiCriticalSectionEnter(&csMapThread);
  int result = MAPTHREAD_FAILED;
  // Set once the table's lock is left: the worker's first step is to take that lock.
  QPIOBJECT wake = nullptr;
  do {
    if (pmapThread == nullptr) {
      pmapThread = static_cast<MAPTHREADSLOT *>(calloc(MAPTHREAD_FIRST_SLOTS, sizeof(MAPTHREADSLOT)));
      if (pmapThread == nullptr) break;
      nmapThreadMax = MAPTHREAD_FIRST_SLOTS;
    }
    bool handed = false;
    for (uint32_t i = 0; i < nmapThreadCnt; ++i) {
      MAPTHREADSLOT *s = &pmapThread[i];
      if (s->bBusy) continue;
      tp->tidWorker = s->tid;
      s->bBusy = 1;
      s->ptp = tp;
      wake = s->hEvent;
      Trace(1126, tp->pszMapFile);
      handed = true;
      break;
    }
    if (handed) {
      result = MAPTHREAD_HANDED;
      break;
    }
    if (gnStopLauncher) {
      result = MAPTHREAD_STOPPING;
      break;
    }
    size_t stack = 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      if (pthread_attr_getstacksize(&attr, &stack) != 0) stack = 0;
      pthread_attr_destroy(&attr);
    }
    if (stack == 0) break;
    if (nmapThreadCnt + 1 >= nmapThreadMax) {
      const uint32_t grown = nmapThreadMax + MAPTHREAD_GROW_SLOTS;
      MAPTHREADSLOT *a = static_cast<MAPTHREADSLOT *>(realloc(pmapThread, grown * sizeof(MAPTHREADSLOT)));
      if (a == nullptr) break;
      memset(a + nmapThreadMax, 0, MAPTHREAD_GROW_SLOTS * sizeof(MAPTHREADSLOT));
      pmapThread = a;
      nmapThreadMax = grown;
    }
    const uint32_t n = nmapThreadCnt;
    MAPTHREADSLOT *s = &pmapThread[n];
    memset(s, 0, sizeof *s);
    s->hEvent = qpiEventCreate(nullptr, 0, 0, nullptr);
    if (s->hEvent == nullptr) break;
    s->dwIndex = n;
    s->bStarted = 0;
    // Busy before the thread runs, so that no other hand-over takes it meanwhile.
    s->bBusy = 1;
    s->ptp = tp;
    if (qpiThreadCreate(GalvoriaThread, s, 4 * stack, QPI_THREAD_STACKSIZE | QPI_THREAD_DETACHED, &s->tid) != 0) {
      // Not counted: the slot is reused by the next creation, never taken as an idle worker.
      qpiEventDestroy(s->hEvent);
      memset(s, 0, sizeof *s);
      break;
    }
    ++nmapThreadCnt;
    tp->tidWorker = s->tid;
    char text[64];
    snprintf(text, sizeof text, "created mappingthread %x", s->tid);
    Trace(1125, text);
    while (!__atomic_load_n(&s->bStarted, __ATOMIC_ACQUIRE)) usleep(2000);
    wake = s->hEvent;
    result = MAPTHREAD_HANDED;
  } while (false);
  qpiCriticalSectionLeave(&csMapThread);
  *wakeOut = wake;
  return result;
}

extern "C" void WakeIdleWorkers(void) {
  qpiCriticalSectionEnter(&csMapThread);
  for (uint32_t i = 0; i < nmapThreadCnt; ++i) {
    if (pmapThread[i].bBusy) continue;
    pmapThread[i].ptp = nullptr;
    qpiEventSet(pmapThread[i].hEvent);
  }
  qpiCriticalSectionLeave(&csMapThread);
}
