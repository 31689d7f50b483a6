// Temporary launcher home and helpers shared by the settings, pid-file, trace-log and
// report-log tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/launcher_settings.h"
#include "core/report_log.h"
#include "core/trace_log.h"
#include "tests/launcher/settings_reset.h"
#include "platform/ini/ini_reader.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"

namespace lvxtest {

// Gives launcher tests a private home directory and small file helpers. TempHome opens the message
// bundle, creates the directory, points LVX_HOME_DIR at it and resets the launcher's global
// settings before and after each test. A test then writes an INI file with WriteIni and calls
// Load, which runs the start-up steps in their order.
inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline unsigned ModeOf(const std::string &path) {
    struct stat st;
    // Cannot be mistaken for a real mode, which is masked to 07777.
    if (stat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
    return st.st_mode & 07777;
}

// Opens the message bundle once per process (the texts of the catalogue and the report log).
inline void OpenBundleOnce() {
    // A static initialiser runs once, so later calls reuse the first result, failure included.
    static bool opened = [] {
        if (!getenv("LVX_BUNDLE_DIR")) {
            std::string dir = std::string(LVX_LIB_DIR) + "/lumores";
            // A directory already named in the environment wins over the built-in one.
            if (Exists(dir + "/root.res")) setenv("LVX_BUNDLE_DIR", dir.c_str(), 0);
        }
        return init_lumoICU() == 1;
    }();
    ASSERT_TRUE(opened) << "message bundle not found";
}


// A fresh home directory (LVX_HOME_DIR) with a config folder; removed at the end.
class TempHome : public ::testing::Test {
protected:
    std::string home;

    void SetUp() override {
        OpenBundleOnce();
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lvxcfgXXXXXX";
        std::string buf = tmpl;
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        home = buf;
        ASSERT_EQ(mkdir((home + "/config").c_str(), 0755), 0);
        setenv("LVX_HOME_DIR", home.c_str(), 1);
        ResetSettings();
        snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s", home.c_str());
        gpszGalvHomeDir = gszGalvHomeDir;
    }

    void TearDown() override {
        // Must come before ResetSettings, which sets ghProf to null and would lose the open
        // profile.
        if (ghProf) myClosePrivateProfile(ghProf);
        ghProf = nullptr;
        ResetSettings();
        std::error_code ec;
        if (!home.empty()) std::filesystem::remove_all(home, ec);
    }

    void WriteIni(const std::string &text) { WriteFile(home + "/config/lvx.ini", text); }

    // GetINIfile, loadSettingsFromConfig, GetCommandLineFlags as start-up calls them.
    int Load(const std::string &commandLine) {
        // The order matters: the first call fills szINIfile, the second reads that file, and the
        // flags come last so that they override it. The result is that of the INI step, -1 when no
        // file could be read.
        GetINIfile(commandLine.c_str(), szINIfile);
        int rc = loadSettingsFromConfig();
        EXPECT_EQ(GetCommandLineFlags(commandLine.c_str()), 1);
        return rc;
    }
};

} // namespace lvxtest
