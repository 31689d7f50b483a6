// The exit procedure driven directly with engine-style blocks, and through the map engine: exit
// libraries loaded once, external programs without a shell, function libraries, plain-file and
// adapter GET/PUT with temporary cards, kept cards handed to clean-up.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cardio/cleanup.h"
#include "cardio/exit_library.h"
#include "cardio/exit_procedure.h"
#include "cardio/external_program.h"
#include "cardio/io_state.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/alias/resource_alias.h"
#include "platform/qpi/qpi.h"
#include "platform/rmgr/rmgr.h"
#include "run_fixture.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"
#include "runtime/process_semaphores.h"

using cardio_test::ListDir;
using cardio_test::MakeTempDir;
using cardio_test::ReadFile;
using cardio_test::WriteFile;

namespace {

// These are filled when the environment is set up, so they are empty while static objects are
// built. gRoot holds the call log and the answer file, gTmp the debug file and gHome the adapter
// catalogue.
std::string gRoot, gTmp, gHome;

const std::string kLib = std::string(LVX_LIB_DIR) + "/liblvx_test_exits.so";
const std::string kProgram = std::string(LVX_BIN_DIR) + "/lvx_exit_program";

// One process per test: a private temporary directory with the debug file, a home with an
// adapter catalogue that names the test exit library, the message bundle.
class ExitEnvironment : public ::testing::Environment {
 public:
  // The order counts: the temporary directory and the semaphore are set before the debug file is
  // opened, and the home variable and the catalogue are in place before the adapter table is
  // reloaded.
  void SetUp() override {
    gRoot = MakeTempDir();
    gTmp = gRoot + "/tmp";
    gHome = gRoot + "/home";
    mkdir(gTmp.c_str(), 0700);
    mkdir(gHome.c_str(), 0700);
    mkdir((gHome + "/config").c_str(), 0700);
    mkdir((gHome + "/function_libs").c_str(), 0700);
    snprintf(gszGalvTmpDir, sizeof gszGalvTmpDir, "%s", gTmp.c_str());
    gpidNo = (int)getpid();
    gnGalvDoDebug = 1;
    glMaxDebugFileSize = 10000000;
    ASSERT_EQ(0, initProcCriticalSection(712, &gnDebugSemID));
    ghGalvDebugInfo = fnOpenDebug("/ioDebug_exits.log");
    ASSERT_GT(ghGalvDebugInfo, 0);
    ASSERT_EQ(1, init_lumoICU());
    setenv("LVX_HOME_DIR", gHome.c_str(), 1);
    setenv("LVX_TEST_EXIT_LOG", (gRoot + "/calls.log").c_str(), 1);
    setenv("LVX_TEST_EXIT_DATAFILE", (gRoot + "/answer.dat").c_str(), 1);
    // The first field of a row is the card type a kept card gets, such as 151, and the third is
    // the name the tests pass to GET and PUT. The row ends with the library and two function
    // names, which are the same here.
    WriteFile(gHome + "/config/adapters.txt",
              "150|Test echo|TECHO|" + kLib + "|EchoInput|EchoInput\n"
              "151|Test keep|TKEEP|" + kLib + "|AnswerKeep|AnswerKeep\n"
              "152|Test file|TFILE|" + kLib + "|AnswerDataFile|AnswerDataFile\n"
              "153|Test fail|TFAIL|" + kLib + "|AnswerFail|AnswerFail\n");
    AdptTestReloadTable();
    InitLibExit();
  }
  // The debug file is closed while its semaphore still exists. The id then goes back to -1 so that
  // it does not name a deleted semaphore.
  void TearDown() override {
    fnCloseDebug(&ghGalvDebugInfo);
    deleteProcCriticalSection(&gnDebugSemID);
    gnDebugSemID = -1;
    gnGalvDoDebug = 0;
    std::string cmd = "rm -rf '" + gRoot + "'";
    (void)!system(cmd.c_str());
  }
};

// The test framework takes ownership of the environment and deletes it. Registering it from a
// static initialiser puts it in place before the tests start.
const auto *gEnvironment = ::testing::AddGlobalTestEnvironment(new ExitEnvironment);

// The debug file grows through the whole process and is not emptied between tests, so a text
// looked for here should belong to one test. The call log is different: the fixture removes it
// before each test.
std::string DebugText() { return ReadFile(gTmp + "/ioDebug_exits.log"); }
std::string Calls() { return ReadFile(gRoot + "/calls.log"); }

// The expected text comes from the message bundle by its key, so a changed wording does not break
// the comparisons.
std::string NotAvailableText() {
  char text[100] = "";
  GetStringFromResource(0, "AdptAdaptNotFound", text, sizeof text);
  return text;
}

// A run as the engine's exit procedure sees it, with a map object for temporary cards.
class ExitRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    run_ = static_cast<MAPSTORUN *>(calloc(1, sizeof(MAPSTORUN)));
    run_->pRunArgs = &args_;
    args_.pMaps = run_;
    // The list lives inside args_, so kept cards can be counted and released there without going
    // through the run.
    args_.pRuleCardList = &args_.rcl;
    // This number comes back as dwUserData in the exit block and as user=77 in the call log.
    run_->dwRunInstance = 77;
    snprintf(run_->szMapDir, sizeof run_->szMapDir, "%s", dir_.c_str());
    // The map path lies in the test's own directory, as szMapDir does, so relative names such as
    // out.txt end up there.
    snprintf(run_->szMapPath, sizeof run_->szMapPath, "%s/m.qmc", dir_.c_str());
    ASSERT_EQ(QPI_OK, qpiMapCreateAllObjects(&map_, run_->szMapPath, nullptr, nullptr, 0, nullptr, nullptr));
    // The record stores the object's address as an integer. Setting it to 0 stands for a run
    // without a map object.
    run_->hMapObject = reinterpret_cast<uintptr_t>(map_);
    state_.pRun = run_;
    state_.pRunArgs = &args_;
    unlink((gRoot + "/calls.log").c_str());
  }
  void TearDown() override {
    for (uint16_t i = 0; i < args_.rcl.wRuleCards; ++i) {
      RuleCard &r = args_.rcl.pRuleCards[i];
      // A kept card is detached before its memory is freed, and the map object is destroyed after
      // the loop, once none of these cards hangs on it.
      qpiMapDetachCard(r.pMapObject, r.pCardObject);
      free(r.pTempCard);
    }
    free(args_.rcl.pRuleCards);
    free(block_.pOutData);
    qpiObjectDestroy(map_);
    free(run_);
    FreeLibExit();  // every test starts with an empty table
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }

  // Calls the exit procedure the way the engine does: texts and input with 256 bytes of room.
  int Call(uint16_t code, const std::string &lib, const std::string &arg, const std::string *input = nullptr,
           uint32_t useLength = UINT32_MAX) {
    // The result of the call before is freed first, because clearing the block would lose the
    // pointer. A test therefore has to look at Out() before it calls again.
    free(block_.pOutData);
    memset(&block_, 0, sizeof block_);
    block_.dwSize = LVX_EXIT_PARAM_SIZE;
    block_.pszMapPath = run_->szMapPath;
    lib_.assign(lib.begin(), lib.end());
    // The 257 extra bytes are the 256 bytes of room plus a terminator. Aliases are expanded in
    // place, so a text may grow inside this buffer.
    lib_.resize(lib.size() + 257, '\0');
    arg_.assign(arg.begin(), arg.end());
    arg_.resize(arg.size() + 257, '\0');
    if (input != nullptr) {
      // The input is copied into a member, so pInData stays valid after Call returns and a test
      // can look at what was changed there.
      in_.assign(input->begin(), input->end());
      in_.resize(input->size() + 257, '\0');
      block_.pInData = in_.data();
      // The length passed includes the room: "abc" goes in as 3 + 256 = 259, and the exit sees 3.
      // useLength replaces the real size when a test wants fewer bytes used than the buffer holds.
      block_.dwInLen = (useLength == UINT32_MAX ? (uint32_t)input->size() : useLength) + 256;
    }
    return GalvExitProc(&state_, code, lib_.data(), arg_.data(), &block_);
  }
  // The text is built from the length, so zero bytes inside the data survive.
  std::string Out() const {
    return block_.pOutData ? std::string(static_cast<char *>(block_.pOutData), block_.dwOutLen) : std::string();
  }
  // The search for the terminator stops after 99 bytes, so a message that fills its field without
  // one is not read past that point.
  std::string Message() const { return std::string(block_.szMessage, strnlen(block_.szMessage, 99)); }

  std::string dir_;
  MAPSTORUN *run_ = nullptr;
  RunArguments args_{};
  IoState state_{};
  QPIOBJECT map_ = nullptr;
  tagExitParamStruct block_{};
  std::vector<char> lib_, arg_, in_;
};

