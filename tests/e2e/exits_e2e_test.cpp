// Whole-process runs whose map rules call exits: functions of an exit library, an external
// program (also handed its input in a file), a missing library and a plain-file PUT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "services_support.h"

using namespace lvxtest;

namespace {

// Runs a launcher whose one map consists of exit rules and checks what the exits receive, return
// and leave behind. ExitRun sets the log variables first; startExitMap then writes the map and
// starts the watch, and a file dropped into data/in triggers the run. Tests that expect output
// wait for it, while those that expect a failure, a cleanup or a PUT wait for the end line in the
// engine log. The exit library's log, the debug file and the report log supply the details.
const std::string kLib = std::string(LVX_LIB_DIR) + "/liblvx_test_exits.so";
const std::string kProgram = std::string(LVX_BIN_DIR) + "/lvx_exit_program";

// Returns a connected loopback socket that the caller must close, or -1 when the connect fails,
// after closing the unused socket itself.
int connectTo(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

class ExitRun : public ServiceRun {
protected:
    void SetUp() override {
        exitLog_ = home_.home() + "/../exits.log";
        engineLog_ = home_.home() + "/../engine.log";
        // The launcher inherits the environment when it is started, so both variables must be set
        // before startExitMap.
        setenv("LVX_TEST_EXIT_LOG", exitLog_.c_str(), 1);
        setenv("LVX_ENGINE_LOG", engineLog_.c_str(), 1);
    }
    void TearDown() override {
        ServiceRun::TearDown();
        // The variables belong to the test process and would otherwise carry over into later tests
        // of the same program.
        unsetenv("LVX_TEST_EXIT_LOG");
        unsetenv("LVX_ENGINE_LOG");
    }
    // A watch running maps/exit.qmc for every file dropped into data/in; the map's only steps are
    // the given rule statements.
    void startExitMap(const std::string &rules, const std::string &ini = "[Launcher]\n") {
        // The watch's cards replace the map's x.txt names at run time: a dropped a.txt is written
        // to data/out/a.txt.
        writeMap("exit.qmc", "map exit\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n" + rules);
        // A fatal failure here returns only from this helper, which is why the tests wrap their
        // call of it in the same macro again.
        ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch exits\n  map maps/exit.qmc\n"
                                          "  input file ../data/in/*.txt trigger=1\n"
                                          "  output file ../data/out/*.txt rollback=1\n",
                                          ini));
    }
    bool waitForRunEnd(int seconds = 30) { return waitForText(engineLog_, "RunGalvMap end", seconds); }
    // Gives the first end line from "RunGalvMap end" up to its newline, or an empty string while
    // there is none. If the newline is not written yet, the length is larger than what remains and
    // substr takes the rest.
    std::string runEnd() const {
        std::string log = readFile(engineLog_);
        size_t at = log.find("RunGalvMap end");
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }
    std::string exitLog_, engineLog_;
};

