/*
 * Builds a throwaway directory tree for one launcher, runs the launcher on it as a real child
 * process and removes both at the end. The constructor makes the tree, claims a temporary
 * directory whose semaphore keys are free and picks three ports; the write methods then fill the
 * tree, and start() or runAnother() forks a child that ends in execLauncher(). User, size limit
 * and program are kept in members that the child reads after the fork, so they must be set before
 * the start they are meant for. pid_ ties start(), signal(), running(), wait() and the destructor
 * together: the fork sets it, and it returns to -1 once wait() has collected the process. The free
 * functions supply the file, polling and process helpers.
 */
#include "launcher_home.h"

#include <arpa/inet.h>
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lvxtest {

namespace {

// The launcher programs under test: LVX_TEST_BIN_DIR, when set, names another build's bin folder.
std::string binDir() {
    const char *other = getenv("LVX_TEST_BIN_DIR");
    // An empty variable counts as unset and gives the folder compiled in as LVX_BIN_DIR.
    return other && *other ? other : LVX_BIN_DIR;
}

} // namespace


// A file that cannot be opened reads as an empty string, so a caller may poll for content before
// the file exists but cannot tell missing from empty.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the memset, which makes the kernel choose a free one; getsockname
    // then reads back which one it was.
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

namespace {

// Three ports for the services, all different: each socket stays bound until all are chosen, or
// the kernel may hand the same free port out twice (status and control on one port then).
void freeServicePorts(int (&ports)[3]) {
    int held[3];
    for (int i = 0; i < 3; ++i) {
        held[i] = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(held[i], reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(held[i], reinterpret_cast<sockaddr *>(&a), &len);
        ports[i] = ntohs(a.sin_port);
    }
    for (int fd : held) close(fd);
}

// The launcher keys its semaphore sets by ftok of its temporary directory, which keeps only the
// low 16 bits of the inode: two homes alive at once (ctest -j) can get the same keys, and a test
// that plants or holds a set would then reach the other test's launcher. The keys are claimed by
// binding an abstract socket named after them, which the kernel frees when the holder ends. Keys
// that already have a set (left by a killed launcher, or another user's) are not taken either:
// each test's launcher makes its own sets.
int claimSemaphoreKeys(const std::string &dir) {
    // ftok puts the project number in the top byte and device and inode bits in the lower 24.
    // Project 1 is used here only to get at those lower bits, which the keys for 711 to 715 share.
    const key_t key = ftok(dir.c_str(), 1);
    if (key == -1) return -1;
    // With no create flag and a count of 0, semget only looks a key up. ENOENT alone means that no
    // set exists; success or another error, such as a set we may not access, rejects the
    // directory.
    for (int project = 711; project <= 715; ++project)
        if (semget(ftok(dir.c_str(), project), 0, 0) != -1 || errno != ENOENT) return -1;
    // Close-on-exec keeps programs run from the test from inheriting the socket and holding the
    // claim longer than this process does.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The name starts at sun_path[1]: the zero byte before it marks an abstract address, which
    // leaves no file behind. The mask drops the project byte, so a key of 0x0112abcd claims the
    // name ending in 12abcd.
    const int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "lvxtest-semkeys-%06x",
                           static_cast<unsigned>(key) & 0xffffffu);
    // An abstract name is as long as the address length says, so the length covers the leading
    // zero byte and the n characters printed. A second bind to the same name fails, and that
    // failure is what tells two homes apart.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

} // namespace

std::set<std::string> listDirectory(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// Directories appear only through the files below them, so an empty one leaves no entry. lstat
// keeps a symbolic link to a directory from being followed; the link is listed by its own name,
// which also rules out endless loops through links.
std::set<std::string> listTree(const std::string &dir) {
    std::set<std::string> out;
    for (const auto &n : listDirectory(dir)) {
        struct stat st;
        if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (const auto &below : listTree(dir + "/" + n)) out.insert(n + "/" + below);
        } else {
            out.insert(n);
        }
    }
    return out;
}

bool pollUntil(const std::function<bool()> &done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        usleep(50 * 1000);
    }
    // One last check after the final sleep, so a condition met during it still counts. With
    // seconds 0 the loop is skipped and this is the only call.
    return done();
}

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    // An empty search text matches at each position and must still advance, or the loop would not
    // end: "abc" then counts 4, the end included. Otherwise the step skips the whole match, so
    // "aa" occurs twice in "aaaa".
    const size_t step = what.empty() ? 1 : what.size();
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + step)) ++n;
    return n;
}

