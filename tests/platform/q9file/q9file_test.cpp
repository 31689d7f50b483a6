// The journal plug-in as the launcher uses it: loaded by name, called with zeroed parameter blocks.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lvx/exit_param.h"
#include "lvx/q9file_journal.h"

namespace {

namespace fs = std::filesystem;
using Entry = void (*)(tagExitParamStruct*);

// Gives each test the plug-in's three entry points and an empty directory of its own. SetUp does
// not name that directory to the plug-in: a test that expects journal lines must call SetDir
// first.
class Q9FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved function fail here rather than at its first call, and
    // RTLD_LOCAL keeps the plug-in's symbols from serving other libraries.
    lib_ = dlopen(LVX_LIB_DIR "/libq9file.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    setDir_ = reinterpret_cast<Entry>(dlsym(lib_, "SetJournalDir"));
    journal_ = reinterpret_cast<Entry>(dlsym(lib_, "JournalFileTrigger"));
    extras_ = reinterpret_cast<Entry>(dlsym(lib_, "SetQ9FileExtras"));
    ASSERT_TRUE(setDir_ && journal_ && extras_);
    std::string base = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/q9file-XXXXXX");
    // mkdtemp writes the final name into its argument, so the text is copied to a writable buffer
    // with a terminator added.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // The test of refused requests expects a plug-in with no directory set, so a handle left open
    // here could carry one over from an earlier test in the same process.
    if (lib_) dlclose(lib_);
  }

  // Zeroes the whole block and then sets the size, which the plug-in checks before it accepts a
  // request.
  static tagExitParamStruct Block() {
    tagExitParamStruct b;
    std::memset(&b, 0, sizeof b);
    b.dwSize = LVX_EXIT_PARAM_SIZE;
    return b;
  }

  int32_t SetDir(const std::string& d) {
    tagExitParamStruct b = Block();
    // The field is not const, hence the cast; the text belongs to the caller and outlives the
    // call.
    b.pszMapPath = const_cast<char*>(d.c_str());
    setDir_(&b);
    return b.lRC;
  }

  // Sends one request in a new block, so no result or message carries over from the one before.
  // The run number travels in dwUserData, the operation in wScope and the tables in pInData; card
  // is a zero-based index into the output table and counts for updates.
  int32_t Request(JournalBlock* jb, uint16_t op, uint32_t run, uint16_t card = 0) {
    tagExitParamStruct b = Block();
    b.dwUserData = run;
    b.pInData = jb;
    b.wScope = op;
    b.wCardIndex = card;
    journal_(&b);
    return b.lRC;
  }

  std::vector<std::string> JournalLines() {
    // A journal that was never created reads as no lines, the same as an empty one.
    std::ifstream f(dir_ + "/q9file.journal");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }

  void* lib_ = nullptr;
  Entry setDir_ = nullptr, journal_ = nullptr, extras_ = nullptr;
  std::string dir_;
};

