// Engine maps run through the real I/O callback table: files, work space, bursts and echo data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "cardio/run_housekeeping.h"
#include "run_fixture.h"

using namespace cardio_test;

namespace {

// Gives each test a fresh directory for its map, data and work files. Runs go through MapRun
// without the clean-up step, so what a test finds on disk is what the engine and its I/O callbacks
// left.
class EngineRun : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir_); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(EngineRun, CopiesInputFileToOutputFile) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. The 5003 bytes then show that the copy is not stopped by zero or non-text bytes.
  data += std::string("\0\x01\xff", 3);
  WriteFile(Path("in.txt"), data);
  WriteFile(Path("m.qmc"), "map m\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n");
  MapRun r(Path("m.qmc"));
  ASSERT_TRUE(r.Prepare());
  EXPECT_EQ(0, r.Run((dir_ + "/w").c_str()));
  EXPECT_EQ(data, ReadFile(Path("out.txt")));
  // Every handle of the run was closed; card statuses are those the engine gave.
  IoState *s = r.state();
  // Records are numbered from 1, so entry 0 is left out.
  for (uint16_t i = 1; i < s->wIoCount; ++i) EXPECT_EQ(-1, s->pCardIo[i].fd) << "record " << i;
}

TEST_F(EngineRun, ExistingOutputIsEmptiedBeforeItIsWritten) {
  WriteFile(Path("in.txt"), "short");
  // The old content is longer than the new, so any of it left behind would show after "short".
  WriteFile(Path("out.txt"), "a much longer previous content");
  WriteFile(Path("m.qmc"), "map m\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n");
  MapRun r(Path("m.qmc"));
  ASSERT_TRUE(r.Prepare());
  EXPECT_EQ(0, r.Run((dir_ + "/w").c_str()));
  EXPECT_EQ("short", ReadFile(Path("out.txt")));
}

TEST_F(EngineRun, MissingInputFailsTheOpenAndMarksTheCard) {
  WriteFile(Path("m.qmc"), "map m\ninput 1 file nothere.txt\noutput 1 file out.txt\ncopy 1 1\n");
  MapRun r(Path("m.qmc"));
  ASSERT_TRUE(r.Prepare());
  EXPECT_EQ(12, r.Run((dir_ + "/w").c_str()));
  IoState *s = r.state();
  bool marked = false;
  // Searches the records instead of assuming an index: one with wIOType 0 must carry status 12,
  // the same code the run returned.
  for (uint16_t i = 1; i < s->wIoCount; ++i)
    if (s->pCardIo[i].wIOType == 0 && s->pCardIo[i].wStatus == 12) marked = true;
  EXPECT_TRUE(marked);
}

TEST_F(EngineRun, WorkSpaceInMemoryLeavesNoWorkFiles) {
  WriteFile(Path("in.txt"), "work space data");
  WriteFile(Path("m.qmc"),
            "map m\noption workfiles=memory\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n");
  MapRun r(Path("m.qmc"));
  ASSERT_TRUE(r.Prepare());
  ASSERT_EQ(1u, r.run()->bWorkInMemory);
  // No work prefix is given, which works because the map keeps its work space in memory.
  EXPECT_EQ(0, r.Run(nullptr));
  EXPECT_EQ("work space data", ReadFile(Path("out.txt")));
  std::vector<std::string> names = ListDir(dir_);
  std::sort(names.begin(), names.end());
  // Compares the whole listing, so any extra file fails the test, whatever its name. Sorting makes
  // the result independent of the order in which the directory is read.
  EXPECT_EQ((std::vector<std::string>{"in.txt", "m.qmc", "out.txt"}), names);
}

TEST_F(EngineRun, NormalWorkSpaceWritesWorkFilesUnderThePrefix) {
  WriteFile(Path("in.txt"), "work space data");
  WriteFile(Path("m.qmc"), "map m\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n");
  MapRun r(Path("m.qmc"));
  ASSERT_TRUE(r.Prepare());
  EXPECT_EQ(0, r.Run((dir_ + "/w").c_str()));
  std::vector<std::string> names = ListDir(dir_);
  // The prefix ends in "/w", and the first input's work file adds "I01" to it.
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "wI01"));
}

