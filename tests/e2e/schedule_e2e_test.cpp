// Whole-process tests of the schedule: how many runs go at once under each thread limit, time
// slots of busy and once-only watches, pauses during runs and right after resumes, correlated
// inputs that several waiting runs could take, the launcher-wide pending marks and the threshold
// pushes. Runs at once are counted from the start and end times the engine logs for every run.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "schedule_support.h"

using lvxtest::fileExists;
using lvxtest::pollUntil;
using lvxtest::readFile;
using namespace lvxsched;

namespace {

constexpr uint32_t kStop = 1, kPause = 2, kResume = 3;
constexpr uint32_t kStopping = 1, kPausing = 2, kPaused = 3, kRunning = 4, kResuming = 5;

class Schedule : public lvxtest::LauncherRunTest {
protected:
    std::vector<EngineEvent> events() const { return engineEvents(engineLog_); }
    bool waitForEnds(size_t n, const std::string &map = "", int seconds = 60) {
        return pollUntil([&] { return endsOf(events(), map) >= n; }, seconds);
    }
    int control() const { return home_.controlPort(); }
    // A map that copies its first input, then takes ms milliseconds.
    void writeSlowMap(const std::string &name, int ms) {
        writeMap(name + ".qmc", "map " + name + "\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                                "copy 1 1\nsleep " + std::to_string(ms) + "\n");
    }
    // Two inputs of one name, data and control file, copied one after the other into the output.
    void writePairMap() {
        writeMap("pair.qmc", "map pair\ninput 1 file ../data/in/x.dat\ninput 2 file ../data/in/x.ctl\n"
                             "output 1 file ../data/out/x.dat\ncopy 1 1\ncopy 2 1\n");
    }
    static std::string pairWatch(const std::string &prefix, const std::string &more = "") {
        return "watch pair\n  map maps/pair.qmc\n" + more + "  input file ../data/in/" + prefix +
               "_*.dat trigger=1\n  input file ../data/in/" + prefix + "_*.ctl trigger=1\n  output file ../data/out/" +
               prefix + "_*.dat\n";
    }
};

// ---- thread limits ---------------------------------------------------------------------------

struct LimitCase {
    const char *name;
    const char *ini;        // [Launcher] settings
    int watches;
    const char *watchLines; // statements of each watch
    int files;              // dropped per watch, all at once
    int mostPerWatch;       // -1: not fixed (the watches share the launcher's limit)
    int mostInAll;
};
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class ScheduleLimits : public Schedule, public ::testing::WithParamInterface<LimitCase> {};

// Every run takes long enough for all of them to be handed over while the first still runs, so
// a limit shows as the most runs at once: one run more means the check let one through too many.
TEST_P(ScheduleLimits, RunsAtOnceReachTheLimitAndNeverPassIt) {
    const LimitCase &c = GetParam();
    std::string system = "system s\n";
    for (int w = 0; w < c.watches; ++w) {
        const std::string n = std::string("w").append(std::to_string(w));
        writeSlowMap(n, 2500);
        system += "watch " + n + "\n  map maps/" + n + ".qmc\n" + c.watchLines + "  input file ../data/in/" + n +
                  "_*.txt trigger=1 delete=delete\n  output file ../data/out/" + n + "_*.txt\n";
    }
    ASSERT_NO_FATAL_FAILURE(startWith(system, std::string("[Launcher]\n") + c.ini));
    for (int w = 0; w < c.watches; ++w)
        for (int i = 0; i < c.files; ++i)
            drop(std::string("data/in/w").append(std::to_string(w)).append("_").append(std::to_string(i)).append(".txt"),
                 "x");
    ASSERT_TRUE(waitForEnds(static_cast<size_t>(c.watches * c.files), "", 90)) << diagnostics();
    const auto e = events();
    for (int w = 0; w < c.watches && c.mostPerWatch >= 0; ++w)
        EXPECT_EQ(mostAtOnce(e, std::string("/w").append(std::to_string(w)).append(".qmc")), c.mostPerWatch) << "watch " << w;
    EXPECT_EQ(mostAtOnce(e), c.mostInAll);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ScheduleLimits,
    ::testing::Values(
        LimitCase{"MaxThreads", "MaxThreads=2\n", 1, "  option workfiles=unique\n", 5, 2, 2},
        LimitCase{"MaxThreadsOverWatches", "MaxThreads=3\n", 2, "  option workfiles=unique\n", 3, -1, 3},
        LimitCase{"WatchMaxThreads", "MaxThreads=8\nWatchMaxThreads=2\n", 2, "  option workfiles=unique\n", 4, 2, 4},
        // MaxThreads becomes WatchMaxThreads x watches + 1 = 5: the watches' own limits hold.
        LimitCase{"DisableMaxThreads", "MaxThreads=1\nWatchMaxThreads=2\nDisableMaxThreads=1\n", 2,
                  "  option workfiles=unique\n", 4, 2, 4},
        // A watch's own instance limit replaces both launcher limits.
        LimitCase{"MaxInstances", "MaxThreads=1\n", 1, "  maxinstances 3\n  option workfiles=unique\n", 5, 3, 3},
        // Runs sharing the watch's work files go one at a time whatever the limits allow.
        LimitCase{"NormalWorkFiles", "MaxThreads=8\n", 1, "", 3, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- time slots ------------------------------------------------------------------------------

// A slot that falls while the watch's run is in progress is skipped: with work files of their
// own the runs could overlap, so an ignored skip shows as two at once.
TEST_F(Schedule, ATimeSlotFallingDuringARunIsSkippedWithSkipIfBusy) {
    writeMap("tick.qmc", "map tick\noutput 1 file ../data/out/tick.txt append=1\nwrite 1 x\nsleep 1500\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch tick\n  map maps/tick.qmc\n"
                                      "  time interval=1 unit=seconds skipifbusy=1\n  option workfiles=unique\n"
                                      "  output file ../data/out/tick.txt append=1\n"));
    ASSERT_TRUE(waitForEnds(3)) << diagnostics();
    EXPECT_EQ(mostAtOnce(events()), 1);
}

// A once-only watch takes its first complete run, which waits for the watch's slot; files that
// come later are left alone.
TEST_F(Schedule, AOnceOnlyWatchWithATriggerInputRunsOnceAtItsSlot) {
    writeMap("once.qmc", "map once\ninput 1 file ../data/in/x.dat\noutput 1 file ../data/out/x.dat\ncopy 1 1\n");
    const long long slot = (static_cast<long long>(time(nullptr)) + 6) * 1000000;
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch once\n  map maps/once.qmc\n  time once=1 after=0:0:6\n"
                                      "  input file ../data/in/o_*.dat trigger=1\n  output file ../data/out/o_*.dat\n"));
    for (int i = 1; i <= 3; ++i) {
        drop("data/in/o_" + std::to_string(i) + ".dat", "file " + std::to_string(i));
        usleep(500 * 1000);
    }
    ASSERT_TRUE(waitForEnds(1)) << diagnostics();
    // Time for a second run to show: past the slot by more than the dispatcher's pace.
    while (nowUs() < slot + 3000000) usleep(100 * 1000);
    const auto starts = startsOf(events());
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_GE(starts[0], slot) << "the run started " << (slot - starts[0]) / 1000 << " ms before its slot";
    EXPECT_EQ(readFile(home_.path("data/out/o_1.dat")), "file 1");
    EXPECT_FALSE(fileExists(home_.path("data/out/o_2.dat")));
    EXPECT_FALSE(fileExists(home_.path("data/out/o_3.dat")));
}

// A run that the dispatcher starts because its request expired is the once-only watch's run too.
TEST_F(Schedule, AnExpiredRunOfAOnceOnlyWatchIsItsOnlyRun) {
    writePairMap();
    ASSERT_NO_FATAL_FAILURE(startWith("system s\n" + pairWatch("p", "  time once=1\n  expiry 1 seconds\n")));
    drop("data/in/p_1.dat", "DATA-1;");
    ASSERT_TRUE(waitForEnds(1)) << diagnostics(); // the missing control file was given up on
    drop("data/in/p_2.dat", "DATA-2;");
    drop("data/in/p_2.ctl", "CTL-2");
    usleep(3000 * 1000); // time for a wrong run to show
    EXPECT_EQ(startsOf(events()).size(), 1u);
    EXPECT_FALSE(fileExists(home_.path("data/out/p_2.dat")));
}

// ---- pause and resume ------------------------------------------------------------------------

// The pause is complete only once no map runs any more. The run outlasts the time-event thread's
// first two seconds, in which that thread does not park yet.
TEST_F(Schedule, APauseDuringARunCompletesOnlyOnceTheRunHasEnded) {
    writeSlowMap("slow", 4000);
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch slow\n  map maps/slow.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(pollUntil([&] { return startsOf(events()).size() == 1; }, 30)) << diagnostics();
    ASSERT_EQ(controlCommand(control(), kPause), kPause);
    ASSERT_TRUE(waitForState(control(), kPaused)) << diagnostics();
    const long long paused = nowUs();
    const auto e = events();
    ASSERT_EQ(endsOf(e), 1u) << "paused while the run was in progress";
    EXPECT_LE(e.back().us, paused);
    ASSERT_EQ(controlCommand(control(), kResume), kResume);
    EXPECT_TRUE(waitForState(control(), kRunning));
}

// Pauses asked for right behind resumes, on a watch with a slot every second: no timed run starts
// while the launcher reads paused, every resume releases threads that did park, and status
// clients see each pause and resume as pausing, paused, resuming, running.
TEST_F(Schedule, PausesRightAfterResumesHoldTimedRunsAndEachResumePushesResumingThenRunning) {
    writeMap("tick.qmc", "map tick\noutput 1 file ../data/out/tick.txt append=1\nwrite 1 x\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch tick\n  map maps/tick.qmc\n  time interval=1 unit=seconds\n"
                                      "  output file ../data/out/tick.txt append=1\n"));
    ASSERT_TRUE(waitForState(control(), kRunning)) << diagnostics();
    ASSERT_TRUE(waitForEnds(1)) << diagnostics();
    StatusClient status(home_.statusPort());
    ASSERT_TRUE(status.connected());
    constexpr int kRounds = 16;
    std::vector<std::pair<long long, long long>> pauses; // from the paused push to the resume
    for (int round = 0; round < kRounds; ++round) {
        // The pause follows the resume before the launcher has resumed.
        if (round > 0) {
            ASSERT_EQ(controlCommand(control(), kResume), kResume);
        }
        ASSERT_EQ(controlCommand(control(), kPause), kPause);
        ASSERT_TRUE(status.waitForStatePush(kPaused)) << "round " << round << "\n" << diagnostics();
        const long long from = nowUs();
        usleep(round + 1 == kRounds ? 2500 * 1000 : 300 * 1000); // a missed park shows as a timed run
        pauses.emplace_back(from, nowUs());
    }
    ASSERT_EQ(controlCommand(control(), kResume), kResume);
    ASSERT_TRUE(status.waitForStatePush(kRunning));
    for (long long start : startsOf(events()))
        for (const auto &p : pauses)
            EXPECT_FALSE(start >= p.first && start <= p.second)
                << "a run started " << (start - p.first) / 1000 << " ms after the state read paused";
    EXPECT_EQ(readFile(home_.debugLog()).find("Thread Not Paused"), std::string::npos);

