// Whole-process runs of the launcher: files dropped into watched directories, time events and a
// stop during runs, checked by the bytes they leave behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "launcher_home.h"
#include "launcher_run_test.h"

using lvxtest::LauncherHome;
using lvxtest::fileExists;
using lvxtest::readFile;
using lvxtest::writeFile;

namespace {

// Names in one directory, dot files and subdirectories included. A directory that cannot be opened
// gives the empty set, the same as an empty one. The set is sorted and free of duplicates, so a
// test can compare it with a literal whatever order readdir returns.
std::set<std::string> listDir(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// Used for failure messages: {"a", "b"} becomes "a b ", with a space after the last name too.
std::string joined(const std::set<std::string> &names) {
    std::string s;
    for (const auto &n : names) s += n + " ";
    return s;
}

// A reference to a function carries no default arguments, so each call through this name has to
// pass its limit in seconds.
constexpr auto &waitUntil = lvxtest::pollUntil;

// A launcher home with one system file and its maps, the launcher started on it, and the engine's
// call log kept so that runs can be counted and their start and end times compared.
class TriggeredRun : public lvxtest::LauncherRunTest {
protected:
    // Existence alone is awaited here; nothing is said about the content. Tests that depend on the
    // bytes use waitForContent instead.
    bool waitForFile(const std::string &relative, int seconds = 30) {
        return waitUntil([&] { return fileExists(home_.path(relative)); }, seconds);
    }
    // (start, end) in microseconds of every finished run of the engine.
    std::vector<std::pair<long long, long long>> runs() const {
        // Starts and ends are collected apart and paired by rank, not by run. Runs of 100-300 and
        // 200-250 come out as (100, 250) and (200, 300). The pairs mix the two runs, but the
        // overlap still shows, because the second start, 200, lies before the first end, 250.
        std::vector<std::pair<long long, long long>> out;
        std::istringstream in(readFile(engineLog_));
        std::string line;
        std::vector<long long> starts;
        while (std::getline(in, line)) {
            const auto us = line.find("us=");
            if (us == std::string::npos) continue;
            const long long t = atoll(line.c_str() + us + 3);
            if (line.find("RunGalvMap start") != std::string::npos) starts.push_back(t);
            // The start is filled in below. A run that has started but not ended adds nothing to
            // the result.
            if (line.find("RunGalvMap end") != std::string::npos) out.emplace_back(0, t);
        }
        std::sort(starts.begin(), starts.end());
        std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.second < b.second; });
        // The second bound keeps the index inside starts when the log holds more ends than starts;
        // such an entry keeps 0 as its start.
        for (size_t i = 0; i < out.size() && i < starts.size(); ++i) out[i].first = starts[i];
        return out;
    }
    // Finished runs only: a map still in its sleep statement is not counted.
    size_t runCount() const { return runs().size(); }
    // Satisfied by n runs or more. A test that needs exactly n waits a fixed time afterwards and
    // compares runCount() again.
    bool waitForRuns(size_t n, int seconds = 30) {
        return waitUntil([&] { return runCount() >= n; }, seconds);
    }
};

// In "copy 1 1" the first number is the input and the second the output. No test drops an x.txt:
// the watch's input and output lines decide which files a run really uses.
const char kCopyMap[] =
    "map copy\n"
    "input 1 file ../data/in/x.txt\n"
    "output 1 file ../data/out/x.txt\n"
    "copy 1 1\n";

TEST_F(TriggeredRun, ADroppedFileProducesItsOutputAndLeavesNoShadowOrWorkFile) {
    writeMap("copy.qmc", kCopyMap);
    // An ASSERT that fails inside a helper only returns from that helper. The wrapper ends the
    // test as well, which would otherwise go on without a started launcher.
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n  option deleteworkfiles=1\n"
              "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n"));
    drop("data/in/order.txt", "widget 3\ngadget 5\n");
    ASSERT_TRUE(waitForContent("data/out/order.txt", "widget 3\ngadget 5\n")) << diagnostics();
    // This has to come before the wait on the maps directory, which holds copy.qmc alone before
    // the run too and would satisfy that wait at once.
    ASSERT_TRUE(waitForRuns(1));
    // The output is committed before the run ends; the clean-up of the run's files comes after.
    EXPECT_TRUE(waitUntil([&] { return listDir(home_.path("maps")) == std::set<std::string>{"copy.qmc"}; }, 10))
        << joined(listDir(home_.path("maps")));
    EXPECT_EQ(listDir(home_.path("data/out")), std::set<std::string>{"order.txt"});
    EXPECT_EQ(listDir(home_.path("data/in")), std::set<std::string>{"order.txt"}); // kept: no delete action
}