// A work area that nothing keeps or reports goes without its file: an input is read from its card,
// an output is held while it fits one chunk; everywhere else the work files still hold what the
// map read and wrote. Two steps read the same input, one of them changing the bytes.
TEST_F(EngineRun, WorkFilesOnlyWhereSomethingKeepsThem) {
  // One combination of settings and input size. setting is appended to the input card, pipe feeds
  // the input through a FIFO instead of a file, and workFile says whether wI01 must exist after
  // the run.
  struct Case {
    const char *what;
    bool deleteWork;
    const char *setting;
    size_t bytes;
    bool pipe;
    bool workFile;
  } cases[] = {
      {"one chunk, work files removed at the end", true, "", 100, false, false},
      {"several chunks, read again from the card", true, "", 150000, false, false},
      {"a pipe within one chunk", true, "", 100, true, false},
      {"a pipe past one chunk cannot be read again", true, "", 150000, true, true},
      {"work files kept after the run", false, "", 100, false, true},
      {"the card reuses its work area", true, " reuse=1", 100, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new directory, so files left by the previous one cannot satisfy or spoil
    // its checks. TearDown removes the last one.
    RemoveTree(dir_);
    dir_ = MakeTempDir();
    std::string data;
    // Every seventh byte is a newline and the others are lower-case letters, so subtracting 32
    // below gives exactly what the upper step should write.
    for (size_t i = 0; i < c.bytes; ++i) data += static_cast<char>(i % 7 == 6 ? '\n' : 'a' + i % 26);
    std::string upper = data;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return ch == '\n' ? ch : ch - 32; });
    std::thread writer;
    if (c.pipe) {
      ASSERT_EQ(0, mkfifo(Path("in.txt").c_str(), 0600));
      // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread of
      // its own while the map runs here. It uses c and data by reference and is joined before they
      // go out of scope.
      writer = std::thread([&] {
        int fd = open(Path("in.txt").c_str(), O_WRONLY);
        for (size_t at = 0; fd >= 0 && at < data.size();) {
          // A pipe may take fewer bytes than offered, so the loop moves on by the count written.
          // 150000 bytes usually need several rounds.
          ssize_t w = write(fd, data.data() + at, data.size() - at);
          if (w <= 0) break;
          at += static_cast<size_t>(w);
        }
        if (fd >= 0) close(fd);
      });
    } else {
      WriteFile(Path("in.txt"), data);
    }
    // The changing step comes first and the plain copy second. out1.txt can match the input only
    // if the copy sees the original bytes and not the upper-case ones.
    WriteFile(Path("m.qmc"), std::string("map m\ninput 1 file in.txt") + c.setting +
                                 "\noutput 1 file out1.txt\noutput 2 file out2.txt\ntransform 1 2 upper\ncopy 1 1\n");
    MapRun r(Path("m.qmc"));
    ASSERT_TRUE(r.Prepare());
    // These settings and the work path replace what Prepare left, and are in place before
    // MarkUnseenWorkAreas looks at the run.
    r.run()->bDeleteWorkFiles = r.run()->bUniqueWorkFiles = c.deleteWork;
    snprintf(r.run()->szWorkDir, sizeof r.run()->szWorkDir, "%s/w", dir_.c_str());
    MarkUnseenWorkAreas(r.run());
    EXPECT_EQ(0, r.Run((dir_ + "/w").c_str()));
    // The writer must have finished before its result is judged, and a thread that is still
    // joinable when destroyed would end the process.
    if (writer.joinable()) writer.join();
    EXPECT_EQ(data, ReadFile(Path("out1.txt")));
    EXPECT_EQ(upper, ReadFile(Path("out2.txt")));
    std::vector<std::string> names = ListDir(dir_);
    const bool made = std::find(names.begin(), names.end(), "wI01") != names.end();
    EXPECT_EQ(c.workFile, made);
    if (made) {
      EXPECT_EQ(data, ReadFile(Path("wI01")));
    }
    // Outputs beyond one chunk page into their work files, as do all where work files are kept.
    const bool outputsMade = !c.deleteWork || c.bytes > 65536;
    for (const char *name : {"wO01", "wO02"})
      EXPECT_EQ(outputsMade, std::find(names.begin(), names.end(), name) != names.end()) << name;
    if (outputsMade) {
      // Comparing inside EXPECT_TRUE keeps up to 150000 bytes of content out of a failure message.
      EXPECT_TRUE(data == ReadFile(Path("wO01")));
      EXPECT_TRUE(upper == ReadFile(Path("wO02")));
    }
    if (!c.deleteWork) continue;
    // The end of the run removes every work file it made (a reused work area stays).
    DeleteWorkFiles(r.run());
    names = ListDir(dir_);
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "wO01"));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "wO02"));
    // Only the reuse case has a setting, so wI01 must be present there and gone in the others.
    EXPECT_EQ(*c.setting != 0, std::find(names.begin(), names.end(), "wI01") != names.end());
  }
}

