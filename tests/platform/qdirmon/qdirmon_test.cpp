// qdirmon as a child process on two pipes: set-up records, queries, stop, and the protocol's errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/qdirmon/dirmon_record.h"

namespace {

namespace fs = std::filesystem;

class Child {
 public:
  Child() {
    int toMon[2], fromMon[2];
    EXPECT_EQ(pipe2(toMon, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fromMon, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toMon[0], 0);
      dup2(fromMon[1], 1);
      execl(LVX_BIN_DIR "/qdirmon", "qdirmon", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toMon[0]);
    close(fromMon[1]);
    to_ = toMon[1];
    from_ = fromMon[0];
  }
  ~Child() {
    CloseInput();
    if (from_ >= 0) close(from_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Send(uint32_t command, uint32_t value, const std::string& text) {
    uint8_t buf[dirmon::kRecordSize];
    if (!dirmon::Encode({command, value, text}, buf)) return false;
    return SendRaw(buf);
  }
  bool SendRaw(const uint8_t (&buf)[dirmon::kRecordSize]) {
    return write(to_, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf);
  }
  void Setup(unsigned delay, const std::vector<std::string>& dirs) {
    ASSERT_TRUE(Send(dirmon::kCmdSetup, delay, ""));
    for (size_t i = 0; i < dirs.size(); ++i)
      ASSERT_TRUE(Send(i + 1 == dirs.size() ? dirmon::kCmdLastDir : dirmon::kCmdSetup,
                       static_cast<uint32_t>(dirs[i].size()), dirs[i]));
  }
  // One reply within timeoutMs; false when none came (or the pipe closed).
  bool Reply(dirmon::Record& r, int timeoutMs = 10000) {
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    uint8_t buf[dirmon::kRecordSize];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = read(from_, buf + got, sizeof buf - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return dirmon::Decode(buf, r);
  }
  void CloseInput() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }
  int Wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool reaped_ = false;
};

class QdirmonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    std::string base = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/qdirmon-XXXXXX");
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    for (const char* d : {"a", "b", "c"}) fs::create_directory(root_ + "/" + d);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Dir(const char* d) const { return root_ + "/" + d; }
  // Written beside the directory and renamed in, so the file appears whole: one change, not a
  // create and then a write that the monitor could see as two.
  static void Touch(const std::string& path) {
    fs::path target(path);
    const std::string outside = target.parent_path().parent_path().string() + "/" + target.filename().string() + ".new";
    { std::ofstream(outside) << "data"; }
    fs::rename(outside, path);
  }

  std::string root_;
};

// The monitor takes its first look at the directories at some moment after the set-up records; a file
// made before that moment is part of the picture, not a change. So a test first proves the monitor is
// watching: it answers one query while the test keeps adding files to one directory.
bool Synced(Child& mon, const std::string& dir, dirmon::Record& r) {
  if (!mon.Send(dirmon::kCmdQuery, 0, "")) return false;
  for (int i = 0; i < 200; ++i) {
    std::ofstream(dir + "/sync" + std::to_string(i)) << i;
    if (mon.Reply(r, 100)) return true;
  }
  return false;
}

// The next answer that is not about the sync directory (a late sync file may still be reported).
bool NextChange(Child& mon, dirmon::Record& r, const std::string& syncIndex, int timeoutMs = 10000) {
  for (;;) {
    if (!mon.Reply(r, timeoutMs)) return false;
    if (r.text != syncIndex) return true;
    if (!mon.Send(dirmon::kCmdQuery, 0, "")) return false;
  }
}

TEST_F(QdirmonTest, AnswersAQueryAfterAFileArrivesInTheSecondDirectory) {
  Child mon;
  mon.Setup(50, {Dir("a"), Dir("b")});
  dirmon::Record r;
  ASSERT_TRUE(Synced(mon, Dir("b"), r));
  EXPECT_NE(r.command, dirmon::kCmdStop);
  EXPECT_EQ(r.text, "1");
  EXPECT_EQ(r.value, 1u);

  ASSERT_TRUE(mon.Send(dirmon::kCmdStop, 0, ""));
  ASSERT_TRUE(NextChange(mon, r, "1"));
  EXPECT_EQ(r.command, dirmon::kCmdStop);
  EXPECT_EQ(mon.Wait(), 0);
}

TEST_F(QdirmonTest, AQueryWaitsForAChangeAndEachChangeIsReportedOnce) {
  Child mon;
  fs::create_directory(Dir("sync"));
  mon.Setup(50, {Dir("a"), Dir("b"), Dir("c"), Dir("sync")});
  dirmon::Record r;
  ASSERT_TRUE(Synced(mon, Dir("sync"), r));
  ASSERT_EQ(r.text, "3");
  Touch(Dir("c") + "/x");
  Touch(Dir("a") + "/y");
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(mon.Send(dirmon::kCmdQuery, 0, ""));
    ASSERT_TRUE(NextChange(mon, r, "3"));
    seen.insert(r.text);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"0", "2"}));
  // Nothing changed since: the next query is not answered until something does.
  ASSERT_TRUE(mon.Send(dirmon::kCmdQuery, 0, ""));
  EXPECT_FALSE(NextChange(mon, r, "3", 400)) << "unexpected answer " << r.text;
  Touch(Dir("b") + "/z");
  ASSERT_TRUE(NextChange(mon, r, "3"));
  EXPECT_EQ(r.text, "1");
  // A stop while a query waits ends the conversation with the shutting-down reply.
  ASSERT_TRUE(mon.Send(dirmon::kCmdQuery, 0, ""));
  ASSERT_TRUE(mon.Send(dirmon::kCmdStop, 0, ""));
  ASSERT_TRUE(NextChange(mon, r, "3"));
  EXPECT_EQ(r.command, dirmon::kCmdStop);
  EXPECT_EQ(mon.Wait(), 0);
}

