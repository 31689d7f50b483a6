// Commit and rollback of file cards and rule cards at the end of a run, through the engine and
// the real I/O table with shadow files in a temporary directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cardio/cleanup.h"
#include "cardio/run_housekeeping.h"
#include "cleanup_fixture.h"
#include "platform/qpi/qpi.h"
#include "runtime/message_texts.h"
#include "runtime/return_codes.h"

using namespace cardio_test;

namespace {

// Gives each test its own temporary directory. Map texts name their files without a path, and the
// tests look for them here through Path().
class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  // Some tests put a directory where a file should go. Those are removed with rmdir before
  // RemoveTree clears the rest; rmdir succeeds only while they are empty.
  void TearDown() override {
    for (const std::string &n : ListDir(dir_)) {
      std::string p = Path(n);
      struct stat st;
      if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) rmdir(p.c_str());
    }
    RemoveTree(dir_);
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  bool Exists(const std::string &name) const {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0;
  }
  std::vector<std::string> Shadows() const {
    std::vector<std::string> out;
    // A shadow is recognised by its ending alone: "a.tmp" counts, while a bare ".tmp" is too
    // short. Tests that write their own .tmp files would see them listed here as well.
    for (const std::string &n : ListDir(dir_))
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) out.push_back(n);
    return out;
  }
  static std::string Text(const char *key) {
    char buf[100];
    GetStringFromResource(0, key, buf, sizeof buf);
    // Terminates the text at the last byte, whatever length the lookup wrote.
    buf[sizeof buf - 1] = '\0';
    return buf;
  }
  std::string dir_;
};