int runProgram(const std::vector<std::string> &argv, std::string *output) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent has to give up its own write end, or the read loop below would never see the end
    // of the output.
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    // The child is collected only after its output has been read to the end; waiting first could
    // hang both sides once the child fills the pipe.
    waitpid(pid, &status, 0);
    if (output) *output = out;
    // A death by signal is reported as the shell does it, so SIGKILL (9) gives 137. A program that
    // could not be executed shows up as 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string makeTempDir(const std::string &prefix) {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
    return buf.data();
}

LauncherHome::LauncherHome() {
    char pattern[] = "/tmp/lvx-home-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    home_ = root_ + "/home";
    for (const std::string &d : {home_, home_ + "/config", home_ + "/systems", home_ + "/maps", home_ + "/data",
                                 home_ + "/data/in", home_ + "/data/out"})
        mkdir(d.c_str(), 0755);
    // A directory whose keys another home holds is kept (so that its inode is not handed out
    // again) and the next one tried.
    for (int i = 0; keyClaim_ < 0; ++i) {
        tmp_ = root_ + (i == 0 ? std::string("/tmp") : "/tmp" + std::to_string(i));
        if (mkdir(tmp_.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + tmp_ + ": " + strerror(errno));
        keyClaim_ = claimSemaphoreKeys(tmp_);
        if (keyClaim_ < 0 && i == 100) throw std::runtime_error("no temporary directory with keys of its own");
    }
    freeServicePorts(ports_);
}

// The launcher is killed and collected first so that it no longer writes into the tree being
// deleted. The key claim is given up last, when the directory the keys come from has been dealt
// with.
LauncherHome::~LauncherHome() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
    if (keyClaim_ >= 0) close(keyClaim_);
}

namespace {
// nftw passes its callback no caller data, so runAs() hands the owner over in these two variables.
uid_t gTreeUid;
gid_t gTreeGid;
int giveToUser(const char *path, const struct stat *, int, struct FTW *) {
    // lchown changes a link itself and not its target; a nonzero answer stops the walk and makes
    // nftw return it.
    return lchown(path, gTreeUid, gTreeGid) == 0 ? 0 : -1;
}
} // namespace

void LauncherHome::runAs(uid_t uid, gid_t gid) {
    asUser_ = true;
    uid_ = uid;
    gid_ = gid;
    gTreeUid = uid;
    gTreeGid = gid;
    // mkdtemp makes root_ accessible to its owner alone, so another user could not even enter the
    // home without this. Files written later belong to the test process again and are not handed
    // over.
    if (nftw(root_.c_str(), giveToUser, 16, FTW_PHYS) != 0) throw std::runtime_error("chown " + root_);
}

void LauncherHome::writeIni(const std::string &content) { writeFile(home_ + "/config/lvx.ini", content); }

void LauncherHome::writeSystem(const std::string &name, const std::string &description,
                               const std::vector<std::string> &gslcOptions) {
    // The description lies beside the home, not in it, so the launcher's folders hold only the
    // compiled file.
    std::string desc = root_ + "/" + name + ".txt";
    writeFile(desc, description);
    std::vector<std::string> argv = {binDir() + "/gslc"};
    argv.insert(argv.end(), gslcOptions.begin(), gslcOptions.end());
    argv.push_back("-o");
    argv.push_back(home_ + "/systems/" + name + ".gsl");
    argv.push_back(desc);
    std::string out;
    if (runProgram(argv, &out) != 0) throw std::runtime_error("gslc failed: " + out);
}