TEST_F(Q9FileTest, OneLinePerRequestOfARun) {
  ASSERT_EQ(SetDir(dir_), 0);
  std::string in = dir_ + "/in.txt", target = dir_ + "/out.txt", temp = dir_ + "/Gal_m_1.tmp";
  std::string audit = dir_ + "/m.log", auditTemp = dir_ + "/m.log.tmp";
  JournalInputEntry inputs[1] = {{in.c_str(), 42, 1700000000}};
  // The 2 in the first entry comes out as onsuccess=2 in the journal; the second entry has 0
  // there.
  JournalOutputEntry outputs[2] = {{target.c_str(), temp.c_str(), 0, 2, 0}, {audit.c_str(), auditTemp.c_str(), 0, 0, 0}};
  JournalBlock jb{0, 1, 2, inputs, outputs, 0};

  ASSERT_EQ(Request(&jb, LVX_JOURNAL_OP_START, 17), 0);
  // The concurrent test leaves this field at 0 and its updates and ends are accepted as well.
  jb.bJournalOpen = 1;
  // jb points at this table, so changing the entry is enough for the next request to log the new
  // status.
  outputs[0].wStatus = 5;
  ASSERT_EQ(Request(&jb, LVX_JOURNAL_OP_UPDATE, 17, 0), 0);
  outputs[0].wStatus = 6;
  ASSERT_EQ(Request(&jb, LVX_JOURNAL_OP_UPDATE, 17, 0), 0);
  ASSERT_EQ(Request(&jb, LVX_JOURNAL_OP_END, 17), 0);

  std::vector<std::string> lines = JournalLines();
  ASSERT_EQ(lines.size(), 4u);
  // The search skips the time stamp, which differs from run to run, but fixes the order and
  // spelling of all that follows.
  EXPECT_NE(lines[0].find(" run=17 op=start inputs=1 outputs=2 in0=\"" + in + "\" size=42 mtime=1700000000 out0=\"" +
                          target + "\" temp=\"" + temp + "\" status=0 onsuccess=2 out1=\"" + audit + "\" temp=\"" +
                          auditTemp + "\" status=0 onsuccess=0"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" run=17 op=update card=0 out0=\"" + target + "\" temp=\"" + temp + "\" status=5 onsuccess=2"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("op=update card=0 out0=\"" + target + "\" temp=\"" + temp + "\" status=6"), std::string::npos);
  // The end line lists the tables again with the values they hold now, so out0 shows 6, while the
  // start line keeps its 0.
  EXPECT_NE(lines[3].find(" run=17 op=end inputs=1 outputs=2 in0=\"" + in + "\" size=42"), std::string::npos);
  EXPECT_NE(lines[3].find("out0=\"" + target + "\" temp=\"" + temp + "\" status=6"), std::string::npos);
  // Each line starts with a UTC time stamp.
  EXPECT_EQ(lines[0].size() > 24 && lines[0][4] == '-' && lines[0][10] == 'T' && lines[0][23] == 'Z', true) << lines[0];
}

TEST_F(Q9FileTest, NamesWithQuotesAndLineEndsStayOnOneLine) {
  ASSERT_EQ(SetDir(dir_), 0);
  // The name holds two quotes, a real line end and a backslash. In the journal each quote gets a
  // backslash before it, the line end becomes a backslash and an n, and the backslash is doubled.
  JournalInputEntry inputs[1] = {{"a \"b\"\nc\\d", 0, 0}};
  // A null output table is accepted because its count is 0.
  JournalBlock jb{0, 1, 0, inputs, nullptr, 0};
  ASSERT_EQ(Request(&jb, LVX_JOURNAL_OP_START, 1), 0);
  std::vector<std::string> lines = JournalLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("in0=\"a \\\"b\\\"\\nc\\\\d\" size=0 mtime=0"), std::string::npos) << lines[0];
}

TEST_F(Q9FileTest, ConcurrentRunsWriteWholeLines) {
  ASSERT_EQ(SetDir(dir_), 0);
  constexpr int kThreads = 8, kRuns = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r) {
        // The name is unique to its thread and run, and the 300 extra characters make the lines
        // long, so pieces mixed from two writers would show.
        std::string name = dir_ + "/input-" + std::to_string(t) + "-" + std::to_string(r) + std::string(300, 'x');
        std::string target = dir_ + "/target-" + std::to_string(t), temp = target + ".tmp";
        JournalInputEntry in{name.c_str(), static_cast<uint32_t>(r), 0};
        JournalOutputEntry out{target.c_str(), temp.c_str(), 0, 0, 0};
        JournalBlock jb{0, 1, 1, &in, &out, 0};
        // Unique while kRuns stays at or below 1000: thread 3, run 7 gives 3007, which the check
        // below splits back into 3 and 7.
        uint32_t run = static_cast<uint32_t>(t * 1000 + r);
        EXPECT_EQ(Request(&jb, LVX_JOURNAL_OP_START, run), 0);
        out.wStatus = 6;
        EXPECT_EQ(Request(&jb, LVX_JOURNAL_OP_UPDATE, run, 0), 0);
        EXPECT_EQ(Request(&jb, LVX_JOURNAL_OP_END, run), 0);
      }
    });
  // The threads use the fixture by reference, and the count below is right only when all of them
  // have finished.
  for (std::thread& th : threads) th.join();
  std::vector<std::string> lines = JournalLines();
  // 8 threads with 50 runs of three requests give 1200 lines.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRuns * 3));
  std::map<std::string, int> perRun;
  for (const std::string& l : lines) {
    size_t at = l.find(" run=");
    ASSERT_NE(at, std::string::npos) << l;
    // " run=" is five characters long. With at = 24 and run 3007 the digits start at 29, the next
    // space is at 33, and 33 - 24 - 5 gives the length 4.
    std::string run = l.substr(at + 5, l.find(' ', at + 1) - at - 5);
    ++perRun[run];
    if (l.find("op=start") != std::string::npos) {
      int t = std::stoi(run) / 1000, r = std::stoi(run) % 1000;
      // The closing quote in the search proves that the name was written to its end.
      EXPECT_NE(l.find("/input-" + std::to_string(t) + "-" + std::to_string(r) + std::string(300, 'x') + "\""),
                std::string::npos);
    }
  }
  EXPECT_EQ(perRun.size(), static_cast<size_t>(kThreads * kRuns));
  // With 400 different runs and three lines for each, no line was lost or credited to another run.
  for (const auto& [run, n] : perRun) EXPECT_EQ(n, 3) << run;
}

