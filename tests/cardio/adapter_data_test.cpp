// Adapter card data: fetch and hand-over through an exit library (the local-file adapter and a
// test adapter that keeps its transactions) and through the resource manager, kept cards settled
// by the clean-up or handed to the top run, and backups.
#include <gtest/gtest.h>

#include <lvx/exit_param.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cardio/cleanup.h"
#include "platform/qpi/qpi.h"
#include "runctl/run_map.h"
#include "cleanup_fixture.h"
#include "platform/adapters/adapter_catalogue.h"

using namespace cardio_test;

namespace {

// home_ is constructed before SetUp runs, so its directory is there to take dir_, and TearDown
// removes dir_ before home_ goes. Files named through Path lie in dir_, while the adapter's call
// log belongs to home_.
class AdapterData : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = home_.dir() + "/run"; mkdir(dir_.c_str(), 0700); }
  void TearDown() override { RemoveTree(dir_); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  bool Exists(const std::string &name) const {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0;
  }
  KeepAdapterHome home_;
  std::string dir_;
};

// Adapter 101 is reached through an exit library here: the slot gets an exit index of 0 or more
// and bRMServed stays 0. The resource manager test expects an index of -1 instead.
TEST_F(AdapterData, ExitLibraryFetchesInput) {
  WriteFile(Path("src.txt"), "from the adapter");
  CleanRun r(dir_, "map m\ninput 1 adapter:101 " + Path("src.txt") + "\noutput 1 file out.txt\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ("from the adapter", ReadFile(Path("out.txt")));
  EXPECT_GE(r.slot(0)->nExitIndex, 0);
  EXPECT_EQ(0u, r.slot(0)->bRMServed);
}

TEST_F(AdapterData, ExitLibraryTakesOutput) {
  WriteFile(Path("in.txt"), "abc");
  CleanRun r(dir_, "map m\ninput 1 file in.txt\noutput 1 adapter:101 " + Path("dst.txt") + "\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ("abc", ReadFile(Path("dst.txt")));
}

// The missing source makes the adapter return -1 with a text, and both must arrive in the record
// of card 0. The output has rollback=1, so the failed run must leave no file behind.
TEST_F(AdapterData, ExitLibraryFailureKeepsTheAdaptersCodeAndText) {
  CleanRun r(dir_, "map m\ninput 1 adapter:101 " + Path("missing.txt") + "\noutput 1 file out.txt rollback=1\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_NE(0, r.RunAll());
  CardIoRecord *rec = r.record(0);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(-1, rec->lAdptRc);
  EXPECT_NE(nullptr, strstr(rec->szMsg, "cannot read"));
  EXPECT_FALSE(Exists("out.txt"));
}

// The table file is written first and then reloaded, so that adapter 151 is known when the run is
// prepared. Its entry names functions that cannot be found, which must fail the run and show as
// -99999 in the record.
TEST_F(AdapterData, MissingExitFunctionIsNotAvailable) {
  WriteFile(home_.Path("config/adapters.txt"), "151|Broken|BROKEN|cleanupkeep|NoSuchGet|NoSuchPut|\n");
  AdptTestReloadTable();
  CleanRun r(dir_, "map m\ninput 1 adapter:151 anything\noutput 1 file out.txt\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_NE(0, r.RunAll());
  ASSERT_NE(nullptr, r.record(0));
  EXPECT_EQ(-99999, r.record(0)->lAdptRc);
}

TEST_F(AdapterData, ResourceManagerFetchesAndTakesData) {
  WriteFile(Path("src.txt"), "through the manager");
  CleanRun r(dir_, "map m\ninput 1 adapter:152 " + Path("src.txt") + "\noutput 1 adapter:152 " + Path("dst.txt") +
                       "\ncopy 1 1\n");
  // The second argument sends the adapter cards through the resource manager; the calls with one
  // argument use the exit library.
  ASSERT_TRUE(r.Prepare(true, true));
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ("through the manager", ReadFile(Path("dst.txt")));
  EXPECT_EQ(-1, r.slot(0)->nExitIndex);
  ASSERT_NE(nullptr, r.record(0));
  EXPECT_EQ(1u, r.record(0)->bEof);  // the manager delivered all data at once
  EXPECT_EQ(0, r.record(0)->lAdptRc);
}

// The record must tell which call failed: a negative code, and a text that names RMGetResource and
// stays under 100 characters.
TEST_F(AdapterData, ResourceManagerFailureCarriesItsLastError) {
  CleanRun r(dir_, "map m\ninput 1 adapter:152 " + Path("missing.txt") + "\noutput 1 file out.txt\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true, true));
  EXPECT_NE(0, r.RunAll());
  CardIoRecord *rec = r.record(0);
  ASSERT_NE(nullptr, rec);
  EXPECT_LT(rec->lAdptRc, 0);
  EXPECT_NE(nullptr, strstr(rec->szMsg, "RMGetResource"));
  EXPECT_LT(strlen(rec->szMsg), 100u);
}

// With onsuccess=ifcontent an empty output is no error: the run returns 0 and no file appears. The
// file is removed before each round, so that its presence can only come from that round's run.
TEST_F(AdapterData, OutputOnlyWithContentIsHandedOverOnlyWithContent) {
  for (const char *data : {"", "some"}) {
    unlink(Path("dst.txt").c_str());
    WriteFile(Path("in.txt"), data);
    CleanRun r(dir_, "map m\ninput 1 file in.txt\noutput 1 adapter:152 " + Path("dst.txt") +
                         " onsuccess=ifcontent\ncopy 1 1\n");
    ASSERT_TRUE(r.Prepare(true, true));
    EXPECT_EQ(0, r.RunAll());
    if (*data == '\0')
      EXPECT_FALSE(Exists("dst.txt"));  // no call was made
    else
      EXPECT_EQ(data, ReadFile(Path("dst.txt")));
  }
}

// One way to end the map: the last line of its text, the code the run must return, and the
// settling call the adapter must then log.
struct KeptCase {
  const char *ending;
  uint16_t rc;
  const char *settled;
};

class KeptInput : public AdapterData, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptInput, IsSettledAtCleanUp) {
  const KeptCase &c = GetParam();
  CleanRun r(dir_, std::string("map m\ninput 1 adapter:150 cmd1\noutput 1 file out.txt\ncopy 1 1\n") + c.ending + "\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(c.rc, r.RunAll());
  // In the first case the log reads "get", then "commit get fetch=1 rule=0 ctx=4242 cmd=cmd1". The
  // settling call sees the context and command of the fetch. The 0 after rule marks a card settled
  // by its own run; one handed to the top run shows 1.
  EXPECT_EQ(std::string("get\n") + c.settled + " get fetch=1 rule=0 ctx=4242 cmd=cmd1\n", home_.Log());
}

// The settled word doubles as the test's name, so it must differ between the cases and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, KeptInput,
                         ::testing::Values(KeptCase{"", 0, "commit"}, KeptCase{"return 12", 12, "rollback"}),
                         [](const ::testing::TestParamInfo<KeptCase> &i) { return std::string(i.param.settled); });

TEST_F(AdapterData, KeptInputDataReachesTheMap) {
  CleanRun r(dir_, "map m\ninput 1 adapter:150 cmd1\noutput 1 file out.txt\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ("KEPT-DATA", ReadFile(Path("out.txt")));
}

// The adapter answers with the name of a file in place of data; the card then reads that file, and
// its record takes the file's name.
TEST_F(AdapterData, DataFileNamedByTheAdapterIsReadInstead) {
  WriteFile(Path("data.txt"), "handed in a file");
  CleanRun r(dir_, "map m\ninput 1 adapter:150 datafile:" + Path("data.txt") + "\noutput 1 file out.txt\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ("handed in a file", ReadFile(Path("out.txt")));
  ASSERT_NE(nullptr, r.record(0));
  EXPECT_STREQ(Path("data.txt").c_str(), r.record(0)->pszName);
  EXPECT_EQ("get datafile\n", home_.Log());  // nothing kept, nothing to settle
}

// The commit comes after the data is handed over, as the order in the log shows, so the map's own
// work is done by then. Its failure must still change the run's code, to 76.
TEST_F(AdapterData, FailedCommitOfKeptOutputGives76) {
  WriteFile(Path("in.txt"), "abc");
  CleanRun r(dir_, "map m\ninput 1 file in.txt\noutput 1 adapter:150 failcommit\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(76, r.RunAll());
  EXPECT_EQ("put n=3 data=abc\ncommit put fetch=0 rule=0 ctx=77 cmd=failcommit\n", home_.Log());
  ASSERT_NE(nullptr, r.record(1));
  EXPECT_EQ(-7, r.record(1)->lAdptRc);
  EXPECT_STREQ("commit refused", r.record(1)->szMsg);
}

// A refusal at the hand-over gives 11, where one at the commit gives 76.
TEST_F(AdapterData, FailedHandOverFailsTheCard) {
  WriteFile(Path("in.txt"), "abc");
  CleanRun r(dir_, "map m\ninput 1 file in.txt\noutput 1 adapter:150 failput\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(11, r.RunAll());
  ASSERT_NE(nullptr, r.record(1));
  EXPECT_EQ(-5, r.record(1)->lAdptRc);
  EXPECT_STREQ("put refused by the adapter", r.record(1)->szMsg);
}

// A message that fills the adapter's whole field is read whole, at the hand-over and at the commit.
TEST_F(AdapterData, MessageFillingTheFieldIsReadWhole) {
  // The first command fails at the hand-over and the second at the commit, hence 11 and 76.
  // Comparing with exactly LVX_EXIT_MESSAGE_LEN characters catches both a text cut short and one
  // read beyond the field.
  struct Case {
    const char *command;
    int code;
  } cases[] = {{"failput-longtext", 11}, {"failcommit-longtext", 76}};
  for (const Case &c : cases) {
    WriteFile(Path("in.txt"), "abc");
    CleanRun r(dir_, std::string("map m\ninput 1 file in.txt\noutput 1 adapter:150 ") + c.command + "\ncopy 1 1\n");
    ASSERT_TRUE(r.Prepare(true));
    EXPECT_EQ(c.code, r.RunAll()) << c.command;
    ASSERT_NE(nullptr, r.record(1));
    EXPECT_EQ(std::string(LVX_EXIT_MESSAGE_LEN, 'm'), r.record(1)->szMsg) << c.command;
  }
}

struct WarningCase {
  const char *ignore;
  uint16_t rc;
};

class AdapterWarning : public AdapterData, public ::testing::WithParamInterface<WarningCase> {};

// The adapter returns 3, a positive code, where its refusals are negative. With ignorewarnings=0
// the card fails with 11, with 1 the run returns 0, and the 3 is recorded in both cases.
TEST_P(AdapterWarning, FailsTheCardUnlessWarningsAreIgnored) {
  WriteFile(Path("in.txt"), "abc");
  CleanRun r(dir_, std::string("map m\ninput 1 file in.txt\noutput 1 adapter:150 warn ignorewarnings=") +
                       GetParam().ignore + "\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(GetParam().rc, r.RunAll());
  ASSERT_NE(nullptr, r.record(1));
  EXPECT_EQ(3, r.record(1)->lAdptRc);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdapterWarning, ::testing::Values(WarningCase{"0", 11}, WarningCase{"1", 0}),
                         [](const ::testing::TestParamInfo<WarningCase> &i) {
                           return std::string("IgnoreWarnings") + i.param.ignore;
                         });

// A kept card with scope=map in a run below a RUN exit is not settled by that run but moved to the
// shared list. The list is declared outside both runs, because the child fills it and the top run
// later empties it.
TEST_F(AdapterData, KeptCardOfAChildRunIsHandedToTheTopRun) {
  CleanRun r(dir_, "map m\ninput 1 adapter:150 cmd1 scope=map\noutput 1 file out.txt\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  RuleCardList list;
  memset(&list, 0, sizeof list);
  list.wRunDepth = 1;  // a RUN exit is in progress above this run
  r.run()->pRunArgs->pRuleCardList = &list;
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ("get\n", home_.Log());  // nothing settled by the child
  ASSERT_EQ(1, list.wRuleCards);
  EXPECT_EQ(1u, r.run()->bHandedToParent);
  // The slot no longer counts as kept, so the child cannot settle the card a second time.
  EXPECT_EQ(0u, r.slot(0)->bKept);
  const RuleCard &c = list.pRuleCards[0];
  EXPECT_EQ(150, c.wAdapterType);
  EXPECT_EQ(1u, c.dwFetch);
  EXPECT_EQ(0u, c.dwDepth);
  EXPECT_EQ(4242u, c.pContext);
  EXPECT_NE(65535, c.wExitIndex);

  // The top run's clean-up settles it as a rule card.
  CleanRun top(dir_, "map top\ninput 1 file out.txt\n");
  ASSERT_TRUE(top.Prepare(false));
  top.run()->pRunArgs->pRuleCardList = &list;
  // Depth 0 makes this the top run, so its clean-up settles the listed card and leaves the list
  // empty.
  list.wRunDepth = 0;
  EXPECT_EQ(0, top.Cleanup(0));
  EXPECT_EQ("get\ncommit get fetch=1 rule=1 ctx=4242 cmd=-\n", home_.Log());
  EXPECT_EQ(0, list.wRuleCards);
}

// A card that a grandchild of a RUN chain hands up is settled by the top run on the grandchild's
// own map object: the object outlives the child runs until the top has settled the card.
TEST_F(AdapterData, CardHandedUpTwoLevelsIsSettledOnItsLiveMapObject) {
  WriteFile(Path("in.txt"), "abc");
  WriteFile(Path("top.qmc"), "map top\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n"
                             "exit RUN child \"-OE1\" out=1\n");
  WriteFile(Path("child.qmc"), "map child\ninput 1 file in.txt\noutput 1 echo x\ncopy 1 1\n"
                               "exit RUN grandchild \"-OE1\" out=1\n");
  WriteFile(Path("grandchild.qmc"), "map grandchild\ninput 1 adapter:150 held scope=map\noutput 1 echo x\ncopy 1 1\n");
  const std::string qpiLog = Path("qpi.log");
  ASSERT_EQ(0, qpiTestSetLogFile(qpiLog.c_str()));
  tagExitParamStruct block;
  memset(&block, 0, sizeof block);
  block.dwSize = LVX_EXIT_PARAM_SIZE;
  const std::string command = Path("top.qmc");
  // The block points into command, so that string must outlive the RunMap call.
  block.pInData = const_cast<char *>(command.c_str());
  block.dwInLen = static_cast<uint32_t>(command.size());
  RunMap(&block);
  qpiTestSetLogFile(nullptr);
  free(block.pOutData);
  EXPECT_EQ(0, block.lRC) << block.szMessage;
  // Fetched by the grandchild, committed once, by the top run.
  EXPECT_EQ("get\ncommit get fetch=1 rule=1 ctx=4242 cmd=-\n", home_.Log());
  // The maps start in the order top, child, grandchild; the grandchild's object is the third.
  const std::string log = ReadFile(qpiLog);
  std::vector<std::string> started;
  // The object's name starts at offset 6, after "event ", and ends at the next blank. In "event 12
  // 64 0 ..." that blank is at 8, the text from there matches, and "12" joins the list. Other
  // event codes are passed over.
  for (size_t at = 0; (at = log.find("event ", at)) != std::string::npos; ++at) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    size_t sp = line.find(' ', 6);
    if (line.compare(sp, 6, " 64 0 ") == 0) started.push_back(line.substr(6, sp - 6));
  }
  ASSERT_EQ(3u, started.size()) << log;
  const std::string &grandchild = started[2];
  // The end event is located first so that the search for the property starts there; the same
  // property set earlier does not count.
  const size_t ended = log.find("event " + grandchild + " 128 0 0\n");
  ASSERT_NE(std::string::npos, ended) << log;
  // The top's settlement gives the card's map object the run's code after the grandchild ended.
  EXPECT_NE(std::string::npos, log.find("prop " + grandchild + " 0 0 int 0\n", ended)) << log;
}

TEST_F(AdapterData, BackupOfAdapterInputAndFileOutput) {
  WriteFile(Path("src.txt"), "backed up");
  CleanRun r(dir_, "map m\ninput 1 adapter:101 " + Path("src.txt") + " backup=1 backupalways=1 backuppath=" +
                       Path("in.bak") + "\noutput 1 file out.txt backup=1 backupalways=1 backuppath=" + Path("out.bak") +
                       "\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true));
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ("backed up", ReadFile(Path("in.bak")));
  EXPECT_EQ("backed up", ReadFile(Path("out.bak")));
  EXPECT_EQ(0u, r.slot(0)->hBackup);  // closed at the end of the run
}

// With backupalways=0 the backup stays only after a bad end: "return 12" leaves in.bak, a normal
// end does not. The file is removed first, so that a leftover cannot pass for a new one.
TEST_F(AdapterData, BackupOnErrorOnlyAfterAFailure) {
  WriteFile(Path("src.txt"), "data");
  for (const char *ending : {"", "return 12"}) {
    unlink(Path("in.bak").c_str());
    CleanRun r(dir_, "map m\ninput 1 adapter:101 " + Path("src.txt") + " backup=1 backupalways=0 backuppath=" +
                         Path("in.bak") + "\noutput 1 file out.txt\ncopy 1 1\n" + ending + "\n");
    ASSERT_TRUE(r.Prepare(true));
    r.RunAll();
    EXPECT_EQ(*ending != '\0', Exists("in.bak")) << "ending: " << ending;
  }
}

// The input comes through the resource manager here instead of an exit library, and the backup
// must still hold all of it.
TEST_F(AdapterData, BackupOfResourceManagerStream) {
  WriteFile(Path("src.txt"), "stream data");
  CleanRun r(dir_, "map m\ninput 1 adapter:152 " + Path("src.txt") + " backup=1 backupalways=1 backuppath=" +
                       Path("in.bak") + "\noutput 1 file out.txt\ncopy 1 1\n");
  ASSERT_TRUE(r.Prepare(true, true));
  EXPECT_EQ(0, r.RunAll());
  EXPECT_EQ("stream data", ReadFile(Path("in.bak")));
}

}  // namespace