TEST_F(Cleanup, CommitRenamesShadowOntoTarget) {
  WriteFile(Path("in.txt"), "hello");
  CleanRun r(dir_, "map m\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  // Checked before the run, because the last expectation of this test would also hold if no shadow
  // had ever been named.
  ASSERT_NE(nullptr, r.slot(1)->pszShadow);
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ("hello", ReadFile(Path("out.txt")));
  EXPECT_TRUE(Shadows().empty());
  EXPECT_EQ(nullptr, r.slot(1)->pszShadow);  // slot texts are released at the end of the run
}

TEST_F(Cleanup, AppendAddsShadowToExistingTarget) {
  WriteFile(Path("in.txt"), "BBB");
  WriteFile(Path("out.txt"), "AAA");
  // With onsuccess=append the shadow holds only the new bytes, "BBB", and the commit adds them
  // behind the existing "AAA".
  CleanRun r(dir_, "map m\ninput 1 file in.txt\noutput 1 file out.txt onsuccess=append\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ("AAABBB", ReadFile(Path("out.txt")));
  EXPECT_TRUE(Shadows().empty());
}

TEST_F(Cleanup, EmptyOutputOnlyWithContentIsNotCreated) {
  WriteFile(Path("in.txt"), "");
  CleanRun r(dir_, "map m\ninput 1 file in.txt\noutput 1 file out.txt onsuccess=ifcontent\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(0, r.RunAll());
  EXPECT_FALSE(Exists("out.txt"));
  EXPECT_TRUE(Shadows().empty());
}

TEST_F(Cleanup, NonEmptyOutputOnlyWithContentIsCreated) {
  WriteFile(Path("in.txt"), "x");
  CleanRun r(dir_, "map m\ninput 1 file in.txt\noutput 1 file out.txt onsuccess=ifcontent\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ("x", ReadFile(Path("out.txt")));
}

TEST_F(Cleanup, EmptyOutputOnlyWithContentNamingAnInputMarksBothForDeletion) {
  WriteFile(Path("data.txt"), "");
  // Input and output name the same empty file, so the output has no content to commit. Both slots
  // must then end with wOnSuccess 1, the input's too, although its card sets no onsuccess.
  CleanRun r(dir_, "map m\ninput 1 file data.txt\noutput 1 file data.txt onsuccess=ifcontent\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ(1, r.slot(0)->wOnSuccess);
  EXPECT_EQ(1, r.slot(1)->wOnSuccess);
  EXPECT_TRUE(Shadows().empty());
}

// One way for a run to end, with the fate expected for an input marked onsuccess=delete. The
// rollback and ending texts are pasted into the map as they stand, so an empty ending adds only a
// blank line.
struct InputDeleteCase {
  const char *name;
  const char *rollback;
  const char *ending;  // statement that ends the run
  bool kept;
};

class InputDelete : public Cleanup, public ::testing::WithParamInterface<InputDeleteCase> {};

TEST_P(InputDelete, FollowsOutcomeAndRollback) {
  const InputDeleteCase &c = GetParam();
  WriteFile(Path("in.txt"), "payload");
  CleanRun r(dir_, std::string("map m\ninput 1 file in.txt onsuccess=delete rollback=") + c.rollback +
                       "\noutput 1 file out.txt\ncopy 1 1\n" + c.ending + "\n");
  ASSERT_TRUE(r.Prepare(true));
  uint16_t rc = r.RunAll();
  uint16_t reported = 0;
  // The input is deleted in this separate call after the clean-up, driven by the verdict IsSuccess
  // draws from the return code and the run's warning mask. With "return 12" the file stays under
  // rollback=1 but goes under rollback=0.
  DeleteIOfiles(r.table(), IsSuccess(&reported, r.run()->dwWarningMask, rc));
  EXPECT_EQ(c.kept, Exists("in.txt")) << c.name;
  EXPECT_TRUE(Shadows().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, InputDelete,
                         ::testing::Values(InputDeleteCase{"success", "1", "", false},
                                           InputDeleteCase{"failure rolled back", "1", "return 12", true},
                                           InputDeleteCase{"failure not rolled back", "0", "return 12", false}),
                         [](const ::testing::TestParamInfo<InputDeleteCase> &i) {
                           // The index keeps the names unique, as two cases are removals:
                           // Removed0, Kept1, Removed2.
                           return std::string(i.param.kept ? "Kept" : "Removed") + std::to_string(i.index);
                         });

struct FailureCase {
  const char *rollback;
  const char *expected;
};

class FailedRun : public Cleanup, public ::testing::WithParamInterface<FailureCase> {};

// The map copies first and returns 12 afterwards, so the shadow already holds "NEW" when the
// clean-up decides. The code 12 is reported in both cases; only the content of the target differs.
TEST_P(FailedRun, RollbackRemovesShadowAndKeepsOldTarget) {
  WriteFile(Path("in.txt"), "NEW");
  WriteFile(Path("out.txt"), "OLD");
  CleanRun r(dir_, std::string("map m\ninput 1 file in.txt\noutput 1 file out.txt rollback=") + GetParam().rollback +
                       "\ncopy 1 1\nreturn 12\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(12, r.RunAll());
  EXPECT_EQ(GetParam().expected, ReadFile(Path("out.txt")));
  EXPECT_TRUE(Shadows().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedRun,
                         ::testing::Values(FailureCase{"1", "OLD"},   // rolled back
                                           FailureCase{"0", "NEW"}),  // committed all the same
                         [](const ::testing::TestParamInfo<FailureCase> &i) {
                           return std::string("Rollback") + i.param.rollback;
                         });

TEST_F(Cleanup, AcceptedWarningCommitsAndReturnsTheWarning) {
  WriteFile(Path("in.txt"), "NEW");
  WriteFile(Path("out.txt"), "OLD");
  CleanRun r(dir_, "map m\ninput 1 file in.txt\noutput 1 file out.txt rollback=1\ncopy 1 1\nreturn 14\n");
  ASSERT_TRUE(r.Prepare(true, true));
  // Code 14 is handled as a success here: the shadow is committed despite rollback=1, and the
  // caller still receives 14 itself.
  EXPECT_EQ(14, r.RunAll());
  EXPECT_EQ("NEW", ReadFile(Path("out.txt")));
  // Starts at -1 so that the 0 expected below must come from the property and not from the initial
  // value.
  int32_t code = -1;
  ASSERT_EQ(QPI_OK, qpiPropertyGetInteger(static_cast<QPIOBJECT>(r.mapObject()), 0, 0, &code));
  EXPECT_EQ(0, code);  // the map object is told success
}

TEST_F(Cleanup, FailedOutputCommitGives76AfterRetries) {
  WriteFile(Path("in.txt"), "NEW");
  CleanRun r(dir_,
             "map m\ninput 1 file in.txt\noutput 1 file out.txt retry=1 retryattempts=2 retryinterval=0\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true, true));
  // Engine and clean-up run apart so that the obstacle can be set between them. Until the clean-up
  // the output exists only as a shadow, which is why mkdir can still take the name out.txt.
  EXPECT_EQ(0, r.RunEngine());
  ASSERT_EQ(0, mkdir(Path("out.txt").c_str(), 0700));  // a directory is never replaced by the shadow
  EXPECT_EQ(76, r.Cleanup(0));
  int32_t code = 0;
  ASSERT_EQ(QPI_OK, qpiPropertyGetInteger(static_cast<QPIOBJECT>(r.mapObject()), 0, 0, &code));
  EXPECT_EQ(76, code);
  // Cards count from 0 in map order, so 1 is the output. Its record must keep the reason for the
  // failure as well as the code the run returns.
  CardIoRecord *rec = r.record(1);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(-99998, rec->lAdptRc);
  EXPECT_EQ(Text("AdptShadowRenameFail"), rec->szMsg);
  // No shadow stays behind: the run's inputs are kept instead, so the output can be made again.
  EXPECT_EQ(0u, Shadows().size());
  EXPECT_EQ("NEW", ReadFile(Path("in.txt")));
}

TEST_F(Cleanup, FailedInputCommitGives75) {
  WriteFile(Path("in.txt"), "abc");
  // update=1 gives the input a shadow too, so it has a commit of its own that can fail. A failed
  // input commit gives 75, where a failed output commit gives 76.
  CleanRun r(dir_, "map m\ninput 1 file in.txt update=1\noutput 1 file out.txt\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  ASSERT_NE(nullptr, r.slot(0)->pszShadow);
  EXPECT_EQ(0, r.RunEngine());
  // The updated input can no longer be put back in place.
  ASSERT_EQ(0, unlink(Path("in.txt").c_str()));
  ASSERT_EQ(0, mkdir(Path("in.txt").c_str(), 0700));
  EXPECT_EQ(75, r.Cleanup(0));
  // The output, cleaned first, was committed before the input failed.
  EXPECT_EQ("abc", ReadFile(Path("out.txt")));
}

TEST_F(Cleanup, FailedAppendLeavesTargetAtItsFormerSize) {
  // The shadow's 100000 bytes are twice the limit of 50000 set below, so the append to the 3-byte
  // target starts and then fails. The target must be cut back to those 3 bytes.
  std::string big(100000, 'b');
  WriteFile(Path("in.txt"), big);
  WriteFile(Path("out.txt"), "AAA");
  CleanRun r(dir_, "map m\ninput 1 file in.txt\noutput 1 file out.txt onsuccess=append retry=1 retryattempts=1 "
                   "retryinterval=0\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(0, r.RunEngine());
  // Appending stops part way: the file size limit lets only part of the shadow through.
  struct rlimit old;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
  // Copying the old limits keeps the hard limit, so the soft limit can be raised again afterwards.
  struct rlimit small = old;
  small.rlim_cur = 50000;
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the clean-up can handle.
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  uint16_t rc = r.Cleanup(0);
  // Restored before any expectation, since the limit holds for the whole test process and not just
  // for this run.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(76, rc);
  std::string after = ReadFile(Path("out.txt"));
  EXPECT_EQ(3u, after.size());
  EXPECT_EQ("AAA", after.substr(0, 3));
}

// Tests for clean-up entries that are added to a list by hand instead of coming from map cards.
// The engine is not run; the return code is passed straight to Cleanup.
class RuleCards : public Cleanup {
 protected:
  // Builds an entry that moves a shadow onto a target. The two paths travel as integers holding
  // string pointers, so strdup gives them heap copies that outlive the temporary strings from
  // Path(). Zeroing the card first leaves every field not set here at 0.
  RuleCard ShadowEntry(const std::string &target, const std::string &shadow, uint32_t depth, uint32_t discard) {
    RuleCard c;
    memset(&c, 0, sizeof c);
    c.dwAdapterState1 = reinterpret_cast<uintptr_t>(strdup(Path(target).c_str()));
    c.dwAdapterState2 = reinterpret_cast<uintptr_t>(strdup(Path(shadow).c_str()));
    c.dwDepth = depth;
    c.bDiscardOnFail = discard;
    c.wExitIndex = 0;  // create
    c.wAdapterType = 0;
    return c;
  }
};

TEST_F(RuleCards, EntriesAreSettledAtTheirOwnDepth) {
  WriteFile(Path("in.txt"), "x");
  WriteFile(Path("s1.tmp"), "ONE");
  WriteFile(Path("s2.tmp"), "TWO");
  CleanRun r(dir_, "map m\ninput 1 file in.txt\n");
  ASSERT_TRUE(r.Prepare(false));
  RuleCardList list;
  memset(&list, 0, sizeof list);
  // The list lives in the test; the run only points to it, so the test can change the depth and
  // look at the entries between two clean-ups.
  r.run()->pRunArgs->pRuleCardList = &list;
  RuleCard a = ShadowEntry("t1.txt", "s1.tmp", 1, 1);
  RuleCard b = ShadowEntry("t2.txt", "s2.tmp", 0, 1);
  ASSERT_EQ(1, AppendRuleCard(&list, &a));
  ASSERT_EQ(1, AppendRuleCard(&list, &b));

  // Entry a has depth 1 and entry b depth 0, so this pass may settle only a.
  list.wRunDepth = 1;  // the clean-up of a child run
  EXPECT_EQ(0, r.Cleanup(0, 0, -1));
  EXPECT_EQ("ONE", ReadFile(Path("t1.txt")));
  EXPECT_FALSE(Exists("t2.txt"));
  ASSERT_EQ(2, list.wRuleCards);
  // A settled entry stays in the list, marked done, until the final clean-up empties the list. The
  // count is therefore still 2.
  EXPECT_EQ(1u, list.pRuleCards[0].bDone);
  EXPECT_EQ(0u, list.pRuleCards[1].bDone);

  list.wRunDepth = 0;  // the top run's own clean-up
  EXPECT_EQ(0, r.Cleanup(0));
  EXPECT_EQ("TWO", ReadFile(Path("t2.txt")));
  EXPECT_EQ(0, list.wRuleCards);
  EXPECT_EQ(nullptr, list.pRuleCards);
}

TEST_F(RuleCards, FailedRunDiscardsTheShadow) {
  WriteFile(Path("in.txt"), "x");
  WriteFile(Path("t1.txt"), "OLD");
  WriteFile(Path("s1.tmp"), "NEW");
  CleanRun r(dir_, "map m\ninput 1 file in.txt\n");
  ASSERT_TRUE(r.Prepare(false));
  RuleCardList list;
  memset(&list, 0, sizeof list);
  r.run()->pRunArgs->pRuleCardList = &list;
  RuleCard a = ShadowEntry("t1.txt", "s1.tmp", 0, 1);
  ASSERT_EQ(1, AppendRuleCard(&list, &a));
  // The failing code 12, together with the entry's discard flag of 1, makes the clean-up drop the
  // shadow and leave the old target alone.
  EXPECT_EQ(12, r.Cleanup(12));
  EXPECT_EQ("OLD", ReadFile(Path("t1.txt")));
  EXPECT_FALSE(Exists("s1.tmp"));
}

TEST_F(RuleCards, FailedShadowCommitFailsTheRun) {
  WriteFile(Path("in.txt"), "x");
  // A directory under the target's name blocks the commit. The run came in with code 0 and must
  // leave with 76.
  ASSERT_EQ(0, mkdir(Path("t1").c_str(), 0700));
  WriteFile(Path("s1.tmp"), "NEW");
  CleanRun r(dir_, "map m\ninput 1 file in.txt\n");
  ASSERT_TRUE(r.Prepare(false));
  RuleCardList list;
  memset(&list, 0, sizeof list);
  r.run()->pRunArgs->pRuleCardList = &list;
  RuleCard a = ShadowEntry("t1", "s1.tmp", 0, 1);
  ASSERT_EQ(1, AppendRuleCard(&list, &a));
  EXPECT_EQ(76, r.Cleanup(0));
}

TEST_F(Cleanup, DatabaseTraceFileName) {
  CleanRun r(dir_, "map m\ninput 1 file in.txt\n");
  // The trace name takes the map's directory and swaps the extension: orders.qmc becomes
  // orders.dbl.
  snprintf(r.run()->szMapName, sizeof r.run()->szMapName, "orders.qmc");
  char buf[300];
  ASSERT_EQ(1, GetDBTraceFileName(r.run(), buf, sizeof buf));
  EXPECT_EQ(std::string(r.run()->szMapDir) + "/orders.dbl", buf);
  // "/orders.dbl" alone has 11 characters, so 8 bytes cannot hold the name and the call must
  // return 0.
  char tiny[8];
  EXPECT_EQ(0, GetDBTraceFileName(r.run(), tiny, sizeof tiny));
}

}  // namespace
