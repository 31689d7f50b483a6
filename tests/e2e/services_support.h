// Shared pieces of the whole-process service tests: a launcher home with one system file, files
// dropped complete into watched directories, and bounded waits for what the launcher leaves behind.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "launcher_home.h"

namespace lvxtest {

inline std::set<std::string> listDir(const std::string &dir) {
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

inline std::string joined(const std::set<std::string> &names) {
    std::string s;
    for (const auto &n : names) s += n + " ";
    return s;
}

inline bool waitUntil(const std::function<bool()> &done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        usleep(50 * 1000);
    }
    return done();
}

class ServiceRun : public ::testing::Test {
protected:
    void TearDown() override {
        if (home_.running()) {
            home_.signal(SIGUSR1);
            EXPECT_EQ(home_.wait(60), 0);
        }
    }
    void writeMap(const std::string &name, const std::string &text) {
        writeFile(home_.path("maps/" + name), text);
    }
    void startWith(const std::string &system, const std::string &ini = "[Launcher]\n") {
        home_.writeIni(ini);
        home_.writeSystem("test", system);
        home_.start();
        ASSERT_TRUE(home_.waitForPort(home_.statusPort(), 30)) << diagnostics();
    }
    // Written beside the home and renamed into place, so the watch sees the file only complete.
    void drop(const std::string &relative, const std::string &content) {
        const std::string staged = home_.home() + "/../staged.tmp";
        writeFile(staged, content);
        ASSERT_EQ(rename(staged.c_str(), home_.path(relative).c_str()), 0);
    }
    bool waitForContent(const std::string &relative, const std::string &content, int seconds = 30) {
        return waitUntil([&] { return readFile(home_.path(relative)) == content; }, seconds);
    }
    bool waitForText(const std::string &path, const std::string &text, int seconds = 30) {
        return waitUntil([&] { return readFile(path).find(text) != std::string::npos; }, seconds);
    }
    std::string diagnostics() const { return "debug log:\n" + readFile(home_.debugLog()); }

    LauncherHome home_;
};

} // namespace lvxtest
