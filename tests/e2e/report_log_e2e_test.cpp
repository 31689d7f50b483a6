// The report log of a whole launcher process: header, the configuration of each watch, the
// start-up section, a failed run's section and the exit statistics, in that order.
#include <stdlib.h>

#include "services_support.h"

using namespace lvxtest;

namespace {

// Parentheses matter here: with braces the string would be the two characters 78 and '=' instead
// of a run of 78 equals signs.
const std::string kSeparator(78, '=');

using ReportLog = ServiceRun;

// Each watch gets one file, one after the other, and the log is read only once the launcher has
// exited, so the text under test no longer changes.
TEST_F(ReportLog, RecordsConfigurationStartUpAFailedRunAndTheExitStatistics) {
    writeMap("copy.qmc", "map copy\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\ncopy 1 1\n");
    // The map copies its input and then returns 12, the code looked for in the failed run's
    // section. Its .dat pattern keeps the two watches apart in the input directory they share.
    writeMap("fail.qmc", "map fail\ninput 1 file ../data/in/x.dat\noutput 1 file ../data/out/x.dat\n"
                         "copy 1 1\nreturn 12\n");
    ASSERT_NO_FATAL_FAILURE(startWith("system s\n"
                                      "watch copy\n  map maps/copy.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n"
                                      "watch fail\n  map maps/fail.qmc\n"
                                      "  input file ../data/in/*.dat trigger=1\n"
                                      "  output file ../data/out/*.dat rollback=1\n",
                                      "[Launcher]\nLauncherLog=CEHSW=launcher.txt\n"));
    const std::string log = home_.path("launcher.txt");
    drop("data/in/a.txt", "abc");
    ASSERT_TRUE(waitForContent("data/out/a.txt", "abc")) << diagnostics();
    drop("data/in/b.dat", "bad");
    ASSERT_TRUE(waitForText(log, "MAP ERROR")) << readFile(log);
    // The heading alone can show up while the section is still being written. Its last line
    // followed by the separator shows that the section is complete before the launcher is told to
    // stop.
    ASSERT_TRUE(waitForText(log, "Audit log: None\n\n" + kSeparator)) << readFile(log);
    home_.signal(SIGUSR1);
    ASSERT_EQ(home_.wait(60), 0) << diagnostics();

    const std::string text = readFile(log);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("***\t\tVeltrane Corvel Launcher for Linux(x86_64) \n\n", 0), 0u) << text;
    const size_t config = text.find("\nCONFIGURATION\n");
    const size_t startup = text.find("\nSTART-UP\n");
    const size_t error = text.find("\nMAP ERROR\n");
    const size_t exits = text.find("\nEXIT STATISTICS\n");
    // These checks are fatal because the offsets are used to cut the text below, and substr throws
    // when it starts at npos.
    ASSERT_NE(config, std::string::npos) << text;
    ASSERT_NE(startup, std::string::npos) << text;
    ASSERT_NE(error, std::string::npos) << text;
    ASSERT_NE(exits, std::string::npos) << text;
    EXPECT_LT(config, startup);
    EXPECT_LT(startup, error);
    EXPECT_LT(error, exits);

    // A section runs from its own heading up to the next one, so a match cannot come from a
    // neighbouring section.
    const std::string configuration = text.substr(config, startup - config);
    for (const char *watch : {"Watch 1\n", "Watch 2\n", "Component: copy\n", "Component: fail\n",
                              "Map: " , "Input 1 (trigger)\tFile: ", "Output 1\tFile: "})
        EXPECT_NE(configuration.find(watch), std::string::npos) << watch << "\n" << configuration;
    EXPECT_NE(configuration.find("Map: " + home_.path("maps/copy.qmc") + "\n"), std::string::npos) << configuration;
    EXPECT_NE(configuration.find("Map: " + home_.path("maps/fail.qmc") + "\n"), std::string::npos) << configuration;
    EXPECT_NE(text.substr(startup, error - startup).find("State: Success\n"), std::string::npos) << text;

    const std::string failed = text.substr(error, exits - error);
    EXPECT_NE(failed.find("Component: fail\n"), std::string::npos) << failed;
    EXPECT_NE(failed.find("Return code: 12 ("), std::string::npos) << failed;
    // The expected path keeps "maps/.." unresolved: the watch's relative pattern appears joined to
    // the maps directory.
    EXPECT_NE(failed.find("Input 1: File: " + home_.path("maps/../data/in/b.dat") + "\n"), std::string::npos)
        << failed;
    EXPECT_EQ(countOf(text, "\nMAP ERROR\n"), 1u) << text;
    EXPECT_EQ(text.find("Component: copy\n", error), std::string::npos) << "a successful run has no section";

    // The exit statistics come last: two maps started, one failed.
    const std::string statistics = text.substr(exits);
    // No separator after the last heading means that no further section follows the statistics.
    EXPECT_EQ(statistics.find(kSeparator), std::string::npos) << statistics;
    EXPECT_NE(statistics.find("Maps started: 2\n"), std::string::npos) << statistics;
    EXPECT_NE(statistics.find("Maps failed: 1\n"), std::string::npos) << statistics;
}

} // namespace
