// kill -9 during runs: a copy watch (input deleted on success, output rolled back on failure) is
// fed inputs while the launcher is killed with SIGKILL at random moments and restarted. No input
// may be lost, no target may ever be partial, and after the last restart every input has run.
//
// The short form (100 inputs, 3 kills) runs in ctest; LVX_RELIABILITY_LONG=1 selects the long
// form (1000 inputs, 12 kills). LVX_RELIABILITY_SEED fixes the random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher_home.h"
#include "reliability_support.h"

namespace {

std::string inputName(unsigned i) {
    char name[32];
    snprintf(name, sizeof name, "f%05u.dat", i);
    return name;
}

struct Figures {
    unsigned inputs = 0, outputs = 0, lost = 0, partial = 0, shadows = 0, leftInputs = 0;
};

// Looks at the output directory with the launcher dead: every file under a target's name must
// hold the whole input; anything else there is a left-over shadow.
void checkTargets(const std::string &out, unsigned inputs, unsigned seed, Figures *f,
                  std::vector<std::string> *problems) {
    f->outputs = f->partial = f->shadows = 0;
    std::set<std::string> targets;
    for (unsigned i = 0; i < inputs; ++i) targets.insert(inputName(i));
    for (const std::string &name : lvxrel::listDir(out)) {
        if (!targets.count(name)) {
            ++f->shadows;
            continue;
        }
        unsigned i = static_cast<unsigned>(atoi(name.c_str() + 1));
        if (lvxtest::readFile(out + "/" + name) == lvxrel::inputContent(i, seed)) {
            ++f->outputs;
        } else {
            ++f->partial;
            problems->push_back("partial or wrong target " + name);
        }
    }
}

// Without and with cross-process file locking: with it, every kill leaves the dead launcher's
// entries in the shared registry, which the next launcher must recover from.
class CrashRestart : public ::testing::TestWithParam<bool> {};

TEST_P(CrashRestart, NoInputLostNoTargetPartialAcrossKills) {
    const bool locking = GetParam();
    if (locking) {
        setenv("LVX_FILE_LOCKING", "TRUE", 1);
    } else {
        unsetenv("LVX_FILE_LOCKING");
    }
    const bool longForm = lvxrel::longForm();
    const unsigned inputs = longForm ? 1000 : 100;
    const unsigned kills = longForm ? 12 : 3;
    unsigned seed = static_cast<unsigned>(time(nullptr));
    if (const char *s = getenv("LVX_RELIABILITY_SEED")) seed = static_cast<unsigned>(atoi(s));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    lvxtest::LauncherHome home;
    // Each run lasts a little, so that most kills find runs in progress.
    lvxrel::writeCopyHome(home, "", "sleep 25\n");
    setenv("LVX_ENGINE_LOG", (home.tmp() + "/engine.log").c_str(), 1);
    const std::string in = lvxrel::inDir(home), out = lvxrel::outDir(home);

    // Inputs keep arriving, also while the launcher is down, spread over the kill rounds.
    const unsigned spreadMs = kills * 1500;
    std::atomic<unsigned> dropped{0};
    std::thread producer([&] {
        std::mt19937 r(seed + 1);
        for (unsigned i = 0; i < inputs; ++i) {
            lvxrel::dropFile(home, inputName(i), lvxrel::inputContent(i, seed));
            dropped = i + 1;
            usleep(static_cast<useconds_t>(r() % (2 * spreadMs * 1000 / inputs + 1)));
        }
    });

    Figures f;
    std::vector<std::string> problems;
    for (unsigned k = 0; k < kills; ++k) {
        home.start();
        // A random moment: during start-up, while triggers are armed, or in the middle of runs.
        usleep(static_cast<useconds_t>(200 + random() % 2300) * 1000);
        home.signal(SIGKILL);
        int status = home.wait(30);
        if (status != 137) problems.push_back("kill " + std::to_string(k) + ": exit status " + std::to_string(status));
        checkTargets(out, inputs, seed, &f, &problems);
        printf("kill %u: %u arrived, %u outputs complete, %u partial, %u other files in the output directory\n", k + 1,
               dropped.load(), f.outputs, f.partial, f.shadows);
        usleep(static_cast<useconds_t>(random() % 500) * 1000);
    }
    producer.join();

    // The last restart: everything still in the input directory runs now.
    home.start();
    ASSERT_TRUE(home.waitForPort(home.controlPort(), 60)) << lvxtest::readFile(home.debugLog()).substr(0, 4000);
    for (int i = 0; i < 1200; ++i) {
        bool any = false;
        for (const std::string &name : lvxrel::listDir(in))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0) any = true;
        if (!any) break;
        usleep(100 * 1000);
    }
    home.signal(SIGUSR1);
    EXPECT_EQ(home.wait(120), 0);

    checkTargets(out, inputs, seed, &f, &problems);
    for (unsigned i = 0; i < inputs; ++i) {
        bool inputThere = lvxtest::fileExists(in + "/" + inputName(i));
        bool outputGood = lvxtest::readFile(out + "/" + inputName(i)) == lvxrel::inputContent(i, seed);
        if (inputThere) ++f.leftInputs;
        if (!outputGood && !inputThere) {
            ++f.lost;
            problems.push_back("lost " + inputName(i));
        }
    }
    f.inputs = inputs;
    printf("crash_restart (%s%s, %u kills, seed %u): inputs %u, outputs %u, lost %u, partial %u, "
           "inputs left %u, left-over shadow files %u\n",
           longForm ? "long" : "short", locking ? ", file locking" : "", kills, seed, f.inputs, f.outputs, f.lost, f.partial, f.leftInputs, f.shadows);
    for (const std::string &name : lvxrel::listDir(out))
        if (name.find(".tmp") != std::string::npos) printf("  left-over: %s\n", name.c_str());
    for (size_t i = 0; i < problems.size() && i < 20; ++i) ADD_FAILURE() << problems[i];
    EXPECT_EQ(f.lost, 0u);
    EXPECT_EQ(f.partial, 0u);
    EXPECT_EQ(f.leftInputs, 0u) << "inputs still present after the last restart";
    EXPECT_EQ(f.outputs, inputs);
    lvxrel::keepOnFailure(home, "crash_restart");
}

INSTANTIATE_TEST_SUITE_P(FileLocking, CrashRestart, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "On" : "Off"); });

} // namespace
