// Arrivals exactly once: files arrive in bursts, one of them larger than the inotify queue, and
// every input gets exactly one run. Runs are counted from the engine's log ("RunGalvMap start"
// lines and the input each run opened) and checked against the outputs.
//
// The ctest form drops a few hundred files; LVX_RELIABILITY_LONG=1 drops 10,000 in the first burst.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "launcher_home.h"
#include "reliability_support.h"

namespace {

constexpr unsigned kSeed = 7;

std::string inputName(unsigned i) {
    char name[32];
    snprintf(name, sizeof name, "e%05u.dat", i);
    return name;
}

long queuedEventLimit() {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    long n = 16384;
    in >> n;
    return n;
}

size_t datFiles(const std::string &dir) {
    size_t n = 0;
    for (const std::string &name : lvxrel::listDir(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0) ++n;
    return n;
}

// Waits until the input directory is empty and `outputs` outputs exist (or the deadline passes).
bool waitForOutputs(const lvxtest::LauncherHome &home, size_t outputs, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (datFiles(lvxrel::inDir(home)) == 0 && datFiles(lvxrel::outDir(home)) >= outputs) return true;
        usleep(100 * 1000);
    }
    return false;
}

// The input file each run of the engine log opened: name -> number of opens.
std::map<std::string, unsigned> inputOpens(const std::string &log, const std::string &inDir) {
    std::map<std::string, unsigned> opens;
    std::ifstream in(log);
    std::string line;
    const std::string key = "galvOpen name=\"" + inDir + "/";
    while (std::getline(in, line)) {
        size_t at = line.find(key);
        if (at == std::string::npos) continue;
        size_t from = at + key.size();
        size_t to = line.find('"', from);
        if (to != std::string::npos) ++opens[line.substr(from, to - from)];
    }
    return opens;
}

// Most runs in progress at one time, from the order of the start and end lines.
unsigned mostRunsAtOnce(const std::string &log) {
    std::ifstream in(log);
    std::string line;
    unsigned open = 0, most = 0;
    while (std::getline(in, line)) {
        if (line.find("RunGalvMap start") != std::string::npos) most = std::max(most, ++open);
        if (line.find("RunGalvMap end") != std::string::npos && open > 0) --open;
    }
    return most;
}

TEST(ExactlyOnce, BurstsIncludingOneBeyondTheInotifyQueueRunEachInputOnce) {
    const bool longForm = lvxrel::longForm();
    const unsigned firstBurst = longForm ? 10000 : 300;
    const unsigned overflowBurst = longForm ? 2000 : 200;
    const long queueLimit = queuedEventLimit();

    lvxtest::LauncherHome home;
    lvxrel::writeCopyHome(home);
    const std::string engineLog = home.tmp() + "/engine.log";
    setenv("LVX_ENGINE_LOG", engineLog.c_str(), 1);
    const std::string in = lvxrel::inDir(home), out = lvxrel::outDir(home);
    home.start();
    ASSERT_TRUE(home.waitForPort(home.controlPort(), 60)) << lvxtest::readFile(home.debugLog()).substr(0, 4000);

    // Burst 1: as fast as files can be moved into place.
    for (unsigned i = 0; i < firstBurst; ++i) lvxrel::dropFile(home, inputName(i), lvxrel::inputContent(i, kSeed));
    ASSERT_TRUE(waitForOutputs(home, firstBurst, 60 + static_cast<int>(firstBurst / 20)))
        << datFiles(in) << " inputs left, " << datFiles(out) << " outputs";

    // Burst 2: with the launcher stopped, more events arrive than its inotify queue holds
    // (short-lived junk files first, so that the real arrivals fall past the end of the queue).
    // A watcher of our own on the same directory, not read meanwhile, shows that it overflowed.
    int probe = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_GE(inotify_add_watch(probe, in.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE),
              0);
    home.signal(SIGSTOP);
    const long junk = queueLimit / 3 + 1000;
    for (long j = 0; j < junk; ++j) {
        std::string path = in + "/junk" + std::to_string(j) + ".tmp";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    for (unsigned i = firstBurst; i < firstBurst + overflowBurst; ++i)
        lvxrel::dropFile(home, inputName(i), lvxrel::inputContent(i, kSeed));
    bool overflowed = false;
    alignas(struct inotify_event) char buf[65536];
    for (;;) {
        ssize_t n = read(probe, buf, sizeof buf);
        if (n <= 0) break;
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<struct inotify_event *>(p);
            if (ev->mask & IN_Q_OVERFLOW) overflowed = true;
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    close(probe);
    EXPECT_TRUE(overflowed) << "the burst did not exceed an inotify queue of " << queueLimit << " events";
    struct timespec resumed, done;
    clock_gettime(CLOCK_MONOTONIC, &resumed);
    home.signal(SIGCONT);
    const unsigned total = firstBurst + overflowBurst;
    ASSERT_TRUE(waitForOutputs(home, total, 120)) << datFiles(in) << " inputs left, " << datFiles(out) << " outputs";
    clock_gettime(CLOCK_MONOTONIC, &done);

    // A quiet spell: nothing is run a second time later on.
    sleep(3);
    home.signal(SIGUSR1);
    EXPECT_EQ(home.wait(120), 0);

    size_t starts = lvxrel::countRunStarts(engineLog);
    std::map<std::string, unsigned> opens = inputOpens(engineLog, in);
    unsigned missing = 0, repeated = 0, wrong = 0;
    for (unsigned i = 0; i < total; ++i) {
        auto it = opens.find(inputName(i));
        unsigned n = it == opens.end() ? 0 : it->second;
        if (n == 0) ++missing;
        if (n > 1) {
            ++repeated;
            ADD_FAILURE() << inputName(i) << " ran " << n << " times";
        }
        if (lvxtest::readFile(out + "/" + inputName(i)) != lvxrel::inputContent(i, kSeed)) ++wrong;
    }
    printf("exactly_once (%s): %u inputs (%u, then %u behind %ld junk files beyond a queue of %ld events); "
           "%zu runs, missing %u, repeated %u, wrong outputs %u; overflow burst done %.1f s after resuming\n",
           longForm ? "long" : "short", total, firstBurst, overflowBurst, junk, queueLimit, starts, missing, repeated,
           wrong, static_cast<double>(done.tv_sec - resumed.tv_sec) + (done.tv_nsec - resumed.tv_nsec) / 1e9);
    EXPECT_EQ(starts, total);
    // The watch's work files are of the normal kind (named after the map): its runs never overlap.
    EXPECT_EQ(mostRunsAtOnce(engineLog), 1u);
    EXPECT_EQ(opens.size(), total);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(wrong, 0u);
    lvxrel::keepOnFailure(home, "exactly_once");
}

} // namespace