using ExitLibraryTest = ExitRun;

// RTLD_NOLOAD gives a handle only if the library is already in the process. Null before the first
// call and null after FreeLibExit therefore show that the loads and closes balance.
TEST_F(ExitLibraryTest, TwoFunctionsOfOneLibraryShareOneLoadAndCloseOnce) {
  ASSERT_EQ(nullptr, dlopen(kLib.c_str(), RTLD_NOW | RTLD_NOLOAD));
  std::string input = "abc";
  ASSERT_EQ(1, Call(GALV_EXIT_EXIT, kLib, "EchoInput", &input));
  EXPECT_EQ("abc", Out());
  EXPECT_NE(std::string::npos, Calls().find("fn=EchoInput size=808 inlen=3 lrc=1 ")) << Calls();
  ASSERT_EQ(1, Call(GALV_EXIT_EXIT, kLib, "SecondFunction", &input));
  EXPECT_EQ("second", Out());
  ASSERT_EQ(2, nExitCnt);
  EXPECT_EQ(0u, pExit[0].bSharedHandle);
  // The second entry borrows the handle of the first and is marked for it, so that freeing the
  // table closes the library once and not once per function.
  EXPECT_EQ(1u, pExit[1].bSharedHandle);
  EXPECT_EQ(pExit[0].hLibrary, pExit[1].hLibrary);
  // A lookup of a known pair returns its index, here 1, and the count stays at 2.
  EXPECT_EQ(1, FindExit(kLib.c_str(), "SecondFunction"));
  EXPECT_EQ(2, nExitCnt);
  EXPECT_EQ(reinterpret_cast<void *>(pExit[0].pfnExit),
            reinterpret_cast<void *>(GetExitFunction(kLib.c_str(), "EchoInput")));
  FreeLibExit();
  EXPECT_EQ(0, nExitCnt);
  // Closed exactly once: a second close would have failed, a missing one would keep it loaded.
  EXPECT_EQ(nullptr, dlopen(kLib.c_str(), RTLD_NOW | RTLD_NOLOAD));
}