// The map copies its input before it returns 12, so new content has already been written when the
// run fails. With rollback=1 on the output, none of it may reach result.txt.
TEST_F(TriggeredRun, AFailingMapLeavesTheOldTargetUntouchedAndNoShadow) {
    writeMap("fail.qmc", "map fail\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                         "copy 1 1\nreturn 12\n");
    writeFile(home_.path("data/out/result.txt"), "OLD");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch fail\n  map maps/fail.qmc\n"
              "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/result.txt rollback=1\n"));
    drop("data/in/a.txt", "NEW CONTENT");
    ASSERT_TRUE(waitForRuns(1)) << diagnostics();
    // result.txt is there from the beginning, so a count of one means that whatever the run put
    // beside it has gone. The exact name is checked below.
    EXPECT_TRUE(waitUntil([&] { return listDir(home_.path("data/out")).size() == 1; }, 10))
        << joined(listDir(home_.path("data/out")));
    EXPECT_EQ(readFile(home_.path("data/out/result.txt")), "OLD");
    EXPECT_EQ(listDir(home_.path("data/out")), std::set<std::string>{"result.txt"});
}

TEST_F(TriggeredRun, AnAppendingOutputIsAddedToTheExistingTarget) {
    writeMap("copy.qmc", kCopyMap);
    writeFile(home_.path("data/out/all.txt"), "AAA");
    // The target has a fixed name and append=1, so "AAA" followed by the dropped "BBB" gives
    // "AAABBB".
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch app\n  map maps/copy.qmc\n"
              "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/all.txt append=1\n"));
    drop("data/in/b.txt", "BBB");
    EXPECT_TRUE(waitForContent("data/out/all.txt", "AAABBB")) << readFile(home_.path("data/out/all.txt"));
    ASSERT_TRUE(waitForRuns(1));
    EXPECT_TRUE(waitUntil([&] { return listDir(home_.path("data/out")) == std::set<std::string>{"all.txt"}; }, 10))
        << joined(listDir(home_.path("data/out")));
    // Read again once the run has ended and the directory has settled, so that a second append or
    // a late replacement would be noticed.
    EXPECT_EQ(readFile(home_.path("data/out/all.txt")), "AAABBB");
}

TEST_F(TriggeredRun, AnEmptyOutputThatIsOnlyMadeWithContentIsNotCreated) {
    // The map has no copy or write statement, so output 1 stays empty whatever the input holds;
    // delete=ifcontent then keeps the empty file from being made.
    writeMap("none.qmc", "map none\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch none\n  map maps/none.qmc\n  option deleteworkfiles=1\n"
              "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt delete=ifcontent\n"));
    drop("data/in/e.txt", "ignored");
    ASSERT_TRUE(waitForRuns(1)) << diagnostics();
    // Nothing may appear, not even a shadow left over: wait until the run has been cleaned up.
    EXPECT_TRUE(waitUntil([&] { return listDir(home_.path("maps")).size() == 1; }, 10))
        << joined(listDir(home_.path("maps")));
    EXPECT_EQ(listDir(home_.path("data/out")), std::set<std::string>{});
}

