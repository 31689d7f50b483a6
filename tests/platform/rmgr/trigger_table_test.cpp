// The trigger table through its public calls: real directories, real files, real threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rmgr/rmgr.h"
#include "rmgr_test_support.h"

namespace {

using namespace std::chrono_literals;
using rmgrtest::makeCard;
using rmgrtest::makeWatchObject;
using rmgrtest::writeFile;

// A copy of one combo and its event, so that tests can look at the values after the callback has
// returned. wildNull keeps a null wild text apart from an empty one.
struct Seen {
  uint32_t eventType = 0;
  uint32_t count = 0;
  uint32_t comboType = 0;
  std::string name;
  bool wildNull = true;
  std::string wild;
  uint32_t wildLen = 0;
  uint16_t watch = 0;
  uint16_t card = 0;
  uint32_t fileKind = 0;
};

// gMu guards gSeen, which callbacks append to while the test reads it; every access takes the
// lock. The counters and switches beside it are atomic because callbacks use them outside the
// lock.
std::mutex gMu;
std::condition_variable gCv;
std::vector<Seen> gSeen;
std::atomic<int> gStatusAnswer{1};
std::atomic<int> gStatusCalls{0};
std::atomic<bool> gBlock{false};
std::atomic<int> gInCallback{0};
std::thread::id gThresholdThread;
std::atomic<RMHANDLE> gDestroyInCallback{0};
std::atomic<int> gDestroyResult{1};

// Records the event first, then destroys the table if asked, wakes the waiting test and finally
// stays inside while gBlock is set. A test can therefore see an event as reported while its
// callback is still running. gInCallback counts the callbacks now inside, which can be more than
// one.
void onTrigger(TriggerEvent* ev) {
  ++gInCallback;
  {
    std::lock_guard<std::mutex> lock(gMu);
    for (uint32_t i = 0; i < ev->dwCount; ++i) {
      const TriggerCombo& c = ev->pCombos[i];
      Seen s;
      s.eventType = ev->dwType;
      s.count = ev->dwCount;
      s.comboType = c.dwType;
      s.name = c.pszName ? c.pszName : "";
      s.wildNull = c.pszWildText == nullptr;
      // Uses the given length, so the comparison with the expected text covers dwWildLen as well.
      if (c.pszWildText) s.wild.assign(c.pszWildText, c.dwWildLen);
      s.wildLen = c.dwWildLen;
      s.watch = c.wWatch;
      s.card = c.wCard;
      s.fileKind = c.dwFileKind;
      gSeen.push_back(s);
    }
  }
  // The exchange hands the handle to one callback only; a second one running at the same time gets
  // 0 and does not destroy again.
  if (RMHANDLE h = gDestroyInCallback.exchange(0)) gDestroyResult = DestroyTable(h);
  gCv.notify_all();
  while (gBlock) std::this_thread::sleep_for(1ms);
  --gInCallback;
}

int onStatus() {
  ++gStatusCalls;
  return gStatusAnswer.load();
}

// Answers 1 for type 2 with value 7 alone, so the test can tell that both arguments arrived. The
// thread id is kept to show where the call was made.
int onThreshold(uint16_t type, uint32_t value) {
  gThresholdThread = std::this_thread::get_id();
  return type == 2 && value == 7 ? 1 : 0;
}

int onDetails(void*, uint32_t, uint32_t length) { return static_cast<int>(length); }

size_t seenCount() {
  std::lock_guard<std::mutex> lock(gMu);
  return gSeen.size();
}

// n is the total since SetUp, not the number of new events. Events that came before the call count
// too, as the predicate is checked before sleeping. Returns false if the limit passes first.
bool waitSeen(size_t n, std::chrono::milliseconds limit = 10s) {
  std::unique_lock<std::mutex> lock(gMu);
  return gCv.wait_for(lock, limit, [&] { return gSeen.size() >= n; });
}

// Longer than the settle time of files seen without a close, so anything due has been reported.
void quietPeriod() { std::this_thread::sleep_for(1200ms); }

void dropFile(const std::string& dir, const std::string& name, const std::string& content = "data") {
  // Writes under a .tmp name, which the table does not report, and renames afterwards. The final
  // name thus appears in one step with its content complete.
  std::string tmp = dir + "/" + name + ".tmp";
  writeFile(tmp, content);
  ASSERT_EQ(std::rename(tmp.c_str(), (dir + "/" + name).c_str()), 0);
}

class TriggerTableTest : public ::testing::Test {
 protected:
  // The callbacks are plain functions and keep their state in globals, so whatever an earlier test
  // left there has to be reset before the new table can call them.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(gMu);
      gSeen.clear();
    }
    gStatusAnswer = 1;
    gStatusCalls = 0;
    gBlock = false;
    ASSERT_FALSE(dir_.path.empty());
    hpt_ = InitTable(nullptr, nullptr);
    ASSERT_NE(hpt_, 0u);
    RmTriggerCallbacks cb{sizeof(RmTriggerCallbacks), onTrigger, onThreshold, onDetails, onStatus};
    ASSERT_EQ(RMSetCallbacks(hpt_, &cb), 0);
  }
  void TearDown() override {
    // Must come before DestroyTable, which waits for running callbacks: after a test that failed
    // while gBlock was set, the wait would not end.
    gBlock = false;
    // Tests that destroy the table themselves set hpt_ to 0 so that it is not destroyed twice.
    if (hpt_) {
      EXPECT_EQ(DestroyTable(hpt_), 0);
    }
    // The map objects go last, after the table that was armed with them.
    for (auto* o : objects_) qpiObjectDestroy(o);
  }
  // Watch with a plain input at card 0 and the file trigger at card 1.
  QPIOBJECT addWatch(const std::string& pattern) {
    std::vector<CARDINFO> cards = {makeCard(1, 0, true, false, dir_.path + "/other.dat"),
                                   makeCard(2, 0, true, true, pattern), makeCard(3, 0, false, false, "out.dat")};
    QPIOBJECT o = makeWatchObject(cards);
    // The position in this list is the watch number that events carry: the first addWatch is watch
    // 0.
    objects_.push_back(o);
    return o;
  }
  int arm() { return RMInitTriggers(static_cast<uint32_t>(objects_.size()), objects_.data()); }

  rmgrtest::TempDir dir_;
  RMHANDLE hpt_ = 0;
  std::vector<QPIOBJECT> objects_;
};