TEST_F(Q9FileTest, BadRequestsAreRefusedWithoutALine) {
  JournalOutputEntry out{"t", "t.tmp", 0, 0, 0};
  // The same block is sent with good and bad requests, so a refusal comes from the one thing each
  // call changes.
  JournalBlock jb{0, 0, 1, nullptr, &out, 0};
  // No journal directory yet.
  EXPECT_LT(Request(&jb, LVX_JOURNAL_OP_START, 1), 0);
  EXPECT_LT(SetDir(dir_ + "/missing"), 0);
  EXPECT_LT(SetDir(""), 0);
  ASSERT_EQ(SetDir(dir_), 0);

  EXPECT_LT(Request(&jb, 7, 1), 0);
  EXPECT_LT(Request(nullptr, LVX_JOURNAL_OP_START, 1), 0);
  EXPECT_LT(Request(&jb, LVX_JOURNAL_OP_UPDATE, 1, 1), 0);  // only entry 0 exists
  // Claims two inputs but has no table for them.
  JournalBlock noTable{0, 2, 0, nullptr, nullptr, 0};
  EXPECT_LT(Request(&noTable, LVX_JOURNAL_OP_START, 1), 0);
  tagExitParamStruct b = Block();
  b.dwSize = 744;  // the 32-bit block size: not our layout
  b.pInData = &jb;
  b.wScope = LVX_JOURNAL_OP_START;
  journal_(&b);
  EXPECT_LT(b.lRC, 0);
  EXPECT_NE(std::string(b.szMessage).find("size"), std::string::npos);
  EXPECT_TRUE(JournalLines().empty());

  // A refused request leaves a readable message; a good one clears it.
  b = Block();
  b.pInData = &jb;
  b.wScope = LVX_JOURNAL_OP_START;
  journal_(&b);
  // The block that was refused before is accepted now, so the refusals left the plug-in usable and
  // the directory still set.
  EXPECT_EQ(b.lRC, 0);
  EXPECT_EQ(JournalLines().size(), 1u);
}

TEST_F(Q9FileTest, ExtrasAreNotedInThePluginLogWithTheRunTag) {
  std::string log = dir_ + "/q9file.log";
  // The numbers appear in the log in this order, from FileListenCount=10 to TriggerTime=1. No
  // journal directory is set in this test, so the log does not depend on one.
  Q9FileSettings s{log.c_str(), "_4242_20260101_", 10, 200, 3000, 1};
  tagExitParamStruct b = Block();
  b.pContext = &s;
  extras_(&b);
  EXPECT_EQ(b.lRC, 0);
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(),
            "_4242_20260101_ q9file settings: FileListenCount=10 ListenSleepTime=200 DirScanWaitTime=3000 "
            "TriggerTime=1\n");

  b = Block();
  extras_(&b);  // no settings record
  EXPECT_LT(b.lRC, 0);
  // Without a log path there is nowhere to write, which still counts as success, unlike a missing
  // record.
  Q9FileSettings noLog{nullptr, "tag", 0, 0, 0, 0};
  b = Block();
  b.pContext = &noLog;
  extras_(&b);
  EXPECT_EQ(b.lRC, 0);
}

}  // namespace
