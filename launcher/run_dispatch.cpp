#include "launcher/run_dispatch.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/launcher_settings.h"
#include "core/map_run_record.h"
#include "launcher/pending_queue.h"
#include "launcher/report_sections.h"
#include "core/suspended_threads.h"
#include "core/stop_wait.h"
#include "launcher/time_schedule.h"
#include "core/trace_log.h"
#include "core/wake_bell.h"
#include "platform/qpi/qpi_slice.h"
#include "launcher/worker_pool.h"
#include "platform/rmgr/rmgr.h"
#include "runtime/debug_records.h"
#include "status/monitor_protocol.h"
#include "core/status_record.h"

namespace {

void Trace(int id, const char *text, int instance = -1) {
  CVLogMsg(id, text ? text : "", instance, __FILE__, __LINE__);
}
void Debug(long line, long err, const char *message) {
  fnDoDebug(__FILE__, line, err, message, nullptr, GALV_DEBUG_INFO);
}

uint32_t WatchCount() {
  return se.dwCount < static_cast<uint32_t>(GALV_MAX_WATCHES) ? se.dwCount : static_cast<uint32_t>(GALV_MAX_WATCHES);
}

void AdminThreadEnds() {
  EnterCriticalSection(&gmtThreadCount);
  gnAdminThreadNo = gnAdminThreadNo - 1;
  LeaveCriticalSection(&gmtThreadCount);
}

void CountHandedRun() {
  EnterCriticalSection(&gmtThreadCount);
  gnThreadNo = gnThreadNo + 1;
  LeaveCriticalSection(&gmtThreadCount);
}

void GiveBackRunning(uint32_t w) {
  TIMETORUN *t = &ttr[w];
  EnterCriticalSection(&t->csRunning);
  if (t->dwRunning > 0) --t->dwRunning;
  LeaveCriticalSection(&t->csRunning);
}

void ReleaseCopy(THREADPARAM *copy) {
  if (copy == nullptr) return;
  if (copy->bAllocated) FreeThreadParam(copy);
  free(copy);
}

// A fresh heap record for a worker that takes src's card arrays (src keeps none until
// GiveBackArrays), or null when memory is short.
THREADPARAM *HeapMove(THREADPARAM *src) {
  THREADPARAM *copy = static_cast<THREADPARAM *>(calloc(1, sizeof(THREADPARAM)));
  if (copy == nullptr) return nullptr;
  if (!MoveThreadParam(copy, src)) {
    ReleaseCopy(copy);
    return nullptr;
  }
  copy->pNext = copy->pPrev = copy->pNextByName = copy->pPrevByName = nullptr;
  copy->bHeap = 1;
  return copy;
}

// A record that was not handed over gives its card arrays back to the request they came from.
void GiveBackArrays(THREADPARAM *copy, THREADPARAM *src) {
  if (copy == nullptr) return;
  if (!src->bAllocated && copy->bAllocated) {
    src->pIO = copy->pIO;
    src->bAllocated = 1;
    copy->pIO = nullptr;
    copy->bAllocated = 0;
  }
  ReleaseCopy(copy);
}

// The listed request whose run was handed over: its arrays went with the run.
void FreeHandedRequest(THREADPARAM *candidate) {
  if (candidate->bAllocated) FreeThreadParam(candidate);
  free(candidate);
}

// The failure of a hand-over: context for the status service and a debug record.
void HandOverFailed(uint32_t kind, const char *what, int err) {
  Trace(5111, what);
  tpDebug.dwWarningMask = static_cast<uint32_t>(err);
  tpDebug.dwRunId = kind;
  DoStat(13, 7, &tpDebug);
  Debug(__LINE__, err, kind == 3 ? "Error: GalvInitPendingProc(); Unable To Start A Map Thread."
                                 : "Error: GalvTimerProc(); Unable To Start A Map Thread.");
}

// Written by the dispatcher after each pass, read by workers as a hint only.
int gHoldsReadyRun = 0;

// Parks the calling thread for the pause in progress, its parked flag set meanwhile. The decision
// and the flag are taken under gmtThreadResume, which the resume holds while it looks at the flag:
// either the resume sees the flag and releases the thread, or the thread sees the pause over and
// goes on. The flag is cleared by the thread itself once released, and the resume waits for that,
// so the next pause never takes a flag of this one for a park of its own.
template <class Flag> void ParkForPause(Flag *parked) {
  EnterCriticalSection(&gmtThreadResume);
  const bool park = gnPauseLauncher == 1 && gbPauseInProgress && !gnStopLauncher;
  if (park) *parked = 1;
  LeaveCriticalSection(&gmtThreadResume);
  if (!park) return;
  SuspendThread(pthread_self());
  *parked = 0;
}

} // namespace

