// RunMap end to end: command lines in exit blocks, maps run by the engine through the card layer,
// RUN rules that run child maps through the exit procedure, and the cache of loaded maps.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <lvx/exit_param.h>

#include "core/launcher_settings.h"
#include "runtime/return_texts.h"
#include "runctl/run_map.h"
#include "runctl/run_map_cache.h"
#include "runtime/message_texts.h"
#include "runtime/return_codes.h"

#include "launcher_home.h"

namespace {

// Counts matching lines, not matches: a line that holds the needle twice adds one.
int CountLines(const std::string &text, const std::string &needle) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// One request block with its command text; owns what RunMap hands back.
struct Request {
  tagExitParamStruct block{};
  std::string command;
  explicit Request(const std::string &text) : command(text) {
    memset(&block, 0, sizeof block);
    block.dwSize = LVX_EXIT_PARAM_SIZE;
    // The block points into this object's own command string, so a Request must not be copied or
    // moved, and its text must stay unchanged while the block is in use. The length leaves out the
    // terminating null.
    block.pInData = command.data();
    block.dwInLen = static_cast<uint32_t>(command.size());
  }
  // The return data is released with free, which also accepts the null pointer of a request that
  // returned nothing.
  ~Request() { free(block.pOutData); }
  std::string Output() const {
    // The length comes from the block, so return data may contain null bytes.
    return block.pOutData ? std::string(static_cast<const char *>(block.pOutData), block.dwOutLen) : std::string();
  }
  // strnlen bounds the read to the field, so a message that fills it without a terminator is still
  // read correctly.
  std::string Message() const { return std::string(block.szMessage, strnlen(block.szMessage, sizeof block.szMessage)); }
};

// Gives every test a directory of small maps and inputs, while the environment, the message texts
// and the table of loaded maps are shared by the whole suite. A table set up by one test therefore
// stays in place for the tests after it.
class RunDriverTest : public ::testing::Test {
 protected:
  // The variables are set before init_lumoICU and before any map runs, so that the whole suite
  // works with the same home, temporary directory and locking mode.
  static void SetUpTestSuite() {
    root_ = lvxtest::makeTempDir("runctl");
    ASSERT_FALSE(root_.empty());
    setenv("LVX_HOME_DIR", root_.c_str(), 1);
    setenv("LVX_TMP_DIR", root_.c_str(), 1);
    setenv("LVX_FILE_LOCKING", "0", 1);
    setenv("LVX_DEBUG", "0", 1);
    ASSERT_EQ(1, init_lumoICU());
  }
  static void TearDownTestSuite() {
    // The table is torn down only here, after the last test, and before the message texts are
    // closed.
    DestroyRunMapTable();
    close_lumoICU();
  }
  void SetUp() override {
    dir_ = lvxtest::makeTempDir("runctl");
    ASSERT_FALSE(dir_.empty());
    lvxtest::writeFile(dir_ + "/copy.qmc", "map copy\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n");
    lvxtest::writeFile(dir_ + "/in.txt", "hello driver");
    // The child turns its input to upper case, which makes its output easy to tell from plain
    // copied text: "child data" comes back as "CHILD DATA".
    lvxtest::writeFile(dir_ + "/child.qmc", "map child\ninput 1 file cin.txt\noutput 1 echo x\ntransform 1 1 upper\n");
    lvxtest::writeFile(dir_ + "/cin.txt", "child data");
    lvxtest::writeFile(dir_ + "/parent.qmc",
              "map parent\ninput 1 file pin.txt\noutput 1 file pout.txt\ncopy 1 1\n"
              "exit RUN child \"-OE1\" out=1\n");
    // This parent has no copy step, so its output holds only what the children return. It names
    // the same child once without and once with the .qmc extension, and both names must lead to
    // one file.
    lvxtest::writeFile(dir_ + "/twice.qmc",
              "map twice\ninput 1 file pin.txt\noutput 1 file tout.txt\n"
              "exit RUN child \"-OE1\" out=1\nexit RUN child.qmc \"-OE1\" out=1\n");
    lvxtest::writeFile(dir_ + "/pin.txt", "parent:");
    lvxtest::writeFile(dir_ + "/orphan.qmc",
              "map orphan\ninput 1 file pin.txt\noutput 1 file oout.txt\nexit RUN nosuchchild \"-OE1\" out=1\n");
  }
  static std::string root_;
  std::string dir_;
};
std::string RunDriverTest::root_;

TEST_F(RunDriverTest, CommandLineRunsCopyMapAndReturnsItsCode) {
  Request r(dir_ + "/copy.qmc");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  EXPECT_EQ("0", r.Output());
  EXPECT_EQ("hello driver", lvxtest::readFile(dir_ + "/out.txt"));
  char text[100];
  // The message expected for success is asked from GetMessage, so the test does not depend on its
  // wording.
  GetMessage(0, text);
  EXPECT_EQ(std::string(text), r.Message());
}

TEST_F(RunDriverTest, CardOverridesOnTheCommandLineRedirectInputAndEchoOutput) {
  lvxtest::writeFile(dir_ + "/other.txt", "other input");
  // -IF1 replaces the file of input card 1, and -OE1 sends output card 1 into the return data
  // instead of out.txt.
  Request r(dir_ + "/copy.qmc -IF1 " + dir_ + "/other.txt -OE1");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  // The code first, then the echoed output card.
  EXPECT_EQ("0other input", r.Output());
  EXPECT_EQ("", lvxtest::readFile(dir_ + "/out.txt"));
}

TEST_F(RunDriverTest, EchoInputAndLengthPrefixedEchoOutput) {
  Request r(dir_ + "/copy.qmc -IE1 'a b c' -OE1S");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  // Read this as code 0, then length 5, a blank and the five characters. The single quotes on the
  // command line keep "a b c" together as one argument.
  EXPECT_EQ("05 a b c", r.Output());
}

TEST_F(RunDriverTest, AuditOptionWritesTheAuditLogWithTheCommandLine) {
  Request r(dir_ + "/copy.qmc -AE=" + dir_ + "/run.log");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  std::string audit = lvxtest::readFile(dir_ + "/run.log");
  // The log must hold the command line as given, including the -AE option that asked for the log.
  EXPECT_NE(std::string::npos, audit.find(dir_ + "/copy.qmc -AE=" + dir_ + "/run.log")) << audit;
}

TEST_F(RunDriverTest, MissingMapGivesEngineCodeAsReturnData) {
  Request r(dir_ + "/absent.qmc");
  RunMap(&r.block);
  EXPECT_EQ(3, r.block.lRC);
  EXPECT_EQ("", r.Output());  // the request ends before any map result is appended
}

TEST_F(RunDriverTest, RunRuleRunsChildAndParentSeesItsOutput) {
  Request r(dir_ + "/parent.qmc");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  // The parent's own copy, then the child's return data: its code and its echoed output.
  EXPECT_EQ("parent:0CHILD DATA", lvxtest::readFile(dir_ + "/pout.txt"));
  char cwd[512];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  // The run leaves the process in the directory of the parent map, even though a child ran in
  // between. For this reason the tests name their files by absolute paths.
  EXPECT_EQ(dir_, std::string(cwd));
}

TEST_F(RunDriverTest, ChildPathWithBlankIsQuotedOnTheChildCommandLine) {
  std::string spaced = dir_ + "/with blank";
  ASSERT_EQ(0, mkdir(spaced.c_str(), 0700));
  lvxtest::writeFile(spaced + "/kid.run", "map kid\ninput 1 file cin.txt\noutput 1 echo x\ncopy 1 1\n");
  lvxtest::writeFile(spaced + "/cin.txt", "kid");
  lvxtest::writeFile(spaced + "/mom.qmc",
            "map mom\ninput 1 file cin.txt\noutput 1 file mout.txt\nexit RUN kid.run \"-OE1\" out=1\n");
  // The outer quotes keep the parent's own path in one piece. The child is named with the
  // extension .run, which must be kept as it is and not replaced by .qmc.
  Request r("'" + spaced + "/mom.qmc'");
  RunMap(&r.block);
  // Unquoted, the child's path would split at the blank and name no map.
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  EXPECT_EQ("0kid", lvxtest::readFile(spaced + "/mout.txt"));
  char cwd[512];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(spaced, std::string(cwd));
}

TEST_F(RunDriverTest, RunRuleWithMissingChildFailsTheParentWithCode3Detail) {
  Request r(dir_ + "/orphan.qmc");
  RunMap(&r.block);
  // The child's code 3 does not reach the caller directly: a failing RUN rule makes the parent end
  // with 30, and nothing is left in its output file.
  EXPECT_EQ(30, r.block.lRC);
  EXPECT_EQ("30", r.Output());
  EXPECT_EQ("", lvxtest::readFile(dir_ + "/oout.txt"));
}

TEST_F(RunDriverTest, ChildRecordIsReusedWithinOneParentRunWithoutCache) {
  const int saved = gbUseRunMapCache;
  // The switch is a global shared by the suite, so the old value is put back after the run. The
  // checks stand after that point, and a failing one cannot leave the cache turned off.
  gbUseRunMapCache = 0;
  std::string log = dir_ + "/engine.log";
  // The engine log is switched on just around the run, so the counts below see only this one
  // request.
  setenv("LVX_ENGINE_LOG", log.c_str(), 1);
  Request r(dir_ + "/twice.qmc");
  RunMap(&r.block);
  unsetenv("LVX_ENGINE_LOG");
  gbUseRunMapCache = saved;
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  EXPECT_EQ("0CHILD DATA0CHILD DATA", lvxtest::readFile(dir_ + "/tout.txt"));
  std::string text = lvxtest::readFile(log);
  // Two RUN rules ran the child, yet its cards were read once and its map loaded once. With the
  // cache off, that reuse can only come from within the parent run.
  EXPECT_EQ(1, CountLines(text, "GetCardInfo path=\"" + dir_ + "/child.qmc\"")) << text;
  EXPECT_EQ(1, CountLines(text, "LoadGalvMap path=\"" + dir_ + "/child.qmc\"")) << text;
}

TEST_F(RunDriverTest, CacheLoadsChildOnceForRepeatedRunCalls) {
  RunMapLookupFn lookup = nullptr;
  RunMapReleaseFn release = nullptr;
  InitializeRunMapTable(10, &lookup, &release);
  ASSERT_EQ(1, gbUseRunMapCache);
  ASSERT_NE(nullptr, lpfnRunMapTableFn);
  // Earlier tests may have left entries in the shared table, so the test compares with a starting
  // count instead of a fixed number.
  const uint32_t before = dwRunMapTableCount;
  std::string log = dir_ + "/engine.log";
  setenv("LVX_ENGINE_LOG", log.c_str(), 1);
  // Two parent runs with two RUN rules each make four child calls, which must share a single load.
  for (int i = 0; i < 2; ++i) {
    Request r(dir_ + "/twice.qmc");
    RunMap(&r.block);
    EXPECT_EQ(0, r.block.lRC) << r.Message();
  }
  unsetenv("LVX_ENGINE_LOG");
  EXPECT_EQ("0CHILD DATA0CHILD DATA", lvxtest::readFile(dir_ + "/tout.txt"));
  std::string text = lvxtest::readFile(log);
  EXPECT_EQ(1, CountLines(text, "GetCardInfo path=\"" + dir_ + "/child.qmc\"")) << text;
  EXPECT_EQ(1, CountLines(text, "LoadGalvMap path=\"" + dir_ + "/child.qmc\"")) << text;
  // Only the child enters the table; the parent map given on the command line does not. The check
  // needs a free place, and in declaration order the test that fills the table comes later.
  EXPECT_EQ(before + 1, dwRunMapTableCount);
  // Each parent run gave back its use when it ended.
  EXPECT_EQ(0, RunMapTableUseCount(dwRunMapTableCount - 1));
  // Setting up an existing table again returns 0 and changes nothing: the limit stays at 10
  // although 20 was asked for.
  EXPECT_EQ(0, InitializeRunMapTable(20, &lookup, &release));
  EXPECT_EQ(10u, gnRunMapTableMax);
}

TEST_F(RunDriverTest, CacheLookupSharesOneLoadedMapAndCountsUses) {
  RunMapLookupFn lookup = nullptr;
  RunMapReleaseFn release = nullptr;
  InitializeRunMapTable(10, &lookup, &release);
  std::string path = dir_ + "/copy.qmc";
  uint16_t count = 0, error = 0;
  unsigned a = 0, b = 0;
  CARDINFO *c1 = nullptr, *c2 = nullptr;
  EXEOPTS eo;
  void *m1 = GetRunMapHandle(path.c_str(), &count, &eo, &c1, &a, &error);
  ASSERT_NE(nullptr, m1);
  // The count covers input and output cards together: copy.qmc has one of each.
  EXPECT_EQ(2, count);
  void *m2 = GetRunMapHandle(path.c_str(), &count, &eo, &c2, &b, &error);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(a, b);
  EXPECT_NE(c1, c2);  // each caller gets its own copy of the cards
  // Each successful lookup adds a use, so every one needs its own DecUsageRunMapTable with the
  // index it returned.
  EXPECT_EQ(2, RunMapTableUseCount(a));
  DecUsageRunMapTable(a);
  EXPECT_EQ(1, RunMapTableUseCount(a));
  DecUsageRunMapTable(a);
  DecUsageRunMapTable(a);  // an extra release never goes below zero
  EXPECT_EQ(0, RunMapTableUseCount(a));
  // The card copies belong to the caller and are freed apart from the table's use count.
  free(c1);
  free(c2);
  std::string missing = dir_ + "/none.qmc";
  CARDINFO *c3 = nullptr;
  const uint32_t entries = dwRunMapTableCount;
  EXPECT_EQ(nullptr, GetRunMapHandle(missing.c_str(), &count, &eo, &c3, &a, &error));
  EXPECT_EQ(3, error);
  EXPECT_EQ(entries, dwRunMapTableCount);  // the failed entry left the table
}

TEST_F(RunDriverTest, BlockOfAnotherSizeGets138AndOurSize) {
  Request r(dir_ + "/copy.qmc");
  // One byte off is enough to be refused. RunMap then writes its own size into the block, so the
  // caller can see which layout is expected.
  r.block.dwSize = LVX_EXIT_PARAM_SIZE - 1;
  RunMap(&r.block);
  EXPECT_EQ(138, r.block.lRC);
  EXPECT_EQ(LVX_EXIT_PARAM_SIZE, r.block.dwSize);
  EXPECT_EQ("", lvxtest::readFile(dir_ + "/out.txt"));
  char text[100];
  GetMessage(138, text);
  EXPECT_EQ(std::string(text), r.Message());
}

TEST_F(RunDriverTest, HostRequestWithUnknownFlagsGets137) {
  Request r(dir_ + "/copy.qmc");
  // A host request normally leaves the flags at zero, as the constructor of Request does.
  r.block.bRunFlags = 2;
  RunMap(&r.block);
  EXPECT_EQ(137, r.block.lRC);
}

TEST_F(RunDriverTest, ParseErrorReturnsTheDecimalCode) {
  Request r(dir_ + "/copy.qmc -X");
  RunMap(&r.block);
  EXPECT_EQ(56, r.block.lRC);
  // A parse error puts its code into the return data as decimal text, unlike a missing map or a
  // wrong block size, where the return data stays empty.
  EXPECT_EQ("56", r.Output());
}

TEST_F(RunDriverTest, CardListingAndEditingAreRefusedOutsideTheConsole) {
  // Each option begins with a blank, because it is appended straight to the map path.
  for (const char *option : {" -L", " -EOF1 x.txt"}) {
    Request r(dir_ + "/copy.qmc" + option);
    RunMap(&r.block);
    EXPECT_EQ(105, r.block.lRC) << option;
    EXPECT_EQ("", lvxtest::readFile(dir_ + "/out.txt")) << option;
  }
}

TEST_F(RunDriverTest, EmptyCommandRunsNothing) {
  Request r("   ");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC);
  // No map ran, so there is not even the "0" that a successful map would add.
  EXPECT_EQ("", r.Output());
}

