// The three services of a whole launcher process under stress and misuse: a stop ends every
// service wait at once, the bind address settings, a port that cannot be bound, the connection
// limit, running out of descriptors, half-sent frames, bursts of connections, clients that never
// read, the control service's user check and the adapter trace file it may name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reliability_support.h"
#include "services_support.h"

using namespace lvxtest;
using lvxrel::be32;
using lvxrel::getBe32;
using lvxrel::recvExact;
using lvxrel::sendAll;

namespace {

constexpr uint32_t kRunning = 4;

// A blocking connection to address:port (IPv4 or IPv6 text); -1 when refused.
int connectAt(const char *address, int port) {
    sockaddr_storage a{};
    socklen_t len;
    int family;
    if (strchr(address, ':')) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &v6->sin6_addr);
        len = sizeof *v6;
        family = AF_INET6;
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &v4->sin_addr);
        len = sizeof *v4;
        family = AF_INET;
    }
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// One request on a connection and its fixed-size answer; false when none comes.
bool ask(int fd, const std::vector<uint8_t> &request, std::vector<uint8_t> *answer, size_t size, int seconds = 20) {
    answer->assign(size, 0);
    return sendAll(fd, request.data(), request.size()) && recvExact(fd, answer->data(), size, seconds);
}

// The statistics record on a fresh status connection to address.
bool statusAnswers(const char *address, int port) {
    int s = connectAt(address, port);
    if (s < 0) return false;
    std::vector<uint8_t> r;
    bool ok = ask(s, be32({8, 0}), &r, 124) && getBe32(r.data()) == 124;
    close(s);
    return ok;
}

// The state word (command 4) on a fresh control connection to address.
bool controlAnswers(const char *address, int port) {
    int s = connectAt(address, port);
    if (s < 0) return false;
    std::vector<uint8_t> r;
    bool ok = ask(s, be32({4}), &r, 4);
    close(s);
    return ok;
}

// The start packet (type 3) on a fresh monitor connection, the request sent in the given pieces.
bool monitorAnswers(int port, const std::vector<std::vector<uint8_t>> &pieces = {{'1', 0, 0, 0}}) {
    int s = lvxrel::connectTo(port);
    if (s < 0) return false;
    for (const auto &piece : pieces) {
        if (!sendAll(s, piece.data(), piece.size())) break;
        usleep(150 * 1000);
    }
    uint8_t header[10];
    bool ok = recvExact(s, header, sizeof header, 20) && header[0] == 3;
    close(s);
    return ok;
}

bool closedWithin(int fd, int seconds) { return lvxrel::peerCloses(fd, seconds); }

class Services : public ServiceRun {
protected:
    void start(const std::string &ini = "", const std::string &mapSteps = "") {
        lvxrel::writeCopyHome(home_, "LauncherLog=CEHSW=launcher.txt\nDebugLog=trace.log\nLogError=1\n" + ini, mapSteps);
        home_.start();
        ASSERT_TRUE(home_.waitForPort(home_.controlPort(), 30) || home_.waitForPort(home_.statusPort(), 1))
            << readFile(home_.debugLog());
        for (int i = 0; i < 300; ++i) {
            uint32_t state = 0;
            if (lvxrel::controlState(home_.controlPort(), &state, 5) && state == kRunning) return;
            if (!home_.running()) break;
            usleep(100 * 1000);
        }
    }
    std::string output() const { return readFile(home_.home() + "/../launcher.out"); }
    std::string reportLog() const { return readFile(home_.path("launcher.txt")); }
    std::string traceLog() const { return readFile(home_.path("trace.log")); }
};