// Runs only in a forked child and does not return: it ends in execv or _exit, so the environment,
// limits and descriptors changed here leave the test process untouched. Exit status 125 means that
// the user could not be switched, 126 that the home could not be entered and 127 that the program
// could not be executed.
void LauncherHome::execLauncher(const std::vector<std::string> &args, bool withHome, const int ports[3],
                                int outputFd) {
    if (withHome) setenv("LVX_HOME_DIR", home_.c_str(), 1); else unsetenv("LVX_HOME_DIR");
    setenv("LVX_TMP_DIR", tmp_.c_str(), 1);
    setenv("LVX_DEBUG", "TRUE", 1); // the switch reads only the first letter: T or t
    // An ignored signal stays ignored across execv. Without that, the first write past the limit
    // would kill the launcher instead of failing with EFBIG.
    if (fileSizeLimit_ != 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {fileSizeLimit_, fileSizeLimit_};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // This must come before the closing of descriptors from 3 up, which also closes the original
    // outputFd. A negative outputFd leaves the inherited output in place.
    if (outputFd >= 0) {
        dup2(outputFd, 1);
        dup2(outputFd, 2);
    }
    // Started as a service manager starts it: with standard input, output and error only.
    close_range(3, ~0U, 0);
    std::vector<std::string> argv = {program_.empty() ? binDir() + "/launcher" : program_};
    argv.push_back("-S" + std::to_string(ports[0]) + "," + std::to_string(ports[1]) + "," + std::to_string(ports[2]));
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargs;
    for (const auto &a : argv) cargs.push_back(const_cast<char *>(a.c_str()));
    cargs.push_back(nullptr);
    if (chdir(home_.c_str()) != 0) _exit(126);
    // Groups go first and the user last, because after setuid the process may no longer have the
    // right to change its groups.
    if (asUser_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(125);
    execv(cargs[0], cargs.data());
    _exit(127);
}

void LauncherHome::start(const std::vector<std::string> &args, bool withHome) {
    pid_ = fork();
    if (pid_ == 0) {
        std::string logPath = root_ + "/launcher.out";
        // The child opens the log before it switches user, and in append mode, so output() holds
        // the text of all starts on this home.
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        execLauncher(args, withHome, ports_, fd);
    }
}

// The process is tracked in a local pid, so a launcher begun with start() stays the one that
// wait() and signal() act on.
int LauncherHome::runAnother(int seconds, std::string *output, const std::vector<std::string> &args) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    int ports[3];
    freeServicePorts(ports);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        execLauncher(args, true, ports, pipefd[1]);
    }
    close(pipefd[1]);
    // Reading must not block, since each round both empties the pipe, so that the child cannot
    // stall on a full one, and checks whether the child has ended.
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    std::string out;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < seconds * 20 && !ended; ++i) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        if (waitpid(pid, &status, WNOHANG) == pid) ended = true; else usleep(50 * 1000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Picks up what was written between the last read and the end of the process. The output is
    // handed over on a time-out too.
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    if (output) *output = out;
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int LauncherHome::wait(int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        pid_t rc = waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            // Once collected, the process id may be given to another process, so it is forgotten
            // here and neither signal() nor the destructor can hit a stranger. After a time-out it
            // is kept, and wait() can be called again.
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        usleep(50 * 1000);
    }
    return -1;
}

void LauncherHome::signal(int sig) {
    // The check matters because kill with -1 would signal every process the user may reach.
    if (pid_ > 0) kill(pid_, sig);
}

// A launcher that has ended but is not yet collected still counts as running, because signal 0
// succeeds on it. A fixture that tests running() before wait() therefore still gets the exit
// status of one that ended early.
bool LauncherHome::running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

bool LauncherHome::waitForPort(int port, int seconds) const {
    for (int i = 0; i < seconds * 20; ++i) {
        // Each attempt takes a new socket, since one whose connect failed cannot portably be
        // reused. The successful probe is closed at once, so the server sees one short connection
        // without data.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(s);
        if (rc == 0) return true;
        usleep(50 * 1000);
    }
    return false;
}

std::string LauncherHome::output() const { return readFile(root_ + "/launcher.out"); }

std::string LauncherHome::debugLog() const { return tmp_ + "/ioDebug_" + std::to_string(pid_) + ".log"; }

} // namespace lvxtest