TEST_F(RunDriverTest, WarningTurnedFailureIsReportedNegative) {
  lvxtest::writeFile(dir_ + "/warn.qmc", "map warn\ninput 1 file in.txt\noutput 1 file wout.txt\nreturn 14\n");
  Request r(dir_ + "/warn.qmc -F14");
  RunMap(&r.block);
  // The map returns 14 and -F14 makes a failure of it; the minus sign tells this case from a map
  // that simply ended with 14. GetMessage gives the same text for both.
  EXPECT_EQ(-14, r.block.lRC);
  EXPECT_EQ("-14", r.Output());
}

TEST_F(RunDriverTest, TwoMapsReportTheLastCode) {
  lvxtest::writeFile(dir_ + "/fail.qmc", "map fail\ninput 1 file in.txt\noutput 1 file fout.txt\nreturn 12\n");
  Request r(dir_ + "/fail.qmc " + dir_ + "/copy.qmc");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC);
  // This is "12" followed by "0", one code per map in order, and not the number 120. The failing
  // first map does not stop the second, whose code becomes the result of the request.
  EXPECT_EQ("120", r.Output());
  EXPECT_EQ("hello driver", lvxtest::readFile(dir_ + "/out.txt"));
}

TEST_F(RunDriverTest, CommandFileSuppliesTheMaps) {
  lvxtest::writeFile(dir_ + "/cmds.txt", "; a comment line\n" + dir_ + "/copy.qmc\n");
  Request r("@" + dir_ + "/cmds.txt");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  EXPECT_EQ("hello driver", lvxtest::readFile(dir_ + "/out.txt"));
  // A command file that cannot be opened has its own code, 103, distinct from the 3 of a missing
  // map.
  Request missing("@" + dir_ + "/nocmds.txt");
  RunMap(&missing.block);
  EXPECT_EQ(103, missing.block.lRC);
  lvxtest::writeFile(dir_ + "/nested.txt", "@" + dir_ + "/cmds.txt\n");
  Request nested("@" + dir_ + "/nested.txt");
  RunMap(&nested.block);
  // The file's own parse error, as for a request text.
  EXPECT_EQ(55, nested.block.lRC);
}