// An idle launcher with a client on every service stops at once on SIGUSR1, and the status client
// still gets the stopping and stopped states.
TEST_F(Services, IdleLauncherWithClientsStopsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    int status = lvxrel::connectTo(home_.statusPort());
    int monitor = lvxrel::connectTo(home_.monitorPort());
    int control = lvxrel::connectTo(home_.controlPort());
    ASSERT_TRUE(status >= 0 && monitor >= 0 && control >= 0);
    std::vector<uint8_t> r;
    ASSERT_TRUE(ask(status, be32({8, 0}), &r, 124)); // registered for pushes
    ASSERT_TRUE(ask(control, be32({4}), &r, 4));
    home_.signal(SIGUSR1);
    // Each service waited in 5-second steps and the stop waited for them: 10 s and more.
    EXPECT_EQ(home_.wait(5), 0) << readFile(home_.debugLog()).substr(0, 3000);
    EXPECT_EQ(readFile(home_.path(".launcherExitStatus")), std::string("0") + '\0');
    std::vector<uint32_t> states;
    uint8_t push[12];
    while (recvExact(status, push, sizeof push, 5) && getBe32(push + 4) == 111) states.push_back(getBe32(push + 8));
    EXPECT_EQ(states, (std::vector<uint32_t>{1, 0}));
    for (int fd : {status, monitor, control}) {
        EXPECT_TRUE(closedWithin(fd, 5));
        close(fd);
    }
}

// A stop that comes during a run waits for the run, which completes.
TEST_F(Services, StopDuringARunWaitsForTheRun) {
    ASSERT_NO_FATAL_FAILURE(start("", "sleep 3000\n"));
    int monitor = lvxrel::connectTo(home_.monitorPort());
    ASSERT_GE(monitor, 0);
    usleep(300 * 1000); // registered before the run starts
    lvxrel::dropFile(home_, "a.dat", "payload");
    uint8_t header[10];
    ASSERT_TRUE(recvExact(monitor, header, sizeof header, 30) && header[0] == 1) << readFile(home_.debugLog());
    home_.signal(SIGUSR1);
    EXPECT_EQ(home_.wait(60), 0);
    EXPECT_EQ(readFile(lvxrel::outDir(home_) + "/a.dat"), "payload");
    close(monitor);
}

// BindAddress opens status and monitor; control stays on the loopback unless ControlBindAddress
// names another address.
TEST_F(Services, BindAddressSettings) {
    struct Case {
        const char *ini;
        bool status4, status6, control4, control6;
    } cases[] = {
        {"", true, false, true, false},
        {"BindAddress=::\n", true, true, true, false},
        {"BindAddress=::1\n", false, true, false, true},
        {"BindAddress=0.0.0.0\nControlBindAddress=::\n", true, false, true, true},
    };
    for (const Case &c : cases) {
        LauncherHome home;
        lvxrel::writeCopyHome(home, c.ini);
        home.start();
        int probe = c.status4 ? home.statusPort() : home.controlPort();
        for (int i = 0; i < 200 && !statusAnswers("127.0.0.1", probe) && !statusAnswers("::1", home.statusPort()) &&
                        !controlAnswers("::1", home.controlPort());
             ++i)
            usleep(50 * 1000);
        usleep(200 * 1000);
        EXPECT_EQ(statusAnswers("127.0.0.1", home.statusPort()), c.status4) << c.ini;
        EXPECT_EQ(statusAnswers("::1", home.statusPort()), c.status6) << c.ini;
        EXPECT_EQ(controlAnswers("127.0.0.1", home.controlPort()), c.control4) << c.ini;
        EXPECT_EQ(controlAnswers("::1", home.controlPort()), c.control6) << c.ini;
        home.signal(SIGUSR1);
        EXPECT_EQ(home.wait(30), 0) << c.ini;
    }
}

// A port that another program holds is reported on stderr and in the report log's start-up
// section; the launcher runs on with its other services.
TEST_F(Services, PortThatCannotBeBoundIsReported) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(home_.monitorPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string port = std::to_string(home_.monitorPort());
    EXPECT_TRUE(waitUntil([&] { return output().find("cannot listen: monitor service on 127.0.0.1 port " + port) !=
                                       std::string::npos; },
                          30))
        << output();
    EXPECT_TRUE(waitUntil([&] { return reportLog().find("A service cannot listen: monitor service on 127.0.0.1 port " +
                                                        port) != std::string::npos; },
                          30))
        << reportLog();
    EXPECT_TRUE(statusAnswers("127.0.0.1", home_.statusPort()));
    close(holder);
}

