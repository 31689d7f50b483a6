// The trigger callback: fired inputs joining pending runs, wildcard resolution and readiness.
#include "run_road_fixture.h"

#include <fstream>
#include <string>

#include <unistd.h>
#include <vector>

#include "core/launcher_globals.h"
#include "launcher/pending_queue.h"
#include "launcher/trigger_callback.h"
#include "launcher/watch_loading.h"
#include "platform/rmgr/rmgr.h"

namespace {

// Each test prepares watch slots, fires events through LaunchAdapter and then reads the runs left
// queued in ttr. The slots and flags are globals, so SetUp and TearDown have to leave them fit for
// another round; one test calls both by hand between its rows.
class TriggerCallback : public WatchTableTest {
protected:
  void SetUp() override {
    WatchTableTest::SetUp();
    // hrm and hpt hold the same handle, which is why TearDown destroys it once and then clears
    // both.
    hrm = RMInit(nullptr, nullptr, 1, 0, 0);
    ASSERT_NE(hrm, 0u);
    hpt = hrm;
    gnInitedLauncher = 1;
    // A stop flag left at 1 by an earlier test would make every event queue nothing, so it is
    // reset before each test.
    gnStopLauncher = 0;
  }
  void TearDown() override {
    // Runs still queued are drained first, while se, ttr and the handle are still there. Each pass
    // takes the head again, so the loop ends only because UnlinkPendingThread moves the head on.
    // FreeThreadParam leaves the block itself allocated, hence the free after it.
    for (uint32_t w = 0; w < se.dwCount; ++w) {
      TIMETORUN &t = ttr[w];
      for (THREADPARAM *p; (p = t.bByName ? t.pByNameHead : t.pPendingHead) != nullptr;) {
        UnlinkPendingThread(p, w);
        FreeThreadParam(p);
        free(p);
      }
    }
    RMDestroy(hrm, static_cast<uint32_t>(gpid));
    hrm = hpt = 0;
    WatchTableTest::TearDown();
  }
  // Fires one event with the given (card, name, wild) combos for watch 0.
  struct Fire {
    uint16_t card;
    std::string name;
    // Null means the event carries no wildcard text at all, which Event keeps apart from an empty
    // text.
    const char *wild;
    uint32_t kind = LVX_TRIGGER_KIND_UNKNOWN;  // what the table says it found
  };
  void Event(std::initializer_list<Fire> fires, uint16_t watch = 0) {
    std::vector<TriggerCombo> combos;
    std::vector<std::string> wilds;
    // All texts are stored before a pointer into them is taken: a later push_back could move the
    // strings and leave pszWildText dangling. A null text gets an empty placeholder so that index
    // k stays in step with the fires.
    for (const Fire &f : fires) wilds.push_back(f.wild ? f.wild : "");
    size_t k = 0;
    for (const Fire &f : fires) {
      TriggerCombo c{};
      c.pszName = f.name.c_str();
      c.pszWildText = f.wild ? wilds[k].data() : nullptr;
      // The length leaves out the terminator, so "0042" is passed as 4.
      c.dwWildLen = f.wild ? static_cast<uint32_t>(wilds[k].size()) : 0;
      c.wWatch = watch;
      c.wCard = f.card;
      c.dwFileKind = f.kind;
      combos.push_back(c);
      ++k;
    }
    // All combos go out in one call, so the callback sees them as one event. The names, texts and
    // combos it points to live only until Event returns.
    TriggerEvent ev{};
    ev.dwSize = sizeof ev;
    ev.dwCount = static_cast<uint32_t>(combos.size());
    ev.pCombos = combos.data();
    LaunchAdapter(&ev);
  }
  // Which list holds the runs depends on bByName, and the head and the link must be picked by the
  // same flag. The pointers still belong to the queue, so tests call this again after each event
  // they want to look at.
  std::vector<THREADPARAM *> Pending(uint32_t w = 0) {
    std::vector<THREADPARAM *> out;
    const TIMETORUN &t = ttr[w];
    for (THREADPARAM *p = t.bByName ? t.pByNameHead : t.pPendingHead; p; p = t.bByName ? p->pNextByName : p->pNext)
      out.push_back(p);
    return out;
  }
};

// In "*.txt" against "a.txt.txt" the star has to go past the first ".txt" and take "a.txt". "*?"
// needs at least one character, case counts, and the mask must cover the whole name, so "abc" does
// not match "abcd".
TEST(MatchMaskTest, Table) {
  struct Row {
    const char *mask, *name;
    int want;
  } rows[] = {{"*.txt", "a.txt.txt", 1}, {"*?", "a", 1}, {"*?", "", 0}, {"a?c", "abc", 1}, {"a?c", "ac", 0},
              {"A*", "a", 0}, {"*", "", 1}, {"a*", "a", 1}, {"*b*", "xxbyy", 1}, {"abc", "abcd", 0}};
  for (const Row &r : rows) EXPECT_EQ(MatchMask(r.mask, r.name), r.want) << r.mask << " / " << r.name;
}

TEST_F(TriggerCallback, TwoInputsInOneEventMakeOneReadyRun) {
  MakeWatches(1);
  SetCards(0, "/m/a.qmc", {{"/d/a.txt", 0, 1}, {"/d/b.txt", 0, 1}}, 1);
  PrepareWatchSlot(0, &W(0));
  // The input for card 1 joins the run begun by card 0 in the same event. That is why dwRunning
  // ends at 1 and not 2, and why the run is ready at once.
  Event({{0, "/d/a.txt", nullptr}, {1, "/d/b.txt", nullptr}});
  auto p = Pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]->bReady, 1u);
  EXPECT_EQ(p[0]->pIO[0].bIdValid, 1u);
  EXPECT_EQ(p[0]->pIO[1].bIdValid, 1u);
  EXPECT_EQ(ttr[0].dwRunning, 1u);
}

