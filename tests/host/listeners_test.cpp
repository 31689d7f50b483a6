// Adapter listeners through the real trigger table: a local-file adapter listener fires for files
// that arrive, holds them while paused and delivers them on resume; the slot table grows by 50;
// no template file is ever written into the working directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <lvx/map_host.h>

#include "runctl/adapter_listeners.h"

namespace {

// One recorded callback. The texts are copied, so a record does not depend on how long the
// callback's pointers stay valid.
struct Call {
  int id;
  std::string adapter;
  std::string text;
};

// Guards gCalls, which callbacks fill while a test waits on gCv.
std::mutex gMutex;
std::condition_variable gCv;
std::vector<Call> gCalls;

// Null texts are stored as empty strings, because a std::string must not be built from a null
// pointer.
void Record(int id, const char *adapter, const char *text) {
  std::lock_guard<std::mutex> lock(gMutex);
  gCalls.push_back({id, adapter ? adapter : "", text ? text : ""});
  gCv.notify_all();
}

// Waits until count calls were recorded (generous time-out); returns what was recorded.
std::vector<Call> WaitCalls(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::unique_lock<std::mutex> lock(gMutex);
  // A time-out is not reported here: the caller has to check the size of the returned copy.
  gCv.wait_for(lock, limit, [&] { return gCalls.size() >= count; });
  return gCalls;
}

void ClearCalls() {
  std::lock_guard<std::mutex> lock(gMutex);
  gCalls.clear();
}

// An empty TMPDIR counts as unset. mkdtemp writes the final name into its argument, hence the
// writable buffer with its own terminator. An empty result means failure.
std::string MakeTempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/listen_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? buf.data() : "";
}

// A file that appears whole: written beside the directory, then renamed in.
void Arrive(const std::string &dir, const std::string &name, const std::string &data) {
  std::string tmp = dir + "/../" + name + ".part";
  {
    // The inner block closes the stream, so all data is written out before the rename. The
    // temporary name lies next to the directory because rename works only within one file system.
    std::ofstream f(tmp, std::ios::binary);
    f << data;
  }
  ASSERT_EQ(rename(tmp.c_str(), (dir + "/" + name).c_str()), 0);
}

class ListenerTest : public ::testing::Test {
 protected:
  // The working directory is kept apart from the inbox and the temporary directory, so that a test
  // can demand that nothing is created in it. The trigger table is set up before the listeners,
  // and the tear-down goes in reverse order.
  static void SetUpTestSuite() {
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    work_ = root_ + "/work";
    inbox_ = root_ + "/in";
    const std::string tmp = root_ + "/tmp";
    for (const auto &d : {work_, inbox_, tmp}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    setenv("LVX_HOME_DIR", root_.c_str(), 1);
    setenv("LVX_TMP_DIR", tmp.c_str(), 1);
    ASSERT_EQ(chdir(work_.c_str()), 0);
    ASSERT_EQ(InitPAPI(nullptr), 0);
    ASSERT_EQ(InitListeners(), 0);
  }
  static void TearDownTestSuite() {
    ExitListeners();
    ExitPAPI();
    if (chdir("/") == 0) {
      std::string cmd = "rm -rf '" + root_ + "'";
      (void)!system(cmd.c_str());
    }
  }
  void SetUp() override { ClearCalls(); }

  static std::string root_, work_, inbox_;
};
std::string ListenerTest::root_, ListenerTest::work_, ListenerTest::inbox_;

TEST_F(ListenerTest, FileListenerFiresPausesAndResumesWithoutLoss) {
  const int id = RegisterAdapterListener("LFILE", (inbox_ + "/*.txt").c_str(), Record);
  ASSERT_GE(id, 1);

  Arrive(inbox_, "a.txt", "first");
  auto calls = WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, id);
  EXPECT_EQ(calls[0].adapter, "LFILE");
  EXPECT_EQ(calls[0].text, inbox_ + "/a.txt");

  ASSERT_EQ(PauseAdapterListener(id), 0);
  Arrive(inbox_, "b.txt", "second");
  Arrive(inbox_, "c.txt", "third");
  Arrive(inbox_, "skip.dat", "not matched");
  // Asking for a second call that must not come makes this wait run its full 2.5 seconds, which
  // gives a wrong delivery time to show up.
  EXPECT_EQ(WaitCalls(2, std::chrono::milliseconds(2500)).size(), 1u) << "a paused listener was called";