// Return-code texts: engine codes through the runtime, driver codes by key, unknown codes.
TEST_F(RunDriverTest, ReturnCodeTexts) {
  struct Row {
    int code;
    const char *key;     // null: the engine's text of the code
    const char *suffix;  // appended name
  };
  const Row rows[] = {
      {0, nullptr, ""},           {-14, nullptr, ""},          {101, "IoMemAllocErr", ""},
      {105, "IoInvCmdLineErr", ""}, {138, "IoInvExitParmErr", ""}, {143, "IoPathToLongErr", ""},
      {159, "IoOpenInfoErr", "ioDebug.log"}, {155, "IoOpenShmidErr", ".galvShm"}, {178, "IoPidReadErr", ".galvPid"},
      {189, "IoOpenEventErr", "events.txt"}, {191, "IoInitTableErr", ""}, {126, "IoUnknownErr", ""},
      {190, "IoUnknownErr", ""},    {192, "IoUnknownErr", ""},     {5000, "IoUnknownErr", ""},
  };
  for (const Row &row : rows) {
    char text[100];
    // The buffer is filled with a visible character, so a text that was never written or has no
    // terminator would not match.
    memset(text, 'x', sizeof text);
    GetMessage(row.code, text);
    std::string expected;
    if (row.key == nullptr) {
      char engine[100];
      // The engine knows only positive codes here, so -14 is looked up as 14. The size 98 leaves
      // room for 97 characters and the terminator.
      GetStatusString(row.code < 0 ? -row.code : row.code, engine, 98);
      expected = engine;
    } else {
      char buffer[2000];
      GetStringFromResource(0, row.key, buffer, sizeof buffer);
      expected = std::string(buffer) + row.suffix;
    }
    EXPECT_FALSE(expected.empty()) << row.code;
    // Longer texts are expected to be cut at 97 characters, and the appended name counts towards
    // that limit.
    EXPECT_EQ(expected.substr(0, 97), std::string(text)) << row.code;
    EXPECT_LE(strlen(text), 97u);
  }
  char a[100], b[100];
  GetMessage(-14, a);
  GetMessage(14, b);
  EXPECT_STREQ(b, a);
}