// A failed load leaves no entry behind, so the second call tries the library again instead of
// finding a remembered failure.
TEST_F(ExitLibraryTest, MissingLibraryOrFunctionFailsAndRecordsNothing) {
  EXPECT_EQ(0, Call(GALV_EXIT_EXIT, "/nonexistent/libnope.so", "Fn"));
  EXPECT_EQ(0, Call(GALV_EXIT_EXIT, "/nonexistent/libnope.so", "Fn"));
  EXPECT_EQ(0, nExitCnt);
  std::string debug = DebugText();
  EXPECT_NE(std::string::npos, debug.find("library: /nonexistent/libnope.so; unable to open.")) << debug;
  EXPECT_NE(std::string::npos, debug.find("lib: /nonexistent/libnope.so, function: Fn; not found")) << debug;
  EXPECT_EQ(-1, FindExit("/nonexistent/libnope.so", "Fn"));
  // Here the library can be opened but has no such function. That too must leave the table empty.
  EXPECT_EQ(nullptr, GetExitFunction(kLib.c_str(), "NoSuchFunction"));
  EXPECT_NE(std::string::npos, DebugText().find("library function: NoSuchFunction; unable to locate."));
  EXPECT_EQ(0, nExitCnt);
}

// The sign of lRC decides: -7 makes the exit fail with 0, while 4 is a warning and still returns
// 1. In both cases the code stays in the block for the caller.
TEST_F(ExitLibraryTest, FunctionResultComesFromLrc) {
  EXPECT_EQ(0, Call(GALV_EXIT_EXIT, kLib, "AnswerFail"));
  EXPECT_EQ(-7, block_.lRC);
  EXPECT_EQ("test exit failed", Message());
  EXPECT_NE(std::string::npos, DebugText().find("Exit procedure failure; returned status was: -7"));
  EXPECT_EQ(1, Call(GALV_EXIT_EXIT, kLib, "AnswerWarning"));
  EXPECT_EQ(4, block_.lRC);
}

TEST_F(ExitLibraryTest, NamesLongerThanTheirFieldsAreRefused) {
  // A name as long as the field leaves no byte for the terminator, so this is the shortest name
  // that has to be refused. A cut name could find a different function.
  std::string longFunction(EXIT_FUNCTION_FIELD, 'F');
  EXPECT_EQ(0, Call(GALV_EXIT_EXIT, kLib, longFunction));
  EXPECT_EQ(LVX_EXIT_RC_NOT_AVAILABLE, block_.lRC);
  EXPECT_EQ(NotAvailableText(), Message());
  std::string longLibrary = "/" + std::string(EXIT_LIBRARY_FIELD, 'l') + ".so";
  EXPECT_EQ(0, Call(GALV_EXIT_EXIT, longLibrary, "EchoInput"));
  EXPECT_EQ(LVX_EXIT_RC_NOT_AVAILABLE, block_.lRC);
  EXPECT_EQ(0, nExitCnt);
}