  ASSERT_EQ(ResumeAdapterListener(id), 0);
  calls = WaitCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  // The two held files may be delivered in either order, so their names are sorted before the
  // comparison.
  std::vector<std::string> texts{calls[1].text, calls[2].text};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{inbox_ + "/b.txt", inbox_ + "/c.txt"}));
  EXPECT_EQ(calls[1].id, id);

  ASSERT_EQ(UnregisterAdapterListener(id), 0);
  Arrive(inbox_, "d.txt", "after removal");
  // This count also shows that skip.dat was not delivered late, after the resume.
  EXPECT_EQ(WaitCalls(4, std::chrono::milliseconds(2500)).size(), 3u) << "a removed listener was called";
  EXPECT_EQ(UnregisterAdapterListener(id), -1);
  EXPECT_EQ(PauseAdapterListener(id), -1);
  EXPECT_EQ(ResumeAdapterListener(id), -1);
  // Ids start at 1, so 0 is refused just like an id already removed.
  EXPECT_EQ(PauseAdapterListener(0), -1);
}

TEST_F(ListenerTest, SlotTableGrowsBy50AndIdsAreReused) {
  // Anything created in the working directory during registration shows here.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, work_.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0);

  const int before = lfiCnt;
  // An unknown adapter gives 0 instead of an id and takes up no slot.
  EXPECT_EQ(RegisterAdapterListener("NOSUCHADAPTER", "x", Record), 0);
  EXPECT_EQ(lfiCnt, before);

  std::vector<int> ids;
  for (int i = 0; i < 120; ++i) {
    std::string dir = root_ + "/quiet" + std::to_string(i % 7);
    int id = RegisterAdapterListener("lfile", (dir + "/*.none").c_str(), Record);
    ASSERT_GE(id, 1) << "registration " << i;
    ids.push_back(id);
    // The table grows only when it is full: the 51st listener takes it from 50 to 100 slots, the
    // 101st from 100 to 150.
    if (lfiCnt == 51) {
      EXPECT_EQ(lfiMax, 100);
    }
    if (lfiCnt == 101) {
      EXPECT_EQ(lfiMax, 150);
    }
  }
  EXPECT_EQ(lfiCnt, before + 120);
  EXPECT_GE(lfiMax, 150);
  EXPECT_EQ(ids.front(), before + 1);
  EXPECT_EQ(ids[50], before + 51);

  // The freed slot is the next one handed out, under the same id. The list of ids therefore stays
  // correct, and the loop at the end also removes the replacement.
  ASSERT_EQ(UnregisterAdapterListener(ids[2]), 0);
  EXPECT_EQ(RegisterAdapterListener("LFILE", (root_ + "/quiet0/*.none").c_str(), Record), ids[2]);

  alignas(inotify_event) char buf[4096];
  std::vector<std::string> created;
  // The watch does not block, so read fails once no events are left and the loop ends. Each event
  // is a header followed by ev->len bytes of name, and the step must cover both.
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
    for (char *p = buf; p < buf + n;) {
      auto *ev = reinterpret_cast<inotify_event *>(p);
      if (ev->len) created.emplace_back(ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  close(watch);
  // The message is built only if the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(created.empty()) << "first file created in the working directory: " << created.front();
  EXPECT_NE(access((work_ + "/zyxwvu").c_str(), F_OK), 0);

  for (int id : ids) UnregisterAdapterListener(id);
  EXPECT_EQ(lfiCnt, before);
}

TEST_F(ListenerTest, CallbackSkipsEntriesOfUnknownSlotsAndGoesOn) {
  const int first = RegisterAdapterListener("LFILE", (root_ + "/never1/*.x").c_str(), Record);
  const int second = RegisterAdapterListener("LFILE", (root_ + "/never2/*.x").c_str(), Record);
  ASSERT_GE(first, 1);
  ASSERT_GE(second, 1);
  // Registered and removed at once, to get a slot number that lies inside the table but has no
  // listener.
  const int freed = RegisterAdapterListener("LFILE", (root_ + "/never3/*.x").c_str(), Record);
  ASSERT_EQ(UnregisterAdapterListener(freed), 0);

  std::string texts[4] = {"to a free slot", "one", "past the table", "two"};
  TriggerCombo entries[4] = {};
  // Entries name the slot counted from 0, which is the listener's id minus 1; 9999 lies beyond the
  // table.
  const uint16_t watches[4] = {static_cast<uint16_t>(freed - 1), static_cast<uint16_t>(first - 1), 9999,
                               static_cast<uint16_t>(second - 1)};
  for (int i = 0; i < 4; ++i) {
    entries[i].dwType = 101;
    entries[i].pszName = texts[i].c_str();
    entries[i].wWatch = watches[i];
  }
  TriggerEvent event = {};
  event.dwSize = sizeof event;
  event.dwCount = 4;
  event.dwType = 101;
  event.pCombos = entries;
  // Called directly with one event of four entries. The first and third have no listener, and
  // skipping them must not stop the second and fourth from being delivered in order.
  lfCallback(&event);

  auto calls = WaitCalls(2, std::chrono::milliseconds(100));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, first);
  EXPECT_EQ(calls[0].text, "one");
  EXPECT_EQ(calls[1].id, second);
  EXPECT_EQ(calls[1].text, "two");
  UnregisterAdapterListener(first);
  UnregisterAdapterListener(second);
}

}  // namespace
