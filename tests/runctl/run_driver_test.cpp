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

namespace {

std::string MakeTempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/runctl_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  return buf.data();
}

void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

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
    block.pInData = command.data();
    block.dwInLen = static_cast<uint32_t>(command.size());
  }
  ~Request() { free(block.pOutData); }
  std::string Output() const {
    return block.pOutData ? std::string(static_cast<const char *>(block.pOutData), block.dwOutLen) : std::string();
  }
  std::string Message() const { return std::string(block.szMessage, strnlen(block.szMessage, sizeof block.szMessage)); }
};

class RunDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    setenv("LVX_HOME_DIR", root_.c_str(), 1);
    setenv("LVX_TMP_DIR", root_.c_str(), 1);
    setenv("LVX_FILE_LOCKING", "0", 1);
    setenv("LVX_DEBUG", "0", 1);
    ASSERT_EQ(1, init_lumoICU());
  }
  static void TearDownTestSuite() {
    DestroyRunMapTable();
    close_lumoICU();
  }
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    WriteFile(dir_ + "/copy.qmc", "map copy\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n");
    WriteFile(dir_ + "/in.txt", "hello driver");
    WriteFile(dir_ + "/child.qmc", "map child\ninput 1 file cin.txt\noutput 1 echo x\ntransform 1 1 upper\n");
    WriteFile(dir_ + "/cin.txt", "child data");
    WriteFile(dir_ + "/parent.qmc",
              "map parent\ninput 1 file pin.txt\noutput 1 file pout.txt\ncopy 1 1\n"
              "exit RUN child \"-OE1\" out=1\n");
    WriteFile(dir_ + "/twice.qmc",
              "map twice\ninput 1 file pin.txt\noutput 1 file tout.txt\n"
              "exit RUN child \"-OE1\" out=1\nexit RUN child.qmc \"-OE1\" out=1\n");
    WriteFile(dir_ + "/pin.txt", "parent:");
    WriteFile(dir_ + "/orphan.qmc",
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
  EXPECT_EQ("hello driver", ReadFile(dir_ + "/out.txt"));
  char text[100];
  GetMessage(0, text);
  EXPECT_EQ(std::string(text), r.Message());
}

TEST_F(RunDriverTest, CardOverridesOnTheCommandLineRedirectInputAndEchoOutput) {
  WriteFile(dir_ + "/other.txt", "other input");
  Request r(dir_ + "/copy.qmc -IF1 " + dir_ + "/other.txt -OE1");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  // The code first, then the echoed output card.
  EXPECT_EQ("0other input", r.Output());
  EXPECT_EQ("", ReadFile(dir_ + "/out.txt"));
}

TEST_F(RunDriverTest, EchoInputAndLengthPrefixedEchoOutput) {
  Request r(dir_ + "/copy.qmc -IE1 'a b c' -OE1S");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  EXPECT_EQ("05 a b c", r.Output());
}

TEST_F(RunDriverTest, AuditOptionWritesTheAuditLogWithTheCommandLine) {
  Request r(dir_ + "/copy.qmc -AE=" + dir_ + "/run.log");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  std::string audit = ReadFile(dir_ + "/run.log");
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
  EXPECT_EQ("parent:0CHILD DATA", ReadFile(dir_ + "/pout.txt"));
  char cwd[512];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(dir_, std::string(cwd));
}

TEST_F(RunDriverTest, ChildPathWithBlankIsQuotedOnTheChildCommandLine) {
  std::string spaced = dir_ + "/with blank";
  ASSERT_EQ(0, mkdir(spaced.c_str(), 0700));
  WriteFile(spaced + "/kid.run", "map kid\ninput 1 file cin.txt\noutput 1 echo x\ncopy 1 1\n");
  WriteFile(spaced + "/cin.txt", "kid");
  WriteFile(spaced + "/mom.qmc",
            "map mom\ninput 1 file cin.txt\noutput 1 file mout.txt\nexit RUN kid.run \"-OE1\" out=1\n");
  Request r("'" + spaced + "/mom.qmc'");
  RunMap(&r.block);
  // Unquoted, the child's path would split at the blank and name no map.
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  EXPECT_EQ("0kid", ReadFile(spaced + "/mout.txt"));
  char cwd[512];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(spaced, std::string(cwd));
}

