// Whole-process test of a run that cannot start for want of descriptors: a map error in the report
// log, and its input run once descriptors are free again, not dropped.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "launcher_home.h"
#include "launcher_run_test.h"

using lvxtest::fileExists;
using lvxtest::countOf;
using lvxtest::listDirectory;
using lvxtest::pollUntil;
using lvxtest::readFile;

namespace {

struct ShortageCase {
    const char *name;
    int spare; // descriptors the launcher may still open: 0 fails the run before its map starts,
               // 1 lets the output's shadow be made and fails the input's open in the map
    const char *returnCode;
};
void PrintTo(const ShortageCase &c, std::ostream *os) { *os << c.name; }

class StartShortage : public lvxtest::LauncherRunTest, public ::testing::WithParamInterface<ShortageCase> {
protected:
    // The launcher's descriptor limit is cut to its lowest free descriptor number (plus spare), so
    // that further opens fail with EMFILE while the descriptors it holds stay.
    // A connected socket counts as free: the status connection the start-up check made is closed
    // by the launcher soon after.
    bool cutDescriptors(int spare) {
        std::set<std::string> listening;
        for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::istringstream in(readFile(table));
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string f[10];
                for (std::string &x : f) fields >> x;
                if (f[3] == "0A") listening.insert(f[9]);
            }
        }
        const std::string fdDir = "/proc/" + std::to_string(home_.pid()) + "/fd";
        std::set<int> used;
        for (const std::string &name : listDirectory(fdDir)) {
            char target[256];
            const ssize_t n = readlink((fdDir + "/" + name).c_str(), target, sizeof target - 1);
            const std::string link = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
            if (link.rfind("socket:[", 0) == 0 && listening.count(link.substr(8, link.size() - 9)) == 0) continue;
            used.insert(atoi(name.c_str()));
        }
        int lowest = 0;
        while (used.count(lowest) != 0) ++lowest;
        struct rlimit cut = {static_cast<rlim_t>(lowest + spare), 0};
        if (prlimit(home_.pid(), RLIMIT_NOFILE, nullptr, &saved_) != 0) return false;
        cut.rlim_max = saved_.rlim_max;
        return prlimit(home_.pid(), RLIMIT_NOFILE, &cut, nullptr) == 0;
    }
    bool restoreDescriptors() { return prlimit(home_.pid(), RLIMIT_NOFILE, &saved_, nullptr) == 0; }
    struct rlimit saved_ = {};
};

TEST_P(StartShortage, IsOneMapErrorAndTheInputRunsOnceDescriptorsAreFree) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own for its checks (it takes a process out
    // of descriptors for one whose memory cannot be read) and cannot run with none left.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    writeMap("copy.qmc", "map copy\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\ncopy 1 1\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1 delete=delete\n"
                                      "  output file ../data/out/*.txt\n",
                                      "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    ASSERT_TRUE(cutDescriptors(GetParam().spare));
    drop("data/in/a.txt", "kept for a later try");
    EXPECT_TRUE(pollUntil([&] { return readFile(home_.path("launcher.txt")).find("MAP ERROR") != std::string::npos; },
                          30))
        << "no map error for the run that could not start";
    const std::string report = readFile(home_.path("launcher.txt"));
    EXPECT_NE(report.find("data/in/a.txt"), std::string::npos) << report;
    EXPECT_NE(report.find(std::string("Return code: ") + GetParam().returnCode + " "), std::string::npos) << report;
    EXPECT_EQ(readFile(home_.path("data/in/a.txt")), "kept for a later try");
    EXPECT_EQ(listDirectory(home_.path("data/out")), std::set<std::string>{});

    ASSERT_TRUE(restoreDescriptors());
    EXPECT_TRUE(waitForContent("data/out/a.txt", "kept for a later try", 60)) << diagnostics();
    EXPECT_TRUE(pollUntil([&] { return !fileExists(home_.path("data/in/a.txt")); }, 30));
    home_.signal(SIGUSR1);
    EXPECT_EQ(home_.wait(60), 0);
    EXPECT_EQ(countOf(readFile(home_.path("launcher.txt")), "MAP ERROR"), 1u) << readFile(home_.path("launcher.txt"));
}

INSTANTIATE_TEST_SUITE_P(Headroom, StartShortage,
                         ::testing::Values(ShortageCase{"NoDescriptorFree", 0, "50"},
                                           ShortageCase{"OneDescriptorFree", 1, "12"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