// Each service serves MaxServiceConnections at once and closes one more as soon as it comes;
// the control service serves its launcher's own user and root beyond the limit, so one more of
// another user's (nobody's) is closed there.
TEST_F(Services, ConnectionsOverTheLimitAreClosedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start("MaxServiceConnections=3\n"));
    for (int port : {home_.statusPort(), home_.monitorPort(), home_.controlPort()}) {
        std::vector<int> held;
        for (int i = 0; i < 3; ++i) held.push_back(lvxrel::connectTo(port));
        usleep(300 * 1000);
        if (port == home_.controlPort()) {
            if (geteuid() != 0) continue; // no other user to be
            pid_t child = fork();
            if (child == 0) {
                if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
                int extra = lvxrel::connectTo(port);
                _exit(extra >= 0 && closedWithin(extra, 10) ? 0 : 1);
            }
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            int extra = lvxrel::connectTo(port);
            ASSERT_GE(extra, 0);
            EXPECT_TRUE(closedWithin(extra, 10)) << port;
            close(extra);
        }
        std::vector<uint8_t> r;
        if (port == home_.statusPort()) {
            EXPECT_TRUE(ask(held[0], be32({8, 0}), &r, 124));
        } else if (port == home_.controlPort()) {
            EXPECT_TRUE(ask(held[0], be32({4}), &r, 4));
        }
        for (int fd : held) close(fd);
    }
    usleep(300 * 1000);
    EXPECT_TRUE(statusAnswers("127.0.0.1", home_.statusPort()));
    EXPECT_TRUE(monitorAnswers(home_.monitorPort()));
    EXPECT_TRUE(controlAnswers("127.0.0.1", home_.controlPort()));
}

// 700 connections against a descriptor limit of 600: the listeners run out of descriptors, wait
// and go on; once the connections close, every service answers.
TEST_F(Services, RunningOutOfDescriptorsEndsNoService) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct rlimit limit = {600, 600};
    ASSERT_EQ(prlimit(home_.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    const int ports[3] = {home_.statusPort(), home_.monitorPort(), home_.controlPort()};
    std::vector<int> crowd;
    // One at a time, each connected before the next: the launcher takes them as they come until its
    // descriptors run out; the rest wait in the listen queue.
    for (int i = 0; i < 700; ++i) {
        int fd = lvxrel::connectTo(ports[i % 3]);
        if (fd >= 0) crowd.push_back(fd);
    }
    EXPECT_EQ(crowd.size(), 700u);
    // The crowd is held until the listeners have met the limit (a busy machine may take longer
    // than a fixed pause to accept 600 connections).
    const bool ranOut = waitUntil([&] { return traceLog().find("accept failed, error 24") != std::string::npos; }, 30);
    for (int fd : crowd) close(fd);
    EXPECT_TRUE(ranOut) << traceLog().substr(0, 2000);
    EXPECT_TRUE(waitUntil([&] { return statusAnswers("127.0.0.1", home_.statusPort()); }, 30));
    EXPECT_TRUE(waitUntil([&] { return monitorAnswers(home_.monitorPort()); }, 30));
    EXPECT_TRUE(waitUntil([&] { return controlAnswers("127.0.0.1", home_.controlPort()); }, 30));
}

// A frame held half-sent, even one byte at a time, is dropped after the read time-out (5 s on
// the control and monitor services); a frame in short pieces sent in time is answered.
TEST_F(Services, HalfSentFramesAreDroppedPiecesInTimeAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (int port : {home_.controlPort(), home_.monitorPort()}) {
        int slow = lvxrel::connectTo(port);
        ASSERT_GE(slow, 0);
        // Command 7's frame, a byte every 2 seconds: never complete within the time-out.
        std::vector<uint8_t> frame = be32({7, 20, 0, 0, 0});
        bool closed = false;
        for (size_t i = 0; i < frame.size() && !closed; ++i) {
            if (!sendAll(slow, &frame[i], 1)) break;
            closed = closedWithin(slow, 2);
        }
        EXPECT_TRUE(closed || closedWithin(slow, 10)) << port;
        close(slow);
    }
    // A monitor start request in pieces shorter than its 4 bytes.
    EXPECT_TRUE(monitorAnswers(home_.monitorPort(), {{'1'}, {0}, {0, 0}}));
    EXPECT_TRUE(monitorAnswers(home_.monitorPort(), {{'1', 'x', 'y'}, {'z'}}));
}

// A burst of connections waits in the listen queue while the launcher does not accept.
TEST_F(Services, BurstOfConnectionsIsQueued) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(kill(home_.pid(), SIGSTOP), 0);
    std::vector<int> burst;
    for (int i = 0; i < 60; ++i) burst.push_back(lvxrel::startConnect(home_.statusPort()));
    // A queue of 10 leaves the rest waiting for a SYN retry, which the stopped launcher never
    // serves; a full-size queue completes every handshake in the kernel.
    size_t connected = 0;
    for (int fd : burst) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 3000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++connected;
    }
    kill(home_.pid(), SIGCONT);
    EXPECT_EQ(connected, burst.size());
    for (int fd : burst) close(fd);
    EXPECT_TRUE(statusAnswers("127.0.0.1", home_.statusPort()));
}