TEST_F(RunDriverTest, RunRuleWithMissingChildFailsTheParentWithCode3Detail) {
  Request r(dir_ + "/orphan.qmc");
  RunMap(&r.block);
  EXPECT_EQ(30, r.block.lRC);
  EXPECT_EQ("30", r.Output());
  EXPECT_EQ("", ReadFile(dir_ + "/oout.txt"));
}

TEST_F(RunDriverTest, ChildRecordIsReusedWithinOneParentRunWithoutCache) {
  const int saved = gbUseRunMapCache;
  gbUseRunMapCache = 0;
  std::string log = dir_ + "/engine.log";
  setenv("LVX_ENGINE_LOG", log.c_str(), 1);
  Request r(dir_ + "/twice.qmc");
  RunMap(&r.block);
  unsetenv("LVX_ENGINE_LOG");
  gbUseRunMapCache = saved;
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  EXPECT_EQ("0CHILD DATA0CHILD DATA", ReadFile(dir_ + "/tout.txt"));
  std::string text = ReadFile(log);
  EXPECT_EQ(1, CountLines(text, "GetCardInfo path=\"" + dir_ + "/child.qmc\"")) << text;
  EXPECT_EQ(1, CountLines(text, "LoadGalvMap path=\"" + dir_ + "/child.qmc\"")) << text;
}

TEST_F(RunDriverTest, CacheLoadsChildOnceForRepeatedRunCalls) {
  RunMapLookupFn lookup = nullptr;
  RunMapReleaseFn release = nullptr;
  InitializeRunMapTable(10, &lookup, &release);
  ASSERT_EQ(1, gbUseRunMapCache);
  ASSERT_NE(nullptr, lpfnRunMapTableFn);
  const uint32_t before = dwRunMapTableCount;
  std::string log = dir_ + "/engine.log";
  setenv("LVX_ENGINE_LOG", log.c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    Request r(dir_ + "/twice.qmc");
    RunMap(&r.block);
    EXPECT_EQ(0, r.block.lRC) << r.Message();
  }
  unsetenv("LVX_ENGINE_LOG");
  EXPECT_EQ("0CHILD DATA0CHILD DATA", ReadFile(dir_ + "/tout.txt"));
  std::string text = ReadFile(log);
  EXPECT_EQ(1, CountLines(text, "GetCardInfo path=\"" + dir_ + "/child.qmc\"")) << text;
  EXPECT_EQ(1, CountLines(text, "LoadGalvMap path=\"" + dir_ + "/child.qmc\"")) << text;
  EXPECT_EQ(before + 1, dwRunMapTableCount);
  // Each parent run gave back its use when it ended.
  EXPECT_EQ(0, RunMapTableUseCount(dwRunMapTableCount - 1));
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
  EXPECT_EQ(2, count);
  void *m2 = GetRunMapHandle(path.c_str(), &count, &eo, &c2, &b, &error);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(a, b);
  EXPECT_NE(c1, c2);  // each caller gets its own copy of the cards
  EXPECT_EQ(2, RunMapTableUseCount(a));
  DecUsageRunMapTable(a);
  EXPECT_EQ(1, RunMapTableUseCount(a));
  DecUsageRunMapTable(a);
  DecUsageRunMapTable(a);  // an extra release never goes below zero
  EXPECT_EQ(0, RunMapTableUseCount(a));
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
  r.block.dwSize = LVX_EXIT_PARAM_SIZE - 1;
  RunMap(&r.block);
  EXPECT_EQ(138, r.block.lRC);
  EXPECT_EQ(LVX_EXIT_PARAM_SIZE, r.block.dwSize);
  EXPECT_EQ("", ReadFile(dir_ + "/out.txt"));
  char text[100];
  GetMessage(138, text);
  EXPECT_EQ(std::string(text), r.Message());
}

