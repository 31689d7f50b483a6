#include "launcher/pending_queue.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/late_bound.h"
#include "core/launcher_globals.h"
#include "core/trace_log.h"
#include "core/wake_bell.h"
#include "platform/rmgr/rmgr.h"
#include "core/status_record.h"

namespace {

void Trace(int id, const char *text) { CVLogMsg(id, text ? text : "", -1, __FILE__, __LINE__); }

void Release(THREADPARAM *tp) {
  if (tp == nullptr) return;
  const bool heap = tp->bHeap != 0;
  if (tp->bAllocated) FreeThreadParam(tp);
  if (heap) free(tp);
}

// Pauses the watch's trigger at its high mark. Caller holds csPending.
void HighMarkCheck(uint32_t watch) {
  TIMETORUN *t = &ttr[watch];
  const EVENT_TRIGGER *et = GetWatchEvent(watch);
  if (et == nullptr || et->dwInitPendingHigh == 0) return;
  if (t->dwPending >= et->dwInitPendingHigh && !t->bTriggerPaused && !gnStopLauncher) {
    RMPauseTrigger(t->hTrigger);
    t->bTriggerPaused = 1;
    char text[128];
    snprintf(text, sizeof text, "HI-LO PAUSE for watch %d - %d inits, hi=%d lo=%d", static_cast<int>(watch),
             static_cast<int>(t->dwPending), static_cast<int>(et->dwInitPendingHigh),
             static_cast<int>(et->dwInitPendingLow));
    Trace(2123, text);
  }
}

void LowMarkCheck(uint32_t watch) {
  TIMETORUN *t = &ttr[watch];
  const EVENT_TRIGGER *et = GetWatchEvent(watch);
  if (et == nullptr || et->dwInitPendingHigh == 0) return;
  if (t->dwPending <= et->dwInitPendingLow && t->bTriggerPaused && !gnStopLauncher) {
    RMContinueTrigger(t->hTrigger);
    t->bTriggerPaused = 0;
    char text[128];
    snprintf(text, sizeof text, "HI-LO CONTINUE for watch %d - %d inits, hi=%d lo=%d", static_cast<int>(watch),
             static_cast<int>(t->dwPending), static_cast<int>(et->dwInitPendingHigh),
             static_cast<int>(et->dwInitPendingLow));
    Trace(2124, text);
  }
}

// Card name of request p for card, or "" when it has no such card.
const char *NameAt(const THREADPARAM *p, uint16_t card) {
  if (p == nullptr || p->pIO == nullptr || card >= static_cast<uint32_t>(p->wInputs) + p->wOutputs) return "";
  return p->pIO[card].szName;
}

} // namespace

extern "C" THREADPARAM *LinkPendingThread(THREADPARAM *tp, uint32_t watch) {
  if (tp == nullptr) return nullptr;
  if (watch >= GALV_MAX_WATCHES) {
    Release(tp);
    return nullptr;
  }
  TIMETORUN *t = &ttr[watch];
  EnterCriticalSection(&t->csPending);
  THREADPARAM *copy = static_cast<THREADPARAM *>(calloc(1, sizeof(THREADPARAM)));
  if (copy == nullptr) {
    Trace(4111, tp->pszMapFile);
    LeaveCriticalSection(&t->csPending);
    Release(tp);
    return nullptr;
  }
  if (tp->bPending) Trace(1124, tp->pszMapFile);
  if (tp->pIO == nullptr) Trace(1118, "linkpendingthread");
  const int copied = CopyThreadParam(copy, tp);
  Release(tp);
  copy->bHeap = 1;
  if (!copied) {
    // A half-made copy owns what it got so far.
    Trace(4111, copy->pszMapFile);
    Release(copy);
    LeaveCriticalSection(&t->csPending);
    return nullptr;
  }
  copy->pNext = copy->pPrev = copy->pNextByName = copy->pPrevByName = nullptr;
  copy->bPending = 1;
  copy->tQueued = static_cast<uint32_t>(time(nullptr));

  THREADPARAM *linked = copy;
  if (t->bByName) {
    copy->pPrevByName = t->pByNameTail;
    if (t->pByNameTail != nullptr)
      t->pByNameTail->pNextByName = copy;
    else
      t->pByNameHead = copy;
    t->pByNameTail = copy;
    ++t->dwPending;
  } else if (t->pPendingHead == nullptr) {
    t->pPendingHead = t->pPendingTail = copy;
    t->dwPending = 1;
  } else {
    linked = LinkPendingThreadByName(copy, watch);
    if (linked == nullptr) Release(copy);
  }
  if (linked != nullptr) {
    DoStat(5, 1, linked);
    Trace(121, linked->pszMapFile);
  }
  // Made under the lock: bTriggerPaused is guarded by it.
  HighMarkCheck(watch);
  const bool ready = linked != nullptr && linked->bReady;
  LeaveCriticalSection(&t->csPending);
  if (ready) RingWakeBell(WAKE_DISPATCHER);
  return linked;
}