    ASSERT_EQ(controlCommand(control(), kStop), kStop);
    const auto states = valuesOf(status.framesUntilClosed(), 111);
    std::vector<uint32_t> expected;
    for (int round = 0; round < kRounds; ++round)
        expected.insert(expected.end(), {kPausing, kPaused, kResuming, kRunning});
    std::vector<uint32_t> seen(states.begin(), std::find(states.begin(), states.end(), kStopping));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(home_.wait(60), 0);
}

// ---- correlated inputs -----------------------------------------------------------------------

// A data file whose name part is "." cannot name its control file, so its run waits for any
// control file. Beside it a run waiting for in_-1.ctl by name (first in the list) must not take
// another name: in_7.ctl goes to the run that takes any, in_-1.ctl to its own.
TEST_F(Schedule, ACorrelatedInputJoinsOnlyARunThatWaitsForItsNameWhenSeveralCouldTakeIt) {
    writePairMap();
    ASSERT_NO_FATAL_FAILURE(startWith("system s\n" + pairWatch("in")));
    drop("data/in/in_-1.dat", "DATA-1;");
    drop("data/in/in_..dat", "DOT;");
    ASSERT_TRUE(pollUntil([&] { return statusWord(home_.statusPort(), 10) == 2; }, 30)) << diagnostics();
    drop("data/in/in_7.ctl", "CTL-7");
    ASSERT_TRUE(waitForEnds(1)) << diagnostics();
    drop("data/in/in_-1.ctl", "CTL-1");
    ASSERT_TRUE(waitForEnds(2)) << diagnostics();
    EXPECT_TRUE(pollUntil([&] { return readFile(home_.path("data/out/in_-1.dat")) == "DATA-1;CTL-1"; }, 10))
        << readFile(home_.path("data/out/in_-1.dat"));
    EXPECT_TRUE(pollUntil([&] { return readFile(home_.path("data/out/in_7.dat")) == "DOT;CTL-7"; }, 10))
        << readFile(home_.path("data/out/in_7.dat"));
}

// ---- pending counts --------------------------------------------------------------------------

// While the launcher-wide high mark holds, an arriving file is not queued, even when a resume
// has let the triggers go on: the most runs ever pending stays at the mark.
TEST_F(Schedule, WhileTheLauncherWidePendingMarkHoldsNoFurtherRunIsQueued) {
    writePairMap();
    ASSERT_NO_FATAL_FAILURE(startWith("system s\n" + pairWatch("p", "  expiry 4 seconds\n"),
                                      "[Launcher]\nInitPendingHigh=2\nInitPendingLow=0\n"));
    ASSERT_TRUE(waitForState(control(), kRunning));
    drop("data/in/p_1.dat", "DATA-1;");
    drop("data/in/p_2.dat", "DATA-2;");
    ASSERT_TRUE(pollUntil([&] { return statusWord(home_.statusPort(), 10) == 2; }, 30)) << diagnostics();
    ASSERT_EQ(controlCommand(control(), kPause), kPause);
    ASSERT_TRUE(waitForState(control(), kPaused));
    ASSERT_EQ(controlCommand(control(), kResume), kResume);
    ASSERT_TRUE(waitForState(control(), kRunning));
    drop("data/in/p_3.dat", "DATA-3;");
    // The first two expire and run; only then is the third queued, and it expires and runs too.
    ASSERT_TRUE(waitForEnds(3, "", 60)) << diagnostics();
    EXPECT_EQ(statusWord(home_.statusPort(), 14), 2) << "the highest pending count";
}

// Threshold type 1 follows the runs pending; each notify value pushes its own crossings. The
// count goes 1, 2, 3 as data files wait for their control files and 2, 1, 0 as those come.
TEST_F(Schedule, ThresholdPushesFollowTheNotifyValueOfEachClient) {
    writePairMap();
    ASSERT_NO_FATAL_FAILURE(startWith("system s\n" + pairWatch("q")));
    ASSERT_TRUE(waitForState(control(), kRunning));
    struct Row {
        uint32_t notify;
        std::vector<uint32_t> pushed;
    } rows[] = {{1, {3}}, {2, {3, 2}}, {3, {1, 3, 1}}, {4, {1, 2, 3, 2, 1}}, {5, {}}};
    std::vector<std::unique_ptr<StatusClient>> clients;
    for (const Row &r : rows) {
        clients.push_back(std::make_unique<StatusClient>(home_.statusPort()));
        ASSERT_TRUE(clients.back()->setPendingThreshold(r.notify, 1, 3)) << "notify " << r.notify;
    }
    for (int i = 1; i <= 3; ++i) {
        drop("data/in/q_" + std::to_string(i) + ".dat", "D;");
        ASSERT_TRUE(pollUntil([&] { return statusWord(home_.statusPort(), 10) == i; }, 30)) << diagnostics();
    }
    for (int i = 1; i <= 3; ++i) {
        drop("data/in/q_" + std::to_string(i) + ".ctl", "C");
        ASSERT_TRUE(pollUntil([&] { return statusWord(home_.statusPort(), 10) == 3 - i; }, 30)) << diagnostics();
    }
    ASSERT_TRUE(waitForEnds(3)) << diagnostics();
    ASSERT_EQ(controlCommand(control(), kStop), kStop);
    for (size_t k = 0; k < clients.size(); ++k)
        EXPECT_EQ(valuesOf(clients[k]->framesUntilClosed(), 110), rows[k].pushed) << "notify " << rows[k].notify;
    EXPECT_EQ(home_.wait(60), 0);
}

} // namespace
