// The launcher process on a temporary home: start, serve its ports, stop, and the files it leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher_home.h"

using lvxtest::LauncherHome;

namespace {

// One watch on data/in/*.txt whose map copies the file to data/out.
const char kOneWatchSystem[] =
    "system one\n"
    "watch copy\n"
    "  map maps/copy.qmc\n"
    "  input file data/in/*.txt trigger=1\n"
    "  output file data/out/*.txt\n";

const char kCopyMap[] =
    "map copy\n"
    "input 1 file ../data/in/x.txt\n"
    "output 1 file ../data/out/x.txt\n"
    "copy 1 1\n";

void writeOneWatchHome(LauncherHome &home) {
    home.writeIni("[Launcher]\n");
    lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
    home.writeSystem("one", kOneWatchSystem);
}

std::string pidFileText(pid_t pid) { return std::to_string(pid) + std::string(1, '\0'); }

} // namespace

TEST(LauncherStartup, RunsServesItsPortsAndStopsOnSigusr1) {
    LauncherHome home;
    writeOneWatchHome(home);
    home.start();
    ASSERT_TRUE(home.waitForPort(home.statusPort(), 30)) << lvxtest::readFile(home.debugLog());
    EXPECT_TRUE(home.waitForPort(home.monitorPort(), 5));
    EXPECT_TRUE(home.waitForPort(home.controlPort(), 5));
    EXPECT_EQ(lvxtest::readFile(home.path(".launcherPID")), pidFileText(home.pid()));

    // SIGINT is taken by the signal thread and changes nothing while the launcher runs.
    home.signal(SIGINT);
    EXPECT_EQ(home.wait(2), -1);
    EXPECT_TRUE(home.running());

    home.signal(SIGUSR1);
    EXPECT_EQ(home.wait(60), 0);
    EXPECT_EQ(lvxtest::readFile(home.path(".launcherExitStatus")), std::string("0") + '\0');
    EXPECT_FALSE(lvxtest::fileExists(home.path(".launcherPID")));
}

TEST(LauncherStartup, WithoutAnIniFileItExitsWithMinusOne) {
    LauncherHome home;
    lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
    home.writeSystem("one", kOneWatchSystem);
    home.start();
    EXPECT_EQ(home.wait(60), 255);
    EXPECT_EQ(lvxtest::readFile(home.path(".launcherExitStatus")), std::string("-1") + '\0');
    EXPECT_FALSE(lvxtest::fileExists(home.path(".launcherPID")));
}

TEST(LauncherStartup, WithAnEmptySystemFileStartUpEndsWithMinusOne) {
    LauncherHome home;
    home.writeIni("[Launcher]\n");
    home.writeSystem("empty", "system empty\n");
    home.start();
    EXPECT_EQ(home.wait(60), 255);
}

// A start-up that ends because a place is missing names the place.
TEST(LauncherStartup, AMissingSystemFileOrTemporaryDirectoryIsNamedWithItsPath) {
    for (bool withDirectory : {true, false}) {
        LauncherHome home;
        home.writeIni("[Launcher]\n");
        if (!withDirectory) {
            ASSERT_EQ(system(("rm -rf '" + home.path("systems") + "'").c_str()), 0);
        }
        home.start();
        EXPECT_EQ(home.wait(60), 255);
        // An empty directory names it in its own line; a missing one in the line that ends the start-up.
        const std::string named = withDirectory ? "No system file was found. Looked for " + home.path("systems") + "/*.gsl"
                                                : "system files are looked for as " + home.path("systems") + "/*.gsl";
        EXPECT_NE(home.output().find(named), std::string::npos) << withDirectory << home.output();
    }
    {
        LauncherHome home;
        home.writeIni("[Launcher]\n");
        lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
        home.writeSystem("one", kOneWatchSystem);
        ASSERT_EQ(system(("rm -rf '" + home.tmp() + "'").c_str()), 0);
        home.start();
        EXPECT_NE(home.wait(60), 0);
        EXPECT_NE(home.output().find("The temporary directory (LVX_TMP_DIR) is too long or does not exist: " + home.tmp()),
                  std::string::npos)
            << home.output();
    }
}

TEST(LauncherStartup, WithoutAHomeDirectoryItExitsWithTheHomeDirectoryCode) {
    LauncherHome home;
    home.writeIni("[Launcher]\n");
    home.start({}, /*withHome=*/false);
    EXPECT_EQ(home.wait(30), 168);
}

