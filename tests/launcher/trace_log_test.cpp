// Trace-message log: catalogue built from the bundle, tags, switch filtering, the exact line
// format, switch announcements and whole lines from concurrent writers.
#include "tests/launcher/settings_fixture.h"

#include <regex>
#include <thread>
#include <vector>

#include "platform/qpi/allocator.h"
#include "platform/qpi/qpi.h"

using lvxtest::ReadFile;
using lvxtest::TempHome;

namespace {

// Writes trace messages to a log in a temporary home and checks the lines that reach the file.
// InitLogMsgs builds the catalogue, OpenWith turns INI switches into loggingFlags, and CVLogMsg
// then writes only messages whose switch is on. Switching something on writes an announcement line
// of its own, so expected line counts include one line for each switch. The log handle, the closed
// mark and the flags are globals, and the fixture resets them on both sides of every test.
class TraceLog : public TempHome {
protected:
    std::string logPath;

    void SetUp() override {
        // The base comes first because home is needed for the log path below.
        TempHome::SetUp();
        InitLogMsgs();
        logPath = home + "/trace.log";
        snprintf(gszQivsDebugFile, sizeof gszQivsDebugFile, "%s", logPath.c_str());
        flog = nullptr;
        blumoLogClosed = 0;
        memset(loggingFlags, 0, sizeof loggingFlags);
    }
    void TearDown() override {
        // Closing comes before the base is torn down, and the closed mark is cleared after it,
        // since a closed log would silence the tests that follow.
        TerminateLUMOLog();
        flog = nullptr;
        blumoLogClosed = 0;
        memset(loggingFlags, 0, sizeof loggingFlags);
        TempHome::TearDown();
    }

    // Opens the log with the switches of an INI text.
    void OpenWith(const std::string &ini) {
        WriteIni(ini);
        void *h = myOpenPrivateProfile((home + "/config/lvx.ini").c_str(), nullptr, 0);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(h, nullptr);
        INILoggingFlags(h);
        myClosePrivateProfile(h);
    }

    // Reads the whole file again on each call, so it sees lines written since the last one. A last
    // line without a newline would still be counted, which is why one test checks the final
    // character separately.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        std::string text = ReadFile(logPath), line;
        std::stringstream ss(text);
        while (std::getline(ss, line)) out.push_back(line);
        return out;
    }
};

// Looks a message up with all bits set in the three switch words, so a null result can only mean
// that the catalogue lacks the number.
const LOGMSGINFO *Entry(int id) {
    static const uint16_t all[3] = {0xFFFF, 0xFFFF, 0xFFFF};
    int i = GetLogMessageOffset(id, all);
    return i >= 0 ? &esLog[i] : nullptr;
}

// nlogOffset[k] is the index where range k begins, and one extra element holds the end. Strictly
// rising offsets mean that no range is empty. A tag joins the component prefix, the number in four
// digits and a severity letter: 101 becomes LVXLN, 0101 and T.
TEST_F(TraceLog, CatalogueRangesAndTags) {
    EXPECT_EQ(esLog[0].id, 101u);
    EXPECT_EQ(nlogOffset[0], 0u);
    EXPECT_EQ(esLog[nhighestLogOffset].id, 0u); // end mark
    EXPECT_EQ(nlogOffset[LVX_LOG_RANGES], nhighestLogOffset);
    EXPECT_LE(nhighestLogOffset, (uint32_t)LVX_LOG_MAX_MSGS);
    for (uint32_t k = 0; k < LVX_LOG_RANGES; ++k) EXPECT_LT(nlogOffset[k], nlogOffset[k + 1]) << "range " << k;

    struct Case {
        int id;
        const char *tag;
    } cases[] = {{101, "LVXLN0101T"}, {2140, "LVXLN2140I"}, {4301, "LVXRM4301E"}, {5502, "LVXCM5502F"},
                 {1132, "LVXLN1132D"}, {3109, "LVXLN3109W"}, {5120, "LVXLN5120F"}, {2151, "LVXLN2151I"}};
    for (const Case &c : cases) {
        const LOGMSGINFO *e = Entry(c.id);
        ASSERT_NE(e, nullptr) << c.id;
        EXPECT_STREQ(e->tag, c.tag);
        EXPECT_NE(e->text[0], '\0');
    }
    // Every number a caller uses is in the catalogue, the gaps included.
    for (int id = 101; id <= 134; ++id) EXPECT_NE(Entry(id), nullptr) << id;
    for (int id = 2101; id <= 2151; ++id) EXPECT_NE(Entry(id), nullptr) << id;
    for (int id = 4101; id <= 4134; ++id) EXPECT_NE(Entry(id), nullptr) << id;
}

