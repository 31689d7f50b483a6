/*
 * Drives a launcher from outside: loopback TCP clients, a home directory holding one copy watch,
 * and counts read from directories, the engine log and /proc. A control query runs over one fresh
 * socket through connectTo, sendAll and recvExact, with words packed by be32 and unpacked by
 * getBe32. writeCopyHome has to come before dropFile, because it makes the data/stage directory
 * where dropFile builds a file before renaming it into data/in. The socket helpers report failure
 * as -1 or false, while dropFile throws.
 */
#include "reliability_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lvxrel {

namespace {

// The nanosecond difference may be negative and the sum still comes out right: from 1.9 s to 3.1 s
// it is 2000 - 800 = 1200 ms. The starting point must be a CLOCK_MONOTONIC reading too.
long elapsedMs(const struct timespec &since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

struct sockaddr_in loopback(int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

long raiseOpenFileLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // The limit is read back because the result of setrlimit is not checked, so the caller gets
    // the value really in force.
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

int connectTo(int port, int receiveBuffer) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // The buffer size has to be set before connect, since TCP agrees on its window scaling during
    // the handshake.
    if (receiveBuffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    struct sockaddr_in a = loopback(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int startConnect(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    struct sockaddr_in a = loopback(port);
    // EINPROGRESS is the normal answer of a non-blocking connect. The caller learns the outcome
    // later, by polling for writability and reading SO_ERROR.
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(s);
        return -1;
    }
    return s;
}

bool sendAll(int fd, const void *data, size_t length) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
        // end the whole test process.
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                struct pollfd w = {fd, POLLOUT, 0};
                // A full buffer on a non-blocking socket is waited out in steps of up to a second.
                // The result of poll is not needed, because the next send reports any real error.
                poll(&w, 1, 1000);
                continue;
            }
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool recvExact(int fd, void *data, size_t length, int seconds) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    size_t got = 0;
    while (got < length) {
        // The time left is worked out anew each round, so a peer that trickles bytes cannot
        // stretch the wait: with seconds = 2 and 1500 ms gone, poll gets 500.
        long left = seconds * 1000L - elapsedMs(start);
        if (left <= 0) return false;
        struct pollfd r = {fd, POLLIN, 0};
        int rc = poll(&r, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        // MSG_DONTWAIT keeps a blocking socket from hanging here if poll reported data that is no
        // longer there; EAGAIN then leads back to poll under the same deadline.
        ssize_t n = recv(fd, static_cast<char *>(data) + got, length - got, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// End of stream also makes a socket readable, so poll wakes for data and for a close alike, and a
// one-byte read tells them apart. If data was waiting, the answer is false and that byte is
// consumed.
bool peerCloses(int fd, int seconds) {
    struct pollfd r = {fd, POLLIN, 0};
    int rc = poll(&r, 1, seconds * 1000);
    if (rc <= 0) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::vector<uint8_t> be32(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        uint32_t n = htonl(w);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&n);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

// Copying through memcpy lets the four bytes start at any alignment.
uint32_t getBe32(const uint8_t *at) {
    uint32_t n;
    memcpy(&n, at, 4);
    return ntohl(n);
}

bool controlState(int port, uint32_t *state, int seconds) {
    int s = connectTo(port);
    if (s < 0) return false;
    auto frame = be32({4});
    uint8_t answer[4];
    bool ok = sendAll(s, frame.data(), frame.size()) && recvExact(s, answer, sizeof answer, seconds);
    close(s);
    // The caller's state is written only after a complete answer and keeps its old value on
    // failure.
    if (ok) *state = getBe32(answer);
    return ok;
}

std::string inDir(const lvxtest::LauncherHome &home) { return home.path("data/in"); }
std::string outDir(const lvxtest::LauncherHome &home) { return home.path("data/out"); }

void writeCopyHome(lvxtest::LauncherHome &home, const std::string &extraIni, const std::string &mapSteps) {
    // extraIni follows the [Launcher] keys directly, so bare key lines in it join that section
    // unless it opens another one first.
    home.writeIni("[Launcher]\nMaxThreads=4\nTriggerTime=1\n" + extraIni);
    mkdir(home.path("data/stage").c_str(), 0755);
    lvxtest::writeFile(home.path("maps/copy.qmc"), "map copy\n"
                                                   "input 1 file " + inDir(home) + "/x.dat\n"
                                                   "output 1 file " + outDir(home) + "/x.dat rollback=1\n"
                                                   "copy 1 1\n" + mapSteps);
    home.writeSystem("rel", "system rel\n"
                            "watch copy\n"
                            "  map " + home.path("maps/copy.qmc") + "\n"
                            "  input file " + inDir(home) + "/*.dat trigger=1 delete=delete rollback=1\n"
                            "  output file " + outDir(home) + "/*.dat rollback=1\n");
}

void dropFile(const lvxtest::LauncherHome &home, const std::string &name, const std::string &content) {
    std::string staged = home.path("data/stage/" + name);
    int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot stage " + staged);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    // Staging and input directories both lie under the home, which lets rename move the file in
    // one step; rename does not work across file systems.
    if (rename(staged.c_str(), (inDir(home) + "/" + name).c_str()) != 0)
        throw std::runtime_error("cannot move " + staged);
}

// Entry types are not checked, so links and subdirectories are listed as well; openDescriptors
// depends on this, as the entries under /proc/<pid>/fd are links. A directory that cannot be
// opened gives an empty list.
std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

size_t countRunStarts(const std::string &engineLog) {
    std::ifstream in(engineLog);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        if (line.find("RunGalvMap start") != std::string::npos) ++n;
    return n;
}

// When a process counts itself, the descriptor that listDir holds for the directory is included.
size_t openDescriptors(pid_t pid) { return listDir("/proc/" + std::to_string(pid) + "/fd").size(); }

std::string inputContent(unsigned i, unsigned seed) {
    // Mostly small files, every seventh one large enough to take several writes.
    size_t size = (i % 7 == 0) ? 64 * 1024 + (i * 7919u) % (136 * 1024) : 16 + (i * 131u) % 4000;
    std::string s;
    s.reserve(size);
    char head[64];
    snprintf(head, sizeof head, "input %u seed %u\n", i, seed);
    s += head;
    uint32_t x = i * 2654435761u + seed;
    while (s.size() < size) {
        // Unsigned arithmetic wraps, so the same i and seed give the same bytes in every run. The
        // letter comes from the upper bits, and the low six bits reach zero once in 64 steps,
        // which sets the line breaks.
        x = x * 1103515245u + 12345u;
        s += static_cast<char>('a' + (x >> 16) % 26);
        if ((x & 63) == 0) s += '\n';
    }
    return s;
}

void keepOnFailure(const lvxtest::LauncherHome &home, const std::string &label) {
    const char *dir = getenv("LVX_RELIABILITY_KEEP");
    // An empty variable counts as unset, and a test that has passed so far copies nothing.
    if (!dir || !*dir || !::testing::Test::HasFailure()) return;
    std::string target = std::string(dir) + "/" + label + "-" + std::to_string(getpid());
    std::string root = home.home().substr(0, home.home().rfind('/'));
    lvxtest::runProgram({"/bin/cp", "-a", root, target});
    printf("kept the launcher home in %s\n", target.c_str());
}

bool longForm() {
    const char *v = getenv("LVX_RELIABILITY_LONG");
    return v && strcmp(v, "1") == 0;
}

} // namespace lvxrel
