// Pending-run lists of a watch: order, refusals and the high/low marks.
#include "run_road_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/pending_queue.h"
#include "core/thread_param.h"

namespace {

class PendingQueue : public WatchTableTest {
protected:
  // A heap request of watch w whose first input is named name with card type type.
  THREADPARAM *Request(uint32_t w, const std::string &name, uint16_t type = 0) {
    THREADPARAM *tp = static_cast<THREADPARAM *>(calloc(1, sizeof(THREADPARAM)));
    EXPECT_EQ(AllocThreadParam(tp, W(w).wNumInputs, W(w).wNumOutputs), 1);
    tp->dwWatch = w;
    tp->wInputs = W(w).wNumInputs;
    tp->wOutputs = W(w).wNumOutputs;
    tp->pszMapFile = W(w).szMapFile;
    snprintf(tp->pIO[0].szName, sizeof tp->pIO[0].szName, "%s", name.c_str());
    tp->pIO[0].wCardType = type;
    tp->pIO[0].pszWildText = strdup("wild");
    tp->bHeap = 1;
    return tp;
  }
  std::vector<std::string> Names(uint32_t w) {
    std::vector<std::string> out;
    const TIMETORUN &t = ttr[w];
    const THREADPARAM *prev = nullptr;
    for (THREADPARAM *p = t.bByName ? t.pByNameHead : t.pPendingHead; p;
         p = t.bByName ? p->pNextByName : p->pNext) {
      EXPECT_EQ(t.bByName ? p->pPrevByName : p->pPrev, prev);
      prev = p;
      out.push_back(p->pIO[0].szName);
    }
    EXPECT_EQ(t.bByName ? t.pByNameTail : t.pPendingTail, prev);
    EXPECT_EQ(out.size(), t.dwPending);
    return out;
  }
  void Drain(uint32_t w) {
    TIMETORUN &t = ttr[w];
    for (THREADPARAM *p; (p = t.bByName ? t.pByNameHead : t.pPendingHead) != nullptr;) {
      UnlinkPendingThread(p, w);
      FreeThreadParam(p);
      free(p);
    }
  }
  void SetUp() override {
    WatchTableTest::SetUp();
    MakeWatches(1);
    SetCards(0, "/m/a.qmc", {{"/d/a*.txt", 0, 1}, {"/d/b*.txt", 0, 1}}, 1);
  }
  void TearDown() override {
    Drain(0);
    WatchTableTest::TearDown();
  }
};

TEST_F(PendingQueue, SingleSourceListKeepsArrivalOrder) {
  ttr[0].bByName = 1;
  for (const char *n : {"c", "a", "b"}) {
    THREADPARAM *copy = LinkPendingThread(Request(0, n), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->bPending, 1u);
    EXPECT_EQ(copy->bHeap, 1u);
    EXPECT_NE(copy->tQueued, 0u);
    EXPECT_STREQ(copy->pIO[0].pszWildText, "wild");
  }
  EXPECT_EQ(Names(0), (std::vector<std::string>{"c", "a", "b"}));
  // Unlink from the middle keeps both neighbours linked.
  THREADPARAM *mid = ttr[0].pByNameHead->pNextByName;
  UnlinkPendingThread(mid, 0);
  EXPECT_EQ(mid->pNextByName, nullptr);
  FreeThreadParam(mid);
  free(mid);
  EXPECT_EQ(Names(0), (std::vector<std::string>{"c", "b"}));
}

TEST_F(PendingQueue, NameOrderedListSortsByFirstTriggerInput) {
  for (const char *n : {"/d/a3.txt", "/d/a1.txt", "/d/a5.txt", "/d/a2.txt", "/d/a4.txt"})
    ASSERT_NE(LinkPendingThread(Request(0, n), 0), nullptr) << n;
  EXPECT_EQ(Names(0), (std::vector<std::string>{"/d/a1.txt", "/d/a2.txt", "/d/a3.txt", "/d/a4.txt", "/d/a5.txt"}));
  THREADPARAM *found = nullptr;
  EXPECT_EQ(FindPendingThreadByName(&found, "/d/a4.txt", 0, 0, 0), 1);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->pIO[0].szName, "/d/a4.txt");
  EXPECT_EQ(FindPendingThreadByName(&found, "/d/zz.txt", 0, 0, 0), 0);
}

// The list's halving walk on a plain copy of its names (steps stop at either end; after the step
// of one, one more look): where it inserts name, and whether it meets name on the way.
struct Walked {
  size_t at;
  bool met;
};
Walked Walk(const std::vector<std::string> &names, const std::string &name) {
  const size_t n = names.size();
  size_t s = (n + 1) / 2, pos = 0;
  bool forward = true, oneSeen = false, met = names[0] == name;
  for (;;) {
    pos = forward ? std::min(n - 1, pos + s) : (pos < s ? 0 : pos - s);
    met = met || names[pos] == name;
    forward = name >= names[pos];
    s = (s + 1) / 2;
    if (s != 1) continue;
    if (oneSeen) break;
    oneSeen = true;
  }
  return {forward ? pos + 1 : pos, met};
}

