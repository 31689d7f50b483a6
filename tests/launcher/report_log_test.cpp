// Report log: option letters and location rules, removal at start, whole sections from
// concurrent writers, the start-up error list and the formatting helpers.
#include "tests/launcher/settings_fixture.h"

#include <thread>
#include <vector>

#include "core/launcher_locks.h"
#include "platform/qpi/allocator.h"

using lvxtest::ReadFile;
using lvxtest::TempHome;

namespace {

// Checks the report log from option parsing to the bytes on disk, inside a temporary home
// directory. LLogInit turns an option string into the letter bits in wLLogType and the path in
// szLLogLoc. A section is then collected in lpLLogBuf between LLogBeginSection and LLogEndSection,
// and the end call appends it to the file, which the tests read back. Start-up errors take another
// path: they gather in pLLogSUerr until the next LLogInit empties the list. All of this is global
// state, so the tests that use it call LLogInit first.
class ReportLog : public TempHome {};

// Letters count in either case, and unknown characters add no bit. A bare name goes under the home
// directory, while a path containing a slash is taken as written. Within quotes a doubled quote
// stands for one, so 'it''s.txt' becomes it's.txt.
TEST_F(ReportLog, LettersAndLocations) {
    std::string dir = home + "/reports";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    struct Case {
        std::string options;
        // The five letters together give 31, one bit for each of C, E, S, W and H.
        uint16_t type;
        std::string location;
    } cases[] = {
        {"CS=" + dir, LLOG_CONFIG | LLOG_STARTUP, dir + "/launcher.txt"},          // a directory
        {"ew ='my file'", LLOG_MAP_ERRORS | LLOG_MAP_WARNINGS, home + "/my file"}, // bare quoted name
        {"e='it''s.txt'", LLOG_MAP_ERRORS, home + "/it's.txt"},
        {"cEsWh", 31, home + "/launcher.txt"},                                     // letters only
        {"H=sub/x.txt", LLOG_EXIT_STATS, "sub/x.txt"},                             // relative path kept
        {"S=/var/tmp/l.txt", LLOG_STARTUP, "/var/tmp/l.txt"},                      // absolute path kept
        {"C=first.txt =second.txt", LLOG_CONFIG, home + "/second.txt"},            // later '=' replaces
        {"xyz 123", 0, home + "/launcher.txt"},
        {"", 0, home + "/launcher.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        // The second argument 1 starts from no letters. With 0 the bits of the preceding cases
        // would stay set, and the two cases that expect type 0 would fail.
        ASSERT_EQ(LLogInit(c.options.c_str(), 1), 1);
        EXPECT_EQ(wLLogType, c.type);
        EXPECT_EQ(std::string(szLLogLoc), c.location);
    }
    EXPECT_STREQ(szyes, "Yes");
    EXPECT_STREQ(szno, "No");
    EXPECT_STREQ(sznone, "None");
}

// With second argument 0 the letters add up: C from the first call and S from the second. The
// location does not carry over; "S" names none, so the default under the home directory returns.
TEST_F(ReportLog, SecondInitAddsLettersAndResetsTheLocation) {
    std::string custom = home + "/custom.txt";
    ASSERT_EQ(LLogInit(("C=" + custom).c_str(), 1), 1);
    EXPECT_EQ(std::string(szLLogLoc), custom);
    lvxtest::WriteFile(home + "/launcher.txt", "previous\n");
    ASSERT_EQ(LLogInit("S", 0), 1);
    EXPECT_EQ(wLLogType, LLOG_CONFIG | LLOG_STARTUP);
    EXPECT_EQ(std::string(szLLogLoc), home + "/launcher.txt");
    EXPECT_FALSE(lvxtest::Exists(home + "/launcher.txt")); // removed again at the second init
}

TEST_F(ReportLog, RemovedAtStartOnlyWhenALetterIsSet) {
    std::string path = home + "/launcher.txt";
    lvxtest::WriteFile(path, "old\n");
    // An empty option string sets no bit, so a log left by an earlier run survives. The "W" below
    // sets one, and the same file goes.
    ASSERT_EQ(LLogInit("", 1), 1);
    EXPECT_TRUE(lvxtest::Exists(path));
    ASSERT_EQ(LLogInit("W", 1), 1);
    EXPECT_FALSE(lvxtest::Exists(path));
}

// A path that does not fit switches the log off but still returns 1, so a bad option is no failure
// for the caller. Sections may still be opened and filled afterwards; ending one just returns 0.
TEST_F(ReportLog, OverLongLocationTurnsTheLogOff) {
    std::string options = "CS=/" + std::string(400, 'x') + "/log.txt";
    testing::internal::CaptureStderr();
    ASSERT_EQ(LLogInit(options.c_str(), 1), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(wLLogType, 0);
    EXPECT_STREQ(szLLogLoc, "");
    LLogBeginSection();
    LLogAppend("text");
    EXPECT_EQ(LLogEndSection(), 0);
}

TEST_F(ReportLog, NoHomeDirectoryNoDefaultLocation) {
    // With an empty home the default would resolve to the root directory, so the log goes off
    // instead. An absolute location needs no home and still works.
    gszGalvHomeDir[0] = '\0';
    testing::internal::CaptureStderr();
    ASSERT_EQ(LLogInit("CS", 1), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(wLLogType, 0); // never "/launcher.txt"
    std::string abs = home + "/abs.txt";
    ASSERT_EQ(LLogInit(("CS=" + abs).c_str(), 1), 1);
    EXPECT_EQ(std::string(szLLogLoc), abs);
}

// Unlike a bad location, a failed allocation makes LLogInit return 0. The argument 1 makes the
// next allocation fail, and 0 ends the forced failures so that later tests are unaffected.
TEST_F(ReportLog, AllocationFailureTurnsTheLogOff) {
    GlobalAllocTestFailNext(1);
    EXPECT_EQ(LLogInit("CESWH", 1), 0);
    GlobalAllocTestFailNext(0);
    EXPECT_EQ(wLLogType, 0);
    EXPECT_EQ(lpLLogBuf, nullptr);
}

TEST_F(ReportLog, WriteAppendsWithTheConfiguredMode) {
    logFilePermissions = 0600;
    ASSERT_EQ(LLogInit("S", 1), 1);
    LLogBeginSection();
    LLogAppend("first\n");
    EXPECT_EQ(LLogEndSection(), 1);
    LLogBeginSection();
    LLogAppendKey("LnchLogUnknownPath", 1, 4, "audit");
    LLogAppendSeparator();
    EXPECT_EQ(LLogEndSection(), 1);
    std::string path = home + "/launcher.txt";
    // Both sections are present, so the second was appended and did not replace the first. The
    // separator brings its own two newlines.
    EXPECT_EQ(ReadFile(path), "first\nWarning: watch 4: the audit directory does not exist:\n" +
                                  std::string(szLLogSeparator) + "\n\n");
    EXPECT_EQ(lvxtest::ModeOf(path), 0600u);
    EXPECT_EQ(strlen(szLLogSeparator), 78u);
    EXPECT_EQ(std::string(szLLogCfgSep), std::string(6, ' ') + std::string(66, '-'));
}

// The parent directory is missing, so the end call returns 0 and the text is dropped. The buffer
// itself stays allocated.
TEST_F(ReportLog, UnwritableLocationLosesTheSectionOnly) {
    ASSERT_EQ(LLogInit(("E=" + home + "/no/such/dir.txt").c_str(), 1), 1);
    LLogBeginSection();
    LLogAppend("lost\n");
    EXPECT_EQ(LLogEndSection(), 0);
    EXPECT_EQ(lpLLogBuf[0], 'l'); // the buffer is reused by the next section
}

TEST_F(ReportLog, ConcurrentSectionsAreAppendedWhole) {
    ASSERT_EQ(LLogInit("EW", 1), 1);
    const int kThreads = 8, kSections = 40;
    // The lock taken by LLogBeginSection is held across all 52 appends of a section; locking
    // single appends would let lines of other threads in between.
    auto writer = [](int t) {
        for (int s = 0; s < kSections; ++s) {
            char head[64];
            snprintf(head, sizeof head, "BEGIN %d %d\n", t, s);
            LLogBeginSection();
            LLogAppend(head);
            for (int i = 0; i < 50; ++i) LLogAppendf("%d-%d-%02d %s\n", t, s, i, std::string(60, (char)('a' + t)).c_str());
            LLogAppendf("END %d %d\n", t, s);
            LLogEndSection();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, t);
    for (auto &th : threads) th.join();

    std::stringstream ss(ReadFile(home + "/launcher.txt"));
    std::string line;
    int sections = 0;
    while (std::getline(ss, line)) {
        int t = -1, s = -1;
        // Threads finish sections in no fixed order, so the numbers come from the BEGIN line. The
        // 50 lines and the END line after it must then carry the same pair.
        ASSERT_EQ(sscanf(line.c_str(), "BEGIN %d %d", &t, &s), 2) << line;
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(std::getline(ss, line));
            char expect[128];
            snprintf(expect, sizeof expect, "%d-%d-%02d %s", t, s, i, std::string(60, (char)('a' + t)).c_str());
            ASSERT_EQ(line, expect);
        }
        ASSERT_TRUE(std::getline(ss, line));
        ASSERT_EQ(line, "END " + std::to_string(t) + " " + std::to_string(s));
        ++sections;
    }
    // 8 threads times 40 sections make 320; a lost section shows up here, since the loop above
    // accepts any number.
    EXPECT_EQ(sections, kThreads * kSections);
}

// Thirteen chunks of 100,000 characters overfill the buffer through LLogAppend and LLogAppendf,
// and LLogAppendKey then meets a full one. The section is still written, at one byte less than the
// buffer because the text keeps its terminating NUL.
TEST_F(ReportLog, SectionLongerThanTheBufferIsCut) {
    ASSERT_EQ(LLogInit("E", 1), 1);
    std::string chunk(100000, 'z');
    LLogBeginSection();
    for (int i = 0; i < 12; ++i) LLogAppend(chunk.c_str());
    LLogAppendf("%s", chunk.c_str());
    LLogAppendKey("LnchLogYes", 2);
    EXPECT_EQ(LLogEndSection(), 1);
    EXPECT_EQ(ReadFile(home + "/launcher.txt").size(), (size_t)LLOG_BUF_SIZE - 1);
}

TEST_F(ReportLog, StartupErrorsKeepTheirOrderAndKinds) {
    ASSERT_EQ(LLogInit("S", 1), 1);
    EXPECT_EQ(LLogAddMapErrorToStartup("/maps/a.qmc"), 1);
    EXPECT_EQ(LLogAddDirErrorToStartup("/d"), 1);
    EXPECT_EQ(LLogAddVerErrorToStartup("v.gsl"), 1);
    EXPECT_EQ(LLogAddAdptErrorToStartup("HI / LO line"), 1);
    EXPECT_EQ(LLogAddInvalidGSLErrorToStartup("i.gsl"), 1);
    EXPECT_EQ(LLogAddCantReadGSLErrorToStartup("r.gsl"), 1);
    EXPECT_EQ(LLogAddCantOpenGSLErrorToStartup("o.gsl"), 1);
    EXPECT_EQ(LLogAddNoSystemsErrorToStartup(""), 1);
    EXPECT_EQ(LLogAddMapIOcountErrorToStartup("/maps/b.qmc"), 1);
    EXPECT_EQ(LLogAddNoIniToStartup(std::string(LLOG_SUERR_TEXT_SIZE + 100, 'i').c_str()), 1);
    ASSERT_EQ(dwLLogSUerrCnt, 10u);
    // The calls above follow the order of the kind numbers, so record k must have kind k + 1. An
    // empty text is a valid record.
    const char *texts[] = {"/maps/a.qmc", "/d", "v.gsl", "HI / LO line", "i.gsl", "r.gsl", "o.gsl", "", "/maps/b.qmc"};
    for (uint16_t k = 0; k < 9; ++k) {
        EXPECT_EQ(pLLogSUerr[k].kind, k + 1);
        EXPECT_STREQ(pLLogSUerr[k].text, texts[k]);
    }
    EXPECT_EQ(pLLogSUerr[9].kind, LLOG_SU_NO_INI);
    EXPECT_EQ(strlen(pLLogSUerr[9].text), LLOG_SUERR_TEXT_SIZE - 1u); // shortened to its field

    // The list cannot take the new record, so the call returns 0. Count and earlier records must
    // be untouched, because start-up reports them later.
    GlobalAllocTestFailNext(1);
    EXPECT_EQ(LLogAddErrorToStartup("lost", 1), 0);
    GlobalAllocTestFailNext(0);
    EXPECT_EQ(dwLLogSUerrCnt, 10u);
    EXPECT_STREQ(pLLogSUerr[0].text, "/maps/a.qmc"); // the records held stay valid

    ASSERT_EQ(LLogInit("S", 0), 1); // a new initialisation empties the list
    EXPECT_EQ(dwLLogSUerrCnt, 0u);
    EXPECT_EQ(pLLogSUerr, nullptr);
}

// Whole seconds, then the remainder padded to three digits: 42 ms gives 0 and 042, hence "0.042".
TEST(ReportLogHelpers, Seconds) {
    struct Case {
        int32_t ms;
        const char *text;
    } cases[] = {{1500, "1.500"}, {42, "0.042"}, {0, "0.000"},     {999, "0.999"},
                 {1000, "1.000"}, {7, "0.007"},  {5000, "5.000"}, {123456789, "123456.789"}};
    for (const Case &c : cases) {
        char out[32];
        EXPECT_EQ(LLogGetSeconds(c.ms, out), 1);
        EXPECT_STREQ(out, c.text) << c.ms;
    }
}

// The text is cut at the last slash, which is dropped too. A file in the root and a bare name
// therefore both give an empty string.
TEST(ReportLogHelpers, DirectoryFromPath) {
    struct Case {
        const char *path;
        const char *dir;
    } cases[] = {{"/a/b/c", "/a/b"}, {"/file", ""}, {"file", ""}, {"rel/x", "rel"}, {"/a/", "/a"}, {"", ""}};
    for (const Case &c : cases) {
        char out[64];
        EXPECT_EQ(GetDirectoryFromPath(c.path, out), 1);
        EXPECT_STREQ(out, c.dir) << c.path;
    }
}

class ReportLogTexts : public TempHome {};

TEST_F(ReportLogTexts, DataTypesWarningsAndPathWarning) {
    char out[LLOG_KEY_TEXT_SIZE];
    LLogGetDataType(out, 0);
    EXPECT_STREQ(out, "File");
    LLogGetDataType(out, 5);
    EXPECT_STREQ(out, "Database");
    LLogGetDataType(out, 6);
    EXPECT_STREQ(out, "Application");
    LLogGetDataType(out, 9999);
    EXPECT_STREQ(out, "Unknown");

    GetWarningType(out, 4);
    EXPECT_STREQ(out, "work file");
    GetWarningType(out, 9);
    EXPECT_STREQ(out, "");

    ASSERT_EQ(LLogInit("S", 1), 1);
    LLogBeginSection();
    // The watch index counts from 0 and is printed from 1, so 2 reads "watch 3"; the 4 selects
    // "work file". The relative path below also returns 1 but adds no text.
    EXPECT_EQ(ReportUnknownPathWarning("/no/such/work", 2, 4), 1);
    EXPECT_EQ(ReportRelativePathWarning("./rel", 2, 4), 1);
    EXPECT_STREQ(lpLLogBuf, "Warning: watch 3: the work file directory does not exist:\n/no/such/work\n");
    // LLogBeginSection entered this lock and no LLogEndSection follows, because the buffer is
    // inspected unwritten. Without this call the thread would keep the lock.
    LeaveCriticalSection(&gmtLauncherLog);
}

TEST_F(ReportLogTexts, ReturnMessage) {
    char out[100];
    EXPECT_EQ(LLogReturnMsg(0, out, sizeof out), 1);
    EXPECT_NE(out[0], '\0');
}

} // namespace
