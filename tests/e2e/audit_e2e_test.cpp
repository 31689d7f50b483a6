// Whole-process runs with an audit log and with the file journal: what the summary leaves on disk,
// that it is well-formed XML, and the order of a run's journal requests.
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>
#include <vector>

#include "services_support.h"

using namespace lvxtest;

namespace {

// The x.txt names are only placeholders: the watch's own patterns decide the files, so dropping
// a.txt produces data/out/a.txt.
const char kCopyMap[] =
    "map copy\n"
    "input 1 file ../data/in/x.txt\n"
    "output 1 file ../data/out/x.txt\n"
    "copy 1 1\n";

class AuditRun : public ServiceRun {
protected:
    void SetUp() override {
        // The log lies beside the home directory and not inside it, so it never appears in the
        // directory listings the tests compare. The variable is set before the launcher starts, so
        // that the launcher inherits it.
        engineLog_ = home_.home() + "/../engine.log";
        setenv("LVX_ENGINE_LOG", engineLog_.c_str(), 1);
    }
    void TearDown() override {
        ServiceRun::TearDown();
        // The variable belongs to the test process itself and would otherwise carry over into
        // later tests.
        unsetenv("LVX_ENGINE_LOG");
    }
    void startCopy(const std::string &options, const std::string &ini = "[Launcher]\n",
                   const std::string &inputSettings = "") {
        // The options are added to the watch's option line and inputSettings to the end of its
        // input line. A fatal failure only leaves this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE again.
        writeMap("copy.qmc", kCopyMap);
        ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n  option deleteworkfiles=1 " +
                                              options + "\n  input file ../data/in/*.txt trigger=1 " + inputSettings +
                                              "\n  output file ../data/out/*.txt\n",
                                          ini));
    }
    // Gives the tests an end to wait for when a run is expected to leave no audit file behind.
    bool waitForRunEnd(int seconds = 30) { return waitForText(engineLog_, "RunGalvMap end", seconds); }
    std::string engineLog_;
};

// Parses the file with a real XML parser in a child process; "" when it is well-formed.
std::string xmlProblem(const std::string &path) {
    std::string out;
    // The path is passed as an argument and not pasted into the script, so quotes or markup
    // characters in it need no escaping. A parse error makes the child exit with a non-zero code,
    // and its output is returned for the failure message.
    int rc = runProgram({"/usr/bin/env", "python3", "-c",
                         "import sys, xml.dom.minidom\nxml.dom.minidom.parse(sys.argv[1])\nprint('well-formed')",
                         path},
                        &out);
    return rc == 0 && out.find("well-formed") != std::string::npos ? "" : out;
}

