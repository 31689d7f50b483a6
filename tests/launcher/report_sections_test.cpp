// Report-log sections: header, per-watch configuration, start-up outcome (path warnings, error
// list), run errors and warnings, exit statistics, and a whole log in start-up order.
#include "tests/launcher/settings_fixture.h"

#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "launcher/report_sections.h"
#include "core/thread_param.h"
#include "core/watch_table.h"
#include "core/status_record.h"

using lvxtest::ReadFile;
using lvxtest::TempHome;

namespace {

// Builds watches, cards and run records in memory, calls the section writers and compares the log
// with the expected text, mostly byte for byte. ReportSections turns on all five letters and
// publishes its watches through the globals se and ttr, where the writers look them up.
// RunSections adds a thread parameter and a run record for the section written after a run. Local
// times are masked or computed before comparing. The globals outlive a test, so TearDown must
// clear the pointers into fixture and test data.
const std::string kSep = std::string(78, '=') + "\n\n";
// Opens the block of a watch in the configuration section, whereas kSep closes a whole section.
// Both include the blank line that follows them.
const std::string kCfgSep = std::string(6, ' ') + std::string(66, '-') + "\n\n";

// ctime_r ends its text with a newline, which is dropped so that the result can stand inside a
// line. It uses the local time zone, as the log does.
std::string TimeText(time_t t) {
    char buf[64];
    ctime_r(&t, buf);
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Replaces every 24-character local time after `label` with "<time>".
std::string MaskTimes(std::string text, const std::string &label) {
    // The search resumes just behind the label, so a label that has been handled is not found
    // again and the loop ends.
    for (size_t pos = 0; (pos = text.find(label, pos)) != std::string::npos; pos += label.size()) {
        size_t at = pos + label.size();
        // With fewer than 24 characters left the text stays as it is, and the caller's comparison
        // then shows the cut-off time.
        if (text.size() >= at + 24) text.replace(at, 24, "<time>");
    }
    return text;
}

class ReportSections : public TempHome {
protected:
    std::vector<EVENT_TRIGGER> watches;
    // se.ppEvents receives the address of this pointer, not of the array, so it has to be a member
    // that lives as long as the test.
    EVENT_TRIGGER *watchArray = nullptr;
    // These vectors own the card arrays, while the watches hold plain pointers into them. Resizing
    // an inner vector after MakeWatches would leave such a pointer dangling.
    std::vector<std::vector<MAPINPUTCARDS>> inputs;
    std::vector<std::vector<MAPOUTPUTCARDS>> outputs;
    std::string log;

    // The base SetUp comes first because it provides the home directory from which both the log
    // path and LLogInit's default location are formed.
    void SetUp() override {
        TempHome::SetUp();
        log = home + "/launcher.txt";
        ASSERT_EQ(LLogInit("CSEWH", 1), 1);
        snprintf(szAppName, sizeof szAppName, "Veltrane Corvel");
        // The trailing blank belongs to the title and reappears in the expected header line.
        snprintf(szTitleName, sizeof szTitleName, "Launcher for Linux(x86_64) ");
        snprintf(szComputerName, sizeof szComputerName, "testhost");
        gnStopLauncher = 0;
    }

    // Runs while the fixture's vectors still exist but after the test body's locals are gone. Card
    // names and audit paths in ttr may point to such locals, so they are set to null here without
    // being freed.
    void TearDown() override {
        se.ppEvents = nullptr;
        se.dwCount = 0;
        for (size_t i = 0; i < watches.size() && i < 4; ++i) {
            ttr[i].pCardNames = nullptr;
            ttr[i].pszAuditPath = nullptr;
            memset(ttr[i].szSystem, 0, sizeof ttr[i].szSystem);
        }
        gnStopLauncher = 0;
        memset(&galvStat, 0, sizeof galvStat);
        TempHome::TearDown();
    }

    // n zeroed watches with the given card counts, published in se.
    void MakeWatches(std::vector<std::pair<int, int>> cards) {
        // Watches start zeroed, so a field that a test leaves alone prints as its zero value, such
        // as "None" for the map delay.
        watches.assign(cards.size(), EVENT_TRIGGER{});
        inputs.assign(cards.size(), {});
        outputs.assign(cards.size(), {});
        for (size_t w = 0; w < cards.size(); ++w) {
            // The card vectors get their final size before data() is taken below. With a count of
            // 0 the pointer may be null.
            inputs[w].assign(cards[w].first, MAPINPUTCARDS{});
            outputs[w].assign(cards[w].second, MAPOUTPUTCARDS{});
            watches[w].wNumInputs = (uint16_t)cards[w].first;
            watches[w].wNumOutputs = (uint16_t)cards[w].second;
            watches[w].pInputCards = inputs[w].data();
            watches[w].pOutputCards = outputs[w].data();
            // Priority 3 prints as "Normal" and 4 as "Above normal"; the default here is what the
            // second watch of the configuration test shows.
            watches[w].wPriority = 3;
            watches[w].wMaxInstances = 1;
        }
        watchArray = watches.data();
        se.ppEvents = &watchArray;
        se.dwCount = (uint32_t)watches.size();
    }

    // Reads the file anew at each call, so a text fetched earlier can be compared with the log
    // after a further write.
    std::string Log() { return ReadFile(log); }
};

// The header must match exactly apart from the start time. The rest of the test narrows the
// letters to one and then to none.
TEST_F(ReportSections, HeaderLinesAndSelectedSections) {
    ASSERT_EQ(LLogHeader(), 1);
    std::string expected = "***\t\tVeltrane Corvel Launcher for Linux(x86_64) \n\n"
                           "Version 1.0\n\t\tReport of the launcher's configuration, start-up and map runs.\n\n"
                           "Launcher started: <time>\n"
                           "Computer: testhost\n\n"
                           "Sections logged: Configuration, Start-up, Map errors, Map warnings, Exit statistics\n\n"
                           "Times are local times of the launcher's computer.\n\n" +
                           kSep;
    EXPECT_EQ(MaskTimes(Log(), "Launcher started: "), expected);

    ASSERT_EQ(LLogInit("w", 1), 1); // one section: the list loses its ", "
    ASSERT_EQ(LLogHeader(), 1);
    EXPECT_NE(Log().find("Sections logged: Map warnings\n\n"), std::string::npos);

    // LLogInit with no letter leaves an existing log in place, so the file is removed by hand;
    // otherwise the last check would see the old one.
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(LLogInit("", 1), 1); // report log off: nothing written
    EXPECT_EQ(LLogHeader(), 0);
    // The null watch is accepted because the letters are tested before the watch is used.
    EXPECT_EQ(LLogCfg(nullptr, "a.gsl", "s", 0), 0);
    EXPECT_EQ(LLogConfigEnd(), 0);
    EXPECT_EQ(LLogStartUp(1), 0);
    EXPECT_EQ(LLogExitStatistics(), 0);
    EXPECT_FALSE(lvxtest::Exists(log));
}

// The first watch sets nearly every option and the second leaves most at zero, so the long
// expected text covers both forms of many lines.
TEST_F(ReportSections, ConfigurationOfTwoWatches) {
    MakeWatches({{2, 1}, {0, 1}});
    EVENT_TRIGGER &a = watches[0];
    snprintf(a.szMapFile, sizeof a.szMapFile, "/maps/orders.qmp");
    snprintf(a.szComponent, sizeof a.szComponent, "Orders");
    a.dwMapDelay = 250;
    a.wPendingExpiry = 30;
    // Unit 1 makes the expiry of 30 print as "30 minutes".
    a.wPendingExpiryUnit = 1;
    a.wPriority = 4;
    a.nMapRetries = 3;
    a.nMapRetryInterval = 10;
    a.wMaxInstances = 2;
    a.dwInitPendingHigh = 100;
    a.dwInitPendingLow = 10;
    a.eo.wPageCount = 8;
    a.eo.wPageSizeKiB = 64;
    a.eo.bTraceOn = 1;
    a.eo.bTraceInputs = 1;
    a.eo.bTraceSummary = 1;
    a.eo.bValidationOn = 1;
    a.eo.bIgnoreSize = 1;
    a.eo.dwWorkFileKind = LVX_WORK_NORMAL;
    a.eo.bDeleteWorkFiles = 1;
    snprintf(a.eo.szWorkDir, sizeof a.eo.szWorkDir, "/work");
    a.tt.wInterval = 2;
    a.tt.wIntervalUnit = 2; // hours: aligned on minute and second
    // The start shows 06:00:00 from the "after" fields. For an interval in hours only minute and
    // second are aligned, which gives "on the 15:05".
    a.tt.wAfterHours = 6;
    a.tt.wOnTheMinute = 15;
    a.tt.wOnTheSecond = 5;
    a.tt.bSkipIfBusy = 1;
    // Bit 0 is Monday, so bit 6 is Sunday. The hour mask works alike, with bit n for the hour n of
    // a 24-hour day.
    a.tt.wOmitDays = 1u << 6;                    // Sunday
    a.tt.dwOmitHours = (1u << 0) | (1u << 13);   // 12 AM and 1 PM
    a.eo.bAuditOn = 1;
    a.eo.dwAuditData = 1 | LVX_AUDIT_SIZE_WORDING; // the wording bit is not a level
    // Level 1 prints "Always", 2 "On error" and 0 "Never". The levels not set here appear as
    // "Never".
    a.eo.dwAuditSummary = 2;
    a.eo.bAuditAppend = 1;
    snprintf(a.eo.szAuditLocation, sizeof a.eo.szAuditLocation, "[audit]/orders.log");
    char maskedAudit[] = "/audit/orders.log";
    // The masked path in ttr takes precedence over szAuditLocation, so the log shows this text and
    // not the alias form.
    ttr[0].pszAuditPath = maskedAudit;

    inputs[0][0].bTrigger = 1;
    snprintf(inputs[0][0].szCardName, sizeof inputs[0][0].szCardName, "/in/[secret].txt");
    inputs[0][0].dwRollback = 1;
    inputs[0][0].wDelete = 1;
    inputs[0][1].wCardType = 6;
    snprintf(inputs[0][1].szCardName, sizeof inputs[0][1].szCardName, "-CMD app");
    // A delete value of 1 prints "Yes" and 2 "If empty".
    inputs[0][1].wDelete = 2;
    inputs[0][1].bReuseWorkFile = 1;
    inputs[0][1].nRetries = 5;
    inputs[0][1].nRetryInterval = 30;
    snprintf(outputs[0][0].szCardName, sizeof outputs[0][0].szCardName, "/out/a.txt");
    outputs[0][0].bAppend = 1;
    char masked[] = "/in/*****.txt";
    // One entry for each of the watch's three cards. The first replaces the card's own name in the
    // log; a null entry leaves that name in use.
    char *names[3] = {masked, nullptr, nullptr};
    ttr[0].pCardNames = names;

    EVENT_TRIGGER &b = watches[1];
    snprintf(b.szMapFile, sizeof b.szMapFile, "/maps/b.qmp");
    b.tt.dwTimeOptions = 1; // once only: start text, no alignment
    b.tt.wAfterMinutes = 30;
    b.tt.wOnTheSecond = 9;
    b.eo.dwWorkFileKind = LVX_WORK_MEMORY;
    // The directory is set on purpose: with the work area in memory it must not appear in the
    // output.
    snprintf(b.eo.szWorkDir, sizeof b.eo.szWorkDir, "/work");
    b.eo.bTraceInputs = 1; // trace switch off: none
    snprintf(outputs[1][0].szCardName, sizeof outputs[1][0].szCardName, "/out/b.txt");

    // The last argument is the watch's index. Index 0 also writes the section heading, the second
    // call starts directly with kCfgSep, and LLogConfigEnd adds the closing kSep.
    ASSERT_EQ(LLogCfg(&a, "first.gsl", "Sales", 0), 1);
    ASSERT_EQ(LLogCfg(&b, "second.gsl", "Other", 1), 1);
    ASSERT_EQ(LLogConfigEnd(), 1);

    // "Stop on first error: Yes" stands for both watches although neither sets a field for it;
    // that is the wording for the zero value.
    std::string expected = "CONFIGURATION\n\nTime: <time>\n\n" + kCfgSep +
                           "Watch 1\nSystem file: first.gsl\nSystem: Sales\nComponent: Orders\nMap: /maps/orders.qmp\n\n"
                           "Priority: Above normal\nMap delay: 250 ms.\nPending expiry: 30 minutes\n"
                           "Map retries: 3, every 10 seconds\n\n"
                           "Paging: 8 X 64K\n\n"
                           "Trace: Input, Summary\n\n"
                           "Validation: Ignore size\nStop on first error: Yes\n\n"
                           "Work area: Default file names, deleted after the run, in /work\n\n"
                           "Maximum instances: 2\n\n"
                           "Pending high mark: 100\nPending low mark: 10\n\n"
                           "Time event: Every 2 hours, skipped while busy, with the input triggers\n"
                           "    Start: after 06:00:00 on the 15:05\n"
                           "    Omit: Sunday, 12AM, 1PM\n\n"
                           "Input 1 (trigger)\tFile: /in/*****.txt\n"
                           "    Rollback: Yes    Delete: Yes    Reuse work file: No\n"
                           "    Retries: None\n\n"
                           "Input 2\tApplication: -CMD app\n"
                           "    Rollback: No    Delete: If empty    Reuse work file: Yes\n"
                           "    Retries: 5, every 30 seconds\n\n"
                           "Output 1\tFile: /out/a.txt\n"
                           "    Rollback: No    Delete: No    Append: Yes\n"
                           "    Retries: None\n\n"
                           "Audit log: \n    Burst data: Always\n    Burst execution: Never\n"
                           "    Execution summary: On error\n    Data settings: Never\n    Map settings: Never\n"
                           "    Appended\n    In: /audit/orders.log\n\n" +
                           // The second watch: no heading.
                           kCfgSep +
                           "Watch 2\nSystem file: second.gsl\nSystem: Other\nComponent: \nMap: /maps/b.qmp\n\n"
                           "Priority: Normal\nMap delay: None\nPending expiry: None\nMap retries: None\n\n"
                           "Paging: 0 X 0K\n\nTrace: None\n\nValidation: None\nStop on first error: Yes\n\n"
                           "Work area: In memory\n\nMaximum instances: 1\n\n"
                           "Pending high mark: 0\nPending low mark: 0\n\n"
                           "Time event: Once\n    Start: after 00:30:00\n    Omit: None\n\n"
                           "Output 1\tFile: /out/b.txt\n"
                           "    Rollback: No    Delete: No    Append: No\n"
                           "    Retries: None\n\n"
                           "Audit log: None\n\n" +
                           kSep;
    EXPECT_EQ(MaskTimes(Log(), "Time: "), expected);
}

// The three alignment fields hold the same values in each case, so the unit alone decides how many
// are shown: unit 1 the second, unit 3 hour, minute and second, units 4 and 0 none.
TEST_F(ReportSections, TimeEventAlignmentAndOmitEdges) {
    MakeWatches({{0, 0}});
    EVENT_TRIGGER &w = watches[0];
    struct Case {
        uint16_t unit;
        uint16_t omitDays;
        uint32_t omitHours;
        std::string start, omit;
    } cases[] = {
        {4, 0, 0, "    Start: after 00:00:00\n", "    Omit: None\n"},                  // seconds: no alignment
        {1, 0, 1u << 12, "    Start: after 00:00:00 on the 07\n", "    Omit: 12PM\n"},  // minutes
        {3, 1, 1u << 23, "    Start: after 00:00:00 on the 01:02:07\n", "    Omit: Monday, 11PM\n"},
        {0, 0x7F, 0, "    Start: after 00:00:00\n",
         "    Omit: Monday, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unit);
        // Starting over removes the previous case's log; without that, a find below could succeed
        // on old text.
        ASSERT_EQ(LLogInit("C", 1), 1);
        w.tt = TIME_TRIGGER{};
        w.tt.wInterval = 5;
        w.tt.wIntervalUnit = c.unit;
        w.tt.wOnTheHour = 1;
        w.tt.wOnTheMinute = 2;
        w.tt.wOnTheSecond = 7;
        w.tt.wOmitDays = c.omitDays;
        w.tt.dwOmitHours = c.omitHours;
        // Index 1 leaves out the section heading, which this test does not need.
        ASSERT_EQ(LLogCfg(&w, "a.gsl", "S", 1), 1);
        std::string text = Log();
        EXPECT_NE(text.find(c.start), std::string::npos) << text;
        EXPECT_NE(text.find(c.omit), std::string::npos) << text;
    }
    // No interval and not once only: no time event at all.
    ASSERT_EQ(LLogInit("C", 1), 1);
    // A zeroed trigger has neither an interval nor the once-only option, so the start and omit
    // lines disappear along with the event.
    w.tt = TIME_TRIGGER{};
    ASSERT_EQ(LLogCfg(&w, "a.gsl", "S", 1), 1);
    std::string text = Log();
    EXPECT_NE(text.find("Time event: None\n\n"), std::string::npos);
    EXPECT_EQ(text.find("Start:"), std::string::npos);
}

TEST_F(ReportSections, StartupSuccessWarnsOfMissingDirectories) {
    // Of the directories named below only this one exists, so the first input must stay silent and
    // the second must be reported.
    ASSERT_EQ(mkdir((home + "/in").c_str(), 0755), 0);
    MakeWatches({{3, 1}, {0, 0}});
    EVENT_TRIGGER &a = watches[0];
    snprintf(inputs[0][0].szCardName, sizeof inputs[0][0].szCardName, "%s/in/ok.txt", home.c_str());
    snprintf(inputs[0][1].szCardName, sizeof inputs[0][1].szCardName, "%s/gone/x.txt", home.c_str());
    snprintf(inputs[0][2].szCardName, sizeof inputs[0][2].szCardName, "%s/trig/x.txt", home.c_str());
    inputs[0][2].bTrigger = 1; // triggers are not checked
    snprintf(outputs[0][0].szCardName, sizeof outputs[0][0].szCardName, "./rel/out.txt"); // relative: silent
    a.eo.bTraceOn = 1;
    // The trace is on and has something to record, so its directory is checked. The audit log
    // below is on too, but with nothing to record.
    a.eo.bTraceOutputs = 1;
    snprintf(a.eo.szTraceLocation, sizeof a.eo.szTraceLocation, "%s/tr/map.trc", home.c_str());
    a.eo.bAuditOn = 1; // every audit level 0: not checked
    snprintf(a.eo.szAuditLocation, sizeof a.eo.szAuditLocation, "/nowhere/a.log");
    snprintf(a.eo.szWorkDir, sizeof a.eo.szWorkDir, "./work");
    EVENT_TRIGGER &b = watches[1];
    snprintf(b.eo.szWorkDir, sizeof b.eo.szWorkDir, "%s/nowork", home.c_str());

    // The check covers the published watches in order: the missing input and trace directories of
    // watch 1, then the work directory of watch 2. The warnings name the directory without the
    // file name.
    ASSERT_EQ(LLogStartUp(1), 1);
    std::string expected = "START-UP\n\nState: Success\nTime: <time>\n\n"
                           "Warning: watch 1: the input directory does not exist:\n" +
                           home + "/gone\n" + "Warning: watch 1: the trace directory does not exist:\n" + home +
                           "/tr\n" + "Warning: watch 2: the work file directory does not exist:\n" + home +
                           "/nowork\n" + kSep;
    EXPECT_EQ(MaskTimes(Log(), "Time: "), expected);
}

// Errors appear in the order they were recorded, not by kind. Some texts put the path on a line of
// its own behind two tabs, others keep it on the same line.
TEST_F(ReportSections, StartupFailureListsTheErrors) {
    LLogAddNoIniToStartup("/etc/lvx.ini");
    LLogAddMapErrorToStartup("/maps/m.qmp");
    LLogAddNoSystemsErrorToStartup("/home/h/systems/*.gsl");
    LLogAddMapIOcountErrorToStartup("/maps/n.qmp");
    LLogAddCantOpenGSLErrorToStartup("/sys/s.gsl");
    // Kind 42 is not one the report knows. The record still gets a line, but its text "x" is not
    // shown.
    LLogAddErrorToStartup("x", 42);
    ASSERT_EQ(LLogStartUp(0), 1);
    std::string expected = "START-UP\n\nState: Failure\nTime: <time>\n\n"
                           "Start-up errors:\n"
                           "    The INI file is missing: /etc/lvx.ini\n\n"
                           "    The map or its card information cannot be loaded:\n\t\t/maps/m.qmp\n"
                           "    No system file was found. Looked for /home/h/systems/*.gsl\n\n"
                           "    The map's numbers of input or output cards differ from the watch's: /maps/n.qmp\n\n"
                           "    The system file cannot be opened:\n\t\t/sys/s.gsl\n"
                           "    Unknown start-up error.\n\n"
                           "\n" +
                           kSep;
    EXPECT_EQ(MaskTimes(Log(), "Time: "), expected);
}

TEST_F(ReportSections, StartupFailureWithoutErrorsAndMissingIni) {
    // No recorded error: the memory line, whatever the cause.
    ASSERT_EQ(LLogStartUp(0), 1);
    EXPECT_EQ(MaskTimes(Log(), "Time: "),
              "START-UP\n\nState: Failure\nTime: <time>\n\nStart-up errors:\n"
              "    No error was recorded; the launcher may be short of memory or resources.\n\n" +
                  kSep);

    // Missing INI as start-up reports it: header, configuration separator, the start-up section.
    ASSERT_EQ(LLogInit("CS", 1), 1);
    ASSERT_EQ(LLogHeader(), 1);
    LLogAddNoIniToStartup("/x/lvx.ini");
    ASSERT_EQ(LLogConfigEnd(), 1);
    ASSERT_EQ(LLogStartUp(0), 1);
    std::string text = Log();
    // The first separator ends the header, so everything after it can be compared exactly. The
    // remainder begins with another kSep because LLogConfigEnd writes one even when no watch was
    // configured.
    size_t header = text.find(kSep);
    ASSERT_NE(header, std::string::npos);
    std::string rest = MaskTimes(text.substr(header + kSep.size()), "Time: ");
    EXPECT_EQ(rest, kSep + "START-UP\n\nState: Failure\nTime: <time>\n\nStart-up errors:\n"
                           "    The INI file is missing: /x/lvx.ini\n\n\n" +
                        kSep);
}

// Prepares one finished run for LLogWarningsAndErrors. The record is a member, but what hangs from
// it is released by FreeRunRecordContents, so tests must attach heap memory such as calloc or
// strdup results.
class RunSections : public ReportSections {
protected:
    THREADPARAM tp{};
    MAPSTORUN rec{};
    CARDINFO *cards = nullptr; // owned by rec once set

    void SetUp() override {
        ReportSections::SetUp();
        // Two watches exist and the run belongs to the second. A writer that took index 0 would
        // then miss the names Billing and Finance.
        MakeWatches({{0, 0}, {0, 0}});
        snprintf(watches[1].szComponent, sizeof watches[1].szComponent, "Billing");
        snprintf(ttr[1].szSystem, sizeof ttr[1].szSystem, "Finance");
        tp.dwWatch = 1;
        tp.dwRunNumber = 17;
        tp.pMapsToRun = &rec;
    }
    void TearDown() override {
        // The record's contents are freed before the base class takes down the globals and the
        // home directory.
        FreeRunRecordContents(&rec);
        ReportSections::TearDown();
    }
    // Call it once per test, since a second call would overwrite the pointer to the first array.
    void SetCards(size_t n) {
        // For n = 0 one element is still allocated, because calloc of zero elements may return
        // null and the check below would fail. nCards keeps the true 0.
        cards = static_cast<CARDINFO *>(calloc(n ? n : 1, sizeof(CARDINFO)));
        ASSERT_NE(cards, nullptr);
        for (size_t i = 0; i < n; ++i) cards[i].wCardNo = (uint16_t)(i + 1);
        rec.mlo.lpCards = cards;
        rec.mlo.nCards = (uint32_t)n;
    }
};

TEST_F(RunSections, FailedRunShowsItsCardsCodeAndAudit) {
    snprintf(rec.szMapPath, sizeof rec.szMapPath, "/maps/bill.qmp");
    SetCards(3);
    cards[0].bCardFlags = LVX_CARD_INPUT;
    snprintf(cards[0].szCardText, sizeof cards[0].szCardText, "/in/resolved-secret.txt");
    // The pair belongs to the first card. Once its masked text is set, the section prints that in
    // place of the resolved card text.
    AliasCopyPair *pair = GetAliasPair(&rec, &cards[0], 1);
    ASSERT_NE(pair, nullptr);
    pair->pszMaskedText = strdup("/in/[alias].txt");
    // Without the input flag a card counts as an output. It is the second card but prints as
    // "Output 1", whereas the third card keeps its number as "Input 3".
    cards[1].wCardType = 5;
    snprintf(cards[1].szCardText, sizeof cards[1].szCardText, "-DB orders");
    cards[2].bCardFlags = LVX_CARD_INPUT;
    cards[2].wCardType = 6;
    snprintf(cards[2].szCardText, sizeof cards[2].szCardText, "-CMD feed");
    // The audit line needs this level as well as the path; a record with both at zero gives "Audit
    // log: None".
    rec.dwAuditSummary = 1;
    snprintf(rec.szAuditPath, sizeof rec.szAuditPath, "/audit/bill.log");
    tp.wRc = 12;
    // A constant start time makes the "Started" line predictable; TimeText converts it to the zone
    // of the machine running the test.
    time_t started = 1700000000;
    tp.tStart = (uint32_t)started;

    char status[100];
    LLogReturnMsg(12, status, sizeof status);
    // The cast turns -12 into 65524, and the section must read it back as signed and print -12.
    // The message in brackets is the one for 12, the code held in tp.wRc.
    ASSERT_EQ(LLogWarningsAndErrors(&tp, 5000, 1, (uint16_t)-12), 1);
    std::string expected = "MAP ERROR\n\nSystem: Finance\nComponent: Billing\nMap: /maps/bill.qmp\n"
                           "Started: " +
                           TimeText(started) +
                           "\n"
                           "Run number: 17\nRun time: 5.000 seconds\n"
                           "Return code: -12 (" +
                           std::string(status) +
                           ")\n\n"
                           "Input 1: File: /in/[alias].txt\n"
                           "Output 1: Database: -DB orders\n"
                           "Input 3: Application: -CMD feed\n"
                           "\n"
                           "Audit log: /audit/bill.log\n\n" +
                           kSep;
    EXPECT_EQ(Log(), expected);
    // The resolved text must not occur anywhere in the log, not just in the card line compared
    // above.
    EXPECT_EQ(Log().find("resolved-secret"), std::string::npos);
}

// A failed run's error detail (what the failing exit or the XML module wrote) follows the return
// code, each of its lines indented, so that a line of the text never reads as a line of the section.
TEST_F(RunSections, FailedRunShowsItsErrorDetail) {
    SetCards(1);
    cards[0].bCardFlags = LVX_CARD_INPUT;
    tp.wRc = 30;
    // The text imitates a section on purpose: it has a carriage return, an empty line, a row of
    // dashes and a line equal to the section heading.
    const char text[] = "Error (-1), \"XMLParser: Error(s) occurred.\"\nSAXParseException, Error [line: 1 column: 9] "
                        "bad\r\n\n----\nMAP ERROR\n\n";
    rec.pOutput = strdup(text);
    // The length travels separately and leaves out the terminating NUL.
    rec.dwOutputLen = sizeof text - 1;
    ASSERT_EQ(LLogWarningsAndErrors(&tp, 0, 1, 30), 1);
    std::string log = Log();
    // The carriage return is gone, the inner empty line stays empty without indentation, and
    // exactly one blank line separates the detail from the cards.
    const std::string expected = ")\nDetail:\n"
                                 "    Error (-1), \"XMLParser: Error(s) occurred.\"\n"
                                 "    SAXParseException, Error [line: 1 column: 9] bad\n\n"
                                 "    ----\n    MAP ERROR\n\n"
                                 "Input 1: ";
    EXPECT_NE(log.find(expected), std::string::npos) << log;

    // A warning section has no detail; nor has an error section of a run without one.
    const size_t before = log.size();
    // The third argument selects the kind: 0 writes a warning, 1 an error. The detail text is
    // still attached here, so its absence comes from the kind.
    ASSERT_EQ(LLogWarningsAndErrors(&tp, 0, 0, 30), 1);
    free(rec.pOutput);
    // Cleared after the free so that neither the next section nor TearDown meets the released
    // pointer.
    rec.pOutput = nullptr;
    rec.dwOutputLen = 0;
    ASSERT_EQ(LLogWarningsAndErrors(&tp, 0, 1, 30), 1);
    log = Log().substr(before);
    EXPECT_EQ(log.find("Detail:"), std::string::npos) << log;
    const size_t warning = log.find("MAP WARNING"), error = log.find("MAP ERROR");
    ASSERT_NE(warning, std::string::npos) << log;
    ASSERT_NE(error, std::string::npos) << log;
    // Right after the return code's closing bracket comes one blank line and then the cards, with
    // no gap left for a missing detail.
    EXPECT_NE(log.find(")\n\nInput 1: ", warning), std::string::npos) << log;
    EXPECT_NE(log.find(")\n\nInput 1: ", error), std::string::npos) << log;
}

TEST_F(RunSections, RunThatFailedBeforeItsMapStarted) {
    SetCards(1);
    // A single card with this number does not count as a card; the section prints the "No cards"
    // line instead.
    cards[0].wCardNo = 65535;
    tp.wRc = 53;
    tp.tStart = (uint32_t)time(nullptr);
    ASSERT_EQ(LLogWarningsAndErrors(&tp, 0, 1, 53), 1);
    std::string text = Log();
    EXPECT_NE(text.find("Map: \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Run time: 0.000 seconds\n"), std::string::npos);
    EXPECT_NE(text.find("Return code: 53 ("), std::string::npos);
    // The map path was never set either, so the map line is empty. The zeroed record also yields
    // "Audit log: None".
    EXPECT_NE(text.find(")\n\nNo cards: the run failed before its map started.\n\n\nAudit log: None\n\n" + kSep),
              std::string::npos)
        << text;
}

TEST_F(RunSections, WarningsAndSelectionAndStop) {
    SetCards(0);
    // The kind of the run and the letters must agree: a warning needs W and an error needs E.
    // Otherwise the call returns 0 and does not even create the file.
    ASSERT_EQ(LLogInit("E", 1), 1); // errors only: a warning writes nothing
    EXPECT_EQ(LLogWarningsAndErrors(&tp, 1000, 0, 4), 0);
    EXPECT_FALSE(lvxtest::Exists(log));

    ASSERT_EQ(LLogInit("W", 1), 1);
    ASSERT_EQ(LLogWarningsAndErrors(&tp, 1000, 0, 4), 1);
    // rfind with position 0 tests for a prefix, so the section is the first thing in the new log.
    EXPECT_EQ(Log().rfind("MAP WARNING\n\n", 0), 0u);
    EXPECT_EQ(LLogWarningsAndErrors(&tp, 1000, 1, 4), 0); // error bit clear

    // The stop flag wins over the letter: the same call succeeded a few lines above. SetUp and
    // TearDown reset the flag for other tests.
    gnStopLauncher = 1; // a run ending during shutdown leaves no section
    std::string before = Log();
    EXPECT_EQ(LLogWarningsAndErrors(&tp, 1000, 0, 4), 0);
    EXPECT_EQ(Log(), before);
}

// All threads share one thread parameter and one record. That works because nobody changes them
// while the threads run.
TEST_F(RunSections, ConcurrentRunsWriteWholeSections) {
    SetCards(1);
    cards[0].bCardFlags = LVX_CARD_INPUT;
    snprintf(cards[0].szCardText, sizeof cards[0].szCardText, "/in/x");
    constexpr int kThreads = 4, kRuns = 25;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([this] {
            for (int r = 0; r < kRuns; ++r) LLogWarningsAndErrors(&tp, 1500, 1, 8);
        });
    for (auto &t : threads) t.join();
    std::string text = Log();
    size_t sections = 0;
    // Cuts the log at the separators. A rest without one fails at once, and every piece must start
    // with the heading and contain no second one, which mixed sections would break.
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find(kSep, pos);
        ASSERT_NE(end, std::string::npos);
        std::string section = text.substr(pos, end - pos);
        EXPECT_EQ(section.rfind("MAP ERROR\n\n", 0), 0u);
        EXPECT_EQ(section.find("MAP ERROR", 1), std::string::npos);
        EXPECT_NE(section.find("Input 1: File: /in/x\n"), std::string::npos);
        ++sections;
        pos = end + kSep.size();
    }
    // 4 threads times 25 runs make 100 sections, so none was lost.
    EXPECT_EQ(sections, (size_t)kThreads * kRuns);
}

// The seconds arrive as text. Minutes or hours in the leading place are padded to two characters
// with a blank, days are not: 90061 is 86400 + 3600 + 60 + 1, hence "1:01:01:01". The largest
// 32-bit value gives 49710 days and 23295 seconds, which is 06:28:15.
TEST(FormatTimeString, Durations) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"59", " 0:59"},        {"0", " 0:00"},           {"3600", " 1:00:00"},
                 {"90061", "1:01:01:01"}, {"86400", "1:00:00:00"}, {"36000", "10:00:00"},
                 {"600", "10:00"},        {"4294967295", "49710:06:28:15"}};
    for (const Case &c : cases) {
        char out[32];
        EXPECT_EQ(FormatTimeString(c.in, out), 1);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST_F(ReportSections, ExitStatistics) {
    // A start one hour back gives an up time of 1:00:00, or slightly more if the clock moves on
    // before the section is written.
    galvStat.dwStartTime = (uint32_t)time(nullptr) - 3600;
    galvStat.dwMapsStarted = 7;
    galvStat.dwMapFailures = 2;
    galvStat.dwRunTimeOk = 59;
    ASSERT_EQ(LLogExitStatistics(), 1);
    // The match is case-sensitive, so "Up time: " is not masked and can be checked below.
    std::string text = MaskTimes(Log(), "Time: ");
    // The up time may have moved on by a second; the rest is exact, and there is no separator.
    ASSERT_EQ(text.rfind("EXIT STATISTICS\n\nTime: <time>\n\nUp time: 1:00:0", 0), 0u) << text;
    // Skips the 9 characters of "Up time: " and the 7 of "1:00:00", so the second that may have
    // changed is left out of the comparison.
    EXPECT_EQ(text.substr(text.find("Up time: ") + 16),
              "\nMaps started: 7\nMaps failed: 2\nRun time of successful maps: 0:59\n");
}

// Calls the writers in the order of a launcher's life and checks that each section lands behind
// the one before it.
TEST_F(ReportSections, WholeLogInStartUpOrder) {
    MakeWatches({{0, 1}});
    snprintf(outputs[0][0].szCardName, sizeof outputs[0][0].szCardName, "/out/x");
    ASSERT_EQ(LLogHeader(), 1);
    ASSERT_EQ(LLogCfg(&watches[0], "a.gsl", "S", 0), 1);
    ASSERT_EQ(LLogConfigEnd(), 1);
    ASSERT_EQ(LLogStartUp(1), 1);
    // Its record pointer is null, so the section has to do without map path and cards and prints
    // the "No cards" line.
    THREADPARAM tp{};
    ASSERT_EQ(LLogWarningsAndErrors(&tp, 0, 1, 50), 1); // no run record at all
    galvStat.dwStartTime = (uint32_t)time(nullptr);
    ASSERT_EQ(LLogExitStatistics(), 1);
    std::string text = Log();
    EXPECT_EQ(text.rfind("***\t\tVeltrane Corvel Launcher for Linux(x86_64) \n\n", 0), 0u);
    // The capital headings with their blank line tell the sections apart from the header, whose
    // list says "Configuration" and "Start-up".
    size_t cfg = text.find("CONFIGURATION\n\n"), su = text.find("START-UP\n\n"), run = text.find("MAP ERROR\n\n"),
           ex = text.find("EXIT STATISTICS\n\n");
    ASSERT_NE(cfg, std::string::npos);
    ASSERT_NE(su, std::string::npos);
    ASSERT_NE(run, std::string::npos);
    ASSERT_NE(ex, std::string::npos);
    EXPECT_LT(cfg, su);
    EXPECT_LT(su, run);
    EXPECT_LT(run, ex);
    EXPECT_NE(text.find("No cards: the run failed before its map started."), std::string::npos);
    // The last line is 34 characters long with its newline. Finding it at the very end shows that
    // no separator follows the statistics, and 0:00 relies on galvStat having been zeroed.
    EXPECT_EQ(text.substr(text.size() - 34), "Run time of successful maps: 0:00\n");
}

} // namespace