// Clients that ask and never read their answers hold back no run: 20 on the status service and 20
// on the monitor service, each with its buffers full.
TEST_F(Services, ClientsThatNeverReadHoldBackNoRun) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<int> idle;
    std::vector<uint8_t> watches = be32({8, 1});
    std::vector<uint8_t> statusRequests, monitorRequests;
    for (int i = 0; i < 3000; ++i) statusRequests.insert(statusRequests.end(), watches.begin(), watches.end());
    for (int i = 0; i < 30000; ++i) monitorRequests.insert(monitorRequests.end(), {'1', 0, 0, 0});
    for (int i = 0; i < 20; ++i) {
        for (int port : {home_.statusPort(), home_.monitorPort()}) {
            int fd = lvxrel::connectTo(port, 4096);
            ASSERT_GE(fd, 0);
            const auto &requests = port == home_.statusPort() ? statusRequests : monitorRequests;
            // Sent without waiting: the launcher's answers pile up unread.
            fcntl(fd, F_SETFL, O_NONBLOCK);
            ssize_t n = send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
            (void)n;
            idle.push_back(fd);
        }
    }
    sleep(1);
    for (int i = 0; i < 5; ++i) {
        const std::string name = "run" + std::to_string(i) + ".dat";
        lvxrel::dropFile(home_, name, "content " + std::to_string(i));
        // A run takes milliseconds; with every answer sent under the status or monitor lock the
        // runs waited out each client's send time-out.
        EXPECT_TRUE(waitUntil([&] { return readFile(lvxrel::outDir(home_) + "/" + name) == "content " +
                                                                                         std::to_string(i); },
                              30))
            << name;
    }
    EXPECT_TRUE(statusAnswers("127.0.0.1", home_.statusPort()));
    for (int fd : idle) close(fd);
}

// Control commands that change something are taken from the launcher's own user and root only.
TEST_F(Services, ChangingControlCommandsOnlyFromTheLaunchersUser) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // The client runs as nobody in a child process and reports each answer through a pipe.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int s = lvxrel::connectTo(home_.controlPort());
        if (s < 0) _exit(3);
        const std::vector<std::vector<uint8_t>> frames = {
            be32({1}), be32({2}), be32({3}), be32({4}), be32({6}), be32({8}),
            [] {
                std::vector<uint8_t> f = be32({5, 12 + 268, 1, 0});
                f.resize(12 + 268, 0);
                f[12 + 4] = 2;
                return f;
            }(),
            [] {
                std::vector<uint8_t> f = be32({7, 20});
                f.resize(20, 0);
                return f;
            }(),
        };
        const size_t sizes[] = {4, 4, 4, 4, 12 + 268, 20, 4, 4};
        for (size_t i = 0; i < frames.size(); ++i) {
            std::vector<uint8_t> r(sizes[i], 0xEE);
            if (!sendAll(s, frames[i].data(), frames[i].size()) || !recvExact(s, r.data(), r.size(), 20)) _exit(4);
            uint32_t first = getBe32(r.data());
            if (write(pipefd[1], &first, sizeof first) != sizeof first) _exit(5);
        }
        _exit(0);
    }
    close(pipefd[1]);
    std::vector<uint32_t> answers;
    uint32_t word;
    while (read(pipefd[0], &word, sizeof word) == sizeof word) answers.push_back(word);
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Refused: 1, 2, 3, 5, 7 with four zero bytes. Answered: 4 (running), 6 and 8 echo their number.
    EXPECT_EQ(answers, (std::vector<uint32_t>{0, 0, 0, kRunning, 6, 8, 0, 0}));
    EXPECT_TRUE(home_.running());
    EXPECT_EQ(countOf(traceLog(), "4133"), 5u) << traceLog();
    // The launcher's own user is served: a pause is echoed and the state follows it.
    int s = lvxrel::connectTo(home_.controlPort());
    std::vector<uint8_t> r;
    ASSERT_TRUE(ask(s, be32({2}), &r, 4));
    EXPECT_EQ(getBe32(r.data()), 2u);
    ASSERT_TRUE(ask(s, be32({3}), &r, 4));
    EXPECT_EQ(getBe32(r.data()), 3u);
    close(s);
}