TEST_F(TriggerTableTest, RenamedFileReportedOnceWithWatchCardAndWildText) {
  // Does not match the dropped file. It is there to make the expected watch number 1, so a number
  // that was simply left at 0 would fail.
  addWatch(dir_.path + "/other_*.csv");
  addWatch(dir_.path + "/in_*.dat");
  ASSERT_EQ(arm(), 0);
  dropFile(dir_.path, "in_0042.dat");
  ASSERT_TRUE(waitSeen(1));
  // Waiting for one event proves only that it came; the quiet period gives a duplicate time to
  // show up before the count is checked.
  quietPeriod();
  std::lock_guard<std::mutex> lock(gMu);
  ASSERT_EQ(gSeen.size(), 1u);
  const Seen& s = gSeen[0];
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.comboType, LVX_TRIGGER_FILE);
  EXPECT_EQ(s.watch, 1);
  EXPECT_EQ(s.card, 1);
  EXPECT_EQ(s.name, dir_.path + "/in_0042.dat");
  EXPECT_FALSE(s.wildNull);
  // The part of the name that the star stood for: in_*.dat against in_0042.dat leaves 0042, four
  // characters.
  EXPECT_EQ(s.wild, "0042");
  EXPECT_EQ(s.wildLen, 4u);
}

TEST_F(TriggerTableTest, TmpNamesAndNonMatchingFilesAreNotReported) {
  // The pattern matches every name, so the .tmp file and the directory are left out by the table's
  // own rules and not by the pattern.
  addWatch(dir_.path + "/*");
  ASSERT_EQ(arm(), 0);
  writeFile(dir_.path + "/partial.tmp", "x");
  mkdir((dir_.path + "/subdir").c_str(), 0700);
  quietPeriod();
  EXPECT_EQ(seenCount(), 0u);
  // The same file becomes reportable as soon as it loses the .tmp ending; the rename is the
  // arrival.
  ASSERT_EQ(std::rename((dir_.path + "/partial.tmp").c_str(), (dir_.path + "/partial.csv").c_str()), 0);
  ASSERT_TRUE(waitSeen(1));
  std::lock_guard<std::mutex> lock(gMu);
  EXPECT_EQ(gSeen[0].name, dir_.path + "/partial.csv");
}

TEST_F(TriggerTableTest, FilesPresentAtStartAreReported) {
  // Written before arm(), so no change in the directory will announce them; the table has to look
  // at what is already there.
  writeFile(dir_.path + "/in_1.dat", "a");
  writeFile(dir_.path + "/in_2.dat", "b");
  addWatch(dir_.path + "/in_?.dat");
  ASSERT_EQ(arm(), 0);
  ASSERT_TRUE(waitSeen(2));
  quietPeriod();
  std::lock_guard<std::mutex> lock(gMu);
  ASSERT_EQ(gSeen.size(), 2u);
  std::vector<std::string> wild = {gSeen[0].wild, gSeen[1].wild};
  // Sorted because the order in which the two files are reported is not fixed.
  std::sort(wild.begin(), wild.end());
  EXPECT_EQ(wild, (std::vector<std::string>{"1", "2"}));
}

