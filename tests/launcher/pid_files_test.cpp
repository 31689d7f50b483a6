// The pid file and the exit-status file: names, exact bytes, modes, removal and read-back.
#include "tests/launcher/settings_fixture.h"

#include <sys/stat.h>

#include "launcher/pid_files.h"

using lvxtest::ReadFile;
using lvxtest::TempHome;

namespace {

class PidFiles : public TempHome {};

TEST(PidFileName, RuleTable) {
    struct Case {
        const char *debugLog;
        const char *name;
    } cases[] = {
        {"", ".launcherPID"},
        {"trace", ".launcherPID"},
        {"trace.log", ".launcherPID"},       // a dot but no slash
        {"/trace.log", ".launcherPID"},      // the slash only in the first place (-D=trace.log)
        {"logs/trace.log", ".tracePID"},
        {"run/launcher2.log", ".launcher2PID"},
        {"/var/log/lvx.trace.txt", ".lvx.tracePID"}, // the last dot cuts
        {"/var/log.d/trace", ".logPID"},             // the last dot wherever it is
        {".hidden", ".launcherPID"},                 // a dot in the first place is not examined
    };
    for (const Case &c : cases) {
        char out[LVX_PIDFILE_PATH_SIZE];
        PidFileBaseName(c.debugLog, out, sizeof out);
        EXPECT_STREQ(out, c.name) << c.debugLog;
    }
}

TEST_F(PidFiles, MakeWritesPidAndOneNulUnderTheUmask) {
    mode_t old = umask(077);
    ASSERT_EQ(makePidFile(), 0);
    umask(old);
    std::string path = home + "/.launcherPID";
    EXPECT_EQ(std::string(szpidFile), path);
    std::string expected = std::to_string(getpid());
    expected.push_back('\0');
    EXPECT_EQ(ReadFile(path), expected);
    EXPECT_EQ(lvxtest::ModeOf(path), 0600u); // 0666 narrowed by the umask: nobody else may forge it
    EXPECT_EQ(getPidNo(), (long)getpid());

    EXPECT_EQ(removePidFile(), 0);
    EXPECT_FALSE(lvxtest::Exists(path));
    EXPECT_EQ(removePidFile(), 0); // already gone
    EXPECT_EQ(getPidNo(), -1);
}

TEST_F(PidFiles, NameFollowsTheTraceLogAndReplacesAStaleFile) {
    snprintf(gszQivsDebugFile, sizeof gszQivsDebugFile, "run/launcher2.log");
    std::string path = home + "/.launcher2PID";
    lvxtest::WriteFile(path, "99999999999 stale text");
    ASSERT_EQ(makePidFile(), 0);
    std::string expected = std::to_string(getpid());
    expected.push_back('\0');
    EXPECT_EQ(ReadFile(path), expected);
    removePidFile();
    EXPECT_FALSE(lvxtest::Exists(path));
}

TEST_F(PidFiles, CreateFailureInMissingHome) {
    snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s/missing", home.c_str());
    EXPECT_EQ(makePidFile(), -1);
}

TEST_F(PidFiles, ExitStatusExactBytesAndConfiguredMode) {
    logFilePermissions = 0640;
    ASSERT_EQ(updateLExitStatFile(-1), 1);
    std::string path = home + "/.launcherExitStatus";
    EXPECT_EQ(ReadFile(path), std::string("-1\0", 3));
    EXPECT_EQ(lvxtest::ModeOf(path), 0640u);
    long status = 0;
    ASSERT_EQ(getLExitStat(&status), 1);
    EXPECT_EQ(status, -1);
}

TEST_F(PidFiles, ExitStatusOverwritesFromTheStart) {
    std::string path = home + "/.launcherExitStatus";
    lvxtest::WriteFile(path, std::string("123456\0", 7));
    ASSERT_EQ(updateLExitStatFile(7), 1);
    EXPECT_EQ(ReadFile(path), std::string("7\0" "3456\0", 7)); // not truncated; the NUL ends the text
    long status = 0;
    ASSERT_EQ(getLExitStat(&status), 1);
    EXPECT_EQ(status, 7);
}

TEST_F(PidFiles, ExitStatusNeverWidensARestrictiveMode) {
    logFilePermissions = 0600;
    ASSERT_EQ(updateLExitStatFile(0), 1);
    EXPECT_EQ(lvxtest::ModeOf(home + "/.launcherExitStatus"), 0600u);
}

// The launcher's own files: created with the configured mode under the umask, an existing file
// only ever narrowed to the configured mode.
TEST_F(PidFiles, StatusFilesNeverWidenBeyondTheConfiguredModeAndTheUmask) {
    struct Case {
        mode_t umaskValue;
        uint32_t configured;
        mode_t existing; // 0: no file before
        mode_t expected;
    } cases[] = {
        {022, 0666, 0, 0644},
        {077, 0640, 0, 0600},
        {022, 0640, 0666, 0640}, // a world-writable leftover is narrowed
        {022, 0666, 0600, 0600}, // and a narrow one is not widened
    };
    for (const Case &c : cases) {
        const std::string exitStatus = home + "/.launcherExitStatus";
        unlink(exitStatus.c_str());
        unlink((home + "/.launcherPID").c_str());
        if (c.existing) {
            lvxtest::WriteFile(exitStatus, "9");
            chmod(exitStatus.c_str(), c.existing);
        }
        logFilePermissions = c.configured;
        mode_t old = umask(c.umaskValue);
        ASSERT_EQ(updateLExitStatFile(0), 1);
        ASSERT_EQ(makePidFile(), 0);
        umask(old);
        EXPECT_EQ(lvxtest::ModeOf(exitStatus), c.expected) << std::oct << c.umaskValue << " " << c.configured;
        if (!c.existing) {
            EXPECT_EQ(lvxtest::ModeOf(home + "/.launcherPID"), c.expected) << std::oct << c.configured;
        }
        removePidFile();
    }
}

TEST_F(PidFiles, ExitStatusMissingOrUnwritable) {
    long status = 42;
    EXPECT_EQ(getLExitStat(&status), 0);
    EXPECT_EQ(status, 42);
    snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s/missing", home.c_str());
    EXPECT_EQ(updateLExitStatFile(1), 0);
}

} // namespace