// A run that fails after writing hands its card nothing, whether the output waited in memory or in
// its work file; and a work directory that cannot take files still fails the run on its work files.
TEST_F(EngineRun, HeldOutputFollowsTheWorkFileRules) {
  // workDir is put between the test directory and "/w", and rc is the code expected from the run.
  struct Case {
    const char *what;
    bool deleteWork;
    const char *workDir;
    uint16_t rc;
  } cases[] = {
      {"work files kept, the step after the write fails", false, "", 30},
      {"work files removed, the step after the write fails", true, "", 30},
      {"work directory missing", true, "/none", 13},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir_);
    dir_ = MakeTempDir();
    WriteFile(Path("in.txt"), "data");
    // Code 30 belongs to the cases with a failing step. For them an exit that names a library
    // called nolib is added behind the copy, so the output has already been written when the run
    // fails.
    const bool fails = c.rc == 30;
    WriteFile(Path("m.qmc"), std::string("map m\ninput 1 file in.txt\noutput 1 file out.txt rollback=0\ncopy 1 1\n") +
                                 (fails ? "exit 1 nolib\n" : ""));
    MapRun r(Path("m.qmc"));
    ASSERT_TRUE(r.Prepare());
    r.run()->bDeleteWorkFiles = r.run()->bUniqueWorkFiles = c.deleteWork;
    // "/none" gives a path below a directory that nobody creates, so the work files cannot be
    // opened there.
    const std::string prefix = dir_ + c.workDir + "/w";
    snprintf(r.run()->szWorkDir, sizeof r.run()->szWorkDir, "%s", prefix.c_str());
    MarkUnseenWorkAreas(r.run());
    EXPECT_EQ(c.rc, r.Run(prefix.c_str()));
    if (fails) {
      EXPECT_EQ("", ReadFile(Path("out.txt")));
    }
  }
}

TEST_F(EngineRun, BurstInputReadInThreeBurstsGivesTheWholeOutput) {
  WriteFile(Path("in.txt"), "0123456789");
  WriteFile(Path("m.qmc"),
            "map m\nburst 4\ninput 1 file in.txt integral=0\noutput 1 file out.txt\ncopy 1 1\n");
  MapRun r(Path("m.qmc"));
  ASSERT_TRUE(r.Prepare());
  ASSERT_EQ(1u, r.run()->bBurstMode);
  EXPECT_EQ(0, r.Run((dir_ + "/w").c_str()));
  EXPECT_EQ("0123456789", ReadFile(Path("out.txt")));
  // Ten bytes in bursts of 4 make 4 + 4 + 2, three bursts, and the output must hold all of them in
  // order.
  EXPECT_EQ(3u, r.state()->dwBursts);
  EXPECT_EQ(1u, r.state()->bBursting);
}

TEST_F(EngineRun, EchoInputInMemoryReachesTheEchoOutput) {
  WriteFile(Path("m.qmc"),
            "map m\ninput 1 echo \"%lt;data;%gt;\"\noutput 1 echo \"%lt;data;%gt;\"\ncopy 1 1\n");
  MapRun r(Path("m.qmc"));
  // The first entry carries the input text for card 1; the second is an empty place for the
  // output, card 2, which the run fills.
  ASSERT_TRUE(r.Prepare({{"hello echo data", true, 1}, {"", false, 2}}));
  EXPECT_EQ(0, r.Run((dir_ + "/w").c_str()));
  MAPSTORUN *run = r.run();
  ASSERT_EQ(2u, run->nEcho);
  ASSERT_NE(nullptr, run->pEcho[1].pData);
  EXPECT_EQ("hello echo data", std::string(run->pEcho[1].pData, run->pEcho[1].dwLen));
  // The caller's input stays its own.
  EXPECT_EQ("hello echo data", std::string(run->pEcho[0].pData, run->pEcho[0].dwLen));
}

TEST_F(EngineRun, InlineEchoInputBecomesAnEntryAndIsCopied) {
  WriteFile(Path("m.qmc"), "map m\ninput 1 echo abc\noutput 1 echo \"%lt;data;%gt;\"\ncopy 1 1\n");
  MapRun r(Path("m.qmc"));
  ASSERT_TRUE(r.Prepare({{"", false, 2}}));
  MAPSTORUN *run = r.run();
  // The inline entry is appended after the caller's; order entries by card for the run.
  ASSERT_EQ(2u, run->nEcho);
  // Prepare put the inline text of card 1 behind the caller's entry for card 2. After the swap,
  // entry 0 is the input and entry 1 the output, as the checks below expect.
  std::swap(run->pEcho[0], run->pEcho[1]);
  EXPECT_EQ(1u, run->pEcho[0].bInline);
  // The text "abc" has moved to the entry, and the card itself now holds just the marker that
  // refers to it.
  EXPECT_STREQ(LVX_ECHO_MARKER, run->mlo.lpCards[0].szCardText);
  EXPECT_EQ(0, r.Run((dir_ + "/w").c_str()));
  ASSERT_NE(nullptr, run->pEcho[1].pData);
  EXPECT_EQ("abc", std::string(run->pEcho[1].pData, run->pEcho[1].dwLen));
}