// A symbolic link never makes a run: refused as the trigger table found it when it saw the file
// complete, or by the callback's own look when the table does not say.
TEST_F(TriggerCallback, ALinkIsRefusedAsTheTableFoundItOrByALookOfItsOwn) {
  // The second row has an ordinary file on disk but a reported link, so it passes only if the
  // reported kind is believed over the disk. The last two rows show that ordinary files still get
  // through.
  struct Row {
    bool linkOnDisk;
    uint32_t kind;
    bool queued;
  } rows[] = {{true, LVX_TRIGGER_KIND_UNKNOWN, false},
              {false, LVX_TRIGGER_KIND_LINK, false},
              {false, LVX_TRIGGER_KIND_REGULAR, true},
              {false, LVX_TRIGGER_KIND_UNKNOWN, true}};
  int k = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(k);
    const std::string target = dir_ + "/target" + std::to_string(k);
    // k moves on only after the target name is built, so target0 pairs with in0.txt and the next
    // row gets fresh names.
    const std::string name = dir_ + "/in" + std::to_string(k++) + ".txt";
    std::ofstream(target) << "data";
    if (r.linkOnDisk)
      ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    else
      std::ofstream(name) << "data";
    MakeWatches(1);
    SetCards(0, "/m/a.qmc", {{(dir_ + "/in*.txt").c_str(), 0, 1}}, 1);
    PrepareWatchSlot(0, &W(0));
    Event({{0, name, "x", r.kind}});
    auto p = Pending();
    EXPECT_EQ(p.size(), r.queued ? 1u : 0u);
    EXPECT_EQ(ttr[0].dwRunning, r.queued ? 1u : 0u);
    // Rows must not see each other's queue or counters, so the fixture is rebuilt here. The
    // framework's own TearDown then cleans up what the last SetUp made.
    TearDown();
    SetUp();
  }
}

TEST_F(TriggerCallback, SameFileTwiceForAPendingRunIsIgnored) {
  MakeWatches(1);
  SetCards(0, "/m/a.qmc", {{"/d/a*.txt", 0, 1}, {"/d/b*.txt", 0, 1}}, 1);
  PrepareWatchSlot(0, &W(0));
  Event({{0, "/d/a1.txt", "1"}});
  // The queued run already holds this file for card 0, so the repeat neither opens a second run
  // nor counts as the missing input. The run goes on waiting for a b file and stays unready.
  Event({{0, "/d/a1.txt", "1"}});
  auto p = Pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]->bReady, 0u);
  EXPECT_EQ(ttr[0].dwRunning, 1u);
}