TEST_F(TriggeredRun, TheAuditLogOfARunHoldsItsSummaryAndIsClosed) {
    writeMap("fail.qmc", "map fail\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                         "copy 1 1\nreturn 12\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch fail\n  map maps/fail.qmc\n"
                                      "  option audit=1 auditsummary=1 auditmapsettings=1\n"
                                      "  input file ../data/in/*.txt trigger=1\n"
                                      "  output file ../data/out/*.txt rollback=1\n"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(waitForRuns(1)) << diagnostics();
    // The end of the map in the engine log does not mean that the audit is complete. The closing
    // tag is awaited first, and the text checked below is read only after that.
    ASSERT_TRUE(waitUntil([&] { return readFile(home_.path("maps/fail.log")).find("</MapAudit>") != std::string::npos; },
                          30))
        << joined(listDir(home_.path("maps")));
    const std::string audit = readFile(home_.path("maps/fail.log"));
    // Searching backward from position 0 can match only at the very start, so a result of 0 means
    // that the log begins with this tag.
    EXPECT_EQ(audit.rfind("<MapAudit", 0), 0u) << audit;
    EXPECT_NE(audit.find("mapreturn=\"12\""), std::string::npos) << audit;
    EXPECT_NE(audit.find("<MapSettings>"), std::string::npos) << audit;
    EXPECT_FALSE(fileExists(home_.path("data/out/a.txt")));
}

TEST_F(TriggeredRun, ARunWhoseAuditCannotBeOpenedLeavesNoShadowAndKeepsItsInput) {
    writeMap("copy.qmc", kCopyMap);
    writeFile(home_.path("data/out/result.txt"), "OLD");
    // The directories no/such/dir are not created, which is what makes the audit log impossible to
    // open. The input has delete=delete, so its survival shows that a run failing this early does
    // not consume it.
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n"
                                      "  option audit=1 auditsummary=1 auditpath=\"" + home_.path("no/such/dir/a.log") + "\"\n"
                                      "  input file ../data/in/*.txt trigger=1 delete=delete\n"
                                      "  output file ../data/out/result.txt\n",
                                      "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    drop("data/in/a.txt", "abc");
    // The run ends before its map starts, reported as failed with code 53 in the report log.
    ASSERT_TRUE(waitUntil([&] { return readFile(home_.path("launcher.txt")).find("53") != std::string::npos; }, 30))
        << readFile(home_.path("launcher.txt"));
    EXPECT_EQ(runCount(), 0u);
    EXPECT_EQ(listDir(home_.path("data/out")), std::set<std::string>{"result.txt"});
    EXPECT_EQ(readFile(home_.path("data/out/result.txt")), "OLD");
    EXPECT_EQ(readFile(home_.path("data/in/a.txt")), "abc");
}

TEST_F(TriggeredRun, AJournaledRunWritesItsStartUpdateAndEndRequests) {
    writeMap("copy.qmc", kCopyMap);
    const std::string journalDir = home_.path("journal");
    // Made before the start so that the launcher finds the directory its INI text names.
    ASSERT_EQ(mkdir(journalDir.c_str(), 0755), 0);
    // Only a trigger file that the run consumes (deleted on success) makes a run journaled.
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1 delete=delete\n"
                                      "  output file ../data/out/*.txt\n",
                                      "[Launcher]\n[Q9File]\nJournaling=" + journalDir + "\n"));
    drop("data/in/j.txt", "jjj");
    ASSERT_TRUE(waitForContent("data/out/j.txt", "jjj")) << diagnostics();
    const std::string journal = journalDir + "/q9file.journal";
    // The end request is the last of the three, so once it is there a single read of the journal
    // serves all the checks below.
    ASSERT_TRUE(waitUntil([&] { return readFile(journal).find("op=end") != std::string::npos; }, 30))
        << readFile(journal);
    const std::string text = readFile(journal);
    // The position of a missing text is npos, the largest value there is, and would pass as
    // "later" in the order checks. Start and update are therefore asserted to be present first;
    // the wait above has already shown that end is.
    const auto start = text.find("op=start"), update = text.find("op=update"), end = text.find("op=end");
    ASSERT_NE(start, std::string::npos) << text;
    EXPECT_NE(text.find("j.txt", start), std::string::npos) << text;
    ASSERT_NE(update, std::string::npos) << text;
    EXPECT_LT(start, update) << text;
    EXPECT_LT(update, end) << text;
    EXPECT_NE(text.find("status=6", update), std::string::npos) << text;
    // The input may still be there when the end request is written, so its removal is polled for.
    EXPECT_TRUE(waitUntil([&] { return !fileExists(home_.path("data/in/j.txt")); }, 30));
}

// One outcome of the map and what it means for the trigger file. The name also becomes the last
// part of the test's name, so it must be unique and made of letters, digits or underscores.
struct DeleteCase {
    const char *name;
    const char *tail;      // the map's last statement
    // Selects the branch of the test. True also means that no output file may appear.
    bool inputRemains;
};
// Found by GoogleTest through the parameter's namespace, so it must stay in the same one as
// DeleteCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const DeleteCase &c, std::ostream *os) { *os << c.name; }

