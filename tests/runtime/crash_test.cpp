// Fatal-signal handling: a real process faults under the handlers and leaves its traces.
#include <gtest/gtest.h>

#include <signal.h>

#include "core/crash_handler.h"
#include <functional>
#include "tests/runtime/registry_test_util.h"

namespace {

// Runs a separate crash program in a chosen mode and checks what its signal handlers leave behind.
// runCrash forks, gives the child a private home and temporary directory, executes the program and
// collects its output and wait status. The child's pid then leads to the files: report() reads the
// ABORT text and crashLog() the stack trace, both of which carry the pid in their path. The tests
// compare these with the signal that ended the process, which the handlers must preserve.
struct Crash {
    // The raw value from waitpid, to be read with WIFSIGNALED, WTERMSIG and the like, not an exit
    // code.
    int status = -1;
    pid_t pid = -1;
    std::string output;
};

// Runs the crash program in its own home and temporary directory, from dir.path().
Crash runCrash(const reg::Dir &dir, const std::string &mode, const char *forceType = nullptr)
{
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the crash program. The copy that dup2
    // makes on descriptor 1 does not inherit the flag, so standard output survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0)
        abort();
    Crash c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // The working directory matters because a report without a home directory is written
        // there; see report() with inHome false.
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        setenv("LVX_HOME_DIR", dir.home().c_str(), 1);
        setenv("LVX_TMP_DIR", dir.tmp().c_str(), 1);
        setenv("LVX_DEBUG", "TRUE", 1);
        unsetenv("LVX_FILE_LOCKING");
        // The sanitizers' own handlers must leave these signals to ours.
        setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigill=0", 1);
        if (forceType)
            setenv("FORCE_CORE_TYPE", forceType, 1);
        else
            unsetenv("FORCE_CORE_TYPE");
        // A script of the abort script's name on the search path must never be run.
        std::string path = dir.path() + "/bin:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        setenv("PATH", path.c_str(), 1);
        const char *prog = LVX_BIN_DIR "/reg_crash_child";
        // The full path is passed as argument zero, while the reports show only its last part,
        // "reg_crash_child".
        execl(prog, prog, mode.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit leaves without running the exit handlers or flushing
        // the stdio buffers copied from the test process.
        _exit(127);
    }
    // The parent has to drop its write end, or the read loop would never see end of file.
    close(out[1]);
    char buf[512];
    ssize_t n;
    // Reading to the end before waitpid keeps a child with much output from blocking on a full
    // pipe while the parent waits for it.
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        c.output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(c.pid, &c.status, 0);
    return c;
}

// inHome false looks in the directory the child was started in instead of its home.
std::string report(const reg::Dir &dir, pid_t pid, bool inHome = true)
{
    return reg::readFile((inHome ? dir.home() : dir.path()) + "/ABORT-" + std::to_string(pid) + ".txt");
}

std::string crashLog(const reg::Dir &dir, pid_t pid)
{
    return reg::readFile(dir.tmp() + "/launcher_" + std::to_string(pid) + "/crash.log");
}

// A failed ASSERT here returns from this helper only; the calling test goes on with its own
// checks.
void expectEndedBy(const Crash &c, int sig)
{
    ASSERT_TRUE(WIFSIGNALED(c.status)) << "status " << c.status << " output " << c.output;
    EXPECT_EQ(WTERMSIG(c.status), sig);
}

// Checks the order of the two markers, the signal number and that the text between them names the
// crash program, which shows that frames were written and not just the markers.
void expectStackTrace(const std::string &log, int sig)
{
    size_t begin = log.find("Linux -> inside stack trace\n");
    size_t end = log.find("Linux -> stack trace end\n");
    ASSERT_NE(begin, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(begin, end);
    EXPECT_NE(log.find("Received signal: " + std::to_string(sig) + "\n"), std::string::npos);
    // At least one frame line between the two markers.
    std::string frames = log.substr(begin, end - begin);
    EXPECT_NE(frames.find("reg_crash_child"), std::string::npos) << frames;
}

} // namespace

TEST(CrashHandler, NullDereferenceWritesReportAndCrashLogAndEndsBySignal)
{
    reg::Dir dir;
    Crash c = runCrash(dir, "segv");
    expectEndedBy(c, SIGSEGV);
    std::string r = report(dir, c.pid);
    // The whole text is compared, so a change to a blank line or a space in the report format
    // fails here.
    EXPECT_EQ(r,
              "\n -- ABORT report - \n"
              " -- Program Name: reg_crash_child\n\n"
              " -- Thread Reference: 1 - \n"
              "\nSignal Received: SIGSEGV\n\n"
              " -- end of ABORT report\n");
    struct stat st;
    ASSERT_EQ(stat((dir.tmp() + "/launcher_" + std::to_string(c.pid)).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may enter the crash directory, whatever the umask of the calling process.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    expectStackTrace(crashLog(dir, c.pid), SIGSEGV);
}

TEST(CrashHandler, ShellSeesStatus139)
{
    reg::Dir dir;
    std::string cmd = "cd '" + dir.path() + "' && LVX_HOME_DIR='" + dir.home() + "' LVX_TMP_DIR='" + dir.tmp() +
                      "' ASAN_OPTIONS=handle_segv=0 sh -c 'ulimit -c 0; \"" LVX_BIN_DIR
                      "/reg_crash_child\" segv 2>/dev/null; echo status=$?'";
    // A shell reports death by signal as 128 plus its number: 128 + 11 for SIGSEGV gives 139.
    EXPECT_NE(reg::runOutput(cmd).find("status=139"), std::string::npos);
}

// The script in the home directory gets the pid and the word "launcher" as arguments. Its standard
// output and standard error both end up in crash.log, after the stack trace, so the trace is there
// before the script starts. The script of the same name in bin comes first on PATH and must leave
// no text.
TEST(CrashHandler, FaultOnASecondThreadAndAnAbortScript)
{
    reg::Dir dir;
    std::string bin = dir.path() + "/bin";
    mkdir(bin.c_str(), 0755);
    reg::writeFile(bin + "/Linux_abort.sh", "#!/bin/sh\necho \"found on the path\"\n");
    chmod((bin + "/Linux_abort.sh").c_str(), 0755);
    std::string script = dir.home() + "/Linux_abort.sh";
    reg::writeFile(script, "#!/bin/sh\necho \"abort script: $1 $2\"\necho on-stderr >&2\n");
    chmod(script.c_str(), 0755);
    Crash c = runCrash(dir, "thread");
    expectEndedBy(c, SIGSEGV);
    EXPECT_NE(report(dir, c.pid).find("Signal Received: SIGSEGV"), std::string::npos);
    std::string log = crashLog(dir, c.pid);
    expectStackTrace(log, SIGSEGV);
    size_t end = log.find("Linux -> stack trace end\n");
    size_t out = log.find("abort script: " + std::to_string(c.pid) + " launcher\n");
    ASSERT_NE(out, std::string::npos) << log;
    EXPECT_GT(out, end);
    EXPECT_NE(log.find("on-stderr\n"), std::string::npos);
    EXPECT_EQ(log.find("found on the path"), std::string::npos) << log;
}

// Only a regular file of the launcher's user in its home that no other user may change is run.
TEST(CrashHandler, AnAbortScriptOthersCouldChangeIsNotRun)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &script)> make;
    } cases[] = {
        {"writable by others",
         [](const std::string &s) {
             reg::writeFile(s, "#!/bin/sh\necho ran\n");
             // 0757 differs from an accepted 0755 only in the write bit for others; 0775 below
             // does the same for the group.
             chmod(s.c_str(), 0757);
         }},
        {"writable by the group",
         [](const std::string &s) {
             reg::writeFile(s, "#!/bin/sh\necho ran\n");
             chmod(s.c_str(), 0775);
         }},
        {"a symbolic link",
         [](const std::string &s) {
             reg::writeFile(s + ".real", "#!/bin/sh\necho ran\n");
             // The target itself has an acceptable mode, so the link alone is the reason for
             // refusal.
             chmod((s + ".real").c_str(), 0755);
             ASSERT_EQ(symlink((s + ".real").c_str(), s.c_str()), 0);
         }},
        {"a directory", [](const std::string &s) { ASSERT_EQ(mkdir(s.c_str(), 0755), 0); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        reg::Dir dir;
        k.make(dir.home() + "/Linux_abort.sh");
        Crash c = runCrash(dir, "segv");
        expectEndedBy(c, SIGSEGV);
        const std::string log = crashLog(dir, c.pid);
        // Refusing the script must not cost the stack trace, which is still expected in full.
        expectStackTrace(log, SIGSEGV);
        EXPECT_EQ(log.find("ran\n"), std::string::npos) << log;
    }
}

TEST(CrashHandler, RunContextListsSectionMapAndCards)
{
    reg::Dir dir;
    Crash c = runCrash(dir, "run");
    expectEndedBy(c, SIGSEGV);
    EXPECT_EQ(report(dir, c.pid),
              "\n -- ABORT report - \n"
              " -- Program Name: reg_crash_child\n\n"
              " -- Thread Reference: 1 - \n"
              "Signal Received: SIGSEGV\n\n"
              "Section: Main\n"
              "Component: \nMap:       /maps/demo.mmc\n"
              "\n ACTIVE-> Input Card 1:    1 in.txt"
              "\n INACTIVE Output Card 1:   0 out.txt"
              "\n\nEXIT type: 3\nCleanup: 0\n\nRUN map: <none>\n"
              "\n -- end of ABORT report\n");
}

TEST(CrashHandler, RunContextWithoutRequest)
{
    reg::Dir dir;
    Crash c = runCrash(dir, "norun");
    expectEndedBy(c, SIGSEGV);
    std::string r = report(dir, c.pid);
    // Without a request a single notice takes the place of the section, map and card lines, and
    // the report still gets its closing line.
    EXPECT_NE(r.find("Signal Received: SIGSEGV\n\nNo Morvex CV Map Information Available\n\n -- end of ABORT report\n"),
              std::string::npos)
        << r;
}

TEST(CrashHandler, MissingHomePutsTheReportInTheCurrentDirectory)
{
    reg::Dir dir;
    Crash c = runCrash(dir, "nohome");
    expectEndedBy(c, SIGSEGV);
    EXPECT_NE(report(dir, c.pid, false).find(" -- Program Name: reg_crash_child"), std::string::npos);
}

TEST(CrashHandler, RaisedSignalEndsTheProcessAndUnsetTypeSkips)
{
    reg::Dir dir;
    // A forced SIGBUS is raised, not caused by an instruction: it must still end the process.
    Crash c = runCrash(dir, "force", "2");
    // After a fault, returning from the handler would run the same instruction again and fault
    // again. A raised signal has no such repeat, so the handler has to end the process itself and
    // "returned" must not appear.
    expectEndedBy(c, SIGBUS);
    EXPECT_EQ(c.output.find("returned"), std::string::npos);
    EXPECT_NE(report(dir, c.pid).find("\nSignal Received: SIGBUS\n"), std::string::npos);
    expectStackTrace(crashLog(dir, c.pid), SIGBUS);

    // With type 0 no signal is raised: the call comes back and the program exits normally.
    Crash skip = runCrash(dir, "force", "0");
    ASSERT_TRUE(WIFEXITED(skip.status));
    EXPECT_NE(skip.output.find("returned"), std::string::npos);
}

TEST(CrashHandler, ExistingReportOfTheSamePidIsAppendedTo)
{
    reg::Dir dir;
    Crash c = runCrash(dir, "append");
    expectEndedBy(c, SIGSEGV);
    std::string r = report(dir, c.pid);
    // rfind with position 0 tests for a prefix: the earlier text must still be first, with the new
    // report directly behind it. Opening the file with truncation would break this.
    EXPECT_EQ(r.rfind("earlier report\n\n -- ABORT report - \n", 0), 0u) << r;
    EXPECT_NE(r.find("Signal Received: SIGSEGV"), std::string::npos);
}

TEST(CrashHandler, CrashDirectoryOthersCanWriteIsNotUsed)
{
    reg::Dir dir;
    // The child makes tmp/launcher_<pid> world-writable before it faults, as another user could.
    Crash c = runCrash(dir, "foreign");
    expectEndedBy(c, SIGSEGV);
    std::string planted = dir.tmp() + "/launcher_" + std::to_string(c.pid);
    struct stat st;
    EXPECT_NE(stat((planted + "/crash.log").c_str(), &st), 0);
    // The replacement directory has the refused name plus an underscore and a suffix the test
    // cannot know, hence the pattern.
    std::string found = reg::runOutput("ls -d '" + planted + "'_* 2>/dev/null");
    ASSERT_FALSE(found.empty());
    // Only the trailing newline goes. Were there two matches, the newline between them would
    // remain and lstat would fail on the joined name.
    found.erase(found.find_last_not_of('\n') + 1);
    // lstat does not follow links, so a link in place of the directory would not pass for its
    // target.
    ASSERT_EQ(lstat(found.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    expectStackTrace(reg::readFile(found + "/crash.log"), SIGSEGV);
}

// The name is what follows the last slash, except when that slash is the first character:
// "/launcher" comes back unchanged.
TEST(CrashHandler, ProgramName)
{
    struct {
        const char *path, *name;
    } cases[] = {{"/usr/bin/launcher", "launcher"}, {"launcher", "launcher"}, {"/launcher", "/launcher"},
                 {"./bin/launcher", "launcher"}};
    for (auto &c : cases) {
        // A copy gives the function a writable buffer that lives until the comparison is done.
        std::string p = c.path;
        EXPECT_STREQ(galvProgramName(p.data()), c.name) << c.path;
    }
}