TEST_F(TriggerCallback, WildcardTextNamesTheWaitingInputsAndKeys) {
  MakeWatches(1);
  SetCards(0, "/m/a.qmc", {{"/d/x_*.dat", 0, 1}, {"/d/in_?.dat", 0, 1}, {"dir*", 103, 1}}, 1);
  snprintf(W(0).pOutputCards[0].szCardName, 64, "/o/out_*.txt");
  PrepareWatchSlot(0, &W(0));
  // The text 0042 fills the masks of the cards still waiting. The whole text replaces even a
  // single "?", so "/d/in_?.dat" becomes "/d/in_0042.dat". The card of kind 103 gets only the bare
  // key, and index 3 is the output card, after the three inputs.
  Event({{0, "/d/x_0042.dat", "0042"}});
  auto p = Pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_STREQ(p[0]->pIO[1].szName, "/d/in_0042.dat");
  EXPECT_STREQ(p[0]->pIO[2].szName, "0042");
  EXPECT_EQ(p[0]->pIO[2].dwKeyLen, 4u);
  EXPECT_STREQ(p[0]->pIO[3].szName, "/o/out_0042.txt");
  // An adapter trigger with another key does not join that run; the right key does.
  Event({{2, "dir9", "9999"}});
  EXPECT_EQ(Pending().size(), 2u);
  Event({{2, "dir0042", "0042"}});
  p = Pending();
  ASSERT_EQ(p.size(), 2u);
  // The run opened by key 9999 has card 2 but no card 0, so only the run that took both x_0042.dat
  // and dir0042 is counted.
  int joined = 0;
  for (THREADPARAM *r : p)
    if (r->pIO[0].bPresent && r->pIO[2].bPresent) ++joined;
  EXPECT_EQ(joined, 1);
}

TEST_F(TriggerCallback, WildcardTextWithADirectoryIsRefusedForNames) {
  MakeWatches(1);
  SetCards(0, "/m/a.qmc", {{"/d/x_*.dat", 0, 1}, {"/d/in_?.dat", 0, 1}}, 1);
  PrepareWatchSlot(0, &W(0));
  // A text of ".." or one with a slash could make a name that points into another directory, such
  // as "/d/in_a/b.dat". The run is still queued, but its waiting card keeps the mask.
  Event({{0, "/d/x_..dat", ".."}});
  auto p = Pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_STREQ(p[0]->pIO[1].szName, "/d/in_?.dat");
  Event({{0, "/d/x_a/b.dat", "a/b"}});
  p = Pending();
  ASSERT_EQ(p.size(), 2u);
  for (THREADPARAM *r : p) EXPECT_STREQ(r->pIO[1].szName, "/d/in_?.dat");
}

TEST_F(TriggerCallback, OnceOnlyWatchTakesItsFirstRunOnly) {
  MakeWatches(1);
  SetCards(0, "/m/a.qmc", {{"/d/a*.txt", 0, 1}}, 1);
  W(0).tt.dwTimeOptions = 1;
  PrepareWatchSlot(0, &W(0));
  // These fields are set after PrepareWatchSlot because it fills them itself. With bByName at 1
  // the run goes on the by-name list, where Pending looks.
  ttr[0].bByName = 1;
  ttr[0].tNextRun = 0; // its slot has passed
  Event({{0, "/d/a1.txt", "1"}});
  Event({{0, "/d/a2.txt", "2"}});
  auto p = Pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]->bReady, 1u);
  // The first file uses up the single run and leaves the mark at 2; a2.txt then finds it used and
  // queues nothing.
  EXPECT_EQ(ttr[0].wRunOnce, 2);
}

TEST_F(TriggerCallback, AllOrNoneWatchMarksReadyButWaitsForItsSlot) {
  MakeWatches(1);
  SetCards(0, "/m/a.qmc", {{"/d/a.txt", 0, 1}}, 1);
  W(0).tt.dwTimeOptions = 0x10;
  W(0).tt.wInterval = 1;
  W(0).tt.wIntervalUnit = 3;
  PrepareWatchSlot(0, &W(0));
  // The option 0x10 must have given mode 1, or the checks below would be testing another kind of
  // watch.
  ASSERT_EQ(ttr[0].wTriggerMode, 1);
  Event({{0, "/d/a.txt", nullptr}});
  auto p = Pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]->bReady, 1u);
  // Ready means only that the inputs are there. The start is held back by tNotBefore, which takes
  // the watch's next slot.
  EXPECT_EQ(p[0]->tNotBefore, ttr[0].tNextRun);
}