// The two negative results differ: -1 means there is no such message, -2 that it exists but its
// switch is off. A caller needs the distinction, since only the second can change with the
// settings.
TEST_F(TraceLog, LookupResults) {
    const uint16_t off[3] = {0, 0, 0};
    const uint16_t errorsOnly[3] = {LVX_LOG_ERROR, 0, 0};
    EXPECT_EQ(GetLogMessageOffset(135, errorsOnly), -1);  // past the last key of the range
    EXPECT_EQ(GetLogMessageOffset(100, errorsOnly), -1);  // a base is no message
    EXPECT_EQ(GetLogMessageOffset(9999, errorsOnly), -1);
    EXPECT_EQ(GetLogMessageOffset(-5, errorsOnly), -1);
    EXPECT_EQ(GetLogMessageOffset(4103, off), -2);
    EXPECT_EQ(GetLogMessageOffset(2103, errorsOnly), -2);
    // 4301 is an error too, but it is judged by the second word, which is 0 here.
    EXPECT_EQ(GetLogMessageOffset(4301, errorsOnly), -2); // another component's word
    int i = GetLogMessageOffset(4103, errorsOnly);
    ASSERT_GE(i, 0);
    EXPECT_EQ(esLog[i].id, 4103u);
}

TEST_F(TraceLog, OnlyLogErrorWritesErrorsAndAnnouncesTheSwitch) {
    OpenWith("[Launcher]\nLogError=1\n");
    EXPECT_EQ(loggingFlags[0], LVX_LOG_ERROR);
    EXPECT_EQ(loggingFlags[1], 0);
    EXPECT_EQ(CVLogMsg(4103, "map.qmc - return code 12", 7, "worker.cpp", 321), 1);
    EXPECT_EQ(CVLogMsg(2103, "not written", -1, "main.cpp", 1), 0);
    std::vector<std::string> lines = Lines();
    // The first line is the announcement of the error switch. The info message 2103 was refused
    // with 0 and left no line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("LVXLN4101E - ", 0), 0u) << lines[0];

    // Exact format: tag - time - tid:%6d inst:%6d - text : detail (file:line)
    char tid[16];
    snprintf(tid, sizeof tid, "%6d", (int)qpiThreadId());
    // The catalogue text goes into the pattern unescaped, so characters special to a regular
    // expression in this message would change what matches.
    const std::string text = Entry(4103)->text;
    std::regex re("LVXLN4103E - [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4} - tid:" +
                  std::string(tid) + " inst:     7 - " + text + " : map\\.qmc - return code 12 \\(worker\\.cpp:321\\)");
    EXPECT_TRUE(std::regex_match(lines[1], re)) << lines[1];
    EXPECT_EQ(ReadFile(logPath).back(), '\n');
}

// Each INI section fills its own word of loggingFlags. LogInfo=5 shows that a value other than 1
// also switches on, and that the stored bit is still LVX_LOG_INFO. Announcements come in section
// order, and within a section warning comes before fatal.
TEST_F(TraceLog, SwitchesOfTheThreeSections) {
    OpenWith("[Launcher]\nLogTrace=1\n[Resource Manager]\nLogInfo=5\n[Connections Manager]\nLogFatal=1\nLogWarning=1\n");
    EXPECT_EQ(loggingFlags[0], LVX_LOG_TRACE);
    EXPECT_EQ(loggingFlags[1], LVX_LOG_INFO);
    EXPECT_EQ(loggingFlags[2], LVX_LOG_WARNING | LVX_LOG_FATAL);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(0, 10), "LVXLN0101T");
    EXPECT_EQ(lines[1].substr(0, 10), "LVXRM2301I");
    EXPECT_EQ(lines[2].substr(0, 10), "LVXCM3501W");
    EXPECT_EQ(lines[3].substr(0, 10), "LVXCM5501F");
}

TEST_F(TraceLog, InstanceMinusOneAndLongFields) {
    OpenWith("[Launcher]\nLogInfo=1\n");
    // Both lengths are far above an ordinary line, to show that neither field is cut to a fixed
    // buffer.
    std::string detail(5000, 'd');
    std::string source(3000, 's');
    ASSERT_EQ(CVLogMsg(2140, detail.c_str(), -1, source.c_str(), 9), 1);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string &l = lines[1];
    EXPECT_NE(l.find(" inst:    -1 - "), std::string::npos);
    EXPECT_NE(l.find(" : " + detail + " (" + source + ":9)"), std::string::npos); // written whole
    // Null texts are empty texts.
    ASSERT_EQ(CVLogMsg(2140, nullptr, 3, nullptr, 0), 1);
    lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].substr(lines[2].size() - 8), " :  (:0)");
}

TEST_F(TraceLog, NoMemoryForTheLineStillWritesIt) {
    OpenWith("[Launcher]\nLogError=1\n");
    // Makes the next allocation fail, which is the one for the line. The call must still return 1
    // and write a line with its source and line number, but with a fixed text in place of the
    // detail.
    GlobalAllocTestFailNext(1);
    EXPECT_EQ(CVLogMsg(4103, "the detail", 2, "x.cpp", 5), 1);
    GlobalAllocTestFailNext(0);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" : FAILED TO ALLOCATE MEMORY (x.cpp:5)"), std::string::npos) << lines[1];
}