// The text m->f stands for the function f in libm.so under function_libs in the home directory.
// The table records the full path, so the system's own library of that name is not meant.
TEST_F(ExitLibraryTest, FunctionLibraryUnderHomeDirectory) {
  std::string target = gHome + "/function_libs/libm.so";
  // The test library is copied under the new name, so the call loads a real library with a
  // function f.
  WriteFile(target, ReadFile(kLib));
  std::string input = "x";
  ASSERT_EQ(1, Call(GALV_EXIT_FUNCTION, "m->f", "", &input)) << Message();
  EXPECT_EQ("function f", Out());
  ASSERT_EQ(1, nExitCnt);
  EXPECT_EQ(target, pExit[0].szLibrary);
  EXPECT_STREQ("f", pExit[0].szFunction);

  // A library name with a folder part is refused, whether it climbs out of function_libs or goes
  // down into it.
  EXPECT_EQ(0, Call(GALV_EXIT_FUNCTION, "../m->f", ""));
  EXPECT_EQ(LVX_EXIT_RC_NOT_AVAILABLE, block_.lRC);
  EXPECT_EQ(0, Call(GALV_EXIT_FUNCTION, "sub/m->f", ""));
  EXPECT_EQ(LVX_EXIT_RC_NOT_AVAILABLE, block_.lRC);
  // Without the home variable no path can be built, and the call fails even though the library is
  // already in the table.
  unsetenv("LVX_HOME_DIR");
  EXPECT_EQ(0, Call(GALV_EXIT_FUNCTION, "m->f", ""));
  EXPECT_EQ(LVX_EXIT_RC_NOT_AVAILABLE, block_.lRC);
  // The variable belongs to the whole process, so it is put back for the tests that follow.
  setenv("LVX_HOME_DIR", gHome.c_str(), 1);
  EXPECT_EQ(1, nExitCnt);
}

TEST_F(ExitLibraryTest, UnknownCodesAndDdeQueryFail) {
  // The casts give the list one element type, which the loop needs to deduce it.
  for (uint16_t code : {uint16_t(GALV_EXIT_DDEQUERY), uint16_t(10), uint16_t(42)}) {
    EXPECT_EQ(0, Call(code, "lib", "arg")) << code;
    EXPECT_EQ(LVX_EXIT_RC_NOT_AVAILABLE, block_.lRC) << code;
    EXPECT_EQ(NotAvailableText(), Message());
  }
}

// The code 3 appears twice, as a number in lRC and as the text "3" in the output. A child name of
// 261 characters ends with the same code.
TEST_F(ExitLibraryTest, RunFailsAsAChildThatCannotRun) {
  EXPECT_EQ(0, Call(GALV_EXIT_RUN, "child", ""));
  EXPECT_EQ(3, block_.lRC);
  EXPECT_EQ("3", Out());
  EXPECT_EQ(0, Call(GALV_EXIT_RUN, std::string(261, 'c'), ""));
  EXPECT_EQ(3, block_.lRC);
}

TEST_F(ExitLibraryTest, ParserDetailIsCopiedWithoutTrailingLineEnds) {
  // This sets the environment variable, while the name inside the string expression is the build's
  // own constant. The variable is removed at the end so that later tests do not use this folder.
  setenv("LVX_LIB_DIR", (std::string(LVX_LIB_DIR) + "/exits-parser").c_str(), 1);
  // Spaces that follow the line ends go with them, a detail made of line ends alone becomes empty,
  // and a single space without a line end stays.
  struct Case {
    const char *rc, *detail, *expected;
  } cases[] = {
      {"-1", "bad schema\r\n  ", "bad schema"},
      {"-1", "\r\n\n", ""},
      {"-1", " ", " "},
      {"4", "warn\n", "warn"},
  };
  for (const Case &c : cases) {
    setenv("LVX_TEST_PARSER_RC", c.rc, 1);
    setenv("LVX_TEST_PARSER_DETAIL", c.detail, 1);
    free(block_.pOutData);
    memset(&block_, 0, sizeof block_);
    // The block is built by hand because the parser call takes no library text and needs pContext
    // to point to a row number, which Call does not set.
    block_.dwSize = LVX_EXIT_PARAM_SIZE;
    uint16_t row = 0;
    block_.pContext = &row;
    char arg[260] = "";
    EXPECT_EQ(atoi(c.rc) >= 0 ? 1 : 0, GalvExitProc(&state_, GALV_EXIT_PARSER, nullptr, arg, &block_));
    ASSERT_NE(nullptr, block_.pOutData);
    EXPECT_STREQ(c.expected, static_cast<char *>(block_.pOutData)) << c.detail;
    // The length still counts the bytes before trimming: the first detail has 14 bytes, although
    // its text is cut to 10. A reader should go by the terminator here.
    EXPECT_EQ(strlen(c.detail), block_.dwOutLen);
  }
  // lRC 0: the module's own buffer stays as it is.
  setenv("LVX_TEST_PARSER_RC", "0", 1);
  setenv("LVX_TEST_PARSER_DETAIL", "ok\n", 1);
  free(block_.pOutData);
  memset(&block_, 0, sizeof block_);
  uint16_t row = 0;
  block_.pContext = &row;
  EXPECT_EQ(1, GalvExitProc(&state_, GALV_EXIT_PARSER, nullptr, nullptr, &block_));
  // The three bytes are compared by length, and the line end is still among them because a zero
  // code skips the trimming.
  EXPECT_EQ(0, memcmp("ok\n", block_.pOutData, 3));
  unsetenv("LVX_LIB_DIR");
}