// Command 5 may not name a file a trace would overwrite: the map beside it, a link, a directory.
// A trace file of its own is taken, and the run writes its banners there.
TEST_F(Services, AdapterTraceFileMustBeATraceFile) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string mapText = readFile(home_.path("maps/copy.qmc"));
    ASSERT_EQ(symlink(home_.path("maps/copy.qmc").c_str(), home_.path("maps/link.trc").c_str()), 0);
    ASSERT_EQ(mkdir(home_.path("maps/dir.trc").c_str(), 0755), 0);
    auto setTrace = [&](const std::string &name) {
        std::vector<uint8_t> f = be32({5, 12 + 268, 1, 0});
        f.resize(12 + 268, 0);
        f[12 + 4] = 3; // trace on, into the named file
        f[12 + 5] = 1;
        memcpy(&f[12 + 6], name.data(), name.size());
        int s = lvxrel::connectTo(home_.controlPort());
        std::vector<uint8_t> r;
        bool answered = ask(s, f, &r, 4);
        close(s);
        return answered ? getBe32(r.data()) : 0xFFFFFFFFu;
    };
    for (const char *refused : {"copy.qmc", "link.trc", "dir.trc"}) {
        EXPECT_EQ(setTrace(refused), 0u) << refused;
        EXPECT_TRUE(waitForText(home_.path("trace.log"), std::string("maps/") + refused, 10)) << traceLog();
    }
    EXPECT_EQ(setTrace("adapters.trc"), 5u);
    lvxrel::dropFile(home_, "t.dat", "traced");
    ASSERT_TRUE(waitForContent("data/out/t.dat", "traced")) << diagnostics();
    EXPECT_TRUE(waitForText(home_.path("maps/adapters.trc"), "Map Adapter Trace File (EXE-END)", 10));
    EXPECT_EQ(readFile(home_.path("maps/copy.qmc")), mapText);
}

} // namespace

// A resume that comes while main is still on its way to park must not leave it parked: the launcher
// runs on, pauses again, and a stop still ends it.
TEST_F(Services, ResumeRightAfterPauseNeverLeavesTheLauncherParked) {
    ASSERT_NO_FATAL_FAILURE(start());
    int s = lvxrel::connectTo(home_.controlPort());
    ASSERT_GE(s, 0);
    std::vector<uint8_t> r;
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(ask(s, be32({2}), &r, 4));
        usleep(static_cast<useconds_t>((i % 15) * 1000)); // around main's 10 ms look at the flag
        ASSERT_TRUE(ask(s, be32({3}), &r, 4));
    }
    close(s);
    uint32_t state = 0;
    bool running = false;
    for (int i = 0; i < 100 && !running; ++i) {
        running = lvxrel::controlState(home_.controlPort(), &state, 5) && state == kRunning;
        if (!running) usleep(100 * 1000);
    }
    EXPECT_TRUE(running) << state;
    home_.signal(SIGUSR1);
    EXPECT_EQ(home_.wait(30), 0) << readFile(home_.debugLog()).substr(0, 3000);
}