TEST_F(AuditRun, ASummaryOfASuccessfulRunIsACompleteWellFormedDocument) {
    ASSERT_NO_FATAL_FAILURE(startCopy("audit=1 auditsummary=1"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(waitForContent("data/out/a.txt", "abc")) << diagnostics();
    const std::string path = home_.path("maps/copy.log");
    // The output file can appear before the audit is finished, so the test waits for the closing
    // tag before it reads the log.
    ASSERT_TRUE(waitForText(path, "</MapAudit>")) << joined(listDir(home_.path("maps")));
    std::string audit = readFile(path);
    EXPECT_EQ(audit.rfind("<MapAudit StartTime=\"", 0), 0u) << audit;
    EXPECT_NE(audit.find("MapStatus=\"Valid\""), std::string::npos) << audit;
    EXPECT_NE(audit.find("mapreturn=\"0\""), std::string::npos) << audit;
    while (!audit.empty() && (audit.back() == '\n' || audit.back() == '\r')) audit.pop_back();
    // The closing tag is 11 characters long. The size is tested first because an unsigned
    // subtraction on a shorter text would wrap around.
    EXPECT_TRUE(audit.size() >= 11 && audit.compare(audit.size() - 11, 11, "</MapAudit>") == 0) << audit;
    EXPECT_EQ(xmlProblem(path), "") << audit;
    // The temporary audit file went into place: nothing beside the map and its log.
    EXPECT_TRUE(waitUntil([&] { return listDir(home_.path("maps")).size() == 2; }, 10))
        << joined(listDir(home_.path("maps")));
    EXPECT_EQ(listDir(home_.path("maps")), (std::set<std::string>{"copy.log", "copy.qmc"}));
}

// Names with the characters markup gives a meaning to stay text: the audit is still well-formed
// and names the file as it is.
TEST_F(AuditRun, AFileNameWithMarkupCharactersKeepsTheAuditWellFormed) {
    ASSERT_NO_FATAL_FAILURE(startCopy("audit=1 auditsummary=1 auditdatasettings=1"));
    drop("data/in/R&D <1>.txt", "abc");
    ASSERT_TRUE(waitForContent("data/out/R&D <1>.txt", "abc")) << diagnostics();
    const std::string path = home_.path("maps/copy.log");
    ASSERT_TRUE(waitForText(path, "</MapAudit>")) << joined(listDir(home_.path("maps")));
    const std::string audit = readFile(path);
    EXPECT_EQ(xmlProblem(path), "") << audit;
    // The escaped form is expected in the raw text: & as &amp;amp;, < as &amp;lt; and > as
    // &amp;gt;. The parser check alone would also pass if the name were missing or altered.
    EXPECT_NE(audit.find("data/in/R&amp;D &lt;1&gt;.txt</Settings>"), std::string::npos) << audit;
}

TEST_F(AuditRun, ASummaryOnlyOnErrorsLeavesNothingAfterASuccessfulRun) {
    ASSERT_NO_FATAL_FAILURE(startCopy("audit=1 auditsummary=2"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(waitForContent("data/out/a.txt", "abc")) << diagnostics();
    // The absence of a log proves nothing until the run is over, and the output file appears
    // earlier than that. Even then, the wait below leaves time for temporary files to go.
    ASSERT_TRUE(waitForRunEnd());
    EXPECT_TRUE(waitUntil([&] { return listDir(home_.path("maps")).size() == 1; }, 10))
        << joined(listDir(home_.path("maps")));
    EXPECT_EQ(listDir(home_.path("maps")), std::set<std::string>{"copy.qmc"});
    EXPECT_EQ(listDir(home_.path("data/out")), std::set<std::string>{"a.txt"});
}

TEST_F(AuditRun, TheFirstBurstsElapsedTimeIsTheTimeTheBurstTook) {
    ASSERT_NO_FATAL_FAILURE(startCopy("audit=1 auditsummary=1 auditburst=1"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(waitForContent("data/out/a.txt", "abc")) << diagnostics();
    const std::string path = home_.path("maps/copy.log");
    ASSERT_TRUE(waitForText(path, "</MapAudit>")) << joined(listDir(home_.path("maps")));
    const std::string audit = readFile(path);
    const std::string key = "ElapsedSec=\"";
    const size_t at = audit.find(key);
    ASSERT_NE(at, std::string::npos) << audit;
    // Takes the text between the quotes of the first match. For ElapsedSec="0.012" the value
    // starts 12 characters after the match, and the distance to the closing quote gives a length
    // of 5.
    const std::string value = audit.substr(at + key.size(), audit.find('"', at + key.size()) - at - key.size());
    // A run of a few bytes: well under a minute, and never negative.
    EXPECT_NE(value.find('.'), std::string::npos) << value;
    EXPECT_EQ(value.find('-'), std::string::npos) << value;
    EXPECT_LT(atof(value.c_str()), 60.0) << value;
}

// One journal line: its op, card, statuses and temporary names in order.
struct JournalLine {
    std::string op, text;
};

// Lines without " op=" are skipped. The op is the text from after those four characters up to the
// next space, so "... op=start run=..." gives "start".
std::vector<JournalLine> journalLines(const std::string &text) {
    std::vector<JournalLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(" op=");
        if (at == std::string::npos) continue;
        lines.push_back({line.substr(at + 4, line.find(' ', at + 4) - at - 4), line});
    }
    return lines;
}

std::vector<std::string> valuesOf(const std::string &line, const std::string &key) {
    std::vector<std::string> values;
    for (size_t at = line.find(" " + key + "="); at != std::string::npos; at = line.find(" " + key + "=", at + 1)) {
        // The 2 covers the leading space and the equals sign. A quoted value runs to its closing
        // quote and keeps both quotes, so it may contain spaces; a plain one ends at the next
        // space or at the end of the line. The leading space in the search stops a key from
        // matching the tail of a longer one.
        size_t from = at + key.size() + 2, to = line[from] == '"' ? line.find('"', from + 1) + 1 : line.find(' ', from);
        values.push_back(line.substr(from, to - from));
    }
    return values;
}

TEST_F(AuditRun, TheJournalShowsARunsRequestsInOrder) {
    const std::string dir = home_.home() + "/journal";
    // The journal directory is created before the launcher starts with an ini that names it.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(startCopy("", "[Launcher]\n[Q9File]\nJournaling=" + dir + "\n", "delete=delete"));
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(waitForContent("data/out/a.txt", "abc")) << diagnostics();
    // The end request is the last one expected, so once it is in the file the earlier lines are
    // there too.
    ASSERT_TRUE(waitForText(dir + "/q9file.journal", " op=end ")) << readFile(dir + "/q9file.journal");
    const std::string journal = readFile(dir + "/q9file.journal");
    const auto lines = journalLines(journal);
    ASSERT_EQ(lines.size(), 4u) << journal;
    EXPECT_EQ(lines[0].op, "start") << journal;
    EXPECT_EQ(lines[1].op, "update") << journal;
    EXPECT_EQ(lines[2].op, "update") << journal;
    EXPECT_EQ(lines[3].op, "end") << journal;
    // Comparing whole lists also proves that each line has exactly one status. The sequence is 0,
    // 5, 6, and the end line repeats the 6 of the second update.
    EXPECT_EQ(valuesOf(lines[0].text, "status"), std::vector<std::string>{"0"}) << journal;
    EXPECT_EQ(valuesOf(lines[1].text, "status"), std::vector<std::string>{"5"}) << journal;
    EXPECT_EQ(valuesOf(lines[2].text, "status"), std::vector<std::string>{"6"}) << journal;
    EXPECT_EQ(valuesOf(lines[3].text, "status"), std::vector<std::string>{"6"}) << journal;
    // One run, the same input and the same target and temporary name from start to end.
    const std::string run = valuesOf(lines[0].text, "run").at(0);
    for (const auto &l : lines) EXPECT_EQ(valuesOf(l.text, "run").at(0), run) << l.text;
    // The path is the map's directory joined with the relative name, with the ".." left in place.
    // The size of 3 is the length of "abc".
    EXPECT_NE(lines[0].text.find("in0=\"" + home_.path("maps/../data/in/a.txt") + "\" size=3 "), std::string::npos)
        << journal;
    EXPECT_EQ(valuesOf(lines[3].text, "in0"), valuesOf(lines[0].text, "in0")) << journal;
    EXPECT_EQ(valuesOf(lines[3].text, "out0"), valuesOf(lines[0].text, "out0")) << journal;
    EXPECT_EQ(valuesOf(lines[3].text, "temp"), valuesOf(lines[0].text, "temp")) << journal;
    EXPECT_EQ(valuesOf(lines[1].text, "temp"), valuesOf(lines[0].text, "temp")) << journal;
}

} // namespace
