// Whole-process tests of faults that cost a user data: a second launcher on one home, files taken
// before their writers are done, links followed out of a watched directory.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "launcher_home.h"
#include "launcher_run_test.h"

using lvxtest::LauncherHome;
using lvxtest::fileExists;
using lvxtest::listDirectory;
using lvxtest::pollUntil;
using lvxtest::readFile;
using lvxtest::writeFile;

namespace {

// Each search starts one character past the last hit, so overlapping hits count: "aa" in "aaa"
// gives 2. An empty what would match at every position and at the end, so "abc" would give 4.
size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Appends text to a file with one write, as a writer that opens, writes and closes.
void appendOnce(const std::string &path, const std::string &text) {
    // O_CREAT lets the first call make the file and O_APPEND puts a later call's text after what
    // is there. A failed ASSERT returns from this function alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// The x.txt names are placeholders: the watch's own file lines decide the real paths, so a dropped
// slow.txt comes out as data/out/slow.txt.
const char kCopyMap[] =
    "map copy\n"
    "input 1 file ../data/in/x.txt\n"
    "output 1 file ../data/out/x.txt\n"
    "copy 1 1\n";

// The part of the name matched by * in the input is put in place of * in the output. The input has
// no delete setting, so these tests don't expect it to be removed after a run.
const char kCopyWatch[] = "system s\nwatch copy\n  map maps/copy.qmc\n"
                          "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n";

class RunSafety : public lvxtest::LauncherRunTest {
protected:
    // Counts end lines, so a run that has started but is still going is not included. Tests that
    // must rule out a second start have to look for the start line as well.
    size_t runCount() const { return countOf(readFile(engineLog_), "RunGalvMap end"); }
};

TEST_F(RunSafety, ASecondLauncherOnTheHomeRefusesAndLeavesTheFirstAlone) {
    writeFile(home_.path("maps/copy.qmc"), kCopyMap);
    ASSERT_NO_FATAL_FAILURE(startWith(kCopyWatch, "[Launcher]\nLauncherLog=CSE=launcher.txt\n"));
    const std::string pidFile = home_.path(".launcherPID");
    ASSERT_TRUE(pollUntil([&] { return fileExists(pidFile); }, 10));
    const std::string pidText = readFile(pidFile);
    // The snapshot below is compared for equality later, so it must wait until the start-up entry
    // is in the log; taken sooner, the first launcher's own start-up text would look like a
    // change.
    ASSERT_TRUE(pollUntil([&] { return readFile(home_.path("launcher.txt")).find("START-UP") != std::string::npos; }, 10));
    const std::string report = readFile(home_.path("launcher.txt"));

    std::string output;
    const int status = home_.runAnother(20, &output);
    EXPECT_NE(status, 0) << output;
    // -1 is also unequal to 0, so the check above would accept a second launcher that hung; this
    // one tells a refusal from a timeout.
    EXPECT_NE(status, -1) << "the second launcher was still running: " << output;
    // One line that says why.
    EXPECT_EQ(countOf(output, "\n"), 1u) << output;
    EXPECT_NE(output.find("not started"), std::string::npos) << output;
    // The message must give the process id of the launcher that holds the home, so the user can
    // find it.
    EXPECT_NE(output.find(std::to_string(home_.pid())), std::string::npos) << output;

    // The first one still runs on its own files.
    EXPECT_TRUE(home_.running());
    // The pid file and the log are compared before the next file is dropped, so nothing that run
    // writes can get into the comparison.
    EXPECT_EQ(readFile(pidFile), pidText);
    EXPECT_EQ(readFile(home_.path("launcher.txt")), report);
    drop("data/in/after.txt", "still served");
    EXPECT_TRUE(waitForContent("data/out/after.txt", "still served")) << diagnostics();
}

TEST_F(RunSafety, ThePidFileOfADeadLauncherIsTakenOver) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    // Reaping the child frees its process id. Without this it would stay a zombie, and a probe of
    // the id would still find a process.
    waitpid(dead, nullptr, 0);
    // The pid file holds the decimal id followed by one NUL byte, so id 1234 makes five bytes. The
    // comparison below expects the same form from the new launcher.
    writeFile(home_.path(".launcherPID"), std::to_string(dead) + std::string(1, '\0'));
    writeFile(home_.path("maps/copy.qmc"), kCopyMap);
    ASSERT_NO_FATAL_FAILURE(startWith(kCopyWatch));
    EXPECT_TRUE(pollUntil([&] { return readFile(home_.path(".launcherPID")) ==
                                       std::to_string(home_.pid()) + std::string(1, '\0'); }, 10))
        << readFile(home_.path(".launcherPID"));
    // SIGUSR1 asks for an orderly stop: exit status 0 within 60 seconds, with the pid file removed
    // on the way out.
    home_.signal(SIGUSR1);
    EXPECT_EQ(home_.wait(60), 0);
    EXPECT_FALSE(fileExists(home_.path(".launcherPID")));
}

struct InPlaceCase {
    const char *name;
    // Launcher settings text handed to startWith; the cases differ in whether TriggerTime is set
    // here.
    const char *ini;
    int pauseMs; // between the two parts of the file
    bool closeBetween; // the first writer closes; a second one adds the rest
};
// googletest finds this by argument lookup and shows the case name in failures instead of the
// struct's raw bytes.
void PrintTo(const InPlaceCase &c, std::ostream *os) { *os << c.name; }

class FileWrittenInPlace : public RunSafety, public ::testing::WithParamInterface<InPlaceCase> {};

// The same two halves arrive either through one descriptor held open or through two writers in
// turn. A launcher that takes the file during the pause would produce just "first half;" or run
// twice, and the checks at the end catch both.
TEST_P(FileWrittenInPlace, IsTakenWholeAndRunOnce) {
    const InPlaceCase &c = GetParam();
    writeFile(home_.path("maps/copy.qmc"), kCopyMap);
    ASSERT_NO_FATAL_FAILURE(startWith(kCopyWatch, c.ini));
    const std::string path = home_.path("data/in/slow.txt");
    if (c.closeBetween) {
        // Between the two calls no process has the file open, so an open writer can't hold the
        // launcher back; the wait set by TriggerTime has to cover the gap.
        ASSERT_NO_FATAL_FAILURE(appendOnce(path, "first half;"));
        usleep(static_cast<useconds_t>(c.pauseMs) * 1000);
        ASSERT_NO_FATAL_FAILURE(appendOnce(path, "second half"));
    } else {
        // The descriptor stays open through the pause. The file looks unchanged for 2.5 seconds,
        // yet it is not complete until the close below.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Both halves are 11 bytes long, and a short write fails the test here rather than showing
        // up later as a wrong output.
        ASSERT_EQ(write(fd, "first half;", 11), 11);
        usleep(static_cast<useconds_t>(c.pauseMs) * 1000);
        ASSERT_EQ(write(fd, "second half", 11), 11);
        close(fd);
    }
    ASSERT_TRUE(pollUntil([&] { return runCount() >= 1; }, 30)) << diagnostics();
    EXPECT_EQ(readFile(home_.path("data/out/slow.txt")), "first half;second half");
    // The poll above stops at the first finished run, so this extra 1.5 seconds gives a wrongly
    // started second run time to end and be counted.
    usleep(1500 * 1000);
    EXPECT_EQ(runCount(), 1u);
}

// The pauses are set against the quiet time: 300 ms against TriggerTime=3, and 2000 ms against
// TriggerTime=4. The first case leaves TriggerTime unset and relies on the open descriptor. The
// lambda turns each case name into the test's suffix, so names must be unique and hold no spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Writers, FileWrittenInPlace,
    ::testing::Values(InPlaceCase{"OpenWriterPausesLongerThanTheQuietTime", "[Launcher]\n", 2500, false},
                      // The quiet time is well above the pause, so a descheduled test thread on a
                      // busy machine cannot stretch the pause past it.
                      InPlaceCase{"SecondWriterSoonAfterTheFirstClose", "[Launcher]\nTriggerTime=3\n", 300, true},
                      InPlaceCase{"SecondWriterWithinALongerTriggerTime", "[Launcher]\nTriggerTime=4\n", 2000,
                                  true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RunSafety, AFileAppendedToAfterItsRunStartedIsNotRunAgain) {
    // The sleep comes after the copy and holds the run open for about 1.5 seconds, which gives the
    // append below a run in progress to land in.
    writeFile(home_.path("maps/slow.qmc"), "map slow\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                                           "copy 1 1\nsleep 1500\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch slow\n  map maps/slow.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n"));
    drop("data/in/grow.txt", "AAA");
    // Appending before this line appears would merely make a larger first input, and the test
    // would not reach the situation it is about.
    ASSERT_TRUE(pollUntil([&] { return readFile(engineLog_).find("RunGalvMap start") != std::string::npos; }, 30))
        << diagnostics();
    ASSERT_NO_FATAL_FAILURE(appendOnce(home_.path("data/in/grow.txt"), "BBB"));
    ASSERT_TRUE(pollUntil([&] { return runCount() >= 1; }, 30)) << diagnostics();
    // Long enough for a second run, with its 1.5 second sleep, to start and probably end.
    usleep(3000 * 1000);
    EXPECT_EQ(runCount(), 1u);
    // Counting starts as well catches a second run that began but has not yet written its end
    // line.
    EXPECT_EQ(countOf(readFile(engineLog_), "RunGalvMap start"), 1u);
}

TEST_F(RunSafety, ASymbolicLinkDroppedIntoAWatchedDirectoryIsRefusedAndLeftInPlace) {
    writeFile(home_.path("maps/copy.qmc"), kCopyMap);
    // One level above the home, so the link leads out of the watched directory and out of the home
    // itself.
    const std::string secret = home_.home() + "/../secret";
    writeFile(secret, "not for the map");
    ASSERT_NO_FATAL_FAILURE(startWith(kCopyWatch, "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    // The link is made after the launcher is up and its name fits *.txt, so it arrives just as an
    // ordinary trigger file would.
    ASSERT_EQ(symlink(secret.c_str(), home_.path("data/in/link.txt").c_str()), 0);
    ASSERT_TRUE(pollUntil([&] { return readFile(home_.path("launcher.txt")).find("link.txt") != std::string::npos; },
                          30))
        << readFile(home_.path("launcher.txt")) << diagnostics();
    // A regular file after it is run as usual, so the link was seen and passed over.
    drop("data/in/plain.txt", "plain");
    ASSERT_TRUE(waitForContent("data/out/plain.txt", "plain")) << diagnostics();
    // Comparing the whole listing also rules out a link.txt output and work files left beside
    // plain.txt.
    EXPECT_EQ(listDirectory(home_.path("data/out")), std::set<std::string>{"plain.txt"});
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(lstat(home_.path("data/in/link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(secret), "not for the map");
    EXPECT_NE(readFile(home_.path("launcher.txt")).find("symbolic link"), std::string::npos);
}

} // namespace

namespace {

// An output that cannot be written whole: never committed, and the run's input stays.
struct WriteFailureCase {
    const char *name;
    unsigned long fileSizeLimit;  // for the launcher; 0 none
    bool fullFileSystem;          // data/out is a small tmpfs (needs the right to mount)
    // A std::string because one case builds a name of 247 characters at run time.
    std::string inputName;
    std::string outputPattern;
    // Added to the end of the watch's output line, for example rollback=0; empty keeps the
    // defaults.
    const char *outputSettings;
    int reason;  // the system's error the report log's Cause line names
};
void PrintTo(const WriteFailureCase &c, std::ostream *os) { *os << c.name; }

class OutputWriteFailure : public RunSafety, public ::testing::WithParamInterface<WriteFailureCase> {
protected:
    void TearDown() override {
        RunSafety::TearDown();
        // mounted_ is set only by a successful mount, so cases without one unmount nothing.
        // MNT_DETACH takes the mount out of the tree even if something still has a file open
        // there.
        if (mounted_) umount2(home_.path("data/out").c_str(), MNT_DETACH);
    }
    bool mounted_ = false;
};

TEST_P(OutputWriteFailure, LeavesNoOutputAndKeepsTheInput) {
    const WriteFailureCase &c = GetParam();
    if (c.fullFileSystem) {
        // Mounted before the launcher starts, so the output directory it works with is the small
        // file system from the beginning.
        mounted_ = mount("tmpfs", home_.path("data/out").c_str(), "tmpfs", 0, "size=256k") == 0;
        if (!mounted_) GTEST_SKIP() << "no right to mount a tmpfs";
    }
    // Must come before startWith, because the limit is meant for the launcher process that call
    // starts.
    if (c.fileSizeLimit) home_.limitFileSize(c.fileSizeLimit);
    writeFile(home_.path("maps/copy.qmc"), kCopyMap);
    // With delete=delete a successful run would remove the input, so finding it afterwards shows
    // that the failure stopped the deletion.
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n  option deleteworkfiles=1\n"
                                      "  input file ../data/in/*.txt trigger=1 delete=delete\n"
                                      "  output file ../data/out/" + c.outputPattern + " " + c.outputSettings + "\n",
                                      "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    // 1,048,576 bytes, four times the 256 KiB that the file size limit or the tmpfs allows, so the
    // write must break off partway.
    const std::string content(1 << 20, 'x');
    drop("data/in/" + c.inputName, content);
    ASSERT_TRUE(pollUntil([&] { return runCount() >= 1; }, 30)) << diagnostics();
    ASSERT_TRUE(pollUntil([&] { return readFile(home_.path("launcher.txt")).find("MAP ERROR") != std::string::npos; },
                          30))
        << readFile(home_.path("launcher.txt"));
    // The report log says which file could not be written and why.
    const std::string report = readFile(home_.path("launcher.txt"));
    // The leading newline makes sure "Cause: " opens a line. With it at 10 and the next newline at
    // 40, the line is cut from 11 with length 29; if no newline follows, substr stops at the end
    // of the report.
    const size_t cause = report.find("\nCause: ");
    ASSERT_NE(cause, std::string::npos) << report;
    const std::string line = report.substr(cause + 1, report.find('\n', cause + 1) - cause - 1);
    EXPECT_NE(line.find(home_.home()), std::string::npos) << line;
    // strerror gives the same text the report should quote, so the check holds whatever wording
    // the system's C library uses.
    EXPECT_NE(line.find(std::string(": ") + strerror(c.reason)), std::string::npos) << line;
    // Leaves a second for a late commit or deletion to show itself before the directories are
    // listed.
    usleep(1000 * 1000);
    EXPECT_EQ(listDirectory(home_.path("data/out")), std::set<std::string>{}) << diagnostics();
    EXPECT_EQ(listDirectory(home_.path("data/in")), std::set<std::string>{c.inputName});
    // Sizes are compared instead of contents so that a failure does not print a megabyte of text.
    EXPECT_EQ(readFile(home_.path("data/in/" + c.inputName)).size(), content.size());
}

// In the name case the input is 3 + 240 + 4 = 247 characters, within Linux's 255. The output gets
// a prefix of 31, the 243 matched by * and ".dat", 278 in total, so it can't be created although
// there is room on the disk.
INSTANTIATE_TEST_SUITE_P(
    Causes, OutputWriteFailure,
    ::testing::Values(
        WriteFailureCase{"FileSizeLimit", 256 * 1024, false, "big.txt", "*.txt", "", EFBIG},
        WriteFailureCase{"FileSizeLimitWithoutRollback", 256 * 1024, false, "big.txt", "*.txt", "rollback=0", EFBIG},
        WriteFailureCase{"FullFileSystem", 0, true, "big.txt", "*.txt", "", ENOSPC},
        WriteFailureCase{"NameOverTheLimit", 0, false, "in_" + std::string(240, 'n') + ".txt",
                         "a_longer_prefix_for_the_output_*.dat", "", ENAMETOOLONG}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

class ReadOnlyOutput : public RunSafety {
protected:
    void TearDown() override {
        RunSafety::TearDown();
        // The unmount comes before the chmod: while the read-only tmpfs covers the path, a mode
        // change would go to it and fail. Afterwards the plain directory gets its write permission
        // back, so it can be cleaned up.
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        chmod(dir_.c_str(), 0755);
    }
    // data/ro refuses new files: mode 0555, or for a user whom modes do not stop, a read-only tmpfs.
    // The expected error text, or "" when neither can be had.
    std::string makeReadOnly() {
        dir_ = home_.path("data/ro");
        if (mkdir(dir_.c_str(), 0755) != 0) return "";
        // Root passes mode checks, so 0555 would not stop it and a read-only mount is used
        // instead. The reason differs too: EACCES from the mode, EROFS from the mount.
        if (geteuid() != 0) return chmod(dir_.c_str(), 0555) == 0 ? strerror(EACCES) : "";
        mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
        return mounted_ ? strerror(EROFS) : "";
    }
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(ReadOnlyOutput, TheReportNamesTheMapAndTheSystemsReasonWithCode50) {
    const std::string reason = makeReadOnly();
    if (reason.empty()) GTEST_SKIP() << "no read-only directory can be made here";
    writeFile(home_.path("maps/copy.qmc"), kCopyMap);
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1 delete=delete\n"
                                      "  output file ../data/ro/*.txt\n",
                                      "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(pollUntil([&] { return readFile(home_.path("launcher.txt")).find("MAP ERROR") != std::string::npos; },
                          30))
        << diagnostics();
    const std::string report = readFile(home_.path("launcher.txt"));
    // The space after 50 keeps a longer code such as 500 from matching.
    EXPECT_NE(report.find("Return code: 50 "), std::string::npos) << report;
    EXPECT_NE(report.find("Map: " + home_.path("maps/copy.qmc")), std::string::npos) << report;
    EXPECT_NE(report.find("data/ro/"), std::string::npos) << report;
    EXPECT_NE(report.find(reason), std::string::npos) << report;
    // The watch asks for deletion, but a run that could not write its output must leave the input
    // with its contents.
    EXPECT_EQ(readFile(home_.path("data/in/a.txt")), "abc");
}

} // namespace

namespace {

// Judges the last path component by prefix or by ending, so Gal_copy_1_3.bak counts because of its
// prefix and notes.tmp because of its ending. Without a slash, rfind gives npos, which plus 1
// wraps to 0 and selects the whole string.
bool isRunFile(const std::string &path) {
    const std::string base = path.substr(path.rfind('/') + 1);
    auto endsWith = [&](const char *t) {
        const size_t n = strlen(t);
        // The length is tested first because size() - n is unsigned and would wrap for a name
        // shorter than the ending.
        return base.size() >= n && base.compare(base.size() - n, n, t) == 0;
    };
    return base.rfind("Gal_", 0) == 0 || base.rfind("Run_", 0) == 0 || endsWith(".tmp") || endsWith(".hfn");
}

// Works on the listing of a whole tree, since run files turn up both beside the outputs and beside
// the maps.
std::set<std::string> runFilesIn(const std::string &dir) {
    std::set<std::string> found;
    for (const auto &p : lvxtest::listTree(dir))
        if (isRunFile(p)) found.insert(p);
    return found;
}

std::string joinedNames(const std::set<std::string> &names) {
    std::string s;
    for (const auto &n : names) s += n + " ";
    return s;
}

struct FailedRunCase {
    const char *name;
    // Continues the watch and must supply the output line, as the test itself writes nothing past
    // the trigger input.
    const char *watchTail; // after the trigger input
    const char *childMap;  // maps/child.qmc, or null
    // Continues the parent map after its first input: further files, the copy and, in the child
    // cases, the exit that runs child.qmc.
    const char *parentTail;
};
void PrintTo(const FailedRunCase &c, std::ostream *os) { *os << c.name; }

class FailedRunShadows : public RunSafety, public ::testing::WithParamInterface<FailedRunCase> {};

TEST_P(FailedRunShadows, AreAllRemoved) {
    const FailedRunCase &c = GetParam();
    writeFile(home_.path("maps/parent.qmc"), std::string("map parent\ninput 1 file ../data/in/x.txt\n") + c.parentTail);
    if (c.childMap) writeFile(home_.path("maps/child.qmc"), c.childMap);
    ASSERT_NO_FATAL_FAILURE(startWith(std::string("system s\nwatch parent\n  map maps/parent.qmc\n"
                                                  "  input file ../data/in/*.txt trigger=1\n") + c.watchTail,
                                      "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(pollUntil([&] { return readFile(home_.path("launcher.txt")).find("MAP ERROR") != std::string::npos; },
                          30))
        << diagnostics();
    // Polled because the error report can appear before the cleanup has finished; the names still
    // present are printed if it does not.
    EXPECT_TRUE(pollUntil([&] { return runFilesIn(home_.home()).empty(); }, 10))
        << joinedNames(runFilesIn(home_.home())) << diagnostics();
    EXPECT_EQ(readFile(home_.path("data/in/a.txt")), "abc");
}

// The cases fail at different depths: the parent lacks an input, the child returns 12 after
// writing its output, or the child lacks an input. In the child cases the parent has already
// copied to its own output, so files of both maps have to go.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedRunShadows,
    ::testing::Values(
        FailedRunCase{"BeforeTheEngineOpensTheOutput",
                      "  input file ../data/in/absent.dat\n  output file ../data/out/*.txt rollback=1\n", nullptr,
                      "input 2 file ../data/in/absent.dat\noutput 1 file ../data/out/x.txt\ncopy 1 1\n"},
        FailedRunCase{"InARunChild", "  output file ../data/out/*.txt rollback=1\n",
                      "map child\noutput 1 file ../data/out/child.txt\nwrite 1 c\nreturn 12\n",
                      "output 1 file ../data/out/x.txt\ncopy 1 1\nexit RUN child.qmc \"\"\n"},
        FailedRunCase{"InARunChildBeforeItOpensItsOutput", "  output file ../data/out/*.txt rollback=1\n",
                      "map child\ninput 1 file ../data/in/absent.dat\noutput 1 file ../data/out/child.txt\n"
                      "copy 1 1\n",
                      "output 1 file ../data/out/x.txt\ncopy 1 1\nexit RUN child.qmc \"\"\n"}),
    [](const auto &info) { return std::string(info.param.name); });

class DeadLauncher : public RunSafety {
protected:
    // A process id that was used and is free again.
    static pid_t deadPid() {
        pid_t p = fork();
        if (p == 0) _exit(0);
        waitpid(p, nullptr, 0);
        return p;
    }
};

TEST_F(DeadLauncher, ItsRunFilesAreRemovedAtStartAndNoOtherFile) {
    const pid_t dead = deadPid();
    // Process id and epoch seconds joined without a separator: id 1234 at second 1700000000 gives
    // 12341700000000.
    const std::string tag = std::to_string(dead) + std::to_string(static_cast<long>(time(nullptr)));
    // The same form with this test's own id, which is alive, so files bearing it must not be taken
    // for a dead launcher's.
    const std::string other = std::to_string(getpid()) + std::to_string(static_cast<long>(time(nullptr)));
    writeFile(home_.path(".launcherPID"), std::to_string(dead) + std::string(1, '\0'));
    const std::set<std::string> leftovers = {"data/out/Gal_copy_" + tag + "_3.O1.tmp", "maps/Gal_copy_" + tag + "_3.log.tmp",
                                             "maps/Gal_copy_" + tag + "_3.hfn"};
    // Each of these misses one condition: the first carries a living process's id, the second has
    // no run name, and the third has the dead id but the ending .bak.
    const std::set<std::string> kept = {"data/out/Gal_copy_" + other + "_3.O1.tmp", "data/out/notes.tmp",
                                        "maps/Gal_copy_" + tag + "_3.bak"};
    for (const auto &f : leftovers) writeFile(home_.path(f), "old");
    for (const auto &f : kept) writeFile(home_.path(f), "keep");
    writeFile(home_.path("maps/copy.qmc"), kCopyMap);
    ASSERT_NO_FATAL_FAILURE(startWith(kCopyWatch));
    // There is no poll here, so the removal has to be finished by the time startWith returns.
    for (const auto &f : leftovers) EXPECT_FALSE(fileExists(home_.path(f))) << f;
    for (const auto &f : kept) EXPECT_EQ(readFile(home_.path(f)), "keep") << f;
}

TEST_F(DeadLauncher, ThreeKillsDuring300RunsLoseNothingAndLeaveNothing) {
    writeFile(home_.path("maps/copy.qmc"), kCopyMap);
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n  option deleteworkfiles=1\n"
                                      "  input file ../data/in/*.txt trigger=1 delete=delete\n"
                                      "  output file ../data/out/*.txt\n"));
    const int kFiles = 300;
    // Length and letter both depend on i, so swapped or cut files are noticed. File 0 is its
    // heading line alone; file 299 has 299 * 37 = 11063 letters, each 'n' because 299 % 26 is 13.
    auto content = [](int i) { return "file " + std::to_string(i) + "\n" + std::string(static_cast<size_t>(i * 37), 'a' + i % 26); };
    for (int i = 0; i < kFiles; ++i) drop("data/in/f" + std::to_string(i) + ".txt", content(i));
    for (size_t kill = 1; kill <= 3; ++kill) {
        // The thresholds are 60, 120 and 180 entries, spread out below 300 so that the kills are
        // aimed at the middle of the work.
        ASSERT_TRUE(pollUntil([&] { return listDirectory(home_.path("data/out")).size() >= kill * 60; }, 120))
            << listDirectory(home_.path("data/out")).size() << diagnostics();
        home_.signal(SIGKILL);
        // A death by signal is reported as 128 plus its number, 137 for SIGKILL. This wait also
        // makes sure the old process is gone before a new one starts on the same home.
        ASSERT_EQ(home_.wait(30), 128 + SIGKILL);
        home_.start();
        // The new launcher must be answering before the next round, or a kill could hit it during
        // start-up instead of during runs.
        ASSERT_TRUE(home_.waitForPort(home_.statusPort(), 30));
    }
    // Inputs are deleted after their runs, so an empty directory means the files left by the
    // killed launchers were picked up as well.
    ASSERT_TRUE(pollUntil([&] { return listDirectory(home_.path("data/in")).empty(); }, 180))
        << listDirectory(home_.path("data/in")).size() << " inputs left";
    // Stopping in order before the checks lets the last runs finish, so their work files are not
    // mistaken for leftovers.
    home_.signal(SIGUSR1);
    ASSERT_EQ(home_.wait(60), 0);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(readFile(home_.path("data/out/f" + std::to_string(i) + ".txt")), content(i)) << i;
    // With the 300 contents checked above, an exact count rules out extra files, such as a second
    // output for an input that was run again after a kill.
    EXPECT_EQ(listDirectory(home_.path("data/out")).size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(runFilesIn(home_.home()), std::set<std::string>{}) << joinedNames(runFilesIn(home_.home()));
    EXPECT_EQ(runFilesIn(home_.tmp()), std::set<std::string>{}) << joinedNames(runFilesIn(home_.tmp()));
}

} // namespace

namespace {

// The handle that the engine log gives the load of the map at path ending in name; "" when none.
std::string loadedHandle(const std::string &log, const std::string &name) {
    // The closing quote ties the match to the end of the logged path. The handle is then read from
    // the first successful load line after it, up to the line's end: "-> 0x5f10" gives "0x5f10".
    const size_t load = log.find(name + "\" status=");
    if (load == std::string::npos) return "";
    const std::string done = "LoadGalvMap done rc=0 -> ";
    const size_t at = log.find(done, load);
    if (at == std::string::npos) return "";
    const size_t from = at + done.size();
    return log.substr(from, log.find('\n', from) - from);
}

TEST_F(RunSafety, ARunChildsMapIsUnloadedWithItsParentsIoTable) {
    writeFile(home_.path("maps/parent.qmc"), "map parent\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                                             "copy 1 1\nexit RUN child.qmc \"\"\n");
    writeFile(home_.path("maps/child.qmc"), "map child\noutput 1 file ../data/out/child.txt\nwrite 1 c\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch parent\n  map maps/parent.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n",
                                      "[Launcher]\nRunMapCacheMaxNum=-1\n")); // each parent run loads its child
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(waitForContent("data/out/a.txt", "abc")) << diagnostics();
    std::string handle;
    // The lambda stores the handle as it tests it, so the value that ended the poll is the one
    // used below.
    ASSERT_TRUE(pollUntil([&] { return !(handle = loadedHandle(readFile(engineLog_), "child.qmc")).empty(); }, 10))
        << readFile(engineLog_);
    const std::string unload = "UnLoadGalvMap handle=" + handle + " table=";
    ASSERT_TRUE(pollUntil([&] { return readFile(engineLog_).find(unload) != std::string::npos; }, 10))
        << readFile(engineLog_);
    const std::string log = readFile(engineLog_);
    // Takes what follows "table=" up to the end of the line. "(nil)" is how glibc prints a null
    // pointer, so the check demands that the unload was given a table.
    const size_t at = log.find(unload) + unload.size();
    EXPECT_NE(log.substr(at, log.find('\n', at) - at), "(nil)") << log;
}

} // namespace

namespace {

TEST_F(RunSafety, AnInputThatIsASymbolicLinkIsNotRead) {
    // Both inputs are copied to output 1, so if the link were followed the secret's text would end
    // up in a.txt.
    writeFile(home_.path("maps/pair.qmc"), "map pair\ninput 1 file ../data/in/x.txt\ninput 2 file ../data/ref/ref.dat\n"
                                           "output 1 file ../data/out/x.txt\ncopy 1 1\ncopy 2 1\n");
    const std::string secret = home_.home() + "/../secret";
    writeFile(secret, "not for the map");
    ASSERT_EQ(mkdir(home_.path("data/ref").c_str(), 0755), 0);
    // Unlike the dropped link tested earlier, this one is in place before the start and belongs to
    // a second input without a trigger, so it is met when the run opens its files.
    ASSERT_EQ(symlink(secret.c_str(), home_.path("data/ref/ref.dat").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch pair\n  map maps/pair.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1\n  input file ../data/ref/ref.dat\n"
                                      "  output file ../data/out/*.txt rollback=1\n",
                                      "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(pollUntil([&] { return readFile(home_.path("launcher.txt")).find("MAP ERROR") != std::string::npos; },
                          30))
        << readFile(home_.path("data/out/a.txt")) << diagnostics();
    // Searching for the text, rather than demanding that no output exists, keeps the check on what
    // matters here: nothing from behind the link got out.
    EXPECT_EQ(readFile(home_.path("data/out/a.txt")).find("not for the map"), std::string::npos);
    EXPECT_EQ(readFile(home_.path("data/in/a.txt")), "abc");
}

} // namespace
