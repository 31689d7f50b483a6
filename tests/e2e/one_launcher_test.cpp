// Whole-process tests of one launcher per home: a second launcher is refused whatever flags rename
// its pid file, and the pid file keeps the name the trace log gives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "launcher_home.h"
#include "launcher_run_test.h"

using lvxtest::fileExists;
using lvxtest::pollUntil;
using lvxtest::readFile;
using lvxtest::writeFile;

namespace {

const char kCopyMap[] = "map copy\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\ncopy 1 1\n";
const char kCopyWatch[] = "system s\nwatch copy\n  map maps/copy.qmc\n"
                          "  input file ../data/in/*.txt trigger=1 delete=delete\n  output file ../data/out/*.txt\n";

enum class Flags { kNone, kOtherTraceLog, kOtherIniFile };
struct SecondCase {
    const char *name;
    Flags first, second;
};
void PrintTo(const SecondCase &c, std::ostream *os) { *os << c.name; }

class SecondLauncher : public lvxtest::LauncherRunTest, public ::testing::WithParamInterface<SecondCase> {
protected:
    // The flags and the pid file's name they give.
    std::vector<std::string> argsFor(Flags f, std::string *pidName) {
        switch (f) {
        case Flags::kNone: *pidName = ".launcherPID"; return {};
        case Flags::kOtherTraceLog:
            // The flag puts a slash before the name it is given.
            *pidName = ".otherPID";
            return {"-D=" + home_.path("logs/other.log").substr(1)};
        case Flags::kOtherIniFile: {
            const std::string ini = home_.path("config/second.ini");
            writeFile(ini, "[Launcher]\nDebugLog=" + home_.path("logs/second.log") + "\n");
            *pidName = ".secondPID";
            return {"-N=" + ini};
        }
        }
        return {};
    }
};

TEST_P(SecondLauncher, IsRefusedWhateverNamesItsPidFile) {
    const SecondCase &c = GetParam();
    ASSERT_EQ(mkdir(home_.path("logs").c_str(), 0755), 0);
    writeMap("copy.qmc", kCopyMap);
    std::string firstPid, secondPid;
    const std::vector<std::string> firstArgs = argsFor(c.first, &firstPid);
    const std::vector<std::string> secondArgs = argsFor(c.second, &secondPid);
    ASSERT_NE(firstPid, secondPid);
    home_.writeIni("[Launcher]\n");
    home_.writeSystem("test", kCopyWatch);
    home_.start(firstArgs);
    ASSERT_TRUE(home_.waitForPort(home_.statusPort(), 30)) << readFile(home_.debugLog());
    ASSERT_TRUE(pollUntil([&] { return fileExists(home_.path(firstPid)); }, 10));
    const std::string pidText = std::to_string(home_.pid()) + std::string(1, '\0');
    EXPECT_EQ(readFile(home_.path(firstPid)), pidText);

    std::string output;
    EXPECT_EQ(home_.runAnother(20, &output, secondArgs), 1) << output;
    EXPECT_NE(output.find("not started"), std::string::npos) << output;
    EXPECT_NE(output.find(std::to_string(home_.pid())), std::string::npos) << output;
    EXPECT_FALSE(fileExists(home_.path(secondPid)));

    // The first one still runs on its own, and a file dropped now is run once by it.
    EXPECT_TRUE(home_.running());
    EXPECT_EQ(readFile(home_.path(firstPid)), pidText);
    drop("data/in/after.txt", "still served");
    EXPECT_TRUE(waitForContent("data/out/after.txt", "still served")) << diagnostics();
    home_.signal(SIGUSR1);
    EXPECT_EQ(home_.wait(60), 0);
    EXPECT_FALSE(fileExists(home_.path(firstPid)));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SecondLauncher,
    ::testing::Values(SecondCase{"WithAnotherTraceLogName", Flags::kNone, Flags::kOtherTraceLog},
                      SecondCase{"WithAnotherIniFile", Flags::kNone, Flags::kOtherIniFile},
                      SecondCase{"WithoutTheFirstsTraceLogName", Flags::kOtherTraceLog, Flags::kNone}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