// An alias table is loaded into the global that the exit procedure reads. For EXIT the library and
// function texts are resolved, for a database lookup the input is as well.
TEST_F(ExitLibraryTest, AliasesInExitTextsAndDatabaseInputAreResolved) {
  WriteFile(dir_ + "/aliases.txt", "exitlib = " + kLib + "\nfn = EchoInput\nwhat = the answer\n");
  uint16_t err = 0;
  mrah = LoadResourceNameAliases((dir_ + "/aliases.txt").c_str(), 1, &err, 0);
  ASSERT_NE(nullptr, mrah);
  std::string input = "echo @{what}";
  EXPECT_EQ(1, Call(GALV_EXIT_EXIT, "@{exitlib}", "@{fn}", &input)) << Message();
  // Only the texts are resolved for EXIT; the input loses its alias room and nothing else.
  EXPECT_EQ("echo @{what}", Out());
  std::string query = "select @{what}";
  EXPECT_EQ(1, Call(GALV_EXIT_DBLOOKUP, "db", "", &query));
  // The input grows from 14 bytes to 17 inside its own buffer, and dwInLen ends as the new length
  // without the room.
  EXPECT_EQ(std::string("select the answer").size(), block_.dwInLen);
  EXPECT_STREQ("select the answer", static_cast<char *>(block_.pInData));
  // The table is freed and the global cleared, so later tests run without aliases and do not reach
  // freed memory.
  FreeResourceAliasTable(mrah, &err);
  mrah = nullptr;
}

using ExternalProgramTest = ExitRun;

// The two spaces between the words are the point: split into words and joined again, they would
// come back as one.
TEST_F(ExternalProgramTest, EchoesItsInputAsOneArgument) {
  std::string input = "hello  world";
  ASSERT_EQ(1, Call(GALV_EXIT_EXIT, kProgram, "echo", &input)) << Message();
  EXPECT_EQ(0, block_.lRC);
  EXPECT_EQ(input, Out());
  EXPECT_EQ(77u, block_.dwUserData);
}

// The input carries three forms of shell command that would create the marker file. Getting the
// text back unchanged and finding no marker shows that no shell read it.
TEST_F(ExternalProgramTest, InputIsNeverACommandLine) {
  std::string marker = dir_ + "/x";
  std::string input = "a; touch " + marker + "; $(touch " + marker + ") `touch " + marker + "`";
  ASSERT_EQ(1, Call(GALV_EXIT_EXIT, kProgram, "echo", &input));
  EXPECT_EQ(input, Out());
  EXPECT_NE(0, access(marker.c_str(), F_OK));
}

// The buffer holds six bytes but the length passed is 3 + 256, so the program receives "abc". The
// end is set by the length and not by the terminator.
TEST_F(ExternalProgramTest, OnlyInLenBytesOfTheInputAreUsed) {
  std::string input = "abcdef";
  ASSERT_EQ(1, Call(GALV_EXIT_EXIT, kProgram, "echo", &input, 3));
  EXPECT_EQ("abc", Out());
}

// The keyword is found after leading blanks and in mixed case. In this mode the input goes through
// a file, so the zero byte in the middle of the 17 bytes survives, which an argument could not
// carry.
TEST_F(ExternalProgramTest, FileModeHandsAPrivateFileAndRemovesIt) {
  std::string input("line one\nline\0two", 17);
  ASSERT_EQ(1, Call(GALV_EXIT_EXIT, kProgram + " cat", " \tFiLe=ignored words", &input)) << Message();
  EXPECT_EQ(input, Out());
  // The directory listing is how the test knows that the private input file was removed again.
  EXPECT_TRUE(ListDir(gTmp).size() == 1) << "only the debug file stays";
  for (const std::string &name : ListDir(gTmp)) EXPECT_EQ("ioDebug_exits.log", name);
}