TEST_F(RunDriverTest, HostRequestWithUnknownFlagsGets137) {
  Request r(dir_ + "/copy.qmc");
  r.block.bRunFlags = 2;
  RunMap(&r.block);
  EXPECT_EQ(137, r.block.lRC);
}

TEST_F(RunDriverTest, ParseErrorReturnsTheDecimalCode) {
  Request r(dir_ + "/copy.qmc -X");
  RunMap(&r.block);
  EXPECT_EQ(56, r.block.lRC);
  EXPECT_EQ("56", r.Output());
}

TEST_F(RunDriverTest, CardListingAndEditingAreRefusedOutsideTheConsole) {
  for (const char *option : {" -L", " -EOF1 x.txt"}) {
    Request r(dir_ + "/copy.qmc" + option);
    RunMap(&r.block);
    EXPECT_EQ(105, r.block.lRC) << option;
    EXPECT_EQ("", ReadFile(dir_ + "/out.txt")) << option;
  }
}

TEST_F(RunDriverTest, EmptyCommandRunsNothing) {
  Request r("   ");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC);
  EXPECT_EQ("", r.Output());
}

TEST_F(RunDriverTest, WarningTurnedFailureIsReportedNegative) {
  WriteFile(dir_ + "/warn.qmc", "map warn\ninput 1 file in.txt\noutput 1 file wout.txt\nreturn 14\n");
  Request r(dir_ + "/warn.qmc -F14");
  RunMap(&r.block);
  EXPECT_EQ(-14, r.block.lRC);
  EXPECT_EQ("-14", r.Output());
}

TEST_F(RunDriverTest, TwoMapsReportTheLastCode) {
  WriteFile(dir_ + "/fail.qmc", "map fail\ninput 1 file in.txt\noutput 1 file fout.txt\nreturn 12\n");
  Request r(dir_ + "/fail.qmc " + dir_ + "/copy.qmc");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC);
  EXPECT_EQ("120", r.Output());
  EXPECT_EQ("hello driver", ReadFile(dir_ + "/out.txt"));
}

TEST_F(RunDriverTest, CommandFileSuppliesTheMaps) {
  WriteFile(dir_ + "/cmds.txt", "; a comment line\n" + dir_ + "/copy.qmc\n");
  Request r("@" + dir_ + "/cmds.txt");
  RunMap(&r.block);
  EXPECT_EQ(0, r.block.lRC) << r.Message();
  EXPECT_EQ("hello driver", ReadFile(dir_ + "/out.txt"));
  Request missing("@" + dir_ + "/nocmds.txt");
  RunMap(&missing.block);
  EXPECT_EQ(103, missing.block.lRC);
  WriteFile(dir_ + "/nested.txt", "@" + dir_ + "/cmds.txt\n");
  Request nested("@" + dir_ + "/nested.txt");
  RunMap(&nested.block);
  EXPECT_EQ(105, nested.block.lRC);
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
    memset(text, 'x', sizeof text);
    GetMessage(row.code, text);
    std::string expected;
    if (row.key == nullptr) {
      char engine[100];
      GetStatusString(row.code < 0 ? -row.code : row.code, engine, 98);
      expected = engine;
    } else {
      char buffer[2000];
      GetStringFromResource(0, row.key, buffer, sizeof buffer);
      expected = std::string(buffer) + row.suffix;
    }
    EXPECT_FALSE(expected.empty()) << row.code;
    EXPECT_EQ(expected.substr(0, 97), std::string(text)) << row.code;
    EXPECT_LE(strlen(text), 97u);
  }
  char a[100], b[100];
  GetMessage(-14, a);
  GetMessage(14, b);
  EXPECT_STREQ(b, a);
}

TEST_F(RunDriverTest, DoReturnMsgFillsPercentS) {
  tagExitParamStruct block;
  memset(&block, 0, sizeof block);
  block.lRC = 0;
  DoReturnMsg(&block, 0, "name");
  EXPECT_LE(strnlen(block.szMessage, sizeof block.szMessage), 97u);
  EXPECT_EQ(nullptr, strstr(block.szMessage, "%s"));
}

}  // namespace
