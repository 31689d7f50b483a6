// Directory-monitor client driving the real qdirmon program over its two pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "launcher/dirmon_client.h"
#include "core/launcher_globals.h"
#include "core/launcher_settings.h"
#include "runtime/env_settings.h"

namespace {

// Builds a private home with bin, d0 and d1, and points the client's globals at it. The client
// keeps its child and pipes in globals too, so each test starts from "no child" and ends with the
// child stopped and reaped.
class DirmonClient : public ::testing::Test {
protected:
    std::string home;

    void SetUp() override {
        // An empty TMPDIR counts as unset; otherwise the template would lie directly under the
        // root directory.
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lvxdmonXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        home = tmpl;
        ASSERT_EQ(mkdir((home + "/bin").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((home + "/d0").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((home + "/d1").c_str(), 0755), 0);
        snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s", home.c_str());
        gnDirmonScanDelay = 20;
        gnStopLauncher = 0;
        gnPauseLauncher = 0;
        gpidChildNo = -1;
    }

    // The order matters: the monitor is told to stop, then waited for, and only then is the tree
    // it watches removed. A test that has already stopped its monitor goes through the same steps
    // again.
    void TearDown() override {
        getChangedDir(GALV_DIRMON_STOP, 0, nullptr);
        reapChild();
        gnStopLauncher = 0;
        std::string cmd = "rm -rf '" + home + "'";
        (void)!system(cmd.c_str());
    }

    void installMonitor() {
        ASSERT_EQ(symlink(LVX_BIN_DIR "/qdirmon", (home + "/bin/qdirmon").c_str()), 0);
    }

    // Waits (bounded) for the monitor child to end; its exit status, or -1.
    int reapChild() {
        // waitpid would take 0 or -1 as "any child", so without a monitor nothing is waited for.
        if (gpidChildNo <= 0) return -1;
        // Polls 1000 times 10 ms, about ten seconds. The value returned is the raw wait status, to
        // be read with WIFEXITED and its companions, not a plain exit code.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            pid_t r = waitpid(gpidChildNo, &status, WNOHANG);
            if (r == gpidChildNo) {
                gpidChildNo = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A monitor that outlives the wait is killed and then reaped with a blocking wait, so that
        // no zombie stays behind.
        kill(gpidChildNo, SIGKILL);
        waitpid(gpidChildNo, nullptr, 0);
        gpidChildNo = -1;
        return -1;
    }

    // Runs call on its own thread while new files keep appearing in dir (so that a change after
    // the monitor's first listing is certain); its result.
    int whileTouching(const std::string &dir, std::function<int()> call) {
        // The async policy forces a thread of its own; a deferred call would never become ready in
        // the loop below.
        auto result = std::async(std::launch::async, call);
        // Allows 200 rounds of 50 ms, about ten seconds, and touches one file in each round that
        // brings no answer.
        for (int i = 0; i < 200; ++i) {
            if (result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return result.get();
            std::string name = dir + "/f" + std::to_string(i);
            int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
        }
        ADD_FAILURE() << "no answer from the monitor";
        // result.get() waits until the call returns, so the monitor is told to stop first.
        getChangedDir(GALV_DIRMON_STOP, 0, nullptr);
        return result.get();
    }
};

// The answer is the position in the list passed at the start: d1 is the second directory, hence 1.
// The child stays alive between calls, so the query reuses it without sending the list again.
TEST_F(DirmonClient, ReportsTheDirectoryThatChanged) {
    installMonitor();
    std::string d0 = home + "/d0", d1 = home + "/d1";
    char *list[] = {d0.data(), d1.data()};
    char **dirs = list;
    EXPECT_EQ(whileTouching(d1, [&] { return getChangedDir(GALV_DIRMON_START, 2, &dirs); }), 1);
    EXPECT_GT(gpidChildNo, 0);
    // A later query reports the next change.
    EXPECT_EQ(whileTouching(d1, [] { return getChangedDir(GALV_DIRMON_QUERY, 0, nullptr); }), 1);
    EXPECT_EQ(getChangedDir(GALV_DIRMON_STOP, 0, nullptr), 0);
    EXPECT_EQ(gfdToMon[1], -1);
    EXPECT_EQ(gfdFromMon[0], -1);
    int status = reapChild();
    // Either way of ending is accepted. The -1 of a wait that ran out satisfies neither macro on
    // Linux, so a monitor that hung still fails here.
    EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status)) << status;
    EXPECT_EQ(gnStopLauncher, 0);
}

// With a stand-in monitor: the records sent, replies put together from partial reads, the
// monitor's "shutting down" reply and a monitor that ends without a reply.
TEST_F(DirmonClient, RecordsSentAndRepliesOfAStandInMonitor) {
    ASSERT_EQ(symlink(LVX_FAKE_DIRMON, (home + "/bin/qdirmon").c_str()), 0);
    std::string log = home + "/records.log";
    setenv("FAKE_DIRMON_LOG", log.c_str(), 1);
    std::string a = home + "/d0", b = home + "/d1", c = home + "/dir two";
    char *list[] = {a.data(), b.data(), c.data()};
    char **dirs = list;

    setenv("FAKE_DIRMON_MODE", "index2", 1);
    EXPECT_EQ(getChangedDir(GALV_DIRMON_START, 3, &dirs), 2);
    EXPECT_EQ(getChangedDir(GALV_DIRMON_QUERY, 0, nullptr), 2);
    EXPECT_EQ(getChangedDir(GALV_DIRMON_STOP, 0, nullptr), 0);
    int status = reapChild();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Each line is record type, number and text. The start sends 5 with the scan delay of 20, then
    // 5 for each directory but the last, 1 for the last, and 4 to ask for a change. The query adds
    // another 4 and the stop sends 2.
    std::string expected = "5 20 \n5 " + std::to_string(a.size()) + " " + a + "\n5 " + std::to_string(b.size()) + " " +
                           b + "\n1 " + std::to_string(c.size()) + " " + c + "\n4 0 \n4 0 \n2 0 \n";
    FILE *f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    EXPECT_EQ(text, expected);

    // One directory goes straight out as the last one.
    unlink(log.c_str());
    char **one = list;
    EXPECT_EQ(getChangedDir(GALV_DIRMON_START, 1, &one), 2);
    getChangedDir(GALV_DIRMON_STOP, 0, nullptr);
    reapChild();
    f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    text.clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    EXPECT_EQ(text, "5 20 \n1 " + std::to_string(a.size()) + " " + a + "\n4 0 \n2 0 \n");

    // Both this mode and "eof" make the call return -1; gnStopLauncher tells them apart. It is
    // cleared in between, so that the 0 expected after "eof" is not hidden by the 1 set here.
    setenv("FAKE_DIRMON_MODE", "shutdown", 1);
    EXPECT_EQ(getChangedDir(GALV_DIRMON_START, 1, &one), -1);
    EXPECT_EQ(gnStopLauncher, 1);
    getChangedDir(GALV_DIRMON_STOP, 0, nullptr);
    reapChild();
    gnStopLauncher = 0;

    setenv("FAKE_DIRMON_MODE", "eof", 1);
    EXPECT_EQ(getChangedDir(GALV_DIRMON_START, 1, &one), -1);
    EXPECT_EQ(gnStopLauncher, 0);
    getChangedDir(GALV_DIRMON_STOP, 0, nullptr);
    reapChild();
    // The environment belongs to the whole test process, so later tests would inherit these
    // settings.
    unsetenv("FAKE_DIRMON_MODE");
    unsetenv("FAKE_DIRMON_LOG");
}

TEST_F(DirmonClient, RefusedBeforeAnyChildStarts) {
    std::string d0 = home + "/d0";
    char *list[] = {d0.data()};
    char **dirs = list;
    // No qdirmon under <home>/bin: checked in the launcher, no child.
    EXPECT_EQ(getChangedDir(GALV_DIRMON_START, 1, &dirs), -1);
    EXPECT_EQ(gpidChildNo, -1);
    // With the program now in place, the refusals below come from the arguments alone: a name too
    // long, a count of 0 and an unknown request.
    installMonitor();
    // A name that does not fit the record's text.
    std::string longName(1000, 'x');
    char *tooLong[] = {longName.data()};
    char **longDirs = tooLong;
    EXPECT_EQ(getChangedDir(GALV_DIRMON_START, 1, &longDirs), -1);
    EXPECT_EQ(getChangedDir(GALV_DIRMON_START, 0, &dirs), -1);
    EXPECT_EQ(gpidChildNo, -1);
    EXPECT_EQ(getChangedDir(7, 0, nullptr), -1);
}

// The result is a heap copy that the caller frees. A missing directory and a null name both give
// null.
TEST_F(DirmonClient, DirMonitorCheck) {
    std::string d0 = home + "/d0";
    char *copy = dirMonitorCheck(d0.c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy), d0);
    EXPECT_NE(copy, d0.c_str());
    free(copy);
    EXPECT_EQ(dirMonitorCheck((home + "/missing").c_str()), nullptr);
    EXPECT_EQ(dirMonitorCheck(nullptr), nullptr);
}

} // namespace