extern "C" int WatchLimitAllows(uint32_t w) {
  if (w >= GALV_MAX_WATCHES) return 0;
  const TIMETORUN *t = &ttr[w];
  const EVENT_TRIGGER *et = GetWatchEvent(w);
  const int64_t inProgress = static_cast<int64_t>(t->dwRunning) - static_cast<int64_t>(t->dwPending);
  if (et != nullptr && et->wMaxInstances != 0) return inProgress < et->wMaxInstances ? 1 : 0;
  return (gnThreadNo < gnMaxThreads && inProgress < gnWatchMaxThreads) ? 1 : 0;
}

extern "C" int WatchHeldBack(uint32_t w) {
  return w < GALV_MAX_WATCHES && ttr[w].bInUse && ttr[w].bNormalWorkFiles ? 1 : 0;
}

extern "C" void RingForReadyRequest(uint32_t w) {
  // The request is listed before the limits are read: a run that ends after this look rings on
  // its own, and the dispatcher reads the list after that ring.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (WatchLimitAllows(w) && !WatchHeldBack(w)) RingWakeBell(WAKE_DISPATCHER);
}

extern "C" int DispatcherHoldsReadyRun(void) { return __atomic_load_n(&gHoldsReadyRun, __ATOMIC_RELAXED); }

namespace {

// The reports of a run that failed before its map could start: counted as started and failed,
// shown to the monitor and, as a map error, in the report log. Frees the run record.
void ReportEarlyFailure(THREADPARAM *tp, uint16_t rc) {
  if (tp->pMapsToRun != nullptr) {
    FreeRunRecordContents(tp->pMapsToRun);
    free(tp->pMapsToRun);
    tp->pMapsToRun = nullptr;
  }
  // A stand-in record for the reports only: one zeroed card numbered 65535.
  MAPSTORUN *sub = static_cast<MAPSTORUN *>(calloc(1, sizeof(MAPSTORUN)));
  CARDINFO *card = static_cast<CARDINFO *>(calloc(1, sizeof(CARDINFO)));
  if (sub != nullptr && card != nullptr) {
    card->wCardNo = 65535;
    sub->mlo.lpCards = card;
    sub->mlo.nCards = 1;
    sub->nOverrideCards = 1;
    sub->pRequest = tp;
    // The reports still name the map that was to run.
    if (tp->pszMapFile != nullptr) snprintf(sub->szMapPath, sizeof sub->szMapPath, "%s", tp->pszMapFile);
    tp->pMapsToRun = sub;
  }
  DoStat(1, 0, tp);
  tp->tStart = static_cast<uint32_t>(time(nullptr));
  DoMonitor(tp, 1);
  tp->wRc = rc;
  if (sub) sub->wRc = rc;
  usleep(200 * 1000);
  Trace(4110, tp->pszMapFile, static_cast<int>(tp->dwRunInstance));
  DoStat(2, 0, tp);
  DoStat(3, static_cast<int32_t>(static_cast<uint32_t>(time(nullptr)) - tp->tStart), tp);
  LLogWarningsAndErrors(tp, 0, 1, tp->wRc);
  DoMonitor(tp, 0);
  tp->pMapsToRun = nullptr;
  free(card);
  free(sub);
}

// Seconds before the next try of a run that could not start for want of resources: 1, 2, 4, 8,
// then 10, so that a shortage that lasts costs one try in ten seconds.
uint32_t StartRetryDelay(uint32_t retries) { return retries >= 4 ? 10u : 1u << retries; }

} // namespace

extern "C" void SimulateMapRun(THREADPARAM *tp, uint16_t rc) {
  if (tp == nullptr) return;
  for (uint16_t i = 0; tp->pIO != nullptr && i < tp->wInputs; ++i) {
    if (!tp->pIO[i].bIdValid) continue;
    RMRemovePendingEntry(hpt, tp->pIO[i].dwPendingId, static_cast<uint32_t>(gpid));
    tp->pIO[i].bIdValid = 0;
  }
  ReportEarlyFailure(tp, rc);
  if (tp->dwWatch < GALV_MAX_WATCHES) {
    GiveBackRunning(tp->dwWatch);
    ttr[tp->dwWatch].bInUse = 0;
  }
  const bool heap = tp->bHeap != 0;
  if (tp->bAllocated) FreeThreadParam(tp);
  if (heap) free(tp);
}

