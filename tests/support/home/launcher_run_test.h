// The fixture of whole-process tests that run the launcher on a temporary home with the engine's
// call log beside it: maps and system written, the launcher started, inputs renamed in, outputs
// awaited. A launcher still running at the end is stopped and must exit with 0.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "launcher_home.h"

namespace lvxtest {

class LauncherRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        engineLog_ = home_.home() + "/../engine.log";
        setenv("LVX_ENGINE_LOG", engineLog_.c_str(), 1);
    }
    void TearDown() override {
        if (home_.running()) {
            home_.signal(SIGUSR1);
            EXPECT_EQ(home_.wait(60), 0);
        }
        unsetenv("LVX_ENGINE_LOG");
    }
    void writeMap(const std::string &name, const std::string &text) { writeFile(home_.path("maps/" + name), text); }
    void startWith(const std::string &system, const std::string &ini = "[Launcher]\n") {
        home_.writeIni(ini);
        home_.writeSystem("test", system);
        home_.start();
        ASSERT_TRUE(home_.waitForPort(home_.statusPort(), 30)) << readFile(home_.debugLog());
    }
    // Written beside the home and renamed into place, so the watch sees the file only complete.
    void drop(const std::string &relative, const std::string &content) {
        const std::string staged = home_.home() + "/../staged.tmp";
        writeFile(staged, content);
        ASSERT_EQ(rename(staged.c_str(), home_.path(relative).c_str()), 0);
    }
    bool waitForContent(const std::string &relative, const std::string &content, int seconds = 30) {
        return pollUntil([&] { return readFile(home_.path(relative)) == content; }, seconds);
    }
    std::string diagnostics() { return "debug log:\n" + readFile(home_.debugLog()); }

    LauncherHome home_;
    std::string engineLog_;
};

} // namespace lvxtest
