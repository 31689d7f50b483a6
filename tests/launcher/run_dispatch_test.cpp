// Dispatcher, time-event thread and workers running real maps of watches loaded from map files.
#include "run_road_fixture.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/launcher_settings.h"
#include "core/wake_bell.h"
#include "launcher/pending_queue.h"
#include "launcher/run_dispatch.h"
#include "launcher/time_schedule.h"
#include "launcher/watch_loading.h"
#include "launcher/worker_pool.h"
#include "platform/rmgr/rmgr.h"

namespace {

class RunDispatch : public WatchTableTest {
protected:
  void SetUp() override {
    WatchTableTest::SetUp();
    static bool poolLock = (qpiCriticalSectionInitialize(&csMapThread), true); // as start-up does
    (void)poolLock;
    hrm = RMInit(nullptr, nullptr, 1, 0, 0);
    ASSERT_NE(hrm, 0u);
    hpt = hrm;
    gnStopLauncher = 0;
    gnPauseLauncher = 0;
    gnInitedLauncher = 1;
    gnMaxThreads = 10;
    gnWatchMaxThreads = 10;
    gnThreadNo = 0;
    dwInitPendingIdleMS = 1;
  }
  void TearDown() override {
    StopThreads();
    for (uint32_t w = 0; w < se.dwCount; ++w) {
      TIMETORUN &t = ttr[w];
      for (THREADPARAM *p; (p = t.bByName ? t.pByNameHead : t.pPendingHead) != nullptr;) {
        UnlinkPendingThread(p, w);
        FreeThreadParam(p);
        free(p);
      }
    }
    DestroyTriggers();
    RMDestroy(hrm, static_cast<uint32_t>(gpid));
    hrm = hpt = 0;
    WatchTableTest::TearDown();
  }
  void StartDispatcher() {
    gnAdminThreadNo = gnAdminThreadNo + 1;
    ASSERT_EQ(pthread_create(&dispatcher_, nullptr, GalvInitPendingProc, &index_), 0);
    haveDispatcher_ = true;
  }
  void StartTimer() {
    gnAdminThreadNo = gnAdminThreadNo + 1;
    ASSERT_EQ(pthread_create(&timer_, nullptr, GalvTimerProc, nullptr), 0);
    haveTimer_ = true;
  }
  void StopThreads() {
    WaitFor([] { return gnThreadNo == 0; });
    gnStopLauncher = 1;
    if (haveDispatcher_) pthread_join(dispatcher_, nullptr);
    if (haveTimer_) pthread_join(timer_, nullptr);
    haveDispatcher_ = haveTimer_ = false;
    // Idle workers stay parked on their events; the next test of this process reuses them.
  }
  template <class F> static bool WaitFor(F done, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::string Read(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // A ready request of watch w with its first input named input, queued on the pending list.
  void Queue(uint32_t w, const std::string &input) {
    THREADPARAM tp{};
    ASSERT_EQ(AllocThreadParam(&tp, W(w).wNumInputs, W(w).wNumOutputs), 1);
    FillThreadParam(&tp, w, 0);
    snprintf(tp.pIO[0].szName, sizeof tp.pIO[0].szName, "%s", input.c_str());
    tp.pIO[0].bPresent = 1;
    tp.bReady = 1;
    ASSERT_NE(LinkPendingThread(&tp, w), nullptr);
  }

  int index_ = 0;
  pthread_t dispatcher_{}, timer_{};
  bool haveDispatcher_ = false, haveTimer_ = false;
};

TEST_F(RunDispatch, DispatcherHandsAReadyRunToAWorkerThatRunsTheMap) {
  std::string map = Map("m.qmc", "input 1 file in.txt\noutput 1 file out.txt\ntransform 1 1 upper\n");
  std::ofstream(dir_ + "/in1.txt") << "hello";
  MakeWatches(1);
  SetCards(0, map, {{(dir_ + "/in*.txt").c_str(), 0, 1}}, 1);
  snprintf(W(0).pOutputCards[0].szCardName, 300, "%s/out1.txt", dir_.c_str());
  ASSERT_EQ(LoadTriggers(&se), 1);
  StartDispatcher();
  EXPECT_TRUE(WaitFor([&] { return __atomic_load_n(&index_, __ATOMIC_ACQUIRE) == -1; }))
      << "the dispatcher takes its argument";
  Queue(0, dir_ + "/in1.txt");
  ASSERT_TRUE(WaitFor([&] { return ttr[0].dwRunning == 0 && ttr[0].dwPending == 0; }));
  EXPECT_EQ(Read(dir_ + "/out1.txt"), "HELLO");
  ASSERT_TRUE(WaitFor([] { return gnThreadNo == 0; }));
  EXPECT_EQ(nmapThreadCnt, 1u);
  // The idle worker is reused for the next run.
  std::ofstream(dir_ + "/in2.txt") << "again";
  snprintf(W(0).pOutputCards[0].szCardName, 300, "%s/out2.txt", dir_.c_str());
  Queue(0, dir_ + "/in2.txt");
  ASSERT_TRUE(WaitFor([&] { return ttr[0].dwRunning == 0 && ttr[0].dwPending == 0; }));
  EXPECT_EQ(Read(dir_ + "/out2.txt"), "AGAIN");
  EXPECT_EQ(nmapThreadCnt, 1u);
}

TEST_F(RunDispatch, MaxInstancesKeepsAThirdRunPending) {
  std::string map = Map("m.qmc", "input 1 file in.txt\noutput 1 file out.txt\nsleep 1500\n");
  std::ofstream(dir_ + "/in.txt") << "x";
  MakeWatches(1);
  SetCards(0, map, {{(dir_ + "/in.txt").c_str(), 0, 1}}, 1);
  W(0).wMaxInstances = 2;
  W(0).eo.dwWorkFileKind = 1;
  ASSERT_EQ(LoadTriggers(&se), 1);
  ttr[0].bNormalWorkFiles = 0;
  for (int i = 0; i < 3; ++i) Queue(0, dir_ + "/in.txt");
  StartDispatcher();
  ASSERT_TRUE(WaitFor([&] { return ttr[0].dwPending == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ttr[0].dwPending, 1u);
  EXPECT_EQ(ttr[0].dwRunning, 3u);
  ASSERT_TRUE(WaitFor([&] { return ttr[0].dwRunning == 0; }));
  EXPECT_EQ(ttr[0].dwPending, 0u);
}

// The idle time is the longest wait only: a run queued while the dispatcher idles, a worker
// becoming free for the next run of a one-at-a-time watch, and the stop all end the wait at once.
// The waits below are far shorter than the idle time, so a dispatcher that sleeps it out fails.
TEST_F(RunDispatch, ALongIdleTimeDelaysNeitherReadyRunsNorFreedWorkersNorTheStop) {
  std::string map = Map("m.qmc", "input 1 file in.txt\noutput 1 file out.txt\nsleep 200\n");
  std::ofstream(dir_ + "/in.txt") << "x";
  MakeWatches(1);
  SetCards(0, map, {{(dir_ + "/in.txt").c_str(), 0, 1}}, 1);
  W(0).wMaxInstances = 1;
  W(0).eo.dwWorkFileKind = 1;
  ASSERT_EQ(LoadTriggers(&se), 1);
  ttr[0].bNormalWorkFiles = 0;
  dwInitPendingIdleMS = 10000;
  StartDispatcher();
  ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&index_, __ATOMIC_ACQUIRE) == -1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100)); // idle, in its wait
  Queue(0, dir_ + "/in.txt");
  Queue(0, dir_ + "/in.txt");
  EXPECT_TRUE(WaitFor([&] { return ttr[0].dwRunning == 0 && ttr[0].dwPending == 0; }, 5))
      << "running " << ttr[0].dwRunning << ", pending " << ttr[0].dwPending;
  ASSERT_TRUE(WaitFor([] { return gnThreadNo == 0; }));

  std::atomic<bool> joined{false};
  gnStopLauncher = 1;
  RingAllWakeBells();
  std::thread join([&] {
    pthread_join(dispatcher_, nullptr);
    joined = true;
  });
  const bool ended = WaitFor([&] { return joined.load(); }, 5);
  join.join(); // a dispatcher that sleeps out its idle time still ends, after it
  haveDispatcher_ = false;
  EXPECT_TRUE(ended) << "the dispatcher ends when the stop rings";
}

// A request that becomes ready while a limit or a run in progress holds it back does not wake the
// dispatcher; the end of the run that held it does, long before the idle time is out.
TEST_F(RunDispatch, ARunHeldBackWhenItBecameReadyStartsWhenTheRunHoldingItEnds) {
  struct Row {
    const char *what;
    uint16_t maxInstances;
    int maxThreads;
    bool normalWorkFiles;
  } rows[] = {{"the watch's instance limit", 1, 10, false},
              {"the launcher's thread limit", 0, 1, false},
              {"shared work files of a run in progress", 0, 10, true}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string map = Map("m.qmc", "input 1 file in.txt\noutput 1 file out.txt\nsleep 200\n");
    std::ofstream(dir_ + "/in.txt") << "x";
    MakeWatches(1);
    SetCards(0, map, {{(dir_ + "/in.txt").c_str(), 0, 1}}, 1);
    W(0).wMaxInstances = r.maxInstances;
    W(0).eo.dwWorkFileKind = 1;
    ASSERT_EQ(LoadTriggers(&se), 1);
    ttr[0].bNormalWorkFiles = r.normalWorkFiles ? 1 : 0;
    gnMaxThreads = r.maxThreads;
    dwInitPendingIdleMS = 10000;
    StartDispatcher();
    ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&index_, __ATOMIC_ACQUIRE) == -1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // idle, in its wait
    Queue(0, dir_ + "/in.txt");
    ASSERT_TRUE(WaitFor([&] { return ttr[0].dwPending == 0; }, 5)); // the first one runs
    Queue(0, dir_ + "/in.txt");
    EXPECT_TRUE(WaitFor([&] { return ttr[0].dwRunning == 0 && ttr[0].dwPending == 0; }, 5))
        << "running " << ttr[0].dwRunning << ", pending " << ttr[0].dwPending;
    ASSERT_TRUE(WaitFor([] { return gnThreadNo == 0; }));
    gnStopLauncher = 1;
    RingAllWakeBells(); // the dispatcher would sleep out its idle time before it ends
    TearDown();
    SetUp();
  }
}

TEST_F(RunDispatch, FutureNotBeforeBlocksASingleSourceList) {
  std::string map = Map("m.qmc", "input 1 file in.txt\noutput 1 file out.txt\n");
  MakeWatches(1);
  SetCards(0, map, {{(dir_ + "/in.txt").c_str(), 0, 1}}, 1);
  ASSERT_EQ(LoadTriggers(&se), 1);
  ASSERT_EQ(ttr[0].bByName, 1u);
  ttr[0].tNextRun = static_cast<uint32_t>(time(nullptr)) + 3600;
  Queue(0, "a"); // gets tNotBefore an hour ahead
  ttr[0].tNextRun = 0;
  Queue(0, "b");
  StartDispatcher();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ttr[0].dwPending, 2u);
}