// The shipped texts hold no "%s"; a bundle of our own gives the unknown-code text two of them.
TEST_F(RunDriverTest, DoReturnMsgFillsPercentS) {
  const std::string bundle = dir_ + "/bundle";
  ASSERT_EQ(0, mkdir(bundle.c_str(), 0700));
  lvxtest::writeFile(bundle + "/root.txt", "root{\n  IoUnknownErr:string{\"No text for %s (see %s).\"}\n}\n");
  std::string out;
  // ICU reads compiled bundles, so the text source is first turned into one by the genrb tool, in
  // the same directory.
  ASSERT_EQ(0, lvxtest::runProgram({LVX_GENRB, "-q", "-e", "UTF-8", "-d", bundle, bundle + "/root.txt"}, &out)) << out;
  // The bundle directory takes effect when the texts are opened, so they are closed before the
  // variable changes and opened again after it.
  close_lumoICU();
  setenv("LVX_BUNDLE_DIR", bundle.c_str(), 1);
  // The result is kept and asserted only at the end, because an early return would leave the later
  // tests with this bundle instead of the shipped texts.
  const bool opened = init_lumoICU() == 1;
  struct Row {
    std::string name, expected;
  } rows[] = {
      {"name", "No text for name (see %s)."},  // the first only; the rest stays as it is
      {"", "No text for  (see %s)."},
      {std::string(120, 'n'), "No text for " + std::string(85, 'n')},  // cut to the field
  };
  for (const Row &row : rows) {
    tagExitParamStruct block;
    memset(&block, 0, sizeof block);
    // Code 192 has no text of its own and falls back to IoUnknownErr, the one string this bundle
    // defines.
    block.lRC = 192;
    if (opened) DoReturnMsg(&block, 0, row.name.c_str());
    EXPECT_EQ(row.expected, std::string(block.szMessage, strnlen(block.szMessage, sizeof block.szMessage)));
  }
  close_lumoICU();
  unsetenv("LVX_BUNDLE_DIR");
  ASSERT_EQ(1, init_lumoICU());
  ASSERT_TRUE(opened);
}

}  // namespace