TEST_F(QdirmonTest, ADirectoryMadeLaterIsFoundByScanning) {
  Child mon;
  mon.Setup(20, {Dir("a"), Dir("later")});
  dirmon::Record r;
  ASSERT_TRUE(Synced(mon, Dir("a"), r));
  ASSERT_TRUE(mon.Send(dirmon::kCmdQuery, 0, ""));
  fs::create_directory(Dir("later"));
  ASSERT_TRUE(NextChange(mon, r, "0"));
  EXPECT_EQ(r.text, "1");
  ASSERT_TRUE(mon.Send(dirmon::kCmdQuery, 0, ""));
  Touch(Dir("later") + "/f");
  ASSERT_TRUE(NextChange(mon, r, "0"));
  EXPECT_EQ(r.text, "1");
}

TEST_F(QdirmonTest, EndOfInputEndsTheMonitor) {
  Child mon;
  mon.Setup(50, {Dir("a")});
  ASSERT_TRUE(mon.Send(dirmon::kCmdQuery, 0, ""));
  mon.CloseInput();
  EXPECT_EQ(mon.Wait(), 0);
}

TEST_F(QdirmonTest, ProtocolErrorsEndWithTheShuttingDownReply) {
  dirmon::Record r;
  {
    Child mon;  // the first record must give the scan delay
    ASSERT_TRUE(mon.Send(dirmon::kCmdQuery, 0, ""));
    ASSERT_TRUE(mon.Reply(r));
    EXPECT_EQ(r.command, dirmon::kCmdStop);
    EXPECT_EQ(mon.Wait(), 2);
  }
  {
    Child mon;  // a directory name without its terminator inside the 1000 bytes
    ASSERT_TRUE(mon.Send(dirmon::kCmdSetup, 50, ""));
    uint8_t buf[dirmon::kRecordSize];
    std::memset(buf, 'd', sizeof buf);
    buf[0] = dirmon::kCmdLastDir;
    buf[1] = buf[2] = buf[3] = 0;
    buf[4] = 0xE8;
    buf[5] = 0x03;
    buf[6] = buf[7] = 0;
    ASSERT_TRUE(mon.SendRaw(buf));
    ASSERT_TRUE(mon.Reply(r));
    EXPECT_EQ(r.command, dirmon::kCmdStop);
    EXPECT_EQ(mon.Wait(), 2);
  }
  {
    Child mon;  // a stop before any directory
    ASSERT_TRUE(mon.Send(dirmon::kCmdSetup, 50, ""));
    ASSERT_TRUE(mon.Send(dirmon::kCmdStop, 0, ""));
    ASSERT_TRUE(mon.Reply(r));
    EXPECT_EQ(r.command, dirmon::kCmdStop);
    EXPECT_EQ(mon.Wait(), 0);
  }
}

TEST(DirmonRecord, LayoutIsByteExact) {
  uint8_t buf[dirmon::kRecordSize];
  ASSERT_TRUE(dirmon::Encode({5, 0x01020304, "/d"}, buf));
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[4], 4);
  EXPECT_EQ(buf[7], 1);
  EXPECT_EQ(buf[8], '/');
  EXPECT_EQ(buf[10], 0);
  EXPECT_FALSE(dirmon::Encode({5, 0, std::string(1000, 'x')}, buf));  // no room for the terminator
  EXPECT_TRUE(dirmon::Encode({5, 0, std::string(999, 'x')}, buf));
}

}  // namespace
