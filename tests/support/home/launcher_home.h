// A temporary launcher home for whole-process tests: config/lvx.ini, systems/, a private
// temporary directory, free ports, and the launcher started and stopped as a real process.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace lvxtest {

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
bool fileExists(const std::string &path);
// A new directory under $TMPDIR (or /tmp) whose name starts with prefix; throws when none can be made.
std::string makeTempDir(const std::string &prefix);
int freePort();
// Names in a directory (without . and ..); every file below a directory, as paths relative to it.
std::set<std::string> listDirectory(const std::string &dir);
std::set<std::string> listTree(const std::string &dir);
// Polls every 50 ms until done() holds; false when it still does not after the given seconds.
bool pollUntil(const std::function<bool()> &done, int seconds);
// How often what occurs in text, occurrences not overlapping.
size_t countOf(const std::string &text, const std::string &what);
// Runs a program with arguments; returns its exit status (or -1) and its output in *output.
int runProgram(const std::vector<std::string> &argv, std::string *output = nullptr);

class LauncherHome {
public:
    LauncherHome();
    ~LauncherHome();
    LauncherHome(const LauncherHome &) = delete;
    LauncherHome &operator=(const LauncherHome &) = delete;

    const std::string &home() const { return home_; }
    const std::string &tmp() const { return tmp_; }
    std::string path(const std::string &relative) const { return home_ + "/" + relative; }

    void writeIni(const std::string &content);
    // Compiles a system-file description with gslc into systems/<name>.gsl; extra gslc options first.
    void writeSystem(const std::string &name, const std::string &description,
                     const std::vector<std::string> &gslcOptions = {});

    // Later starts run the launcher with this file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored), so
    // that its writes past the limit fail as on a full disk. 0: no limit.
    void limitFileSize(unsigned long bytes) { fileSizeLimit_ = bytes; }
    // Later starts run the launcher as this user (groups dropped); the whole home, its temporary
    // directory included, is given to the user first.
    void runAs(uid_t uid, gid_t gid);
    // The program start() runs instead of the launcher (a host program of liblauncher).
    void setProgram(const std::string &path) { program_ = path; }
    // Starts the launcher with -S<status>,<monitor>,<control> plus the given arguments.
    void start(const std::vector<std::string> &args = {}, bool withHome = true);
    // Runs one more launcher on this home (own ports, same environment) until it ends; returns its
    // exit status, or -1 when it still ran after the given seconds (it is then killed). Its stderr
    // and stdout go to *output.
    int runAnother(int seconds, std::string *output, const std::vector<std::string> &args = {});
    // Waits for the process to end; returns its exit status as the shell shows it, -1 on time-out.
    int wait(int seconds);
    void signal(int sig);
    bool running() const;
    pid_t pid() const { return pid_; }
    int statusPort() const { return ports_[0]; }
    int monitorPort() const { return ports_[1]; }
    int controlPort() const { return ports_[2]; }
    // Polls until a TCP connection to 127.0.0.1:port succeeds.
    bool waitForPort(int port, int seconds) const;
    // The debug file of the launcher process (ioDebug_<pid>.log in the temporary directory).
    std::string debugLog() const;
    // What the launcher wrote on standard output and standard error.
    std::string output() const;

private:
    void execLauncher(const std::vector<std::string> &args, bool withHome, const int ports[3], int outputFd);

    std::string root_, home_, tmp_, program_;
    pid_t pid_ = -1;
    int ports_[3] = {0, 0, 0};
    int status_ = -1;
    unsigned long fileSizeLimit_ = 0;
    bool asUser_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int keyClaim_ = -1; // holds the semaphore keys of tmp_ against other homes alive at once
};

} // namespace lvxtest
