// Whole-process tests of what a run's audit keeps of its bursts, by the burst's result and the
// data-burst and execution-burst modes, and of the elapsed time a run driven by lvxrun reports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "schedule_support.h"

using lvxtest::pollUntil;
using lvxtest::readFile;

namespace {

class RunAudit : public lvxtest::LauncherRunTest {};

struct BurstCase {
    const char *name;
    int data;      // auditdata
    int execution; // auditburst
    int rc;        // the map's return code: 0 clean, 14 a warning, 12 a failure
    bool dataKept; // the engine's data audit of the burst stays in the log
    bool logKept;  // the burst gets an execution log
};

// One launcher, one watch a case, each with a map and an audit log of its own; one file a watch.
TEST_F(RunAudit, EachBurstKeepsItsDataAndExecutionLogByItsResultAndTheAuditModes) {
    const std::vector<BurstCase> cases = {
        {"clean_d1", 1, 0, 0, true, false},    {"clean_d2", 2, 0, 0, false, false},
        {"clean_d3", 3, 0, 0, false, false},   {"clean_d4", 4, 0, 0, false, false},
        {"warning_d1", 1, 0, 14, true, false}, {"warning_d2", 2, 0, 14, false, false},
        {"warning_d3", 3, 0, 14, true, false}, {"failure_d1", 1, 0, 12, true, false},
        {"failure_d2", 2, 0, 12, true, false}, {"failure_d3", 3, 0, 12, true, false},
        {"failure_d4", 4, 0, 12, true, false}, {"clean_e1", 0, 1, 0, false, true},
        {"clean_e3", 0, 3, 0, false, false},   {"warning_e3", 0, 3, 14, false, true},
        {"warning_e2", 0, 2, 14, false, false}, {"failure_e2", 0, 2, 12, false, true},
        {"failure_d0_e1", 0, 1, 12, false, true}};
    std::string system = "system s\n";
    for (const BurstCase &c : cases) {
        const std::string n = c.name;
        writeMap(n + ".qmc", "map " + n + "\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                                          "copy 1 1\nreturn " + std::to_string(c.rc) + "\n");
        system += "watch " + n + "\n  map maps/" + n + ".qmc\n  option audit=1 auditsummary=1 auditdata=" +
                  std::to_string(c.data) + " auditburst=" + std::to_string(c.execution) + "\n  input file ../data/in/" +
                  n + "_*.txt trigger=1\n  output file ../data/out/" + n + "_*.txt\n";
    }
    ASSERT_NO_FATAL_FAILURE(startWith(system));
    for (const BurstCase &c : cases) drop(std::string("data/in/") + c.name + "_1.txt", "payload");
    for (const BurstCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = home_.path(std::string("maps/") + c.name + ".log");
        ASSERT_TRUE(pollUntil([&] { return readFile(path).find("</MapAudit>") != std::string::npos; }, 60))
            << readFile(path);
        const std::string audit = readFile(path);
        EXPECT_NE(audit.find("mapreturn=\"" + std::to_string(c.rc) + "\""), std::string::npos) << audit;
        EXPECT_EQ(audit.find("<EngineData") != std::string::npos, c.dataKept) << audit;
        EXPECT_EQ(audit.find("<ExecutionLog") != std::string::npos, c.logKept) << audit;
    }
}

// The whole run time, seconds and milliseconds, in the completion line and the audit summary,
// with the audit on and off.
TEST_F(RunAudit, ADriverRunReportsItsWholeElapsedTime) {
    writeMap("slow.qmc", "map slow\noutput 1 file ../data/out/slow.txt\nwrite 1 x\nsleep 2300\n");
    auto secondsAfter = [](const std::string &text, const std::string &before) {
        const size_t at = text.find(before);
        return at == std::string::npos ? -1.0 : atof(text.c_str() + at + before.size());
    };
    setenv("LVX_HOME_DIR", home_.home().c_str(), 1);
    setenv("LVX_TMP_DIR", home_.tmp().c_str(), 1);
    for (const bool audit : {true, false}) {
        SCOPED_TRACE(audit ? "audit" : "no audit");
        std::vector<std::string> argv = {std::string(LVX_BIN_DIR) + "/lvxrun", home_.path("maps/slow.qmc")};
        if (audit) argv.push_back("-AE");
        std::string output;
        ASSERT_EQ(lvxtest::runProgram(argv, &output), 0) << output;
        const double line = secondsAfter(output, ") in ");
        EXPECT_GE(line, 2.3) << output;
        EXPECT_LT(line, 60.0) << output;
        if (!audit) continue;
        const std::string log = readFile(home_.path("maps/slow.log"));
        const double elapsed = secondsAfter(log, "ElapsedSec=\"");
        EXPECT_GE(elapsed, 2.3) << log;
        EXPECT_LT(elapsed, 60.0) << log;
    }
    unsetenv("LVX_HOME_DIR");
    unsetenv("LVX_TMP_DIR");
}

} // namespace