TEST_F(ExitRun, TwoFunctionsOfOneLibraryAreCalledWithOneLoad) {
    // Both rules add to output 1 in turn: EchoInput gives "abc" and SecondFunction adds "second",
    // hence "abcsecond".
    ASSERT_NO_FATAL_FAILURE(startExitMap("exit EXIT \"" + kLib + "\" EchoInput in=1 out=1\n"
                                         "exit EXIT \"" + kLib + "\" SecondFunction out=1\n"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(waitForContent("data/out/a.txt", "abcsecond")) << readFile(home_.path("data/out/a.txt"))
                                                              << diagnostics();
    const std::string calls = readFile(exitLog_);
    EXPECT_EQ(countOf(calls, "library loaded"), 1u) << calls;
    EXPECT_EQ(countOf(calls, "fn=EchoInput "), 1u) << calls;
    EXPECT_EQ(countOf(calls, "fn=SecondFunction "), 1u) << calls;
    EXPECT_NE(calls.find("in=[abc]"), std::string::npos) << calls;
    // Both names were counted above, so neither find returns npos and the comparison really shows
    // the order of the calls.
    EXPECT_LT(calls.find("fn=EchoInput"), calls.find("fn=SecondFunction")) << calls;
}

TEST_F(ExitRun, AMissingLibraryFailsTheRunAndIsNamedInTheDebugFile) {
    ASSERT_NO_FATAL_FAILURE(startExitMap("exit EXIT \"/nonexistent/libnope.so\" Fn in=1 out=1\n",
                                         "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(waitForRunEnd()) << diagnostics();
    EXPECT_NE(runEnd().find("rc=30 "), std::string::npos) << runEnd();
    EXPECT_TRUE(waitForText(home_.debugLog(), "library: /nonexistent/libnope.so; unable to open.", 10))
        << diagnostics();
    // The run has ended by now, so an output that is absent here is not merely late.
    EXPECT_FALSE(fileExists(home_.path("data/out/a.txt")));
    // The report log names the library and the loader's reason under the code.
    EXPECT_TRUE(waitForText(home_.path("launcher.txt"),
                            "Cause: The exit library /nonexistent/libnope.so cannot be loaded: /nonexistent/libnope.so: "
                            "cannot open shared object file: No such file or directory",
                            30))
        << readFile(home_.path("launcher.txt"));
}

TEST_F(ExitRun, AMissingFunctionIsNamedInTheReportLog) {
    // This library does open, as the first test shows, so the failure lies in looking up the
    // function and not in the load.
    ASSERT_NO_FATAL_FAILURE(startExitMap("exit EXIT \"" + kLib + "\" NoSuchFunction in=1 out=1\n",
                                         "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(waitForRunEnd()) << diagnostics();
    EXPECT_TRUE(waitForText(home_.path("launcher.txt"), "Cause: The exit library " + kLib + " has no function NoSuchFunction",
                            30))
        << readFile(home_.path("launcher.txt"));
}

TEST_F(ExitRun, AnExternalProgramEchoesItsInputAsTheRulesData) {
    ASSERT_NO_FATAL_FAILURE(startExitMap("exit EXIT \"" + kProgram + "\" echo in=1 out=1\n"));
    // The two spaces would come out as one if the data were split into words and joined again on
    // its way through the program.
    drop("data/in/a.txt", "hello  world");
    ASSERT_TRUE(waitForContent("data/out/a.txt", "hello  world"))
        << readFile(home_.path("data/out/a.txt")) << diagnostics();
}

// An external program gets standard input, output and error and nothing else of the launcher:
// no log, socket, pipe or registry file it could write to or hold open.
TEST_F(ExitRun, AnExternalProgramInheritsNoDescriptorOfTheLauncher) {
    setenv("LVX_FILE_LOCKING", "TRUE", 1); // the registry's files open as well
    ASSERT_NO_FATAL_FAILURE(startExitMap("exit EXIT \"" + kProgram + "\" fds in=1 out=1\n"));
    // The started launcher has its own copy of the environment, so the variable can go at once.
    unsetenv("LVX_FILE_LOCKING");
    // A client connected to each service holds descriptors of its own in the launcher.
    const int clients[3] = {connectTo(home_.statusPort()), connectTo(home_.monitorPort()),
                            connectTo(home_.controlPort())};
    // Dropped only after the clients have connected, so that their sockets are already open when
    // the program starts.
    drop("data/in/a.txt", "x");
    ASSERT_TRUE(waitUntil([&] { return fileExists(home_.path("data/out/a.txt")); }, 30)) << diagnostics();
    EXPECT_EQ(readFile(home_.path("data/out/a.txt")), "0 1 2") << diagnostics();
    for (int c : clients)
        if (c >= 0) close(c);
}

TEST_F(ExitRun, AnExternalProgramInFileModeGetsItsInputAndLeavesNoFile) {
    // The program's argument cat stands inside the first quoted string, and "file=" takes the
    // place where other rules name echo or fds.
    ASSERT_NO_FATAL_FAILURE(startExitMap("exit EXIT \"" + kProgram + " cat\" \"file=\" in=1 out=1\n"));
    // Listed after the start and before the drop, so files made at start-up are in both lists and
    // a difference comes from the run.
    const auto before = listDir(home_.tmp());
    drop("data/in/a.txt", "line one\nline two\n");
    ASSERT_TRUE(waitForContent("data/out/a.txt", "line one\nline two\n"))
        << readFile(home_.path("data/out/a.txt")) << diagnostics();
    // The output can be complete before the run has tidied up, so the second listing waits for the
    // end line.
    ASSERT_TRUE(waitForRunEnd());
    auto after = listDir(home_.tmp());
    // The debug file may appear before or after the first listing. It is erased from both sets;
    // erasing a name that is not there changes nothing.
    after.erase("ioDebug_" + std::to_string(home_.pid()) + ".log");
    auto expected = before;
    expected.erase("ioDebug_" + std::to_string(home_.pid()) + ".log");
    EXPECT_EQ(after, expected) << joined(after);
}

TEST_F(ExitRun, AnInputHoldingShellTextRunsNoCommand) {
    const std::string marker = home_.home() + "/../x";
    // Three forms a shell would act on: a command after a semicolon, $( ) and backticks. Any one
    // of them, if run, would create the marker file.
    const std::string input = "a; touch " + marker + "; $(touch " + marker + ") `touch " + marker + "`";
    ASSERT_NO_FATAL_FAILURE(startExitMap("exit EXIT \"" + kProgram + "\" echo in=1 out=1\n"));
    drop("data/in/a.txt", input);
    ASSERT_TRUE(waitForContent("data/out/a.txt", input)) << readFile(home_.path("data/out/a.txt"))
                                                                  << diagnostics();
    EXPECT_FALSE(fileExists(marker));
}

TEST_F(ExitRun, PutToAFileWritesExactlyTheDataAndNoTemporaryFile) {
    // A directory of its own, so that the listing at the end shows just what the PUT left.
    ASSERT_EQ(mkdir(home_.path("data/put").c_str(), 0755), 0);
    // These 32 bytes are longer than the 9 written later: without truncation, 23 old bytes would
    // remain after the new ones.
    writeFile(home_.path("data/put/put.txt"), "an older and much longer content");
    ASSERT_NO_FATAL_FAILURE(startExitMap("exit PUT \"\" \"" + home_.path("data/put/put.txt") + "\" in=1\n"));
    // The length is given because the constructor would otherwise stop at the zero byte and keep
    // only "new".
    const std::string data("new\0data\n", 9);
    drop("data/in/a.txt", data);
    ASSERT_TRUE(waitForRunEnd()) << diagnostics();
    EXPECT_NE(runEnd().find("rc=0 "), std::string::npos) << runEnd();
    EXPECT_EQ(readFile(home_.path("data/put/put.txt")), data);
    EXPECT_EQ(listDir(home_.path("data/put")), std::set<std::string>{"put.txt"});
}

} // namespace