// The fixture is already a test class, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class TriggeredRunDelete : public TriggeredRun, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(TriggeredRunDelete, AnInputWithTheDeleteActionGoesOnlyWithASuccessfulRun) {
    writeMap("del.qmc", std::string("map del\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                                    "copy 1 1\n") + GetParam().tail + "\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch del\n  map maps/del.qmc\n"
              "  input file ../data/in/*.txt trigger=1 delete=delete rollback=1\n"
              "  output file ../data/out/*.txt rollback=1\n"));
    drop("data/in/d.txt", "DDD");
    ASSERT_TRUE(waitForRuns(1)) << diagnostics();
    if (GetParam().inputRemains) {
        // Give a wrong deletion time to happen before looking.
        usleep(1000 * 1000);
        EXPECT_EQ(readFile(home_.path("data/in/d.txt")), "DDD");
        EXPECT_FALSE(fileExists(home_.path("data/out/d.txt")));
    } else {
        // The engine logs the end of the map before the launcher has finished with the run's
        // files, so the deletion is awaited rather than checked at once.
        EXPECT_TRUE(waitUntil([&] { return !fileExists(home_.path("data/in/d.txt")); }, 30));
        EXPECT_EQ(readFile(home_.path("data/out/d.txt")), "DDD");
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, TriggeredRunDelete,
                         ::testing::Values(DeleteCase{"success", "return 0", false},
                                           DeleteCase{"failure", "return 12", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TriggeredRun, TheOutputNameTakesTheTriggersWildcardText) {
    writeMap("copy.qmc", kCopyMap);
    // For in_abc.txt the star in in_*.txt stands for "abc", which put into out_*.csv gives
    // out_abc.csv. The extension comes from the output pattern, not from the trigger.
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch wild\n  map maps/copy.qmc\n"
              "  input file ../data/in/in_*.txt trigger=1\n  output file ../data/out/out_*.csv\n"));
    drop("data/in/in_abc.txt", "abc");
    ASSERT_TRUE(waitForContent("data/out/out_abc.csv", "abc")) << joined(listDir(home_.path("data/out")));
    ASSERT_TRUE(waitForRuns(1));
    EXPECT_TRUE(waitUntil([&] { return listDir(home_.path("data/out")).size() == 1; }, 10))
        << joined(listDir(home_.path("data/out")));
}

TEST_F(TriggeredRun, TwoTriggerInputsOfOneNameRunOnceWhenBothHaveArrived) {
    writeMap("pair.qmc", "map pair\ninput 1 file ../data/in/x.dat\ninput 2 file ../data/in/x.ctl\n"
                         "output 1 file ../data/out/x.dat\ncopy 1 1\ncopy 2 1\n");
    // Both patterns must yield the same wildcard text, here "0042", for the files to belong
    // together. The map copies input 1 and then input 2 to one output, hence "DATA;CTL".
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch pair\n  map maps/pair.qmc\n"
              "  input file ../data/in/in_*.dat trigger=1\n  input file ../data/in/in_*.ctl trigger=1\n"
              "  output file ../data/out/out_*.dat\n"));
    drop("data/in/in_0042.dat", "DATA;");
    // The data file alone is queued, not run.
    usleep(3000 * 1000);
    EXPECT_EQ(runCount(), 0u);
    EXPECT_FALSE(fileExists(home_.path("data/out/out_0042.dat")));
    drop("data/in/in_0042.ctl", "CTL");
    ASSERT_TRUE(waitForContent("data/out/out_0042.dat", "DATA;CTL")) << diagnostics();
    ASSERT_TRUE(waitForRuns(1));
    usleep(2000 * 1000);
    // The fixed wait before this gives a second run, one for each trigger file, time to show
    // itself.
    EXPECT_EQ(runCount(), 1u);
}