TEST_F(RunDispatch, ExpiredRequestStartsWithMissingInputsExpired) {
  std::string map = Map("m.qmc", "input 1 file in.txt\ninput 2 file two.txt\noutput 1 file out.txt\n");
  MakeWatches(1);
  SetCards(0, map, {{(dir_ + "/in.txt").c_str(), 0, 1}, {(dir_ + "/two.txt").c_str(), 0, 1}}, 1);
  W(0).wPendingExpiry = 1;
  W(0).wPendingExpiryUnit = 7; // seconds
  ASSERT_EQ(LoadTriggers(&se), 1);
  THREADPARAM tp{};
  ASSERT_EQ(AllocThreadParam(&tp, 2, 1), 1);
  FillThreadParam(&tp, 0, 0);
  tp.pIO[0].bPresent = 1;
  THREADPARAM *listed = LinkPendingThread(&tp, 0);
  ASSERT_NE(listed, nullptr);
  listed->tQueued -= 5; // queued five seconds ago
  StartDispatcher();
  // The run starts (and fails on the missing input); the request leaves the list.
  ASSERT_TRUE(WaitFor([&] { return ttr[0].dwPending == 0 && ttr[0].dwRunning == 0; }));
}

TEST_F(RunDispatch, TimerStartsTimedRunsAndOnceOnlyRunsOnce) {
  std::string map = Map("m.qmc", "output 1 file out.txt\nwrite 1 tick\n");
  MakeWatches(1);
  SetCards(0, map, {}, 1);
  snprintf(W(0).pOutputCards[0].szCardName, 300, "%s/out.txt", dir_.c_str());
  W(0).tt.dwTimeOptions = 1; // once only, right away
  ASSERT_EQ(LoadTriggers(&se), 1);
  ASSERT_EQ(ttr[0].wTriggerMode, 2);
  StartTimer();
  // The once-only mark is set when the timer hands the run over, before the worker counts it as
  // running: the run is over once its output is there as well.
  ASSERT_TRUE(WaitFor([&] {
    return ttr[0].wRunOnce == 2 && ttr[0].dwRunning == 0 && Read(dir_ + "/out.txt") == "tick";
  }));
  EXPECT_EQ(ttr[0].bTimeEvent, 0u);
  EXPECT_EQ(Read(dir_ + "/out.txt"), "tick");
}

