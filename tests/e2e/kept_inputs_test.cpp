// Whole-process tests of the inputs a failed run leaves: a run that could not open or read one of
// its inputs deletes none of them, whatever the delete and rollback settings; a run that failed in
// the map's logic deletes them unless they roll back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "launcher_home.h"
#include "launcher_run_test.h"

using lvxtest::fileExists;
using lvxtest::pollUntil;
using lvxtest::readFile;

namespace {

struct FailedRunCase {
    const char *name;
    const char *partner;   // the second input card of the watch and the map, or null for none
    bool partnerIsDirectory;
    const char *mapTail;   // after the copy of input 1
    const char *returnCode; // as the report log gives it
    bool inputKept;
};
void PrintTo(const FailedRunCase &c, std::ostream *os) { *os << c.name; }

class FailedRunInputs : public lvxtest::LauncherRunTest, public ::testing::WithParamInterface<FailedRunCase> {};

TEST_P(FailedRunInputs, AreKeptOnlyWhenAnInputCouldNotBeOpenedOrRead) {
    const FailedRunCase &c = GetParam();
    ASSERT_EQ(mkdir(home_.path("data/ref").c_str(), 0755), 0);
    std::string map = "map m\ninput 1 file ../data/in/x.txt\n";
    std::string watch = "system s\nwatch m\n  map maps/m.qmc\n"
                        "  input file ../data/in/*.txt trigger=1 delete=delete rollback=0\n";
    if (c.partner != nullptr) {
        map += std::string("input 2 file ../data/ref/") + c.partner + "\n";
        watch += std::string("  input file ../data/ref/") + c.partner + " delete=delete rollback=0\n";
        if (c.partnerIsDirectory) {
            ASSERT_EQ(mkdir(home_.path(std::string("data/ref/") + c.partner).c_str(), 0755), 0);
        }
    }
    map += "output 1 file ../data/out/x.txt\ncopy 1 1\n";
    if (c.partner != nullptr) map += "copy 2 1\n";
    map += c.mapTail;
    writeMap("m.qmc", map);
    ASSERT_NO_FATAL_FAILURE(startWith(watch + "  output file ../data/out/*.txt rollback=0\n",
                                      "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(pollUntil([&] { return readFile(home_.path("launcher.txt")).find("MAP ERROR") != std::string::npos; },
                          30))
        << diagnostics();
    // A graceful stop waits for the run's end, deletions included.
    home_.signal(SIGUSR1);
    ASSERT_EQ(home_.wait(60), 0);
    const std::string report = readFile(home_.path("launcher.txt"));
    EXPECT_NE(report.find(std::string("Return code: ") + c.returnCode + " "), std::string::npos) << report;
    if (c.inputKept) {
        EXPECT_EQ(readFile(home_.path("data/in/a.txt")), "abc");
    } else {
        EXPECT_FALSE(fileExists(home_.path("data/in/a.txt")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedRunInputs,
    ::testing::Values(FailedRunCase{"PartnerMissing", "absent.dat", false, "", "12", true},
                      FailedRunCase{"PartnerIsADirectory", "dir.dat", true, "", "5", true},
                      FailedRunCase{"FailureInTheMapsLogic", nullptr, false, "return 12\n", "12", false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