// The program's own code 3 goes to the debug file, while the caller gets one fixed code for a
// failed program. The exit procedure then replaces that with its code for an exit that is not
// available.
TEST_F(ExternalProgramTest, NonZeroExitGives120) {
  tagExitParamStruct b{};
  b.dwSize = LVX_EXIT_PARAM_SIZE;
  EXPECT_EQ(0, GalvExit(&state_, kProgram.c_str(), "exit 3", &b));
  EXPECT_EQ(GALVEXIT_RC_PIPE_CLOSE, b.lRC);
  // This block is a local one that the fixture does not release, so its output is freed here.
  free(b.pOutData);
  EXPECT_NE(std::string::npos, DebugText().find("GalvExit Application Error; Returned: 3"));
  // Through the exit procedure the rule fails as an exit that is not available.
  EXPECT_EQ(0, Call(GALV_EXIT_EXIT, kProgram, "exit 3"));
  EXPECT_EQ(LVX_EXIT_RC_NOT_AVAILABLE, block_.lRC);
  EXPECT_EQ(0, run_->wExitType);
}

// A program that cannot be started gives the same code as one that ends with an error, so lRC
// alone does not tell the two apart.
TEST_F(ExternalProgramTest, MissingProgramFails) {
  tagExitParamStruct b{};
  b.dwSize = LVX_EXIT_PARAM_SIZE;
  EXPECT_EQ(0, GalvExit(&state_, (dir_ + "/no-such-program").c_str(), "", &b));
  EXPECT_EQ(GALVEXIT_RC_PIPE_CLOSE, b.lRC);
  free(b.pOutData);
}

using PlainFileTest = ExitRun;

// The data is written to out.txt.tmp and then renamed over the target, so a reader sees the old
// file or the new one. The old text is longer than the 8 new bytes, so a tail left from it would
// show.
TEST_F(PlainFileTest, PutWritesExactlyTheDataAtomically) {
  WriteFile(dir_ + "/out.txt", "old content that is longer");
  std::string input("new\0data", 8);
  ASSERT_EQ(1, Call(GALV_EXIT_PUT, "", "out.txt", &input)) << Message();
  EXPECT_EQ(0, block_.lRC);
  EXPECT_EQ(input, ReadFile(dir_ + "/out.txt"));
  EXPECT_NE(0, access((dir_ + "/out.txt.tmp").c_str(), F_OK));
  EXPECT_NE(std::string::npos, DebugText().find("REN Shadow TO " + dir_ + "/out.txt"));
}

TEST_F(PlainFileTest, FailedRenameRemovesOnlyTheTemporaryFile) {
  // A file cannot be renamed over a directory, so this makes the last step fail after the
  // temporary file has been written.
  mkdir((dir_ + "/target").c_str(), 0700);
  WriteFile(dir_ + "/target/keep", "k");
  std::string input = "data";
  EXPECT_EQ(0, Call(GALV_EXIT_PUT, "", dir_ + "/target", &input));
  EXPECT_EQ(LVX_EXIT_RC_NOT_AVAILABLE, block_.lRC);
  EXPECT_NE(0, access((dir_ + "/target.tmp").c_str(), F_OK));
  EXPECT_EQ("k", ReadFile(dir_ + "/target/keep"));
}

// An empty file counts as success with a null pointer and length 0, unlike a missing one, which
// fails. Callers have to go by the return value and not by the pointer.
TEST_F(PlainFileTest, GetReadsTheFileAndAnEmptyFileGivesNoData) {
  WriteFile(dir_ + "/empty.txt", "");
  ASSERT_EQ(1, Call(GALV_EXIT_GET, "", "empty.txt"));
  EXPECT_EQ(0, block_.lRC);
  EXPECT_EQ(nullptr, block_.pOutData);
  EXPECT_EQ(0u, block_.dwOutLen);
  WriteFile(dir_ + "/data.txt", std::string("a\0b", 3));
  ASSERT_EQ(1, Call(GALV_EXIT_GET, "", dir_ + "/data.txt"));
  EXPECT_EQ(std::string("a\0b", 3), Out());
  EXPECT_EQ(0, Call(GALV_EXIT_GET, "", "missing.txt"));
  EXPECT_EQ(LVX_EXIT_RC_NOT_AVAILABLE, block_.lRC);
  EXPECT_EQ(NotAvailableText(), Message());
}