TEST_F(TriggerCallback, StoppingOrPausedQueuesNothing) {
  MakeWatches(1);
  SetCards(0, "/m/a.qmc", {{"/d/a.txt", 0, 1}}, 1);
  PrepareWatchSlot(0, &W(0));
  // Each flag is tried alone, so neither can hide a failure of the other. Events that arrive
  // meanwhile are dropped, not kept: nothing is queued once the flags are clear. SetUp does not
  // reset bReallyPaused, so it must be cleared here.
  gnStopLauncher = 1;
  Event({{0, "/d/a.txt", nullptr}});
  gnStopLauncher = 0;
  bReallyPaused = 1;
  Event({{0, "/d/a.txt", nullptr}});
  bReallyPaused = 0;
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(ttr[0].dwRunning, 0u);
}

// Among many queued runs an arrival joins the one that waits for its name or key, a file a run
// already holds is a duplicate wherever that run stands, and an unknown name makes a new run.
TEST_F(TriggerCallback, AnArrivalFindsItsRunAmongManyQueued) {
  MakeWatches(1);
  SetCards(0, "/m/a.qmc", {{"/d/x_*.dat", 0, 1}, {"/d/in_?.dat", 0, 1}, {"dir*", 103, 1}}, 1);
  PrepareWatchSlot(0, &W(0));
  const int kRuns = 60;
  // Pads to four digits, so 7 gives "0007". The subtraction is unsigned, so numbers of more than
  // four digits must not be passed.
  auto key = [](int i) {
    std::string k = std::to_string(i);
    return std::string(4 - k.size(), '0') + k;
  };
  // Every queued run already has its card 0, so each new x file opens a run of its own.
  for (int i = 0; i < kRuns; ++i) Event({{0, "/d/x_" + key(i) + ".dat", key(i).c_str()}});
  ASSERT_EQ(Pending().size(), static_cast<size_t>(kRuns));

  struct Step {
    uint16_t card;
    std::string name;
    std::string wild;
    int run;     // the queued run (by its key) that must hold the file afterwards, -1: a new run
    size_t runs; // queued runs afterwards
  } steps[] = {
      {1, "/d/in_0041.dat", "0041", 41, kRuns},
      {2, "dir0017", "0017", 17, kRuns},
      {1, "/d/in_0041.dat", "0041", 41, kRuns},    // already held: ignored
      {0, "/d/x_0005.dat", "0005", 5, kRuns},      // already held: ignored
      {2, "dir0041", "0041", 41, kRuns},
      {2, "dir0017", "17", 17, kRuns},             // joined by its key, now held by name: ignored
      {1, "/d/in_0059.dat", "0059", 59, kRuns},
      {1, "/d/in_0000.dat", "0000", 0, kRuns},
      {2, "dir9999", "9999", -1, kRuns + 1},       // no run waits for that key
      {1, "/d/in_0017.dat", "0017", 17, kRuns + 1},
  };
  // The order of the steps matters, since each works on the queue the earlier ones left. The step
  // with key "17" matches no waiting "0017"; only the name dir0017, already held by run 17, keeps
  // it from opening a new run.
  for (const Step &s : steps) {
    Event({{s.card, s.name, s.wild.c_str()}});
    auto p = Pending();
    EXPECT_EQ(p.size(), s.runs) << s.name;
    // Exactly one holder shows both that the file was not lost and that it was not put into two
    // runs.
    int holders = 0;
    for (THREADPARAM *r : p) {
      if (!r->pIO[s.card].bPresent || s.name != r->pIO[s.card].szName) continue;
      ++holders;
      if (s.run >= 0) EXPECT_EQ(std::string(r->pIO[0].szName), "/d/x_" + key(s.run) + ".dat") << s.name;
      else EXPECT_EQ(r->pIO[0].bPresent, 0u) << s.name;
    }
    EXPECT_EQ(holders, 1) << s.name;
  }
  // Run 41 has all three inputs, 17 too; no other is complete.
  int ready = 0;
  // Runs 59 and 0 got their second file but no key, and the run for 9999 has nothing but its key,
  // so none of them may be ready.
  for (THREADPARAM *r : Pending())
    if (r->bReady) {
      ++ready;
      const std::string first = r->pIO[0].szName;
      EXPECT_TRUE(first == "/d/x_0041.dat" || first == "/d/x_0017.dat") << first;
    }
  EXPECT_EQ(ready, 2);
}

} // namespace
