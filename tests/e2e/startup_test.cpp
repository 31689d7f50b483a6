// The launcher process on a temporary home: start, serve its ports, stop, and the files it leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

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