// All six switches of the launcher are on, which accounts for the six announcements. A result of 0
// can then only come from the missing catalogue entry and not from filtering.
TEST_F(TraceLog, MissingBundleKeyIsNeverWritten) {
    OpenWith("[Launcher]\nLogTrace=1\nLogDebug=1\nLogInfo=1\nLogWarning=1\nLogError=1\nLogFatal=1\n");
    size_t before = Lines().size();
    EXPECT_EQ(before, 6u);
    EXPECT_EQ(CVLogMsg(135, "x", -1, "f", 1), 0);
    EXPECT_EQ(CVLogMsg(2199, "x", -1, "f", 1), 0);
    EXPECT_EQ(CVLogMsg(6000, "x", -1, "f", 1), 0);
    EXPECT_EQ(Lines().size(), before);
}

TEST_F(TraceLog, ControlServiceChangeAnnouncesEachSwitchOnce) {
    OpenWith("[Launcher]\nLogTrace=1\n");
    // Trace off, debug on: the first call runs under the old switches, the second under the new.
    uint16_t oldFlags[3] = {LVX_LOG_TRACE, 0, 0};
    uint16_t newFlags[3] = {LVX_LOG_DEBUG, 0, 0};
    // An announcement is itself filtered by loggingFlags. The message that trace goes off can pass
    // only before the copy, and the one that debug comes on only after it, so the function has to
    // be called on both sides.
    LogLoggingFlags(oldFlags, newFlags);
    memcpy(loggingFlags, newFlags, sizeof loggingFlags);
    LogLoggingFlags(oldFlags, newFlags);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, 10), "LVXLN0101T"); // start-up announcement
    EXPECT_EQ(lines[1].substr(0, 10), "LVXLN0102T"); // trace off, while still on
    EXPECT_EQ(lines[2].substr(0, 10), "LVXLN1101D"); // debug on, once it is on
}

TEST_F(TraceLog, TwoThreadsWriteWholeLines) {
    OpenWith("[Launcher]\nLogInfo=1\n");
    const int kLines = 300;
    auto writer = [](char c) {
        // Each thread uses one letter throughout, so a line mixed from two writers could not match
        // the pattern below.
        std::string detail(700, c);
        for (int i = 0; i < kLines; ++i) CVLogMsg(2104, detail.c_str(), i, "t.cpp", i);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::vector<std::string> lines = Lines();
    // One announcement and 300 lines from each thread, 601 in all.
    ASSERT_EQ(lines.size(), 1u + 2 * kLines);
    std::regex re("LVXLN2104I - .{24} - tid: *\\d+ inst: *\\d+ - [^:]+ : (a{700}|b{700}) \\(t\\.cpp:\\d+\\)");
    for (size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], re)) << "line " << i;
}

// After TerminateLUMOLog a message must return 0 and must not open the file again. An open that
// fails, here because the directory does not exist, sets the same closed mark, so later messages
// are dropped in the same way.
TEST_F(TraceLog, ClosedOrUnopenableLogIsSilent) {
    OpenWith("[Launcher]\nLogError=1\n");
    TerminateLUMOLog();
    EXPECT_EQ(CVLogMsg(4103, "after close", -1, "f", 1), 0);
    EXPECT_EQ(ReadFile(logPath).find("after close"), std::string::npos);

    // Puts the log back to its unopened state; otherwise the mark from the close above would hide
    // the result of the failed open.
    flog = nullptr;
    blumoLogClosed = 0;
    snprintf(gszQivsDebugFile, sizeof gszQivsDebugFile, "%s/no/such/dir/t.log", home.c_str());
    OpenWith("[Launcher]\nLogError=1\n");
    EXPECT_EQ(blumoLogClosed, 1);
    EXPECT_EQ(CVLogMsg(4103, "x", -1, "f", 1), 0);
}

TEST_F(TraceLog, FileModeIsTheConfiguredOne) {
    // Has to be set before OpenWith, since that call creates the file.
    logFilePermissions = 0600;
    OpenWith("[Launcher]\nLogError=1\n");
    EXPECT_EQ(lvxtest::ModeOf(logPath), 0600u);
}

// ReportError writes its text as the detail of message 5116 with instance -1, and it returns 1.
// Message 5116 is a fatal one, so LogFatal must be on for the line to appear.
TEST_F(TraceLog, ReportErrorIs5116) {
    OpenWith("[Launcher]\nLogFatal=1\n");
    EXPECT_EQ(ReportError("Missing INI file."), 1);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 10), "LVXLN5116F");
    EXPECT_NE(lines[1].find(" inst:    -1 - "), std::string::npos);
    EXPECT_NE(lines[1].find(" : Missing INI file. ("), std::string::npos);
}

// The standard ctime text ends in a newline, which would split a log line in two. Without it 24
// characters remain, the width the line patterns above expect.
TEST(TraceTime, CtimeStringIs24Characters) {
    char out[32];
    ASSERT_EQ(ctimeString(out), 0);
    EXPECT_EQ(strlen(out), 24u);
}

} // namespace