// The receiver refuses links on the table's word: a link renamed in, one made in place, and a
// plain file each say what they are.
TEST_F(TriggerTableTest, ArrivalsSayWhetherTheFileIsALink) {
  writeFile(dir_.path + "/target", "a");
  addWatch(dir_.path + "/in_*.dat");
  ASSERT_EQ(arm(), 0);
  dropFile(dir_.path, "in_file.dat");
  ASSERT_EQ(symlink((dir_.path + "/target").c_str(), (dir_.path + "/in_made.dat").c_str()), 0);
  ASSERT_EQ(symlink((dir_.path + "/target").c_str(), (dir_.path + "/link.tmp").c_str()), 0);
  ASSERT_EQ(std::rename((dir_.path + "/link.tmp").c_str(), (dir_.path + "/in_moved.dat").c_str()), 0);
  ASSERT_TRUE(waitSeen(3));
  quietPeriod();
  std::lock_guard<std::mutex> lock(gMu);
  ASSERT_EQ(gSeen.size(), 3u);
  for (const Seen& s : gSeen) {
    SCOPED_TRACE(s.name);
    // The wild texts are file, made and moved. Just the first was a regular file; the other two
    // must be reported as links, although their target is a regular file.
    EXPECT_EQ(s.fileKind, s.wild == "file" ? LVX_TRIGGER_KIND_REGULAR : LVX_TRIGGER_KIND_LINK);
  }
}

TEST_F(TriggerTableTest, ManyFilesEachReportedOnce) {
  addWatch(dir_.path + "/f*.dat");
  ASSERT_EQ(arm(), 0);
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (restrict) on "f" + std::to_string(i).
    std::string name = "f";
    name += std::to_string(i);
    name += ".dat";
    dropFile(dir_.path, name);
  }
  ASSERT_TRUE(waitSeen(n, 20s));
  quietPeriod();
  std::lock_guard<std::mutex> lock(gMu);
  ASSERT_EQ(gSeen.size(), static_cast<size_t>(n));
  std::set<std::string> names;
  for (const auto& s : gSeen) names.insert(s.name);
  // n events with n different names mean that each file came exactly once; the event count alone
  // would let a duplicate hide a missing file.
  EXPECT_EQ(names.size(), static_cast<size_t>(n));
}

TEST_F(TriggerTableTest, SameNameArrivingAgainAfterRemovalIsNew) {
  addWatch(dir_.path + "/in.dat");
  ASSERT_EQ(arm(), 0);
  dropFile(dir_.path, "in.dat");
  ASSERT_TRUE(waitSeen(1));
  // The removal must make the table forget the name; otherwise the second file would be taken for
  // the one already reported.
  ASSERT_EQ(std::remove((dir_.path + "/in.dat").c_str()), 0);
  dropFile(dir_.path, "in.dat");
  ASSERT_TRUE(waitSeen(2));
  std::lock_guard<std::mutex> lock(gMu);
  // A pattern without wildcards gives a null wild text and length 0, not an empty string.
  EXPECT_TRUE(gSeen[1].wildNull);
  EXPECT_EQ(gSeen[1].wildLen, 0u);
}

TEST_F(TriggerTableTest, NothingWhilePausedAllReportedAfterContinue) {
  addWatch(dir_.path + "/in_*.dat");
  ASSERT_EQ(arm(), 0);
  ASSERT_EQ(RMPauseTriggers(), 0);
  dropFile(dir_.path, "in_a.dat");
  dropFile(dir_.path, "in_b.dat");
  quietPeriod();
  EXPECT_EQ(seenCount(), 0u);
  ASSERT_EQ(RMContinueTriggers(), 0);
  // Arrivals during the pause are held back, not dropped: both files come through without being
  // touched again.
  ASSERT_TRUE(waitSeen(2));
}

