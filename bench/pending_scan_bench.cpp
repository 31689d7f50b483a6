// Micro-benchmarks of the two pending-list walks that the profile of the pending-queue benchmark
// shows on top (10,000 queued runs of one watch): the trigger callback's search for a pending run
// that lacks the arriving card (NewGalvThreadParamEx) and the ordered lookup by card name
// (FindPendingThreadByName), and the ordered insert of a name-ordered watch with its removal.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "launcher/pending_queue.h"
#include "core/thread_param.h"
#include "launcher/trigger_callback.h"
#include "core/watch_table.h"
#include "runtime/critical_sections.h"

namespace {

// Watch 0 with n pending runs of two inputs; input 0 is present in every one of them, named in
// list order.
std::vector<THREADPARAM *> Fill(size_t n) {
  static bool lockReady = false;
  TIMETORUN *t = &ttr[0];
  if (!lockReady) {
    InitializeCriticalSection(&t->csPending);
    lockReady = true;
  }
  std::vector<THREADPARAM *> list;
  THREADPARAM *prev = nullptr;
  for (size_t i = 0; i < n; ++i) {
    THREADPARAM *tp = static_cast<THREADPARAM *>(calloc(1, sizeof(THREADPARAM)));
    if (tp == nullptr || !AllocThreadParam(tp, 2, 1)) abort();
    snprintf(tp->pIO[0].szName, sizeof tp->pIO[0].szName, "/data/a/f%06zu.txt", i);
    tp->pIO[0].bPresent = 1;
    tp->pIO[0].wCardType = 0;
    tp->pPrev = prev;
    if (prev) prev->pNext = tp; else t->pPendingHead = tp;
    prev = tp;
    list.push_back(tp);
  }
  t->pPendingTail = prev;
  t->dwPending = static_cast<uint32_t>(n);
  t->dwRunning = static_cast<uint32_t>(n) + 1;
  t->bByName = 0;
  t->bTimeEvent = 0;
  NotePendingChanged(0); // built past the queue's own functions
  return list;
}

void Clear(std::vector<THREADPARAM *> &list) {
  for (THREADPARAM *tp : list) {
    FreeThreadParam(tp);
    free(tp);
  }
  list.clear();
  ttr[0].pPendingHead = ttr[0].pPendingTail = nullptr;
  ttr[0].dwPending = ttr[0].dwRunning = 0;
  NotePendingChanged(0);
}

// A further file of input 0 arrives: every queued run already has one, so the whole list is walked.
void BM_JoinScan(benchmark::State &state) {
  std::vector<THREADPARAM *> list = Fill(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    THREADPARAM *out = nullptr;
    int dup = 0;
    int r = NewGalvThreadParamEx(&out, 0, 0, "/data/a/new.txt", 1, "new", 3, &dup);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
  Clear(list);
}
BENCHMARK(BM_JoinScan)->RangeMultiplier(10)->Range(100, 10000)->Complexity();

// Ordered lookup of a name that is not queued.
void BM_FindByName(benchmark::State &state) {
  std::vector<THREADPARAM *> list = Fill(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    THREADPARAM *out = nullptr;
    int r = FindPendingThreadByName(&out, "/data/a/f999999x.txt", 0, 0, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
  Clear(list);
}
BENCHMARK(BM_FindByName)->RangeMultiplier(10)->Range(100, 10000)->Complexity();

// Ordered insert of a new name in the middle of the list and its removal again: the arrival of a
// file on a name-ordered watch and the hand-over of its run.
void BM_OrderedInsert(benchmark::State &state) {
  std::vector<THREADPARAM *> list = Fill(static_cast<size_t>(state.range(0)));
  THREADPARAM *tp = static_cast<THREADPARAM *>(calloc(1, sizeof(THREADPARAM)));
  if (tp == nullptr || !AllocThreadParam(tp, 2, 1)) abort();
  char name[64];
  snprintf(name, sizeof name, "/data/a/f%06zux.txt", list.size() / 2);
  snprintf(tp->pIO[0].szName, sizeof tp->pIO[0].szName, "%s", name);
  tp->pIO[0].wCardType = 1;
  for (auto _ : state) {
    THREADPARAM *p = tp;
    int r = FindPendingThreadByName(&p, name, 0, 0, 1);
    benchmark::DoNotOptimize(r);
    UnlinkPendingThread(tp, 0);
  }
  state.SetComplexityN(state.range(0));
  FreeThreadParam(tp);
  free(tp);
  Clear(list);
}
BENCHMARK(BM_OrderedInsert)->RangeMultiplier(10)->Range(100, 10000)->Complexity();

} // namespace

BENCHMARK_MAIN();