// The name is refused for its length, where a cut path might have named another file.
TEST_F(PlainFileTest, PathPastItsFieldIsRefused) {
  EXPECT_EQ(0, Call(GALV_EXIT_GET, "", std::string(300, 'p')));
  EXPECT_EQ(LVX_EXIT_RC_NOT_AVAILABLE, block_.lRC);
  EXPECT_EQ("Adapter not found", Message());
}

using AdapterExitTest = ExitRun;

// The adapter is found by its catalogue name, and its function sees the command text, the 5 input
// bytes without the room, and the run number 77. fetch is 1 for GET and 0 for PUT, which is how
// one function can serve both. Nothing is kept, so the rule card list stays empty.
TEST_F(AdapterExitTest, GetThroughTheAdaptersExitLibrary) {
  std::string input = "query";
  ASSERT_EQ(1, Call(GALV_EXIT_GET, "TECHO", "the command", &input)) << Message();
  EXPECT_EQ("query", Out());
  EXPECT_NE(std::string::npos,
            Calls().find("fn=EchoInput size=808 inlen=5 lrc=0 rule=1 fetch=1 rollback=1 scope=1 kind=0 user=77 "
                         "datafile=[] cmd=[the command] in=[query] status=1"))
      << Calls();
  EXPECT_EQ(0, args_.rcl.wRuleCards);
  ASSERT_EQ(1, Call(GALV_EXIT_PUT, "TECHO", "put command", &input));
  EXPECT_NE(std::string::npos, Calls().find("fetch=0 rollback=1")) << Calls();
}

// The adapter's answer arrives in a file, and the exit procedure turns it into output bytes, so
// the rule cannot tell the difference.
TEST_F(AdapterExitTest, GetDataHandedOverInAFile) {
  std::string input = "abc";
  ASSERT_EQ(1, Call(GALV_EXIT_GET, "TFILE", "cmd", &input)) << Message();
  EXPECT_EQ("from file:abc", Out());
}

// Two equal calls make two entries, as each one leaves a transaction of its own to settle. The
// second is examined to show that appending fills a whole new record.
TEST_F(AdapterExitTest, KeptCardsGoToTheRuleCardList) {
  ASSERT_EQ(1, Call(GALV_EXIT_GET, "TKEEP", "cmd"));
  ASSERT_EQ(1, Call(GALV_EXIT_GET, "TKEEP", "cmd"));
  ASSERT_EQ(2, args_.rcl.wRuleCards);
  const RuleCard &r = args_.rcl.pRuleCards[1];
  EXPECT_EQ(map_, r.pMapObject);
  EXPECT_NE(nullptr, r.pCardObject);
  EXPECT_NE(nullptr, r.pAdapterObject);
  ASSERT_NE(nullptr, r.pTempCard);
  EXPECT_EQ(151, static_cast<CARDINFO *>(r.pTempCard)->wCardType);
  EXPECT_STREQ("GET", static_cast<CARDINFO *>(r.pTempCard)->szCardLabel);
  EXPECT_EQ(0x5150u, r.pContext);
  EXPECT_EQ(41u, r.dwAdapterState1);
  EXPECT_EQ(42u, r.dwAdapterState2);
  EXPECT_EQ(1u, r.dwFetch);
  EXPECT_EQ(1u, r.bDiscardOnFail);
  // The entry waits for clean-up, which has yet to commit it or roll it back.
  EXPECT_EQ(0u, r.bDone);
  EXPECT_EQ(151, r.wAdapterType);
  // The index leads clean-up back to the function that made the card, so the exit table has to
  // stay loaded until the cards are settled.
  EXPECT_EQ(FindExit(kLib.c_str(), "AnswerKeep"), r.wExitIndex);
}

// Unlike a failed program, an adapter's own code and message reach the caller unchanged, and a
// failed call adds nothing for clean-up.
TEST_F(AdapterExitTest, AdapterFailureKeepsItsCodeAndMessage) {
  EXPECT_EQ(0, Call(GALV_EXIT_PUT, "TFAIL", "cmd"));
  EXPECT_EQ(-7, block_.lRC);
  EXPECT_EQ("test exit failed", Message());
  EXPECT_EQ(0, args_.rcl.wRuleCards);
}

// The temporary card needs a map object to belong to. Without one the exit fails before the
// adapter's function is reached, which the empty call log shows.
TEST_F(AdapterExitTest, NoMapObjectFailsTheExit) {
  run_->hMapObject = 0;
  EXPECT_EQ(0, Call(GALV_EXIT_GET, "TECHO", "cmd"));
  EXPECT_EQ(LVX_EXIT_RC_NOT_AVAILABLE, block_.lRC);
  EXPECT_EQ(std::string::npos, Calls().find("fn=EchoInput"));
}