struct BadSystemCase {
    const char *name;
    std::vector<std::string> gslcOptions;
};

class LauncherBadSystemFile : public ::testing::TestWithParam<BadSystemCase> {};

TEST_P(LauncherBadSystemFile, EndsStartUpWithMinusOne) {
    LauncherHome home;
    home.writeIni("[Launcher]\n");
    lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
    home.writeSystem("bad", kOneWatchSystem, GetParam().gslcOptions);
    home.start();
    EXPECT_EQ(home.wait(60), 255);
    EXPECT_EQ(lvxtest::readFile(home.path(".launcherExitStatus")), std::string("-1") + '\0');
}

// The same description written as each version the reader takes starts the launcher alike.
class LauncherSystemVersion : public ::testing::TestWithParam<int> {};

TEST_P(LauncherSystemVersion, LoadsTheWatchAndRuns) {
    LauncherHome home;
    home.writeIni("[Launcher]\n");
    lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
    home.writeSystem("one", kOneWatchSystem, {"--version", std::to_string(GetParam())});
    home.start();
    ASSERT_TRUE(home.waitForPort(home.statusPort(), 30));
    home.signal(SIGUSR1);
    EXPECT_EQ(home.wait(60), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, LauncherSystemVersion, ::testing::Values(22, 23, 24, 25));

INSTANTIATE_TEST_SUITE_P(Files, LauncherBadSystemFile,
                         ::testing::Values(BadSystemCase{"magic", {"--corrupt", "magic"}},
                                           BadSystemCase{"version21", {"--version", "21"}},
                                           BadSystemCase{"version26", {"--version", "26"}},
                                           BadSystemCase{"truncated", {"--corrupt", "truncate"}},
                                           BadSystemCase{"backward", {"--corrupt", "backward"}}),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// Lines of the launcher's output that report a start-up error.
std::vector<std::string> startupErrorLines(const std::string &output) {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = output.find("Launcher: start-up error: ", at)) != std::string::npos) {
        size_t end = output.find('\n', at);
        lines.push_back(output.substr(at, end - at));
        at = end;
    }
    return lines;
}

bool waitForText(const std::string &path, const std::string &text, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (lvxtest::readFile(path).find(text) != std::string::npos) return true;
        usleep(50 * 1000);
    }
    return false;
}

} // namespace

// Service managers and container runtimes stop a process with SIGTERM: the launcher stops as on
// SIGUSR1, and a run in progress is finished and committed first.
TEST(LauncherSignals, SigtermStopsGracefullyAfterTheRunInProgress) {
    LauncherHome home;
    const std::string engineLog = home.home() + "/../engine.log";
    setenv("LVX_ENGINE_LOG", engineLog.c_str(), 1);
    home.writeIni("[Launcher]\n");
    lvxtest::writeFile(home.path("maps/copy.qmc"), "map copy\ninput 1 file ../data/in/x.txt\n"
                                                   "output 1 file ../data/out/x.txt\ncopy 1 1\nsleep 1500\n");
    home.writeSystem("one", "system one\nwatch copy\n  map maps/copy.qmc\n  input file ../data/in/*.txt trigger=1\n"
                            "  output file ../data/out/*.txt\n");
    home.start();
    unsetenv("LVX_ENGINE_LOG");
    ASSERT_TRUE(home.waitForPort(home.statusPort(), 30)) << lvxtest::readFile(home.debugLog());
    lvxtest::writeFile(home.home() + "/../a.tmp", "payload");
    ASSERT_EQ(rename((home.home() + "/../a.tmp").c_str(), home.path("data/in/a.txt").c_str()), 0);
    ASSERT_TRUE(waitForText(engineLog, "RunGalvMap", 30)) << lvxtest::readFile(home.debugLog());

    home.signal(SIGTERM);
    EXPECT_EQ(home.wait(60), 0) << home.output();
    EXPECT_EQ(lvxtest::readFile(home.path(".launcherExitStatus")), std::string("0") + '\0');
    EXPECT_FALSE(lvxtest::fileExists(home.path(".launcherPID")));
    EXPECT_EQ(lvxtest::readFile(home.path("data/out/a.txt")), "payload");
    std::string listing;
    lvxtest::runProgram({"/bin/ls", "-A", home.path("data/out")}, &listing);
    EXPECT_EQ(listing, "a.txt\n"); // no shadow left beside the output
}