TEST_F(TriggerTableTest, PausingOneWatchLeavesOthersRunning) {
  QPIOBJECT a = addWatch(dir_.path + "/a_*.dat");
  addWatch(dir_.path + "/b_*.dat");
  ASSERT_EQ(arm(), 0);
  ASSERT_EQ(RMPauseTrigger(a), 0);
  dropFile(dir_.path, "a_1.dat");
  dropFile(dir_.path, "b_1.dat");
  ASSERT_TRUE(waitSeen(1));
  quietPeriod();
  {
    std::lock_guard<std::mutex> lock(gMu);
    ASSERT_EQ(gSeen.size(), 1u);
    // Watch 1 is the b pattern; the a file is still waiting behind its pause.
    EXPECT_EQ(gSeen[0].watch, 1);
  }
  ASSERT_EQ(RMContinueTrigger(a), 0);
  ASSERT_TRUE(waitSeen(2));
  std::lock_guard<std::mutex> lock(gMu);
  // Continuing reports the file that arrived during the pause, now as the second event and for
  // watch 0.
  EXPECT_EQ(gSeen[1].watch, 0);
  EXPECT_EQ(gSeen[1].wild, "1");
}

TEST_F(TriggerTableTest, PauseDoesNotWaitForCallbackInProgress) {
  addWatch(dir_.path + "/in_*.dat");
  ASSERT_EQ(arm(), 0);
  gBlock = true;
  dropFile(dir_.path, "in_1.dat");
  ASSERT_TRUE(waitSeen(1));
  // Runs on another thread so that the test can put a limit on the pause and does not get stuck in
  // it itself.
  auto pause = std::async(std::launch::async, [] { return RMPauseTriggers(); });
  ASSERT_EQ(pause.wait_for(5s), std::future_status::ready) << "pause waited for the blocked callback";
  EXPECT_EQ(pause.get(), 0);
  // The first callback is still inside, so the pause did return while it was running.
  EXPECT_EQ(gInCallback.load(), 1);
  // Callbacks overlap: a further arrival is not held back by the blocked callback.
  ASSERT_EQ(RMContinueTriggers(), 0);
  dropFile(dir_.path, "in_2.dat");
  // The second event arrives while the first callback is still blocked, so it must have been
  // delivered on another thread.
  ASSERT_TRUE(waitSeen(2));
  gBlock = false;
}

TEST_F(TriggerTableTest, StopsCallingBackOnceMapStatusAnswersZero) {
  addWatch(dir_.path + "/in_*.dat");
  ASSERT_EQ(arm(), 0);
  dropFile(dir_.path, "in_1.dat");
  ASSERT_TRUE(waitSeen(1));
  gStatusAnswer = 0;
  // Taken after the answer changed; a higher count later shows that the table did ask before it
  // stopped.
  int callsBefore = gStatusCalls.load();
  dropFile(dir_.path, "in_2.dat");
  dropFile(dir_.path, "in_3.dat");
  quietPeriod();
  EXPECT_GT(gStatusCalls.load(), callsBefore);
  // Answering 1 again does not start the reports anew: in_4.dat stays unreported too and the total
  // remains 1.
  gStatusAnswer = 1;
  dropFile(dir_.path, "in_4.dat");
  quietPeriod();
  EXPECT_EQ(seenCount(), 1u);
}

TEST_F(TriggerTableTest, DirectoryCreatedLaterIsWatchedByRescan) {
  std::string later = dir_.path + "/later";
  addWatch(later + "/in_*.dat");
  // Arming succeeds although the directory does not exist yet, so a missing directory is no error
  // in the trigger text.
  ASSERT_EQ(arm(), 0);
  ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
  dropFile(later, "in_7.dat");
  ASSERT_TRUE(waitSeen(1));
  std::lock_guard<std::mutex> lock(gMu);
  EXPECT_EQ(gSeen[0].name, later + "/in_7.dat");
  EXPECT_EQ(gSeen[0].wild, "7");
}