TEST_F(AdapterExitTest, ResourceManagerServesGetAndPut) {
  RMHANDLE h = RMInit(nullptr, nullptr, 1, 0, 0);
  ASSERT_NE(0u, h);
  // The exit procedure takes the resource manager from this global. It is set to 0 again before
  // the manager is destroyed, and the next test relies on finding it so.
  hpt = h;
  WriteFile(dir_ + "/served.txt", "served data");
  ASSERT_EQ(1, Call(GALV_EXIT_GET, "HTTP", dir_ + "/served.txt")) << Message();
  EXPECT_EQ("served data", Out());
  std::string input = "put data";
  ASSERT_EQ(1, Call(GALV_EXIT_PUT, "HTTP", dir_ + "/put.txt", &input)) << Message();
  EXPECT_EQ("put data", ReadFile(dir_ + "/put.txt"));
  EXPECT_EQ(0, Call(GALV_EXIT_GET, "HTTP", dir_ + "/missing.txt"));
  EXPECT_LT(block_.lRC, 0);
  // rfind with position 0 tests whether the message begins with this text; what follows it is left
  // open.
  EXPECT_EQ(0, Message().rfind("RMGetResource: cannot open", 0)) << Message();
  EXPECT_EQ(0, args_.rcl.wRuleCards);
  hpt = 0;
  RMDestroy(h, (uint32_t)getpid());
}

// With no resource manager the query is not run, yet the rule succeeds with no output. The block
// is still prepared: the length is back to the 8 bytes of the query without its room.
TEST_F(AdapterExitTest, DatabaseExitWithoutResourceManagerMakesNoCall) {
  std::string input = "select 1";
  ASSERT_EQ(1, Call(GALV_EXIT_DBQUERY, "db definition", "", &input));
  EXPECT_EQ(0, block_.lRC);
  EXPECT_EQ(8u, block_.dwInLen);
  EXPECT_EQ(0u, block_.dwOutLen);
  EXPECT_EQ(2u, block_.dwCallKind);
  EXPECT_EQ(1u, block_.dwRuleCall);
  EXPECT_EQ(0, args_.rcl.wRuleCards);
}

// A map whose rules call an exit library, an external program and plain-file GET and PUT,
// through the engine and the real I/O table.
TEST(RuleExitsThroughEngine, MapRulesRunTheirExits) {
  std::string dir = MakeTempDir();
  WriteFile(dir + "/in.txt", "engine input");
  WriteFile(dir + "/get.txt", "fetched");
  std::string map = dir + "/exits.qmc";
  // The first exit copies the input to the output, the second adds its own data, the third fetches
  // a file and the last writes the input to put.txt.
  WriteFile(map,
            "map exits\n"
            "input 1 file in.txt\n"
            "output 1 file out.txt\n"
            "exit EXIT \"" + kLib + "\" EchoInput in=1 out=1\n"
            "exit EXIT \"" + kProgram + "\" echo data=\"|program\" out=1\n"
            "exit GET \"\" get.txt out=1\n"
            "exit PUT \"\" put.txt in=1\n");
  {
    cardio_test::MapRun r(map);
    ASSERT_TRUE(r.Prepare());
    r.state()->bBurstHeaders = 1;
    uint16_t rc = 0;
    // The exit procedure is given to the engine as a callback here, so the rules reach it the way
    // they do in a real run.
    GalvMap *m = LoadGalvMap(map.c_str(), nullptr, &r.run()->mlo, r.table(), GalvExitProc, &rc);
    ASSERT_NE(nullptr, m) << rc;
    GalvEngineOutput out{nullptr, 0};
    rc = RunGalvMap(m, r.run()->mlo.lpCards, RunCardCount(r.run()), nullptr, -1, r.table(), &out, &r.run()->mlo);
    std::string detail = out.pData ? out.pData : "";
    free(out.pData);
    // Clean-up takes the engine's return code and gives back the final one. It runs while the map
    // is still loaded, and the map is released after it.
    rc = DoCleanup(r.run(), r.table(), rc, 1, -1);
    UnLoadGalvMap(m, r.table());
    EXPECT_EQ(0, rc) << detail;
  }
  // The three parts stand in the order of the rules: the echoed input, the program's text and the
  // fetched file. The files are read after the block, when the run has been destroyed.
  EXPECT_EQ("engine input|programfetched", ReadFile(dir + "/out.txt"));
  EXPECT_EQ("engine input", ReadFile(dir + "/put.txt"));
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!system(cmd.c_str());
}

}  // namespace