extern "C" int RetryMapRunLater(THREADPARAM *tp, uint16_t rc, const char *cause) {
  if (tp == nullptr) return 0;
  const uint32_t w = tp->dwWatch;
  const EVENT_TRIGGER *et = GetWatchEvent(w);
  if (gnStopLauncher || et == nullptr || !tp->bAllocated || tp->pIO == nullptr) {
    // Its inputs stay where they are, for the next start.
    SimulateMapRun(tp, rc);
    return 0;
  }
  // Reported once: a shortage that lasts would otherwise fill the report log.
  if (tp->dwStartRetries == 0) {
    std::string text = cause != nullptr && cause[0] != '\0' ? cause : "not enough resources";
    text += "; the run is tried again once it can start, with its inputs";
    for (uint16_t i = 0; i < tp->wInputs; ++i) text += std::string(i == 0 ? " " : ", ") + tp->pIO[i].szName;
    LLogSetRunCause(text.c_str());
    ReportEarlyFailure(tp, rc);
  } else {
    LLogSetRunCause(""); // the cause of a try not reported does not go to the next report
    if (tp->pMapsToRun != nullptr) {
      FreeRunRecordContents(tp->pMapsToRun);
      free(tp->pMapsToRun);
      tp->pMapsToRun = nullptr;
    }
  }
  return RequeueMapRun(tp);
}

extern "C" int RequeueMapRun(THREADPARAM *tp) {
  const uint32_t w = tp->dwWatch;
  const EVENT_TRIGGER *et = GetWatchEvent(w);
  if (et == nullptr || !tp->bAllocated || tp->pIO == nullptr) {
    SimulateMapRun(tp, tp->wRc);
    return 0;
  }
  // The inputs wait on the resource manager's list again under new pending entries.
  for (uint16_t i = 0; i < tp->wInputs && i < et->wNumInputs; ++i) {
    THREADIO &io = tp->pIO[i];
    const MAPINPUTCARDS &mc = et->pInputCards[i];
    if (!mc.bTrigger || !io.bPresent || mc.wCardType == 5) continue;
    if (io.bIdValid) RMRemovePendingEntry(hpt, io.dwPendingId, static_cast<uint32_t>(gpid));
    io.dwPendingId = RMAddPendingEntry(hrm, static_cast<uint16_t>(w), mc.wCardType, io.szName, et->wPriority,
                                       mc.wDelete, static_cast<uint32_t>(gpid));
    io.bIdValid = io.dwPendingId != RM_INVALID_ID ? 1 : 0;
  }
  tp->tNotBefore = static_cast<uint32_t>(time(nullptr)) + StartRetryDelay(tp->dwStartRetries);
  ++tp->dwStartRetries;
  tp->bReady = 1;
  tp->bPending = 0;
  ttr[w].bInUse = 0;
  char text[300];
  snprintf(text, sizeof text, "Galvoria- Map [%s] Could Not Start; Queued Again (Try %u).",
           tp->pszMapFile ? tp->pszMapFile : "", static_cast<unsigned>(tp->dwStartRetries));
  Debug(__LINE__, 0, text);
  // The run keeps its place in dwRunning while it waits again.
  if (LinkPendingThread(tp, w) == nullptr) {
    Trace(4108, tp->pszMapFile);
    GiveBackRunning(w);
    return 0;
  }
  return 1;
}