extern "C" THREADPARAM *LinkPendingThreadByName(THREADPARAM *copy, uint32_t watch) {
  if (copy == nullptr || watch >= GALV_MAX_WATCHES) return nullptr;
  TIMETORUN *t = &ttr[watch];
  const EVENT_TRIGGER *et = GetWatchEvent(watch);
  int first = -1;
  for (uint16_t c = 0; et != nullptr && et->pInputCards != nullptr && c < et->wNumInputs; ++c)
    if (et->pInputCards[c].bTrigger) {
      first = c;
      break;
    }
  if (first < 0) {
    // No trigger input to order by: arrival order.
    copy->pPrev = t->pPendingTail;
    copy->pNext = nullptr;
    if (t->pPendingTail) t->pPendingTail->pNext = copy; else t->pPendingHead = copy;
    t->pPendingTail = copy;
    ++t->dwPending;
  } else {
    THREADPARAM *p = copy;
    if (!FindPendingThreadByName(&p, NameAt(copy, static_cast<uint16_t>(first)), watch,
                                 static_cast<uint16_t>(first), 1))
      return nullptr;
  }
  HighMarkCheck(watch);
  return copy;
}

extern "C" int FindPendingThreadByName(THREADPARAM **out, const char *name, uint32_t watch, uint16_t card,
                                       int insert) {
  if (out == nullptr || name == nullptr || watch >= GALV_MAX_WATCHES) return 0;
  TIMETORUN *t = &ttr[watch];
  if (t->pPendingHead == nullptr) return 0;
  uint32_t s = (t->dwPending + 1) / 2;
  THREADPARAM *p = t->pPendingHead;

  // 1 found, -1 refused, 0 go on.
  auto compare = [&](THREADPARAM *at) -> int {
    if (strcmp(name, NameAt(at, card)) != 0) return 0;
    if (!insert) {
      *out = at;
      return 1;
    }
    if (at->pIO != nullptr && at->pIO[card].wCardType == 0) {
      Trace(1123, name);
      return -1;
    }
    return 0;
  };
  int r = compare(p);
  if (r != 0) return r > 0 ? 1 : 0;

  bool forward = true;
  bool oneSeen = false;
  for (;;) {
    for (uint32_t i = 0; i < s; ++i) {
      THREADPARAM *next = forward ? p->pNext : p->pPrev;
      if (next == nullptr) break;
      p = next;
    }
    r = compare(p);
    if (r != 0) return r > 0 ? 1 : 0;
    forward = t->bTimeEvent ? true : strcmp(name, NameAt(p, card)) >= 0;
    s = (s + 1) / 2;
    if (s != 1) continue;
    if (oneSeen) break;
    oneSeen = true;
  }
  if (!insert) return 0;

  THREADPARAM *n = *out;
  if (forward) {
    n->pPrev = p;
    n->pNext = p->pNext;
    if (p->pNext) p->pNext->pPrev = n; else t->pPendingTail = n;
    p->pNext = n;
  } else {
    n->pNext = p;
    n->pPrev = p->pPrev;
    if (p->pPrev) p->pPrev->pNext = n; else t->pPendingHead = n;
    p->pPrev = n;
  }
  ++t->dwPending;
  return 1;
}

extern "C" int UnlinkPendingThread(THREADPARAM *tp, uint32_t watch) {
  if (tp == nullptr || watch >= GALV_MAX_WATCHES) return 1;
  TIMETORUN *t = &ttr[watch];
  // A request that is not on the list leaves the list alone.
  const bool listed = t->bByName ? (tp->pPrevByName != nullptr || t->pByNameHead == tp)
                                 : (tp->pPrev != nullptr || t->pPendingHead == tp);
  if (!listed) return 1;
  if (t->bByName) {
    if (tp->pPrevByName) tp->pPrevByName->pNextByName = tp->pNextByName; else t->pByNameHead = tp->pNextByName;
    if (tp->pNextByName) tp->pNextByName->pPrevByName = tp->pPrevByName; else t->pByNameTail = tp->pPrevByName;
    tp->pNextByName = tp->pPrevByName = nullptr;
  } else {
    if (tp->pPrev) tp->pPrev->pNext = tp->pNext; else t->pPendingHead = tp->pNext;
    if (tp->pNext) tp->pNext->pPrev = tp->pPrev; else t->pPendingTail = tp->pPrev;
    tp->pNext = tp->pPrev = nullptr;
  }
  if (t->dwPending > 0) --t->dwPending;
  LowMarkCheck(watch);
  return 1;
}

namespace {

// The request records in core look a name up on a watch's pending list through this pointer.
[[maybe_unused]] const bool gPendingLookupRegistered = (lpfnFindPendingThreadByName = FindPendingThreadByName, true);

}  // namespace
