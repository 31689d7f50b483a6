// INI keys and command-line flags of the launcher: defaults, limits, derived values, overrides
// of INI values by flags, quoting, and refusal of values that do not fit their fields.
#include "tests/launcher/settings_fixture.h"

#include <stdio.h>
#include <string.h>

#include <functional>
#include <vector>

#include "launcher/dir_scan.h"
#include "platform/qpi/allocator.h"

using lvxtest::TempHome;

namespace {

// Runs the launcher's start-up parsing on made-up INI files and command lines, then reads the
// global settings it leaves behind. Two tables cover single INI keys and single flags; the other
// tests cover missing files, quoting, over-long values and the report log. The tables reset the
// globals before each case, because one case would otherwise shape the next. The last two tests
// check a directory scan entry and the time comparison without a launcher home.
class Settings : public TempHome {};

TEST_F(Settings, EmptyIniGivesEveryDefault) {
    WriteIni("[Launcher]\n");
    ASSERT_EQ(Load(""), 0);
    // Without a -N flag the path falls back to config/lvx.ini under the home directory.
    EXPECT_EQ(std::string(szINIfile), home + "/config/lvx.ini");
    EXPECT_NE(ghProf, nullptr);
    EXPECT_EQ(logFilePermissions, 0666u);
    EXPECT_EQ(gbDebug1 + gbDebug2 + gbDebug3 + gbDebug4 + gbDebug5 + gbDebug6, 0);
    EXPECT_EQ(gbDebugRM, 0);
    EXPECT_EQ(gnMaxThreads, 80);
    EXPECT_EQ(gdwPauseTimeout, 5000u);
    EXPECT_EQ(gnTriggerTime, 1);
    EXPECT_STREQ(gszLLogOptions, "");
    EXPECT_EQ(wLLogType, 0);
    EXPECT_EQ(nInitPendingHigh, 0);
    EXPECT_EQ(nInitPendingLow, 0);
    EXPECT_EQ(gnDirmonScanDelay, 300);
    EXPECT_EQ(gnWatchMaxThreads, 80); // 0 takes the global limit
    EXPECT_EQ(gnDisableMaxThreads, 0);
    EXPECT_STREQ(szResNameCfgFile, "");
    EXPECT_STREQ(szQ9FileJournalDir, "");
    EXPECT_EQ(bJournalQ9File, 0);
    EXPECT_STREQ(gszQivsDebugFile, "");
    EXPECT_STREQ(szQ9FileLog, "");
    EXPECT_EQ(dwMaxFileLoop, 25u);
    EXPECT_EQ(dwWatchDirSleep, 50u);
    EXPECT_EQ(dwDirScanWaitTime, 50u);
    // The default is 1 when an INI file is read; without a file the value stays 0.
    EXPECT_EQ(dwInitPendingIdleMS, 1u);
    EXPECT_EQ(bMapAdapterTraceOff, 0);
    EXPECT_EQ(dwRunMapTableMax, 0);
    // A missing RunMapCacheMaxNum leaves the cache on, with a table size of 0. The value -1 is
    // what turns it off.
    EXPECT_EQ(gbUseRunMapCache, 1);
    EXPECT_EQ(nNumGSLs, 0);
    EXPECT_EQ(portnoMP, 0);
    EXPECT_EQ(portnoMonMP, 0);
    EXPECT_EQ(portnoCtrlMP, 2224);
    EXPECT_EQ(bglobalRM, 0);
}

// One INI text and the check for it. The check receives the home directory because some expected
// paths lie under it. A null ini stands for the over-long DebugLog text that the loop builds
// itself.
struct KeyCase {
    const char *name;
    const char *ini;
    std::function<void(const std::string &home)> check;
};

TEST_F(Settings, KeyTable) {
    // Modes are read as octal, so 600 means 0600, and the owner must have both read and write:
    // 0444 and 0266 fall back to 0666. A scan delay or idle time-out outside its range goes back
    // to its default, whereas InitPendingIdleMS is cut to its upper bound: -1 read as unsigned is
    // 4294967295 and becomes 10000.
    const std::vector<KeyCase> cases = {
        {"mode 600 is used as given", "[Launcher]\nLogFilePermissions=600\n",
         [](const std::string &) { EXPECT_EQ(logFilePermissions, 0600u); }},
        {"mode 640 stays", "[Launcher]\nLogFilePermissions=640\n",
         [](const std::string &) { EXPECT_EQ(logFilePermissions, 0640u); }},
        {"mode 0644 with leading zero", "[Launcher]\nLogFilePermissions=0644\n",
         [](const std::string &) { EXPECT_EQ(logFilePermissions, 0644u); }},
        {"empty mode gives 0666", "[Launcher]\nLogFilePermissions=\n",
         [](const std::string &) { EXPECT_EQ(logFilePermissions, 0666u); }},
        {"unparsable mode gives 0666", "[Launcher]\nLogFilePermissions=rw-r--r--\n",
         [](const std::string &) { EXPECT_EQ(logFilePermissions, 0666u); }},
        {"non-octal digit gives 0666", "[Launcher]\nLogFilePermissions=689\n",
         [](const std::string &) { EXPECT_EQ(logFilePermissions, 0666u); }},
        {"mode 0 gives 0666", "[Launcher]\nLogFilePermissions=0\n",
         [](const std::string &) { EXPECT_EQ(logFilePermissions, 0666u); }},
        {"owner without write gives 0666", "[Launcher]\nLogFilePermissions=0444\n",
         [](const std::string &) { EXPECT_EQ(logFilePermissions, 0666u); }},
        {"owner without read gives 0666", "[Launcher]\nLogFilePermissions=0266\n",
         [](const std::string &) { EXPECT_EQ(logFilePermissions, 0666u); }},
        {"owner read-write alone stays", "[Launcher]\nLogFilePermissions=0600\n",
         [](const std::string &) { EXPECT_EQ(logFilePermissions, 0600u); }},
        {"scan delay at its bound stays", "[Launcher]\nDirmonScanDelay=60000\n",
         [](const std::string &) { EXPECT_EQ(gnDirmonScanDelay, 60000); }},
        {"scan delay beyond its bound is refused", "[Launcher]\nDirmonScanDelay=2147483647\n",
         [](const std::string &) { EXPECT_EQ(gnDirmonScanDelay, 300); }},
        {"negative scan delay is refused", "[Launcher]\nDirmonScanDelay=-5\n",
         [](const std::string &) { EXPECT_EQ(gnDirmonScanDelay, 300); }},
        {"control idle time-out in range", "[Launcher]\nControlIdleTimeout=5\n",
         [](const std::string &) { EXPECT_EQ(gnControlIdleTimeout, 5); }},
        {"control idle time-out of 0 is refused", "[Launcher]\nControlIdleTimeout=0\n",
         [](const std::string &) { EXPECT_EQ(gnControlIdleTimeout, 60); }},
        {"control idle time-out beyond a day is refused", "[Launcher]\nControlIdleTimeout=86401\n",
         [](const std::string &) { EXPECT_EQ(gnControlIdleTimeout, 60); }},
        {"debug switches", "[Launcher]\nDebug2=7\nDebug6=-1\nDebug3=0\n",
         [](const std::string &) {
             // Any non-zero number, even a negative one, is stored as 1.
             EXPECT_EQ(gbDebug2, 1);
             EXPECT_EQ(gbDebug6, 1);
             EXPECT_EQ(gbDebug1 + gbDebug3 + gbDebug4 + gbDebug5, 0);
         }},
        {"first non-zero resource-manager debug key", "[Resource Manager]\nDebug0=0\nDebug4=3\nDebug7=9\n",
         [](const std::string &) { EXPECT_EQ(gbDebugRM, 3); }},
        {"per-watch limit follows MaxThreads", "[Launcher]\nMaxThreads=20\n",
         [](const std::string &) {
             // WatchMaxThreads is not given, so it takes the MaxThreads value from the file and
             // not the default of 80.
             EXPECT_EQ(gnMaxThreads, 20);
             EXPECT_EQ(gnWatchMaxThreads, 20);
         }},
        {"DisableMaxThreads kept with WatchMaxThreads", "[Launcher]\nWatchMaxThreads=3\nDisableMaxThreads=1\n",
         [](const std::string &) {
             // The switch counts here because a per-watch limit was given as well; alone it is
             // forced off, as the next case shows.
             EXPECT_EQ(gnWatchMaxThreads, 3);
             EXPECT_EQ(gnDisableMaxThreads, 1);
         }},
        {"DisableMaxThreads forced off without WatchMaxThreads", "[Launcher]\nDisableMaxThreads=1\n",
         [](const std::string &) { EXPECT_EQ(gnDisableMaxThreads, 0); }},
        {"InitPendingIdleMS above 10000", "[Launcher]\nInitPendingIdleMS=50000\n",
         [](const std::string &) { EXPECT_EQ(dwInitPendingIdleMS, 10000u); }},
        {"InitPendingIdleMS -1 is unsigned", "[Launcher]\nInitPendingIdleMS=-1\n",
         [](const std::string &) { EXPECT_EQ(dwInitPendingIdleMS, 10000u); }},
        {"InitPendingIdleMS in range", "[Launcher]\nInitPendingIdleMS=250\n",
         [](const std::string &) { EXPECT_EQ(dwInitPendingIdleMS, 250u); }},
        {"map cache off", "[Launcher]\nRunMapCacheMaxNum=-1\n",
         [](const std::string &) { EXPECT_EQ(gbUseRunMapCache, 0); }},
        {"map cache on with its size", "[Launcher]\nRunMapCacheMaxNum=42\n",
         [](const std::string &) {
             EXPECT_EQ(gbUseRunMapCache, 1);
             EXPECT_EQ(dwRunMapTableMax, 42);
         }},
        {"TriggerTime 90 without -T stays", "[Launcher]\nTriggerTime=90\n",
         [](const std::string &) { EXPECT_EQ(gnTriggerTime, 90); }},
        {"numbers", "[Launcher]\nPauseTimeout=70\nInitPendingHigh=9\nInitPendingLow=4\nDirmonScanDelay=12\nMapAdapterTraceOff=1\n",
         [](const std::string &) {
             EXPECT_EQ(gdwPauseTimeout, 70u);
             EXPECT_EQ(nInitPendingHigh, 9);
             EXPECT_EQ(nInitPendingLow, 4);
             EXPECT_EQ(gnDirmonScanDelay, 12);
             EXPECT_EQ(bMapAdapterTraceOff, 1);
         }},
        {"Q9File section", "[Q9File]\nJournaling=/var/j\nLogging=/var/q.log\nFileListenCount=3\nListenSleepTime=4\nDirScanWaitTime=5\n",
         [](const std::string &) {
             // The one key Journaling sets both the directory and the switch.
             EXPECT_STREQ(szQ9FileJournalDir, "/var/j");
             EXPECT_EQ(bJournalQ9File, 1);
             EXPECT_STREQ(szQ9FileLog, "/var/q.log");
             EXPECT_EQ(dwMaxFileLoop, 3u);
             EXPECT_EQ(dwWatchDirSleep, 4u);
             EXPECT_EQ(dwDirScanWaitTime, 5u);
         }},
        {"texts", "[Launcher]\nResourceCfgFile=/etc/alias.cfg\nDebugLog=/var/log/lvx.log\n",
         [](const std::string &) {
             EXPECT_STREQ(szResNameCfgFile, "/etc/alias.cfg");
             EXPECT_STREQ(gszQivsDebugFile, "/var/log/lvx.log");
         }},
        {"bare report-log name goes to the home directory", "[Launcher]\nLauncherLog=CESW=launcher.txt\n",
         [](const std::string &h) {
             // The home directory is written into the option text itself, not just into the log
             // location.
             EXPECT_EQ(std::string(gszLLogOptions), "CESW=" + h + "/launcher.txt");
             // One bit for each of the four letters, 15 together.
             EXPECT_EQ(wLLogType, 4 | 1 | 8 | 2);
             EXPECT_EQ(std::string(szLLogLoc), h + "/launcher.txt");
         }},
        {"report-log path with a slash stays", "[Launcher]\nLauncherLog=CESW=/var/log/l.txt\n",
         [](const std::string &) {
             EXPECT_STREQ(gszLLogOptions, "CESW=/var/log/l.txt");
             EXPECT_STREQ(szLLogLoc, "/var/log/l.txt");
         }},
        {"quoted report-log name keeps its blank", "[Launcher]\nLauncherLog=ew='my log.txt'\n",
         [](const std::string &h) {
             // A quoted name behaves differently from a bare one: the option text stays as
             // written, and the home directory is added in szLLogLoc alone, where the quotes are
             // gone.
             EXPECT_STREQ(gszLLogOptions, "ew='my log.txt'");
             EXPECT_EQ(std::string(szLLogLoc), h + "/my log.txt");
         }},
        {"over-long DebugLog is refused", nullptr,
         [](const std::string &) { EXPECT_STREQ(gszQivsDebugFile, ""); }},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        lvxtest::ResetSettings();
        if (c.ini)
            WriteIni(c.ini);
        else
            WriteIni("[Launcher]\nDebugLog=/" + std::string(300, 'd') + "\n");
        // Fails the whole test at the first case that does not load; SCOPED_TRACE names that case.
        ASSERT_EQ(Load(""), 0);
        c.check(home);
        // Closed here because the ResetSettings of the next case sets ghProf to null without
        // closing it.
        myClosePrivateProfile(ghProf);
        ghProf = nullptr;
    }
}

TEST_F(Settings, MissingIniKeepsOnlyTheBaseDefaults) {
    gnMaxThreads = 3; // proves the defaults are set again
    // -1 means that no INI file was read. The base defaults checked below must be in place all the
    // same.
    EXPECT_EQ(Load(""), -1);
    EXPECT_EQ(ghProf, nullptr);
    EXPECT_EQ(std::string(szINIfile), home + "/config/lvx.ini");
    EXPECT_EQ(gnMaxThreads, 80);
    EXPECT_EQ(gnWatchMaxThreads, 80);
    EXPECT_EQ(gdwPauseTimeout, 5000u);
    EXPECT_EQ(gnDirmonScanDelay, 300);
    // Without an INI file the plug-in and cache values are not read.
    EXPECT_EQ(dwMaxFileLoop, 0u);
    EXPECT_EQ(dwInitPendingIdleMS, 0u);
    EXPECT_EQ(gbUseRunMapCache, 0);
    // The status files keep a readable mode.
    EXPECT_EQ(logFilePermissions, 0666u);
    EXPECT_EQ(std::string(gszGalvHomeDir), home);
}

TEST_F(Settings, HomeNotSet) {
    // Later tests are not affected, since the fixture sets the variable again in SetUp.
    unsetenv("LVX_HOME_DIR");
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadSettingsFromConfig(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fatal error: LVX_HOME_DIR not set\n");
}

TEST_F(Settings, IniNamedByFlagWithBlankInQuotes) {
    std::string ini = home + "/my config.ini";
    lvxtest::WriteFile(ini, "[Launcher]\nMaxThreads=7\n");
    // The quotes keep the blank inside the path; without them the name would end at "my".
    std::string cmd = "-N='" + ini + "' sys.gsl ";
    ASSERT_EQ(Load(cmd), 0);
    EXPECT_EQ(std::string(szINIfile), ini);
    EXPECT_EQ(gnMaxThreads, 7);
    ASSERT_EQ(nNumGSLs, 1); // the whole -N value is skipped
    EXPECT_STREQ(pszGSL[0], "sys.gsl");
}

TEST_F(Settings, LowerCaseNOnlyWithoutUpperCase) {
    char out[LVX_INI_PATH_SIZE];
    // The upper-case flag wins although the lower-case one comes first on the line.
    GetINIfile("-n=/b.ini -N=/a.ini", out);
    EXPECT_STREQ(out, "/a.ini");
    GetINIfile("x -n=/b.ini", out);
    EXPECT_STREQ(out, "/b.ini");
    // The buffer still holds "/b.ini" from the call before, so this proves that it is emptied when
    // no flag is found.
    GetINIfile("nothing here", out);
    EXPECT_STREQ(out, "");
}

TEST_F(Settings, OverLongIniFlagIsRefusedNotCut) {
    // The path is 1 + 400 + 4 = 405 characters long.
    std::string cmd = "-N=/" + std::string(400, 'x') + ".ini";
    // This file exists at the default place, so a thread limit of 9 would show that the launcher
    // had fallen back to it.
    WriteIni("[Launcher]\nMaxThreads=9\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Load(cmd), -1); // neither the cut name nor the default file is read
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("too long"), std::string::npos);
    EXPECT_STREQ(szINIfile, "");
    EXPECT_EQ(gnMaxThreads, 80);
}

struct FlagCase {
    const char *ini; // null: no INI file
    const char *cmd;
    std::function<void()> check;
};

// Cases with a null ini expect -1 from Load, yet their flags must still be parsed and take effect.
TEST_F(Settings, FlagTable) {
    const std::vector<FlagCase> cases = {
        {nullptr, "-T90", [] { EXPECT_EQ(gnTriggerTime, 60); }},
        {"[Launcher]\nTriggerTime=90\n", "-T", [] { EXPECT_EQ(gnTriggerTime, 60); }},
        {"[Launcher]\nTriggerTime=90\n", "-t5", [] { EXPECT_EQ(gnTriggerTime, 5); }},
        {nullptr, "-S3000",
         [] {
             // One number sets the first port and clears the other two, including the control port
             // that otherwise defaults to 2224.
             EXPECT_EQ(portnoMP, 3000);
             EXPECT_EQ(portnoMonMP, 0);
             EXPECT_EQ(portnoCtrlMP, 0);
         }},
        {nullptr, "-S3000,3001,3002",
         [] {
             EXPECT_EQ(portnoMP, 3000);
             EXPECT_EQ(portnoMonMP, 3001);
             EXPECT_EQ(portnoCtrlMP, 3002);
         }},
        {nullptr, "-s999999",
         [] {
             // Cut to 16 bits, 999999 would become 999999 - 15 * 65536 = 16959, which looks like a
             // valid port.
             EXPECT_EQ(portnoMP, 0); // no 16-bit wrap: refused
             // The refused digits are used up with the flag and do not turn into a system file
             // name.
             EXPECT_EQ(nNumGSLs, 0);
         }},
        {nullptr, "-D12=trace.log",
         [] {
             // Each digit before the equals sign turns on its own switch, and the rest names the
             // debug file. A bare name gets a leading slash.
             EXPECT_EQ(gbDebug1, 1);
             EXPECT_EQ(gbDebug2, 1);
             EXPECT_EQ(gbDebug3, 0);
             EXPECT_STREQ(gszQivsDebugFile, "/trace.log");
         }},
        {nullptr, "-D9x6",
         [] {
             // 9 and x match no switch; they are skipped and the 6 after them still counts.
             EXPECT_EQ(gbDebug6, 1);
             EXPECT_EQ(nNumGSLs, 0);
         }},
        {"[Launcher]\nDebugLog=/var/ini.log\n", "-D='tr ace.log'",
         [] { EXPECT_STREQ(gszQivsDebugFile, "/tr ace.log"); }},
        {nullptr, "-X",
         [] {
             // An unknown flag loses its dash, and the rest is taken as a system file name.
             ASSERT_EQ(nNumGSLs, 1);
             EXPECT_STREQ(pszGSL[0], "X");
         }},
        {nullptr, "-M10x",
         [] {
             // The number ends at the first non-digit, and what follows is read as a system file
             // name.
             EXPECT_EQ(gnMaxThreads, 10);
             ASSERT_EQ(nNumGSLs, 1);
             EXPECT_STREQ(pszGSL[0], "x");
         }},
        {nullptr, "-M12345",
         [] {
             // At most four digits belong to the number, so the fifth starts a name.
             EXPECT_EQ(gnMaxThreads, 1234);
             ASSERT_EQ(nNumGSLs, 1);
             EXPECT_STREQ(pszGSL[0], "5");
         }},
        {nullptr, "-Mx", [] {
             // Without digits the limit keeps its default of 80.
             EXPECT_EQ(gnMaxThreads, 80);
             ASSERT_EQ(nNumGSLs, 1);
             EXPECT_STREQ(pszGSL[0], "x");
         }},
        {"[Launcher]\nMaxThreads=20\n", "-M5",
         [] {
             // The per-watch limit was already set to 20 from the INI value, and a later -M does
             // not change it.
             EXPECT_EQ(gnMaxThreads, 5);
             EXPECT_EQ(gnWatchMaxThreads, 20);
         }},
        {nullptr, "-P250", [] { EXPECT_EQ(gdwPauseTimeout, 250u); }},
        {nullptr, "-G", [] { EXPECT_EQ(bglobalRM, 1); }},
        {"[Launcher]\nResourceCfgFile=/ini.cfg\n", "-C/alias.cfg",
         [] { EXPECT_STREQ(szResNameCfgFile, "/alias.cfg"); }},
        {nullptr, "-C'my alias.cfg'x next.gsl",
         [] {
             EXPECT_STREQ(szResNameCfgFile, "my alias.cfg");
             ASSERT_EQ(nNumGSLs, 1); // the character after the closing quote is skipped
             EXPECT_STREQ(pszGSL[0], "next.gsl");
         }},
        {nullptr, "'it''s.gsl'tail",
         [] {
             // A doubled quote inside quotes stands for one quote. After the closing quote of a
             // system file name a new name begins at once, so "tail" loses no character, unlike
             // the text after a quoted -C value.
             ASSERT_EQ(nNumGSLs, 2);
             EXPECT_STREQ(pszGSL[0], "it's.gsl");
             EXPECT_STREQ(pszGSL[1], "tail");
         }},
        {nullptr, "a.gsl  'b c.gsl'\t'open ended",
         [] {
             // Blanks and tabs both separate names, and a quote that is not closed runs to the end
             // of the line.
             ASSERT_EQ(nNumGSLs, 3);
             EXPECT_STREQ(pszGSL[0], "a.gsl");
             EXPECT_STREQ(pszGSL[1], "b c.gsl");
             EXPECT_STREQ(pszGSL[2], "open ended");
         }},
        {nullptr, "ok.gsl /very/long/name",
         [] {
             // A leading slash starts a file name, not a flag, so both words are counted and no
             // setting changes.
             EXPECT_EQ(nNumGSLs, 2);
             EXPECT_EQ(portnoCtrlMP, 2224);
         }},
    };
    for (const FlagCase &c : cases) {
        SCOPED_TRACE(c.cmd);
        lvxtest::ResetSettings();
        // For a null ini the file written by an earlier case has to go, or this case would still
        // read it.
        if (c.ini)
            WriteIni(c.ini);
        else
            unlink((home + "/config/lvx.ini").c_str());
        int rc = Load(c.cmd);
        EXPECT_EQ(rc, c.ini ? 0 : -1);
        c.check();
        // Cases without an INI file have no open profile to close.
        if (ghProf) myClosePrivateProfile(ghProf);
        ghProf = nullptr;
    }
}

TEST_F(Settings, OverLongValuesAreRefusedWhole) {
    std::string longName(300, 'n');
    testing::internal::CaptureStderr();
    // Four values are too long, and one short name stands among them: the parser must step over
    // each refused value and carry on. The -L value is a row of valid letters, so a shortened copy
    // would still switch the report log on.
    Load("-C" + longName + " -D=" + longName + " " + longName + ".gsl short.gsl -L" + std::string(600, 'C'));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(szResNameCfgFile, "");
    EXPECT_STREQ(gszQivsDebugFile, "");
    // The long system file name is dropped whole and takes no place in the list.
    ASSERT_EQ(nNumGSLs, 1);
    EXPECT_STREQ(pszGSL[0], "short.gsl");
    EXPECT_STREQ(gszLLogOptions, "");
    EXPECT_EQ(wLLogType, 0); // the refused -L did not reach the report log
    // The message names the setting that was refused.
    EXPECT_NE(err.find("alias file (-C)"), std::string::npos);
    EXPECT_NE(err.find("system file name"), std::string::npos);
}

TEST_F(Settings, ReportLogFlagAddsToIniLetters) {
    WriteIni("[Launcher]\nLauncherLog=C\n");
    // An old report log, to show that opening a new one removes it.
    lvxtest::WriteFile(home + "/launcher.txt", "old run\n");
    ASSERT_EQ(Load("-LS"), 0);
    // The letters add up: C from the INI file and S from the flag are both active, while the
    // option text keeps just the flag's own letter.
    EXPECT_EQ(wLLogType, LLOG_CONFIG | LLOG_STARTUP);
    EXPECT_STREQ(gszLLogOptions, "S");
    EXPECT_EQ(std::string(szLLogLoc), home + "/launcher.txt");
    EXPECT_FALSE(lvxtest::Exists(home + "/launcher.txt"));
}

TEST_F(Settings, ReportLogFlagWithQuotedName) {
    // There is no INI file here, hence -1; the flag works without one.
    ASSERT_EQ(Load("-Lew='my ''log''.txt' next.gsl"), -1);
    // The option text stays raw, with its doubled quotes. The log location below has them resolved
    // and the home directory in front.
    EXPECT_STREQ(gszLLogOptions, "ew='my ''log''.txt'");
    EXPECT_EQ(wLLogType, LLOG_MAP_ERRORS | LLOG_MAP_WARNINGS);
    EXPECT_EQ(std::string(szLLogLoc), home + "/my 'log'.txt");
    ASSERT_EQ(nNumGSLs, 1);
    EXPECT_STREQ(pszGSL[0], "next.gsl");
}

TEST_F(Settings, NoMemoryForSystemFileList) {
    // Makes the next allocation fail, so the parser must report 0 instead of going on without a
    // list.
    GlobalAllocTestFailNext(1);
    EXPECT_EQ(GetCommandLineFlags("a.gsl"), 0);
    // The failure has to be switched off again, or it could hit the following call and later
    // tests.
    GlobalAllocTestFailNext(0);
    EXPECT_EQ(GetCommandLineFlags("a.gsl b.gsl"), 1);
    EXPECT_EQ(nNumGSLs, 2);
}

TEST(SettingsHelpers, SetMFDTakesTheScansCurrentFile) {
    char dir[] = "/tmp/mfdXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/one.gsl";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("12345", f);
    fclose(f);
    // Access and modification time are both fixed at 1000000000 seconds, so the checks can compare
    // exact values.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    DIRSCANINFO scan;
    // The scan structure has to start out zeroed before the first findFile call.
    memset(&scan, 0, sizeof scan);
    ASSERT_EQ(findFile(&scan, dir, "*.gsl"), 0);
    ASSERT_STREQ(scan.pszFileName, "one.gsl");
    // Size and time start at -1, so the values checked below must come from setMFD.
    MFD node = {nullptr, -1, -1};
    // The return value is the file's modification time, the same number that is stored in the
    // node.
    EXPECT_EQ(setMFD(&node, &scan), 1000000000);
    // This compares pointers: the node shares the scan's name and has no copy, so it must not be
    // used once the scan's name is gone.
    EXPECT_EQ(node.pszFileName, scan.pszFileName);
    // The file holds the five characters "12345".
    EXPECT_EQ(node.llSize, 5);
    EXPECT_EQ(node.tModified, 1000000000);
    // Without a scan the call reports -1.
    EXPECT_EQ(setMFD(&node, nullptr), -1);
    findFile(&scan, nullptr, nullptr);
    // The file has to go first, because rmdir removes empty directories only.
    unlink(file.c_str());
    rmdir(dir);
}

// The result is -1, 0 or 1 for an earlier, equal or later first time. Negative times are ordered
// too: -1 lies after -5 and gives 1.
TEST(SettingsHelpers, CompareFileTime) {
    EXPECT_EQ(galvCompareFileTime(1, 2), -1);
    EXPECT_EQ(galvCompareFileTime(2, 2), 0);
    EXPECT_EQ(galvCompareFileTime(-1, -5), 1);
}

} // namespace