TEST_F(TriggeredRun, ACorrelatedInputJoinsTheRequestThatExpectsItsName) {
    writeMap("pair.qmc", "map pair\ninput 1 file ../data/in/x.dat\ninput 2 file ../data/in/x.ctl\n"
                         "output 1 file ../data/out/x.dat\ncopy 1 1\ncopy 2 1\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch pair\n  map maps/pair.qmc\n"
              "  input file ../data/in/in_*.dat trigger=1\n  input file ../data/in/in_*.ctl trigger=1\n"
              "  output file ../data/out/o_*.dat\n"));
    // Two requests now wait, 42 ahead of 7. If the next control file were simply given to the
    // oldest one, the output would hold "DATA-42;CTL-7".
    drop("data/in/in_42.dat", "DATA-42;");
    drop("data/in/in_7.dat", "DATA-7;");
    usleep(2000 * 1000);
    EXPECT_EQ(runCount(), 0u);
    // The second waiting request is the one that expects in_7.ctl, whatever the order of arrival.
    drop("data/in/in_7.ctl", "CTL-7");
    ASSERT_TRUE(waitForContent("data/out/o_7.dat", "DATA-7;CTL-7")) << readFile(home_.path("data/out/o_7.dat"))
                                                                    << diagnostics();
    drop("data/in/in_42.ctl", "CTL-42");
    ASSERT_TRUE(waitForContent("data/out/o_42.dat", "DATA-42;CTL-42")) << readFile(home_.path("data/out/o_42.dat"));
    ASSERT_TRUE(waitForRuns(2));
    usleep(1000 * 1000);
    EXPECT_EQ(runCount(), 2u);
    // The outer parentheses are needed: the preprocessor would take the comma inside the braces as
    // the start of another macro argument.
    EXPECT_EQ(listDir(home_.path("data/out")), (std::set<std::string>{"o_42.dat", "o_7.dat"}));
}

TEST_F(TriggeredRun, AWatchWithOneInstanceAtMostNeverOverlapsItsRuns) {
    // The sleep of 700 ms keeps a run going long enough for the other files to arrive meanwhile,
    // so that runs would overlap if the limit of one instance were not kept.
    writeMap("slow.qmc", "map slow\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                         "copy 1 1\nsleep 700\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch slow\n  map maps/slow.qmc\n  maxinstances 1\n"
              "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n"));
    drop("data/in/one.txt", "1");
    drop("data/in/two.txt", "2");
    drop("data/in/three.txt", "3");
    ASSERT_TRUE(waitForRuns(3, 60)) << diagnostics();
    auto r = runs();
    ASSERT_EQ(r.size(), 3u);
    // A run may start in the same microsecond as the one before it ends. The order in which the
    // three files are taken is left open.
    for (size_t i = 1; i < r.size(); ++i) EXPECT_LE(r[i - 1].second, r[i].first) << "run " << i << " overlaps";
    for (const char *n : {"one", "two", "three"})
        EXPECT_TRUE(waitForFile(std::string("data/out/") + n + ".txt", 10)) << n;
}

TEST_F(TriggeredRun, ATimeWatchRunsAgainAtItsIntervalAndAOnceOnlyWatchRunsOnce) {
    // Each run appends one character, so the length of the file is the number of runs.
    writeMap("tick.qmc", "map tick\noutput 1 file ../data/out/tick.txt append=1\nwrite 1 x\n");
    writeMap("once.qmc", "map once\noutput 1 file ../data/out/once.txt append=1\nwrite 1 o\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\n"
              "watch tick\n  map maps/tick.qmc\n  time interval=3 unit=seconds\n"
              "  output file ../data/out/tick.txt append=1\n"
              "watch once\n  map maps/once.qmc\n  time interval=3 unit=seconds once=1\n"
              "  output file ../data/out/once.txt append=1\n"));
    EXPECT_TRUE(waitForContent("data/out/tick.txt", "xxx", 40)) << readFile(home_.path("data/out/tick.txt"))
                                                              << diagnostics();
    // Looked at only after the tick watch has run three times. With the same interval of 3
    // seconds, a repeated run of the once-only watch would have left more than one "o" by now.
    EXPECT_EQ(readFile(home_.path("data/out/once.txt")), "o");
}

TEST_F(TriggeredRun, Sigusr1DuringRunsEndsTheLauncherWithStatusZero) {
    writeMap("slow.qmc", "map slow\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                         "copy 1 1\nsleep 1500\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch slow\n  map maps/slow.qmc\n"
              "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n"));
    for (int i = 0; i < 4; ++i) drop("data/in/f" + std::to_string(i) + ".txt", "payload");
    // Waits for a start line, not for runCount(), which would stay at 0 until a map had finished.
    // The signal thus arrives while a map is likely to be in its 1500 ms sleep.
    ASSERT_TRUE(waitUntil([&] { return readFile(engineLog_).find("RunGalvMap start") != std::string::npos; }, 30))
        << diagnostics();
    home_.signal(SIGUSR1);
    EXPECT_EQ(home_.wait(60), 0) << diagnostics();
    // The file ends with a NUL byte, which is appended as a character because a literal "0\0"
    // would be cut at the NUL when turned into a string.
    EXPECT_EQ(readFile(home_.path(".launcherExitStatus")), std::string("0") + '\0');
}

} // namespace