TEST_F(RunDispatch, WorkerCountsRefusedRunEntryAsFailedEarly) {
  std::string map = Map("m.qmc", "input 1 file in.txt\noutput 1 file out.txt\n");
  MakeWatches(1);
  SetCards(0, map, {{(dir_ + "/in.txt").c_str(), 0, 1}}, 1);
  ASSERT_EQ(LoadTriggers(&se), 1);
  RMDestroy(hrm, static_cast<uint32_t>(gpid)); // the resource manager refuses every entry now
  const RMHANDLE gone = hrm;
  THREADPARAM *tp = static_cast<THREADPARAM *>(calloc(1, sizeof(THREADPARAM)));
  ASSERT_EQ(AllocThreadParam(tp, 1, 1), 1);
  FillThreadParam(tp, 0, 0);
  tp->bHeap = 1;
  gnThreadNo = gnThreadNo + 1;
  ASSERT_EQ(CallMappingThread(tp, -1), MAPTHREAD_HANDED);
  ASSERT_TRUE(WaitFor([&] { return ttr[0].dwRunning == 0 && gnThreadNo == 0; }));
  hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  (void)gone;
}

TEST_F(RunDispatch, NoWorkerIsStartedWhileStopping) {
  MakeWatches(1);
  SetCards(0, "/none.qmc", {{"/d/in.txt", 0, 1}}, 1);
  THREADPARAM *tp = static_cast<THREADPARAM *>(calloc(1, sizeof(THREADPARAM)));
  ASSERT_EQ(AllocThreadParam(tp, 1, 1), 1);
  tp->bHeap = 1;
  const uint32_t before = nmapThreadCnt;
  gnStopLauncher = 1;
  bool allBusy = true;
  for (uint32_t i = 0; i < nmapThreadCnt; ++i) allBusy = allBusy && pmapThread[i].bBusy;
  if (allBusy) {
    EXPECT_EQ(CallMappingThread(tp, -1), MAPTHREAD_STOPPING);
    EXPECT_EQ(nmapThreadCnt, before);
  }
  FreeThreadParam(tp);
  free(tp);
}

} // namespace