TEST(LauncherSignals, SighupKeepsItsDefaultAction) {
    LauncherHome home;
    writeOneWatchHome(home);
    home.start();
    ASSERT_TRUE(home.waitForPort(home.statusPort(), 30)) << lvxtest::readFile(home.debugLog());
    home.signal(SIGHUP);
    EXPECT_EQ(home.wait(30), 128 + SIGHUP);
}

// Every start-up failure names its cause in one line on standard error and in the report log's
// start-up errors.
struct StartupFailureCase {
    const char *name;
    std::function<void(LauncherHome &)> prepare;
    const char *cause; // in the line and in the report log
};

class LauncherStartupFailure : public ::testing::TestWithParam<StartupFailureCase> {};

TEST_P(LauncherStartupFailure, NamesItsCauseOnStandardErrorAndInTheReportLog) {
    LauncherHome home;
    home.writeIni("[Launcher]\nLauncherLog=S\n");
    lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
    GetParam().prepare(home);
    home.start();
    EXPECT_EQ(home.wait(60), 255);
    const std::vector<std::string> lines = startupErrorLines(home.output());
    ASSERT_EQ(lines.size(), 1u) << home.output();
    EXPECT_NE(lines[0].find(GetParam().cause), std::string::npos) << lines[0];
    const std::string report = lvxtest::readFile(home.path("launcher.txt"));
    EXPECT_NE(report.find("State: Failure"), std::string::npos) << report;
    EXPECT_NE(report.find(GetParam().cause), std::string::npos) << report;
    EXPECT_EQ(report.find("No error was recorded"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LauncherStartupFailure,
    ::testing::Values(
        StartupFailureCase{"ZeroByteSystemFile",
                           [](LauncherHome &h) { lvxtest::writeFile(h.path("systems/empty.gsl"), ""); },
                           "No watch to run"},
        StartupFailureCase{"MissingIni",
                           [](LauncherHome &h) {
                               h.writeSystem("one", kOneWatchSystem);
                               unlink(h.path("config/lvx.ini").c_str());
                           },
                           "The INI file is missing: "},
        StartupFailureCase{"BadMapText",
                           [](LauncherHome &h) {
                               lvxtest::writeFile(h.path("maps/copy.qmc"),
                                                  "map copy\ninput 1 file ../data/in/x.txt\nfrobnicate 1\n");
                               h.writeSystem("one", kOneWatchSystem);
                           },
                           "copy.qmc: line 3: unknown statement frobnicate"}),
    [](const auto &info) { return std::string(info.param.name); });

// A service port that cannot be bound leaves the launcher running without that service, but never
// silently.
TEST(LauncherStartup, AServicePortThatCannotBeBoundIsReported) {
    LauncherHome home;
    home.writeIni("[Launcher]\nLauncherLog=S\n");
    lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
    home.writeSystem("one", kOneWatchSystem);
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(home.statusPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    home.start();
    ASSERT_TRUE(home.waitForPort(home.controlPort(), 30)) << home.output();
    const std::string port = std::to_string(home.statusPort());
    const std::string cause = "A service cannot listen: status service on 127.0.0.1 port " + port;
    ASSERT_TRUE(waitForText(home.path("launcher.txt"), cause, 30))
        << lvxtest::readFile(home.path("launcher.txt"));
    const std::vector<std::string> lines = startupErrorLines(home.output());
    ASSERT_EQ(lines.size(), 1u) << home.output();
    EXPECT_NE(lines[0].find(cause), std::string::npos)
        << lines[0];
    EXPECT_TRUE(home.running());
    home.signal(SIGUSR1);
    EXPECT_EQ(home.wait(60), 0);
    close(blocker);
}

// A trace-message log that cannot be opened leaves the launcher running without it, but never
// silently.
TEST(LauncherStartup, ATraceLogThatCannotBeOpenedIsReported) {
    LauncherHome home;
    const std::string log = home.path("no-such-dir/trace.log");
    home.writeIni("[Launcher]\nLauncherLog=S\nDebugLog=" + log + "\nLogInfo=1\n");
    lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
    home.writeSystem("one", kOneWatchSystem);
    home.start();
    ASSERT_TRUE(home.waitForPort(home.statusPort(), 30)) << home.output();
    const std::string cause = "The trace-message log (DebugLog) cannot be opened: " + log + ": No such file or directory";
    ASSERT_TRUE(waitForText(home.path("launcher.txt"), cause, 30)) << lvxtest::readFile(home.path("launcher.txt"));
    const std::vector<std::string> lines = startupErrorLines(home.output());
    ASSERT_EQ(lines.size(), 1u) << home.output();
    EXPECT_NE(lines[0].find(cause), std::string::npos) << lines[0];
    EXPECT_TRUE(home.running());
    home.signal(SIGUSR1);
    EXPECT_EQ(home.wait(60), 0);
}

// A card path that does not fit its field is refused with the watch and the whole path named, never
// cut: a cut "*.txt" pattern would take files it was never meant to match.
TEST(LauncherStartup, AWatchWithAnOverlongPathIsRefusedAndTheOthersRun) {
    const std::string longDir(256, 'd');
    const std::string badWatch = "watch bad\n  map maps/copy.qmc\n  input file ../data/in/" + longDir +
                                 "/*.txt trigger=1\n  output file ../data/out/*.txt\n";
    const std::string goodWatch =
        "watch good\n  map maps/copy.qmc\n  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n";
    for (bool withGood : {false, true}) {
        SCOPED_TRACE(withGood ? "with a good watch" : "alone");
        LauncherHome home;
        home.writeIni("[Launcher]\nLauncherLog=S\n");
        lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
        home.writeSystem("one", "system one\n" + badWatch + (withGood ? goodWatch : ""));
        home.start();
        if (withGood) {
            ASSERT_TRUE(home.waitForPort(home.statusPort(), 30)) << home.output();
            home.signal(SIGUSR1);
            EXPECT_EQ(home.wait(60), 0);
        } else {
            EXPECT_EQ(home.wait(60), 255);
        }
        const std::vector<std::string> lines = startupErrorLines(home.output());
        ASSERT_GE(lines.size(), 1u) << home.output();
        EXPECT_NE(lines[0].find("Watch 1 (bad) of "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(longDir + "/*.txt"), std::string::npos) << lines[0];
        EXPECT_NE(lvxtest::readFile(home.path("launcher.txt")).find(longDir + "/*.txt"), std::string::npos);
        EXPECT_EQ(lines.size(), withGood ? 1u : 2u) << home.output(); // alone: also "No watch to run"
    }
}

// Long configured waits never hold start-up or a stop: a map delay is cut by the stop and computed
// without wrapping, a scan delay beyond its bound is refused with a message.
TEST(LauncherWaits, MapDelaysAreCutByTheStopAndNeverWrap) {
    LauncherHome home;
    home.writeIni("[Launcher]\n");
    lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
    // 4294968 ms * 1000 wraps a 32-bit microsecond count to 704; 600000 ms is ten minutes.
    home.writeSystem("delays", "system delays\n"
                               "watch wrapping\n  map maps/copy.qmc\n  delay 4294968\n"
                               "  input file ../data/in/a*.txt trigger=1\n  output file ../data/out/a*.txt\n"
                               "watch long\n  map maps/copy.qmc\n  delay 600000\n"
                               "  input file ../data/in/b*.txt trigger=1\n  output file ../data/out/b*.txt\n");
    home.start();
    ASSERT_TRUE(home.waitForPort(home.statusPort(), 30)) << home.output();
    for (const char *name : {"a1.txt", "b1.txt"}) {
        lvxtest::writeFile(home.home() + "/../staged.tmp", name);
        ASSERT_EQ(rename((home.home() + "/../staged.tmp").c_str(), home.path(std::string("data/in/") + name).c_str()), 0);
    }
    sleep(3);
    EXPECT_FALSE(lvxtest::fileExists(home.path("data/out/a1.txt"))) << "the delay wrapped";
    home.signal(SIGUSR1);
    EXPECT_EQ(home.wait(60), 0) << home.output();
    // Stopped during their delays: neither map ran, both inputs wait for the next start.
    EXPECT_FALSE(lvxtest::fileExists(home.path("data/out/b1.txt")));
    EXPECT_TRUE(lvxtest::fileExists(home.path("data/in/a1.txt")));
    EXPECT_TRUE(lvxtest::fileExists(home.path("data/in/b1.txt")));
}

// A setting outside its range is named with the value used instead, and the launcher starts.
TEST(LauncherWaits, ASettingBeyondItsBoundIsRefusedWithAMessage) {
    struct Case {
        const char *ini;
        const char *named;
    } cases[] = {
        {"DirmonScanDelay=2147483647\n", "DirmonScanDelay=2147483647 is outside 0 to 60000 milliseconds"},
        {"ControlIdleTimeout=0\n", "ControlIdleTimeout=0 is outside 1 to 86400 seconds; 60 is used"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ini);
        LauncherHome home;
        home.writeIni(std::string("[Launcher]\n") + c.ini);
        lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
        home.writeSystem("one", kOneWatchSystem);
        home.start();
        ASSERT_TRUE(home.waitForPort(home.statusPort(), 30)) << home.output();
        EXPECT_NE(home.output().find(c.named), std::string::npos) << home.output();
        home.signal(SIGUSR1);
        EXPECT_EQ(home.wait(60), 0);
    }
}

// A thread limit under which no run could start is named (standard error and the report log's
// start-up section) and replaced by the default: the watch's files are run.
TEST(LauncherStartup, AMaxThreadsThatRunsNothingIsNamedAndReplaced) {
    struct Case {
        const char *ini;
        std::vector<std::string> args;
        const char *named;
    } cases[] = {
        {"MaxThreads=abc\n", {}, "MaxThreads=abc lets no map run"},
        {"MaxThreads=0\n", {}, "MaxThreads=0 lets no map run"},
        {"", {"-M0"}, "MaxThreads=0 lets no map run"},
    };
    for (const Case &c : cases) {
        LauncherHome home;
        home.writeIni(std::string("[Launcher]\nLauncherLog=S=launcher.txt\n") + c.ini);
        lvxtest::writeFile(home.path("maps/copy.qmc"), kCopyMap);
        home.writeSystem("one", "system one\nwatch copy\n  map maps/copy.qmc\n  input file ../data/in/*.txt trigger=1\n"
                                "  output file ../data/out/*.txt\n");
        home.start(c.args);
        ASSERT_TRUE(home.waitForPort(home.statusPort(), 30)) << home.output();
        EXPECT_NE(home.output().find(c.named), std::string::npos) << c.ini << home.output();
        lvxtest::writeFile(home.home() + "/../a.tmp", "abc");
        ASSERT_EQ(rename((home.home() + "/../a.tmp").c_str(), home.path("data/in/a.txt").c_str()), 0);
        EXPECT_TRUE(lvxtest::pollUntil([&] { return lvxtest::readFile(home.path("data/out/a.txt")) == "abc"; }, 30))
            << c.ini;
        home.signal(SIGUSR1);
        EXPECT_EQ(home.wait(60), 0);
        EXPECT_NE(lvxtest::readFile(home.path("launcher.txt")).find(c.named), std::string::npos)
            << lvxtest::readFile(home.path("launcher.txt"));
    }
}

// --help and -h answer with the usage and end with 0, without a home.
TEST(LauncherStartup, HelpPrintsTheUsageAndEndsWithZero) {
    for (const char *flag : {"--help", "-h"}) {
        std::string out;
        EXPECT_EQ(lvxtest::runProgram({std::string(LVX_BIN_DIR) + "/launcher", flag}, &out), 0) << flag << out;
        EXPECT_EQ(out.rfind("Usage: launcher [flags] [system files]\n", 0), 0u) << out;
        EXPECT_NE(out.find("LVX_HOME_DIR"), std::string::npos) << out;
        EXPECT_NE(out.find("README.md"), std::string::npos) << out;
    }
}

// A directory monitor that fails ends the launcher with a failure status, never with 0: here the
// monitor program is missing from the home's bin directory.
TEST(LauncherDirectoryMonitor, AFailedMonitorEndsTheLauncherWithAFailureStatus) {
    LauncherHome home;
    writeOneWatchHome(home);
    home.setProgram(std::string(LVX_BIN_DIR) + "/lvx_dirmon_host");
    home.start();
    EXPECT_EQ(home.wait(60), 255) << home.output();
    EXPECT_EQ(lvxtest::readFile(home.path(".launcherExitStatus")), std::string("-1") + '\0');
    EXPECT_NE(home.output().find("Launcher: the directory monitor failed"), std::string::npos) << home.output();
}