TEST_F(EngineRun, BurstEchoOutputKeepsEveryBurst) {
  WriteFile(Path("in.txt"), "abcdefghij");
  WriteFile(Path("m.qmc"),
            "map m\nburst 3\ninput 1 file in.txt integral=0\noutput 1 echo \"%lt;data;%gt;\"\ncopy 1 1\n");
  MapRun r(Path("m.qmc"));
  ASSERT_TRUE(r.Prepare({{"", false, 2}}));
  EXPECT_EQ(0, r.Run((dir_ + "/w").c_str()));
  MAPSTORUN *run = r.run();
  // Ten letters in bursts of 3 make 3 + 3 + 3 + 1, four bursts. The echo entry must collect them
  // all instead of keeping the last one.
  EXPECT_EQ(4u, r.state()->dwBursts);
  ASSERT_NE(nullptr, run->pEcho[0].pData);
  EXPECT_EQ("abcdefghij", std::string(run->pEcho[0].pData, run->pEcho[0].dwLen));
}

TEST_F(EngineRun, RepeatedRunsAreIndependent) {
  WriteFile(Path("in.txt"), "repeat");
  WriteFile(Path("m.qmc"),
            "map m\noption workfiles=memory\ninput 1 file in.txt\noutput 1 echo \"%lt;data;%gt;\"\n"
            "output 2 file out.txt\ncopy 1 1\ncopy 1 2\n");
  // Each pass builds and destroys its own MapRun over the same files, so state left behind by one
  // run would show in a later one. ASSERT stops at the first bad pass.
  for (int i = 0; i < 20; ++i) {
    MapRun r(Path("m.qmc"));
    ASSERT_TRUE(r.Prepare({{"", false, 2}}));
    ASSERT_EQ(0, r.Run(nullptr));
    ASSERT_EQ("repeat", std::string(r.run()->pEcho[0].pData, r.run()->pEcho[0].dwLen));
  }
  EXPECT_EQ("repeat", ReadFile(Path("out.txt")));
}

}  // namespace

// Two processes writing one output with file locking on: the second meets the lock, waits its
// retries and fails.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace {

// Starts the lock writer program on a map, with its standard output sent to outFile, and returns
// its process id. The environment is changed after the fork, so the test process keeps its own.
pid_t StartWriter(const std::string &dir, const std::string &map, const std::string &outFile) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(outFile.c_str(), "w", stdout)) _exit(100);
    setenv("LVX_HOME_DIR", dir.c_str(), 1);
    setenv("LVX_TMP_DIR", (dir + "/tmp").c_str(), 1);
    setenv("LVX_FILE_LOCKING", "TRUE", 1);
    setenv("LVX_DEBUG", "TRUE", 1);
    execl(LVX_BIN_DIR "/cardio_lock_writer", "cardio_lock_writer", map.c_str(), (char *)nullptr);
    // execl returns only when it fails. _exit then leaves without running the exit handlers or
    // flushing the buffers copied from the test process; 100 and 101 tell the two failures apart.
    _exit(101);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A process ended by a signal has no exit status and gives -1, which matches no expected code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(EngineRun, SecondWriterMeetsTheLockAndFailsAfterItsRetries) {
  mkdir(Path("tmp").c_str(), 0700);
  WriteFile(Path("hold.qmc"),
            "map hold\noption workfiles=memory\noutput 1 file out.txt\nwrite 1 first\nsleep 6000\n");
  WriteFile(Path("late.qmc"),
            "map late\noption workfiles=memory\noutput 1 file out.txt retry=1 retryattempts=2 retryinterval=1\n"
            "write 1 second\n");
  pid_t a = StartWriter(dir_, Path("hold.qmc"), Path("a.out"));
  // Waits up to 100 times 50 ms, about five seconds, for the first writer to create the output.
  // The second is started only after that, so that it arrives while the first still sleeps in its
  // map.
  for (int i = 0; i < 100 && access(Path("out.txt").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(0, access(Path("out.txt").c_str(), F_OK));
  pid_t b = StartWriter(dir_, Path("late.qmc"), Path("b.out"));
  // The program exits with 0 even though its run fails; the run's own code is in its output, "rc
  // 9".
  EXPECT_EQ(0, WaitExit(b));
  EXPECT_EQ("rc 9\n", ReadFile(Path("b.out")));
  // The log name contains the process id. exec keeps the id that fork returned, so b finds the
  // second writer's log.
  std::string debug = ReadFile(Path("tmp/ioDebug_" + std::to_string(b) + ".log"));
  EXPECT_NE(std::string::npos, debug.find("Lock Not Obtainable; File: ")) << debug;
  EXPECT_EQ(0, WaitExit(a));
  EXPECT_EQ("rc 0\n", ReadFile(Path("a.out")));
  // Checked after both have ended: the late writer must neither replace nor empty what the first
  // one wrote.
  EXPECT_EQ("first", ReadFile(Path("out.txt")));
  RemoveTree(Path("tmp"));
}

}  // namespace