extern "C" void *GalvInitPendingProc(void *arg) {
  qpiThreadPreferPromptWake();
  if (arg != nullptr) *static_cast<volatile int *>(arg) = -1;
  while (!gnInitedLauncher && !gnStopLauncher) usleep(5000);
  uint32_t prev = 0;
  bool started = false;
  uint32_t passes = 0;
  for (;;) {
    bool handed = false;
    // read before the pass: a ring during the pass cuts the idle wait after it short
    const uint64_t bell = WakeBellCount(WAKE_DISPATCHER);
    if (gnStopLauncher) break;
    if (gnPauseLauncher == 1 && gbPauseInProgress) {
      ParkForPause(&ttr[0].bPendingProcSuspended);
      continue;
    }
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    const uint32_t count = WatchCount();
    if (count > 0) {
      uint32_t w = started ? prev : count - 1;
      if (w >= count) w = 0;
      for (uint32_t k = 1; k <= count; ++k) {
        const uint32_t c = (w + k) % count;
        if (ttr[c].dwPending != 0) {
          w = c;
          break;
        }
      }
      if (!started && ttr[w].dwPending == 0) w = 0;
      prev = w;
      started = true;
      TIMETORUN *t = &ttr[w];
      bool stop = false;
      // Set once csPending is left: the woken worker does not find the list's lock still held,
      // and the request handed over is freed outside it too.
      QPIOBJECT wake = nullptr;
      THREADPARAM *handedRequest = nullptr;
      EnterCriticalSection(&t->csPending);
      THREADPARAM *candidate = nullptr;
      for (THREADPARAM *p = t->bByName ? t->pByNameHead : t->pPendingHead; p != nullptr;
           p = t->bByName ? nullptr : p->pNext) {
        if (gnStopLauncher) {
          stop = true;
          break;
        }
        // A pause is left to the check at the top of the pass: the lock is not held while parked.
        if (gnPauseLauncher == 1) break;
        if (t->dwExpirySecs != 0 && !p->bReady && now > p->tQueued + t->dwExpirySecs) {
          for (uint16_t i = 0; p->pIO != nullptr && i < p->wInputs; ++i) {
            if (p->pIO[i].bPresent) continue;
            snprintf(p->pIO[i].szName, sizeof p->pIO[i].szName, "%s", "(expired)");
            p->pIO[i].bPresent = 1;
          }
          p->bReady = 1;
          p->bExpired = 1;
          NotePendingChanged(w);
        }
        if (p->bReady && now >= p->tNotBefore) {
          candidate = p;
          break;
        }
      }
      if (stop) {
        LeaveCriticalSection(&t->csPending);
        break;
      }
      const bool mayStart = candidate != nullptr && WatchLimitAllows(w) && !WatchHeldBack(w);
      __atomic_store_n(&gHoldsReadyRun, candidate != nullptr && !mayStart ? 1 : 0, __ATOMIC_RELAXED);
      if (mayStart) {
        if (t->wRunOnce == 1) {
          t->wRunOnce = 2;
          t->bTimeEvent = 0;
        }
        // The listed request's arrays go with the run: no other thread reads them while
        // csPending is held, and it is unlinked before the lock is left.
        THREADPARAM *copy = HeapMove(candidate);
        if (copy == nullptr) {
          Trace(5111, "GalvInitPendingProc - failed to allocate memory");
        } else {
          // In use from the hand-over on, not only once the worker gets to it: the next pass
          // follows at once and must hold back a watch with normal work files, whose runs share
          // their work files.
          const uint32_t wasInUse = t->bInUse;
          t->bInUse = 1;
          const int r = HandToWorker(copy, &wake);
          if (r != MAPTHREAD_HANDED) t->bInUse = wasInUse;
          if (r == MAPTHREAD_HANDED) {
            handed = true;
            CountHandedRun();
            UnlinkPendingThread(candidate, w);
            handedRequest = candidate;
          } else if (r == MAPTHREAD_STOPPING) {
            // Not handed: the request stays listed for shutdown to free; nothing is counted.
            GiveBackArrays(copy, candidate);
          } else {
            const int err = errno;
            GiveBackArrays(copy, candidate);
            UnlinkPendingThread(candidate, w);
            FreeThreadParam(candidate);
            free(candidate);
            LeaveCriticalSection(&t->csPending);
            HandOverFailed(3, "callmappingtherad", err);
            AdminThreadEnds();
            gnStopLauncher = 1;
            return nullptr;
          }
        }
      }
      LeaveCriticalSection(&t->csPending);
      if (wake != nullptr) qpiEventSet(wake);
      if (handedRequest != nullptr) FreeHandedRequest(handedRequest);
    }
    // Only an idle pass waits: after a hand-over the next pass follows at once, so a backlog
    // drains at the workers' pace. The idle time is the longest wait: a request becoming ready,
    // a worker becoming free, a stop or a pause ring the bell and end it at once.
    if (handed) continue;
    if (dwInitPendingIdleMS == 0) {
      if (++passes % 51 == 0) usleep(1000);
    } else {
      WaitWakeBell(WAKE_DISPATCHER, bell, dwInitPendingIdleMS);
    }
  }
  AdminThreadEnds();
  return nullptr;
}

