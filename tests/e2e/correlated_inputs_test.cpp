// Whole-process tests of correlated inputs: a watch whose two trigger inputs share the text of their
// "*", run once per pair when both files are there, however the two arrive.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "launcher_home.h"
#include "launcher_run_test.h"

using lvxtest::countOf;
using lvxtest::listDirectory;
using lvxtest::pollUntil;
using lvxtest::readFile;
using lvxtest::writeFile;

namespace {

// Drives a real launcher with a watch that needs two files sharing the text of "*", and checks
// that a hundred such pairs give one run each. CorrelatedPairs stages the files outside data/in
// and renames them in, either before the start or from two threads while the launcher runs, then
// reads the outputs, the emptied input directory and the logs. CorrelatedPartner drops one half
// alone and checks how its wait ends.
const char kPairMap[] = "map pair\ninput 1 file ../data/in/x.dat\ninput 2 file ../data/in/x.ctl\n"
                        "output 1 file ../data/out/x.dat\ncopy 1 1\ncopy 2 1\n";
// Either file may come first, since both inputs carry trigger=1. The shared text also names the
// output: in_7.dat and in_7.ctl give o_7.dat.
const char kPairWatch[] = "system s\nwatch pair\n  map maps/pair.qmc\n"
                          "  input file ../data/in/in_*.dat trigger=1 delete=delete\n"
                          "  input file ../data/in/in_*.ctl trigger=1 delete=delete\n"
                          "  output file ../data/out/o_*.dat\n";

enum class Arrival { kTogetherWhileRunning, kBothBeforeStart };
struct PairCase {
    const char *name;
    Arrival arrival;
};
// GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
// the struct's bytes.
void PrintTo(const PairCase &c, std::ostream *os) { *os << c.name; }

class CorrelatedPairs : public lvxtest::LauncherRunTest, public ::testing::WithParamInterface<PairCase> {
protected:
    static constexpr int kPairs = 100;
    // Pair 7 must end as "DATA-7;CTL-7", so halves joined from two different pairs are noticed.
    static std::string data(int i) { return "DATA-" + std::to_string(i) + ";"; }
    static std::string control(int i) { return "CTL-" + std::to_string(i); }
    std::string staged(int i, const char *ext) { return home_.home() + "/../stage_" + std::to_string(i) + ext; }
    void stage() {
        for (int i = 0; i < kPairs; ++i) {
            writeFile(staged(i, ".dat"), data(i));
            writeFile(staged(i, ".ctl"), control(i));
        }
    }
    void renameIn(int i, const char *ext) {
        const std::string to = home_.path("data/in/in_" + std::to_string(i) + ext);
        EXPECT_EQ(rename(staged(i, ext).c_str(), to.c_str()), 0) << to;
    }
    // Two threads rename the two halves of each pair, released together pair by pair, so that the
    // trigger table sees both files of a pair at the same moment.
    void renameInPairsAtOnce() {
        // One counter per pair: each side adds 1 and spins until it reads 2, so neither renames
        // its half of pair i before the other side has reached that pair too.
        std::atomic<int> ready[kPairs] = {};
        auto side = [&](const char *ext) {
            for (int i = 0; i < kPairs; ++i) {
                ready[i].fetch_add(1);
                while (ready[i].load() < 2) {
                }
                renameIn(i, ext);
            }
        };
        std::thread other(side, ".ctl");
        side(".dat");
        // The thread works on ready through a reference, so it must end before this function
        // returns.
        other.join();
    }
    // Compares the whole content, data first as the map copies it, so an output still being
    // written or holding only one half is not counted.
    size_t outputsDone() {
        size_t done = 0;
        for (int i = 0; i < kPairs; ++i)
            if (readFile(home_.path("data/out/o_" + std::to_string(i) + ".dat")) == data(i) + control(i)) ++done;
        return done;
    }
};

TEST_P(CorrelatedPairs, EveryPairRunsOnceAndNoArrivalIsLeftWaiting) {
    const PairCase &c = GetParam();
    writeMap("pair.qmc", kPairMap);
    stage();
    if (c.arrival == Arrival::kBothBeforeStart)
        for (int i = 0; i < kPairs; ++i) {
            renameIn(i, ".dat");
            renameIn(i, ".ctl");
        }
    ASSERT_NO_FATAL_FAILURE(startWith(kPairWatch, "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    if (c.arrival == Arrival::kTogetherWhileRunning) renameInPairsAtOnce();

    EXPECT_TRUE(pollUntil([&] { return outputsDone() == kPairs; }, 60))
        << outputsDone() << " of " << kPairs << " pairs run; left waiting: " << listDirectory(home_.path("data/in")).size()
        << " inputs\n" << readFile(home_.path("launcher.txt"));
    // A complete output does not yet mean that its inputs are deleted, so the emptying of data/in
    // is awaited separately.
    EXPECT_TRUE(pollUntil([&] { return listDirectory(home_.path("data/in")).empty(); }, 30))
        << listDirectory(home_.path("data/in")).size() << " inputs left";
    home_.signal(SIGUSR1);
    EXPECT_EQ(home_.wait(60), 0);
    // A pair run twice could write the same content to the same output again; the number of end
    // lines in the engine log is what shows it.
    EXPECT_EQ(countOf(readFile(engineLog_), "RunGalvMap end"), static_cast<size_t>(kPairs));
    EXPECT_EQ(listDirectory(home_.path("data/out")).size(), static_cast<size_t>(kPairs));
    EXPECT_EQ(readFile(home_.path("launcher.txt")).find("refused"), std::string::npos)
        << readFile(home_.path("launcher.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, CorrelatedPairs,
    ::testing::Values(PairCase{"RenamedInTogetherWhileRunning", Arrival::kTogetherWhileRunning},
                      PairCase{"BothThereBeforeStart", Arrival::kBothBeforeStart}),
    [](const auto &info) { return std::string(info.param.name); });

class CorrelatedPartner : public lvxtest::LauncherRunTest {};

TEST_F(CorrelatedPartner, ThatNeverComesEndsItsWaitAtTheExpiryAndTheInputThatCameIsKept) {
    writeMap("pair.qmc", kPairMap);
    std::string watch = kPairWatch;
    // The first "  input" follows the map line, so the expiry lands among the watch's own
    // settings, ahead of both input cards.
    watch.insert(watch.find("  input"), "  expiry 1 seconds\n");
    ASSERT_NO_FATAL_FAILURE(startWith(watch, "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    drop("data/in/in_5.dat", "DATA-5;");
    ASSERT_TRUE(pollUntil([&] { return readFile(home_.path("launcher.txt")).find("MAP ERROR") != std::string::npos; },
                          30))
        << diagnostics();
    home_.signal(SIGUSR1);
    EXPECT_EQ(home_.wait(60), 0);
    const std::string report = readFile(home_.path("launcher.txt"));
    // The space after 12 keeps a longer code such as 120 from matching.
    EXPECT_NE(report.find("Return code: 12 "), std::string::npos) << report;
    EXPECT_NE(report.find("(expired)"), std::string::npos) << report;
    // Its partner could not be opened: the file that came is not deleted.
    EXPECT_EQ(readFile(home_.path("data/in/in_5.dat")), "DATA-5;");
    EXPECT_EQ(listDirectory(home_.path("data/out")), std::set<std::string>{});
}

} // namespace