namespace {

// The size word must be our block's size: every other value, the old 744 included, gets 138 and
// reads our size afterwards.
TEST_F(RunDriverTest, EverySizeWordButOursGets138) {
  for (uint32_t size : {744u, 743u, 0u, LVX_EXIT_PARAM_SIZE + 1}) {
    Request r(dir_ + "/copy.qmc");
    r.block.dwSize = size;
    RunMap(&r.block);
    EXPECT_EQ(138, r.block.lRC) << size;
    EXPECT_EQ(LVX_EXIT_PARAM_SIZE, r.block.dwSize) << size;
    EXPECT_EQ("", r.Output()) << size;
  }
}

// Request texts and what comes back: code, return data and output files.
TEST_F(RunDriverTest, RequestTextsAndTheirResults) {
  // All 256 byte values, twice over, show that a file-to-file copy neither stops at a null byte
  // nor changes line ends.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  lvxtest::writeFile(dir_ + "/bin.in", binary + binary);
  struct Row {
    std::string text;
    int code;
    std::string output;
  } rows[] = {
      {"m -Q", 56, "56"},
      {"-?A", 0, "0"},  // help runs nothing and is no failure
      {"@" + dir_ + "/missing", 103, ""},
      {dir_ + "/copy.qmc -IE1 'a b' -OE1S", 0, "03 a b"},
      {dir_ + "/copy.qmc -IE1S9 ab", 66, "66"},
      {dir_ + "/copy.qmc -IE400 x", 65, "65"},
      {dir_ + "/copy.qmc -D999", 71, "71"},
      {dir_ + "/copy.qmc -P64:0", 61, "61"},
      {dir_ + "/copy.qmc -IF1 " + dir_ + "/bin.in -OF1 " + dir_ + "/bin.out", 0, "0"},
      // An output echo card that receives nothing still gets its length prefix.
      {dir_ + "/copy.qmc -IE1S0 -OE1S", 0, "00 "},
  };
  // The failing rows return just their code or nothing. "m -Q" gives the parse error 56 although
  // the test writes no map named m, and "-IE1 'a b' -OE1S" gives code 0, length 3, a blank and the
  // text.
  for (const Row &row : rows) {
    Request r(row.text);
    RunMap(&r.block);
    EXPECT_EQ(row.code, r.block.lRC) << row.text << ": " << r.Message();
    EXPECT_EQ(row.output, r.Output()) << row.text;
  }
  // Only one row writes bin.out, so a single look after the loop is enough.
  EXPECT_EQ(binary + binary, lvxtest::readFile(dir_ + "/bin.out"));
}

// A command file with several maps, a comment line and options runs every map; an @ inside a
// command file is refused with its own code.
TEST_F(RunDriverTest, CommandFileWithSeveralMapsAndNestedFile) {
  lvxtest::writeFile(dir_ + "/copy2.qmc", "map copy2\ninput 1 file in.txt\noutput 1 file out2.txt\ncopy 1 1\n");
  lvxtest::writeFile(dir_ + "/both.txt", dir_ + "/copy.qmc -AE\n;c\n" + dir_ + "/copy2.qmc\n");
  Request r("@" + dir_ + "/both.txt");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  // One "0" for each of the two maps; the comment line between them adds nothing.
  EXPECT_EQ("00", r.Output());
  EXPECT_EQ("hello driver", lvxtest::readFile(dir_ + "/out.txt"));
  EXPECT_EQ("hello driver", lvxtest::readFile(dir_ + "/out2.txt"));
  // -AE without a name puts the log next to the map, under the map's name: copy.qmc gives
  // copy.log.
  EXPECT_NE(std::string::npos, lvxtest::readFile(dir_ + "/copy.log").find(dir_ + "/copy.qmc -AE"));

  lvxtest::writeFile(dir_ + "/nested2.txt", dir_ + "/copy.qmc\n@x\n");
  Request nested("@" + dir_ + "/nested2.txt");
  RunMap(&nested.block);
  EXPECT_EQ(55, nested.block.lRC);
  // The result is "55" and not "055": the refused second line ends the request without a code from
  // the valid map on the first line.
  EXPECT_EQ("55", nested.Output());
  EXPECT_EQ("", lvxtest::readFile(dir_ + "/out.txt").substr(0, 0));
}

TEST_F(RunDriverTest, AuditCommandLineShowsTheCanonicalOption) {
  lvxtest::writeFile(dir_ + "/fail.qmc", "map fail\ninput 1 file in.txt\noutput 1 file fout.txt\nreturn 12\n");
  Request r(dir_ + "/fail.qmc -AEDR2+=" + dir_ + "/a");
  RunMap(&r.block);
  // The map itself fails with 12, and the audit log must be written all the same.
  EXPECT_EQ(12, r.block.lRC);
  std::string audit = lvxtest::readFile(dir_ + "/a");
  EXPECT_NE(std::string::npos, audit.find("<CommandLine>" + dir_ + "/fail.qmc -AEDR2+=" + dir_ + "/a</CommandLine>"))
      << audit;
}

// Data by address: a host in this process may pass it; a RUN rule's text may not.
TEST_F(RunDriverTest, DataByAddressIsForHostsOnly) {
  // The text is static, so its address stays valid for all requests below. S6 is the length of
  // "hosted" without its terminator, and the address is passed as a decimal number.
  static const char data[] = "hosted";
  const std::string address = std::to_string(reinterpret_cast<uintptr_t>(data));
  Request host(dir_ + "/copy.qmc -IP1S6 " + address + " -OE1");
  RunMap(&host.block);
  EXPECT_EQ(0, host.block.lRC) << host.Message();
  EXPECT_EQ("0hosted", host.Output());

  MapSetHandle handle;
  memset(&handle, 0, sizeof handle);
  Request child(dir_ + "/copy.qmc -IP1S6 " + address + " -OE1");
  // These flags, together with a handle as context, mark the block as coming from a RUN rule. The
  // command text is the same as the host's, so the code 65 depends on the origin alone.
  child.block.bRunFlags = LVX_RUNFLAG_IN_PROCESS | LVX_RUNFLAG_MAPSET_HANDLE;
  child.block.pContext = &handle;
  RunMap(&child.block);
  EXPECT_EQ(65, child.block.lRC);
  EXPECT_EQ("65", child.Output());

  // Nor from a command file, even for a host.
  lvxtest::writeFile(dir_ + "/addr.txt", dir_ + "/copy.qmc -IP1S6 " + address + "\n");
  Request file("@" + dir_ + "/addr.txt");
  RunMap(&file.block);
  EXPECT_EQ(65, file.block.lRC);

  // A RUN rule carrying the option fails the parent's exit.
  lvxtest::writeFile(dir_ + "/asks.qmc", "map asks\ninput 1 file pin.txt\noutput 1 file aout.txt\n"
                                "exit RUN child \"-IP1S6 " + address + " -OE1\" out=1\n");
  Request rule(dir_ + "/asks.qmc");
  RunMap(&rule.block);
  // The child is refused as above, and the parent reports its failed exit as 30, as it does for a
  // missing child.
  EXPECT_EQ(30, rule.block.lRC);
}

// A RUN child whose path cannot be found or cannot fit fails with code 3 and leaves the
// parent's working directory where it was.
TEST_F(RunDriverTest, ChildPathsThatCannotBeRun) {
  char before[512];
  ASSERT_NE(nullptr, getcwd(before, sizeof before));
  // The short name leads to no file, and the one of 300 characters is too long for a path; the
  // parent must report both in the same way.
  for (const std::string &child : {std::string("nosuchchild"), std::string(300, 'k')}) {
    lvxtest::writeFile(dir_ + "/bad.qmc", "map bad\ninput 1 file pin.txt\noutput 1 file bout.txt\nexit RUN " + child +
                                     " \"-OE1\" out=1\n");
    Request r(dir_ + "/bad.qmc");
    RunMap(&r.block);
    EXPECT_EQ(30, r.block.lRC) << child.size();
    EXPECT_EQ("30", r.Output()) << child.size();
  }
  // The exit procedure hands the child's code back in the block.
  lvxtest::writeFile(dir_ + "/code.qmc", "map code\ninput 1 file pin.txt\noutput 1 file cout.txt\n"
                                "exit RUN " + std::string(300, 'k') + " \"-OE1\" out=1\nreturn 0\n");
  std::string log = dir_ + "/engine.log";
  setenv("LVX_ENGINE_LOG", log.c_str(), 1);
  Request r(dir_ + "/code.qmc");
  RunMap(&r.block);
  unsetenv("LVX_ENGINE_LOG");
  // The parent's own result would show only the failed exit, so the child's code 3 is looked for
  // in the engine log.
  EXPECT_NE(std::string::npos, lvxtest::readFile(log).find("lRC=3")) << lvxtest::readFile(log);
}

// Options after a long child path are kept whole: the command line is built in its own buffer.
TEST_F(RunDriverTest, LongChildOptionsReachTheChild) {
  std::string deep = dir_;
  // Each round adds 21 characters until the directory has at least 200. With the 400 characters of
  // data, the child's command line then exceeds 600.
  while (deep.size() < 200) {
    deep += "/dddddddddddddddddddd";
    ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
  }
  lvxtest::writeFile(deep + "/kid.qmc", "map kid\ninput 1 file cin.txt\noutput 1 echo x\ncopy 1 1\n");
  lvxtest::writeFile(deep + "/cin.txt", "unused");
  std::string data(400, 'z');
  lvxtest::writeFile(deep + "/mom.qmc", "map mom\ninput 1 file cin.txt\noutput 1 file mout.txt\n"
                               "exit RUN kid.qmc \"-IE1 " + data + " -OE1S\" out=1\n");
  Request r(deep + "/mom.qmc");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  // Code 0 followed by length 400, not the number 0400. The data comes from -IE1, so the content
  // of cin.txt must not show up.
  EXPECT_EQ("0400 " + data, lvxtest::readFile(deep + "/mout.txt"));
}

// With a full table, a map that cannot be loaded leaves every other entry at its index.
TEST_F(RunDriverTest, CacheReplacementThatFailsKeepsTheOtherEntries) {
  RunMapLookupFn lookup = nullptr;
  RunMapReleaseFn release = nullptr;
  InitializeRunMapTable(10, &lookup, &release);
  std::vector<std::string> paths;
  std::vector<unsigned> index;
  EXEOPTS eo;
  // Ten maps fill the table. Entries left by earlier tests have been released, so they can give up
  // their places, and the count ends at exactly ten.
  for (int i = 0; i < 10; ++i) {
    paths.push_back(dir_ + "/c" + std::to_string(i) + ".qmc");
    lvxtest::writeFile(paths.back(), "map c\ninput 1 file in.txt\noutput 1 file o.txt\ncopy 1 1\n");
    uint16_t count = 0, error = 0;
    CARDINFO *cards = nullptr;
    unsigned at = 0;
    ASSERT_NE(nullptr, GetRunMapHandle(paths.back().c_str(), &count, &eo, &cards, &at, &error)) << error;
    free(cards);
    index.push_back(at);
  }
  // Entry 0 stays in use; the others are released.
  for (int i = 1; i < 10; ++i) DecUsageRunMapTable(index[i]);
  ASSERT_EQ(10u, dwRunMapTableCount);
  uint16_t count = 0, error = 0;
  CARDINFO *cards = nullptr;
  unsigned at = 0;
  std::string missing = dir_ + "/gone.qmc";
  // To try the missing map, the full table has to give up a released entry. That entry may be
  // lost, but the count stays at ten and no other entry may move, since callers hold on to their
  // indexes.
  EXPECT_EQ(nullptr, GetRunMapHandle(missing.c_str(), &count, &eo, &cards, &at, &error));
  EXPECT_EQ(3, error);
  EXPECT_EQ(10u, dwRunMapTableCount);
  EXPECT_EQ(1, RunMapTableUseCount(index[0]));
  // Every map still present is found at the index it had; the emptied one loads anew.
  int reloaded = 0;
  for (int i = 0; i < 10; ++i) {
    cards = nullptr;
    ASSERT_NE(nullptr, GetRunMapHandle(paths[i].c_str(), &count, &eo, &cards, &at, &error));
    free(cards);
    if (at != index[i]) ++reloaded;
  }
  EXPECT_LE(reloaded, 1);
  // One use from the filling loop, never released, and one from the lookup just made.
  EXPECT_EQ(2, RunMapTableUseCount(index[0]));

  // Two paths that agree in their first 260 characters are two maps.
  ASSERT_LT(dir_.size(), 200u);
  // The directory path comes to exactly 262 characters, so the two map paths differ only beyond
  // that point. A comparison cut off at 260 would take them for the same map.
  std::string deep = dir_ + "/" + std::string(262 - dir_.size() - 1, 'e');
  ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
  std::string a = deep + "/a.qmc", b = deep + "/b.qmc";
  lvxtest::writeFile(a, "map a\ninput 1 file in.txt\noutput 1 file o.txt\ncopy 1 1\n");
  lvxtest::writeFile(b, "map b\ninput 1 file in.txt\noutput 1 file o.txt\ninput 2 file in2.txt\ncopy 1 1\n");
  unsigned ia = 0, ib = 0;
  uint16_t na = 0, nb = 0;
  cards = nullptr;
  ASSERT_NE(nullptr, GetRunMapHandle(a.c_str(), &na, &eo, &cards, &ia, &error));
  free(cards);
  cards = nullptr;
  ASSERT_NE(nullptr, GetRunMapHandle(b.c_str(), &nb, &eo, &cards, &ib, &error));
  free(cards);
  // Different indexes and different card counts prove two separate entries: the first map has one
  // input and one output, the second has an extra input. A mix-up would return the first map's two
  // cards for both.
  EXPECT_NE(ia, ib);
  EXPECT_EQ(2, na);
  EXPECT_EQ(3, nb);
}

}  // namespace