TEST_F(TriggerTableTest, DestroyTableWaitsForCallbackAndStopsReporting) {
  addWatch(dir_.path + "/in_*.dat");
  ASSERT_EQ(arm(), 0);
  gBlock = true;
  dropFile(dir_.path, "in_1.dat");
  ASSERT_TRUE(waitSeen(1));
  auto destroy = std::async(std::launch::async, [h = hpt_] { return DestroyTable(h); });
  // The timeout is the wanted result: with the callback held, destroying must still be waiting
  // after 300 ms.
  EXPECT_EQ(destroy.wait_for(300ms), std::future_status::timeout);
  gBlock = false;
  ASSERT_EQ(destroy.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(destroy.get(), 0);
  EXPECT_EQ(gInCallback.load(), 0);
  // Keeps TearDown from destroying the table again, and makes the last check below a call with
  // handle 0, which is refused.
  hpt_ = 0;
  dropFile(dir_.path, "in_2.dat");
  quietPeriod();
  EXPECT_EQ(seenCount(), 1u);
  EXPECT_EQ(DestroyTable(hpt_), -1);
}

TEST_F(TriggerTableTest, DestroyTableFromItsOwnCallbackIsSafe) {
  addWatch(dir_.path + "/in_*.dat");
  ASSERT_EQ(arm(), 0);
  // The first callback takes this handle and destroys the table from inside. If DestroyTable
  // waited for every callback here, it would wait for its own caller and not return.
  gDestroyInCallback = hpt_;
  dropFile(dir_.path, "in_1.dat");
  ASSERT_TRUE(waitSeen(1));
  while (gInCallback.load() != 0) std::this_thread::sleep_for(1ms);
  // The result starts at 1, so 0 shows that the call was made and succeeded.
  EXPECT_EQ(gDestroyResult.load(), 0);
  hpt_ = 0;
  dropFile(dir_.path, "in_2.dat");
  quietPeriod();
  EXPECT_EQ(seenCount(), 1u);
}

TEST_F(TriggerTableTest, BadTriggerTextIsRefused) {
  // A wildcard in the directory part is not accepted; just the file name may hold one. The refusal
  // comes when arming and leaves an error text.
  addWatch(dir_.path + "/d*/in.dat");
  EXPECT_NE(arm(), 0);
  EXPECT_STRNE(RMGetLastError(), "");
  EXPECT_NE(RMInitTriggers(1, nullptr), 0);
}

TEST_F(TriggerTableTest, AdapterEventHookDeliversTypeAndText) {
  addWatch(dir_.path + "/in_*.dat");
  ASSERT_EQ(arm(), 0);
  EXPECT_EQ(RMTestFireAdapterEvent(hpt_, 50, 0, 1, "x", nullptr), -1);  // not an adapter type
  // No file is involved: the hook passes type and texts straight to the trigger callback, and the
  // type 150 appears both in the event and in its combo.
  ASSERT_EQ(RMTestFireAdapterEvent(hpt_, 150, 0, 1, "msg-17", "17"), 0);
  ASSERT_TRUE(waitSeen(1));
  std::lock_guard<std::mutex> lock(gMu);
  EXPECT_EQ(gSeen[0].eventType, 150u);
  EXPECT_EQ(gSeen[0].comboType, 150u);
  EXPECT_EQ(gSeen[0].name, "msg-17");
  EXPECT_EQ(gSeen[0].wild, "17");
}

TEST_F(TriggerTableTest, ThresholdAndDetailsHooksCallFromOwnThread) {
  EXPECT_EQ(RMTestCallThreshold(hpt_, 2, 7), 1);
  // The callback has run by the time the hook returns, but on a thread other than the caller's.
  EXPECT_NE(gThresholdThread, std::this_thread::get_id());
  const char buf[12] = "details";
  // The whole 12-byte array is passed, including the zero bytes after the text, so the answer is
  // 12 and not 7.
  EXPECT_EQ(RMTestCallDetails(hpt_, buf, sizeof buf), 12);
  EXPECT_EQ(RMTestCallThreshold(0, 2, 7), -1);
}

TEST_F(TriggerTableTest, DetailsFramedWithOneRecordPerTrigger) {
  addWatch(dir_.path + "/in_*.dat");
  addWatch(dir_.path + "/x_*.dat");
  ASSERT_EQ(arm(), 0);
  uint32_t len = 0;
  void* d = RMGetDetails(hpt_, 3, 99, &len, 0);
  ASSERT_NE(d, nullptr);
  const auto* p = static_cast<const unsigned char*>(d);
  // Reads four bytes with the highest first. The expected length 560 is stored as 0, 0, 2, 48,
  // which gives 2 * 256 + 48.
  auto be32 = [&](size_t off) {
    return static_cast<uint32_t>(p[off]) << 24 | static_cast<uint32_t>(p[off + 1]) << 16 |
           static_cast<uint32_t>(p[off + 2]) << 8 | p[off + 3];
  };
  // The 16-byte header holds the total length, the requested type 3, the number of records and the
  // 99 passed in the call. One 272-byte record per trigger follows, so two watches give 16 + 544 =
  // 560 bytes.
  EXPECT_EQ(be32(0), len);
  EXPECT_EQ(be32(4), 3u);
  EXPECT_EQ(be32(8), 2u);
  EXPECT_EQ(be32(12), 99u);
  EXPECT_EQ(len, 16u + 2u * 272u);
  RMFreeDetails(d);
  EXPECT_EQ(RMGetDetails(0, 3, 0, &len, 0), nullptr);
  // A refused call also sets the length to 0, so the 560 from the call before does not linger.
  EXPECT_EQ(len, 0u);
}

}  // namespace