// Long name-ordered lists with runs leaving from the front and the middle: every insert lands where
// the walk over the names puts it (not always the sorted place), and a lookup finds a queued name
// exactly when the walk meets it; a name nobody has is never found.
TEST_F(PendingQueue, NameOrderedInsertsAndLookupsFollowTheWalkThroughRemovals) {
  std::vector<std::string> model;
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000u; };
  for (int step = 0; step < 1500; ++step) { // long enough to split the index's chunks of 512
    const uint32_t r = next();
    if (r % 5 == 0 && !model.empty()) {
      // a run leaves: mostly the head, sometimes one in the middle
      size_t at = r % 3 == 0 ? model.size() / 2 : 0;
      THREADPARAM *p = ttr[0].pPendingHead;
      for (size_t i = 0; i < at; ++i) p = p->pNext;
      UnlinkPendingThread(p, 0);
      FreeThreadParam(p);
      free(p);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      char name[32];
      snprintf(name, sizeof name, "/d/a%04u.txt", next() * 10 + next() % 10);
      if (std::find(model.begin(), model.end(), name) != model.end()) continue; // refused, covered above
      const size_t at = model.empty() ? 0 : Walk(model, name).at;
      ASSERT_NE(LinkPendingThread(Request(0, name, 1), 0), nullptr);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), name);
    }
    ASSERT_EQ(Names(0), model) << "step " << step;
    if (model.empty()) continue;
    const std::string &queued = model[next() % model.size()];
    THREADPARAM *found = nullptr;
    const int hit = FindPendingThreadByName(&found, queued.c_str(), 0, 0, 0);
    EXPECT_EQ(hit == 1, Walk(model, queued).met) << queued << " step " << step;
    if (hit == 1) {
      EXPECT_STREQ(found->pIO[0].szName, queued.c_str());
    }
    EXPECT_EQ(FindPendingThreadByName(&found, "/d/zz.txt", 0, 0, 0), 0);
  }
}

TEST_F(PendingQueue, SecondRunForTheSameFileIsRefusedButNotForAnAdapter) {
  ASSERT_NE(LinkPendingThread(Request(0, "/d/a1.txt"), 0), nullptr);
  EXPECT_EQ(LinkPendingThread(Request(0, "/d/a1.txt"), 0), nullptr);
  EXPECT_EQ(ttr[0].dwPending, 1u);
  Drain(0);
  ASSERT_NE(LinkPendingThread(Request(0, "KEY", 100), 0), nullptr);
  EXPECT_NE(LinkPendingThread(Request(0, "KEY", 100), 0), nullptr);
  EXPECT_EQ(ttr[0].dwPending, 2u);
}

TEST_F(PendingQueue, WithATimeEventInsertsMoveForward) {
  ttr[0].bTimeEvent = 1;
  for (const char *n : {"/d/a5.txt", "/d/a4.txt", "/d/a3.txt", "/d/a2.txt"})
    ASSERT_NE(LinkPendingThread(Request(0, n), 0), nullptr);
  EXPECT_EQ(Names(0), (std::vector<std::string>{"/d/a5.txt", "/d/a4.txt", "/d/a3.txt", "/d/a2.txt"}));
}

TEST_F(PendingQueue, HighMarkPausesAndLowMarkContinues) {
  W(0).dwInitPendingHigh = 3;
  W(0).dwInitPendingLow = 1;
  ttr[0].bByName = 1;
  LinkPendingThread(Request(0, "1"), 0);
  LinkPendingThread(Request(0, "2"), 0);
  EXPECT_EQ(ttr[0].bTriggerPaused, 0u);
  LinkPendingThread(Request(0, "3"), 0);
  EXPECT_EQ(ttr[0].bTriggerPaused, 1u);
  auto pop = [&] {
    THREADPARAM *p = ttr[0].pByNameHead;
    UnlinkPendingThread(p, 0);
    FreeThreadParam(p);
    free(p);
  };
  pop();
  EXPECT_EQ(ttr[0].bTriggerPaused, 1u); // two left, above the low mark
  pop();
  EXPECT_EQ(ttr[0].bTriggerPaused, 0u);
}

TEST_F(PendingQueue, HighMarkZeroNeverPauses) {
  W(0).dwInitPendingHigh = 0;
  W(0).dwInitPendingLow = 5;
  ttr[0].bByName = 1;
  for (int i = 0; i < 6; ++i) LinkPendingThread(Request(0, std::to_string(i)), 0);
  EXPECT_EQ(ttr[0].bTriggerPaused, 0u);
}

TEST_F(PendingQueue, UnlinkOfARequestNotListedChangesNothing) {
  ASSERT_NE(LinkPendingThread(Request(0, "/d/a1.txt"), 0), nullptr);
  THREADPARAM stray{};
  EXPECT_EQ(UnlinkPendingThread(&stray, 0), 1);
  EXPECT_EQ(ttr[0].dwPending, 1u);
  EXPECT_NE(ttr[0].pPendingHead, nullptr);
}

} // namespace