namespace {

void TimerEnds() {
  AdminThreadEnds();
  gnGalvTimerIsRunning = 0;
}

double MonotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// One timed run of watch w. false when the thread must end.
bool StartTimedRun(uint32_t w, bool *skipRest) {
  TIMETORUN *t = &ttr[w];
  EVENT_TRIGGER *et = GetWatchEvent(w);
  if (et == nullptr) return true;
  if (t->bInUse && et->tt.bSkipIfBusy) {
    t->tNextRun = FindNextRunTime(&et->tt, t->tNextRun, 0);
    return true;
  }
  if (t->wRunOnce == 1) {
    t->wRunOnce = 2;
    t->bTimeEvent = 0;
  }
  THREADPARAM tp;
  memset(&tp, 0, sizeof tp);
  if (!AllocThreadParam(&tp, et->wNumInputs, et->wNumOutputs)) {
    Debug(__LINE__, ENOMEM, "Error: GalvTimerProc(); Unable To Allocate A Run Request.");
    gnStopLauncher = 1;
    return false;
  }
  FillThreadParam(&tp, w, -1);
  t->tNextRun = FindNextRunTime(&et->tt, t->tNextRun, 0);
  const bool held = WatchHeldBack(w) != 0;
  if (held || !WatchLimitAllows(w)) {
    tp.bReady = 1;
    THREADPARAM *linked = LinkPendingThread(&tp, w);
    if (!held) Trace(2129, et->szMapFile);
    if (linked == nullptr) {
      GiveBackRunning(w);
      return false;
    }
    return true;
  }
  THREADPARAM *copy = HeapMove(&tp);
  if (copy == nullptr) {
    // Not started: neither counted nor kept.
    Trace(5111, "GalvTimerProc - failed to allocate memory");
    FreeThreadParam(&tp);
    GiveBackRunning(w);
    *skipRest = true;
    return true;
  }
  // In use from the hand-over on (see GalvInitPendingProc).
  const uint32_t wasInUse = t->bInUse;
  t->bInUse = 1;
  const int r = CallMappingThread(copy, -1);
  if (r != MAPTHREAD_HANDED) t->bInUse = wasInUse;
  if (tp.bAllocated) FreeThreadParam(&tp);
  if (r == MAPTHREAD_HANDED) {
    CountHandedRun();
    return true;
  }
  const int err = errno;
  ReleaseCopy(copy);
  GiveBackRunning(w);
  if (r == MAPTHREAD_STOPPING) return true;
  HandOverFailed(4, "timerproc", err);
  return false;
}

} // namespace

extern "C" void *GalvTimerProc(void *) {
  gnGalvTimerIsRunning = 1;
  gbGalvTimerNotStarted = 0;
  while (!gnInitedLauncher && !gnStopLauncher) usleep(50 * 1000);
  for (int i = 0; i < 40 && !gnStopLauncher; ++i) usleep(50 * 1000);
  for (;;) {
    const uint64_t bell = WakeBellCount(WAKE_TIMER);
    const double t0 = MonotonicSeconds();
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    const uint32_t count = WatchCount();
    bool skipRest = false;
    for (uint32_t w = 0; w < count && !skipRest; ++w) {
      if (gnStopLauncher) {
        TimerEnds();
        return nullptr;
      }
      const TIMETORUN *t = &ttr[w];
      if (t->wTriggerMode != 2 || !t->bTimeEvent || t->tNextRun > now) continue;
      if (!StartTimedRun(w, &skipRest)) {
        TimerEnds();
        return nullptr;
      }
    }
    if (gnStopLauncher) {
      TimerEnds();
      return nullptr;
    }
    for (uint32_t w = 0; w < count; ++w) {
      TIMETORUN *t = &ttr[w];
      const EVENT_TRIGGER *et = GetWatchEvent(w);
      if (et != nullptr && t->wTriggerMode == 1 && t->tNextRun <= now)
        t->tNextRun = FindNextRunTime(&et->tt, t->tNextRun, 0);
    }
    if (gnPauseLauncher && gbPauseInProgress) ParkForPause(&gbGalvTimerProcIsSuspended);
    // Measured on the monotonic clock: a clock set back cannot stretch the wait. A stop or a
    // pause ends it at once.
    const double e = MonotonicSeconds() - t0;
    if (e < 1.0) WaitWakeBell(WAKE_TIMER, bell, 100);
  }
}
