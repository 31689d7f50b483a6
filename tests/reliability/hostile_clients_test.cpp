// Hostile clients on the status, monitor and control ports of a running launcher: absurd length
// words, frames split into single bytes, clients that never read, and 2000 connections at once.
// After each the launcher still answers a fresh control client and stops cleanly on SIGUSR1.
#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher_home.h"
#include "reliability_support.h"

using lvxrel::be32;
using lvxrel::getBe32;
using lvxrel::recvExact;
using lvxrel::sendAll;

namespace {

constexpr uint32_t kRunning = 4;

void sendSlowly(int fd, const std::vector<uint8_t> &bytes) {
    for (uint8_t b : bytes) {
        ASSERT_TRUE(sendAll(fd, &b, 1));
        usleep(20 * 1000);
    }
}

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(lvxrel::raiseOpenFileLimit(), 4500) << "the hard open-file limit is too low for this test";
        // The crowds here stay within the descriptor limit, not the connection limit of a service
        // (tested with the service listeners).
        lvxrel::writeCopyHome(home_, "MaxServiceConnections=1000\n");
        // The launcher starts with a low soft limit and raises it to the hard limit itself.
        struct rlimit limit;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        hardLimit_ = limit.rlim_max;
        limit.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        home_.start();
        lvxrel::raiseOpenFileLimit();
        ASSERT_TRUE(home_.waitForPort(home_.statusPort(), 30)) << lvxtest::readFile(home_.debugLog());
        ASSERT_TRUE(home_.waitForPort(home_.monitorPort(), 10));
        ASSERT_TRUE(home_.waitForPort(home_.controlPort(), 10));
        uint32_t state = 0;
        for (int i = 0; i < 300 && state != kRunning; ++i) {
            if (!lvxrel::controlState(home_.controlPort(), &state, 5)) state = 0;
            if (state != kRunning) usleep(100 * 1000);
        }
        ASSERT_EQ(state, kRunning);
    }

    // A fresh control client gets its state answer; then SIGUSR1 ends the launcher with 0.
    void expectServingAndCleanStop() {
        uint32_t state = 0;
        EXPECT_TRUE(lvxrel::controlState(home_.controlPort(), &state, 30));
        EXPECT_EQ(state, kRunning);
        home_.signal(SIGUSR1);
        EXPECT_EQ(home_.wait(120), 0) << lvxtest::readFile(home_.debugLog()).substr(0, 4000);
    }

    // The statistics record on a fresh status connection: 124 bytes whose first word is 124.
    void expectStatusAnswers() {
        int s = lvxrel::connectTo(home_.statusPort());
        ASSERT_GE(s, 0);
        auto frame = be32({8, 0});
        uint8_t record[124];
        EXPECT_TRUE(sendAll(s, frame.data(), frame.size()) && recvExact(s, record, sizeof record, 30));
        EXPECT_EQ(getBe32(record), 124u);
        close(s);
    }

    // The start packet (type 3) of the monitor service: header, tick word and start text.
    void expectStartPacket(int fd) {
        uint8_t header[10];
        ASSERT_TRUE(recvExact(fd, header, sizeof header, 15));
        EXPECT_EQ(header[0], 3);
        EXPECT_EQ(header[1], 0);
        uint32_t length = getBe32(header + 6);
        ASSERT_GT(length, 1u);
        ASSERT_LT(length, 1u << 20);
        std::vector<uint8_t> payload(length + 4);
        ASSERT_TRUE(recvExact(fd, payload.data(), payload.size(), 15));
        std::string text(reinterpret_cast<char *>(payload.data()) + 4, length - 1);
        EXPECT_EQ(text.substr(0, 2), "1\x07") << text;
        EXPECT_EQ(payload.back(), 0);
    }

    // The launcher's soft open-file limit, from /proc/<pid>/limits.
    long launcherOpenFileLimit() const {
        std::string limits = lvxtest::readFile("/proc/" + std::to_string(home_.pid()) + "/limits");
        size_t at = limits.find("Max open files");
        if (at == std::string::npos) return -1;
        return atol(limits.c_str() + at + strlen("Max open files"));
    }

    lvxtest::LauncherHome home_;
    rlim_t hardLimit_ = 0;
};

TEST_F(HostileClients, LengthWordOfAllOnesIsRefusedWithoutHarm) {
    // Status: an impossible length is ignored and the next word starts the next request.
    int status = lvxrel::connectTo(home_.statusPort());
    ASSERT_GE(status, 0);
    auto bad = be32({0xFFFFFFFFu});
    auto stats = be32({8, 0});
    ASSERT_TRUE(sendAll(status, bad.data(), bad.size()));
    ASSERT_TRUE(sendAll(status, stats.data(), stats.size()));
    uint8_t record[124];
    EXPECT_TRUE(recvExact(status, record, sizeof record, 30));
    EXPECT_EQ(getBe32(record), 124u);
    close(status);

    // Control, set card trace settings with L = 0xFFFFFFFF: four zero bytes, then the end.
    int control = lvxrel::connectTo(home_.controlPort());
    ASSERT_GE(control, 0);
    auto set5 = be32({5, 0xFFFFFFFFu});
    ASSERT_TRUE(sendAll(control, set5.data(), set5.size()));
    uint8_t answer[4] = {1, 1, 1, 1};
    EXPECT_TRUE(recvExact(control, answer, sizeof answer, 15));
    EXPECT_EQ(getBe32(answer), 0u);
    EXPECT_TRUE(lvxrel::peerCloses(control, 15));
    close(control);

    // Control, set logging switches with L = 0xFFFFFFFF: four zero bytes.
    control = lvxrel::connectTo(home_.controlPort());
    ASSERT_GE(control, 0);
    auto set7 = be32({7, 0xFFFFFFFFu});
    ASSERT_TRUE(sendAll(control, set7.data(), set7.size()));
    memset(answer, 1, sizeof answer);
    EXPECT_TRUE(recvExact(control, answer, sizeof answer, 15));
    EXPECT_EQ(getBe32(answer), 0u);
    close(control);

    // Monitor: a message not starting with "1" is ignored; the next one gets the start packet.
    int monitor = lvxrel::connectTo(home_.monitorPort());
    ASSERT_GE(monitor, 0);
    ASSERT_TRUE(sendAll(monitor, bad.data(), bad.size()));
    usleep(200 * 1000);
    ASSERT_TRUE(sendAll(monitor, "1\0\0\0", 4));
    expectStartPacket(monitor);
    close(monitor);

    expectServingAndCleanStop();
}

TEST_F(HostileClients, FramesSplitIntoSingleBytesAreAnsweredWhole) {
    // Status: the statistics request, then the configuration table, each byte on its own.
    int status = lvxrel::connectTo(home_.statusPort());
    ASSERT_GE(status, 0);
    sendSlowly(status, be32({8, 0}));
    uint8_t record[124];
    ASSERT_TRUE(recvExact(status, record, sizeof record, 30));
    EXPECT_EQ(getBe32(record), 124u);
    sendSlowly(status, be32({8, 13}));
    uint8_t config[32];
    ASSERT_TRUE(recvExact(status, config, sizeof config, 30));
    EXPECT_EQ(getBe32(config), 32u);
    EXPECT_EQ(getBe32(config + 4), 13u);
    EXPECT_EQ(getBe32(config + 8), 1u);
    // The stream is still in step: a whole request right after gets its own answer.
    auto stats = be32({8, 0});
    ASSERT_TRUE(sendAll(status, stats.data(), stats.size()));
    ASSERT_TRUE(recvExact(status, record, sizeof record, 30));
    EXPECT_EQ(getBe32(record), 124u);
    close(status);

    // Control: state, then set logging switches and read them back, all byte by byte.
    int control = lvxrel::connectTo(home_.controlPort());
    ASSERT_GE(control, 0);
    sendSlowly(control, be32({4}));
    uint8_t answer[4];
    ASSERT_TRUE(recvExact(control, answer, sizeof answer, 15));
    EXPECT_EQ(getBe32(answer), kRunning);
    sendSlowly(control, be32({8}));
    uint8_t logging[20];
    ASSERT_TRUE(recvExact(control, logging, sizeof logging, 15));
    EXPECT_EQ(getBe32(logging), 8u);
    EXPECT_EQ(getBe32(logging + 4), 20u);
    std::vector<uint8_t> set7 = be32({7, 20});
    const uint8_t masks[12] = {0, 0x3e, 0, 0x38, 0, 0x30, 0, 0, 0, 0, 0, 0};
    set7.insert(set7.end(), masks, masks + sizeof masks);
    sendSlowly(control, set7);
    ASSERT_TRUE(recvExact(control, answer, sizeof answer, 15));
    EXPECT_EQ(getBe32(answer), 7u);
    auto get8 = be32({8});
    ASSERT_TRUE(sendAll(control, get8.data(), get8.size()));
    ASSERT_TRUE(recvExact(control, logging, sizeof logging, 15));
    EXPECT_EQ(0, memcmp(logging + 8, masks, 6));
    close(control);

    // Monitor: the start-packet request split into single bytes.
    int monitor = lvxrel::connectTo(home_.monitorPort());
    ASSERT_GE(monitor, 0);
    sendSlowly(monitor, {'1', 0, 0, 0});
    expectStartPacket(monitor);
    close(monitor);

    expectServingAndCleanStop();
}

// Sends the frame over and over without reading, until the connection takes no more for a second.
void floodWithoutReading(int fd, const std::vector<uint8_t> &frame) {
    std::vector<uint8_t> block;
    for (int i = 0; i < 256; ++i) block.insert(block.end(), frame.begin(), frame.end());
    for (int rounds = 0; rounds < 2000; ++rounds) {
        struct pollfd w = {fd, POLLOUT, 0};
        if (poll(&w, 1, 1000) <= 0 || (w.revents & (POLLERR | POLLHUP))) return;
        ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
}

TEST_F(HostileClients, ClientsThatNeverReadDoNotStopTheService) {
    const int smallBuffer = 4096;
    int status = lvxrel::connectTo(home_.statusPort(), smallBuffer);
    int control = lvxrel::connectTo(home_.controlPort(), smallBuffer);
    int monitor = lvxrel::connectTo(home_.monitorPort(), smallBuffer);
    ASSERT_GE(status, 0);
    ASSERT_GE(control, 0);
    ASSERT_GE(monitor, 0);
    floodWithoutReading(control, be32({6}));     // trace settings, 280 bytes an answer
    floodWithoutReading(status, be32({8, 1}));   // the watches table
    floodWithoutReading(monitor, {'1', 0, 0, 0}); // start packets
    // The three stay connected and unread while others are served, and runs still complete
    // (each run's start and end records go to the monitor client that never reads).
    expectStatusAnswers();
    for (unsigned i = 0; i < 3; ++i) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (restrict) on "n" + std::to_string(i).
        std::string name = "n", content = "never read ";
        name += std::to_string(i);
        name += ".dat";
        content += std::to_string(i);
        lvxrel::dropFile(home_, name, content);
    }
    bool outputs = false;
    for (int i = 0; i < 1200 && !outputs; ++i) {
        outputs = true;
        for (unsigned k = 0; k < 3; ++k)
            outputs = outputs && lvxtest::readFile(lvxrel::outDir(home_) + "/n" + std::to_string(k) + ".dat") ==
                                     "never read " + std::to_string(k);
        if (!outputs) usleep(100 * 1000);
    }
    EXPECT_TRUE(outputs) << "runs did not complete beside a monitor client that never reads";
    int fresh = lvxrel::connectTo(home_.monitorPort());
    ASSERT_GE(fresh, 0);
    ASSERT_TRUE(sendAll(fresh, "1\0\0\0", 4));
    expectStartPacket(fresh);
    close(fresh);
    expectServingAndCleanStop();
    close(status);
    close(control);
    close(monitor);
}

// Closes with a reset (linger 0), so that the launcher's pending answer hits a dead connection.
void resetClose(int fd) {
    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

TEST_F(HostileClients, ClientsThatResetBeforeTheAnswerDoNotHarmIt) {
    const std::vector<uint8_t> statusAsks[] = {be32({8, 0}), be32({8, 1}), be32({8, 13})};
    for (int round = 0; round < 100; ++round) {
        int s = lvxrel::connectTo(home_.statusPort());
        int m = lvxrel::connectTo(home_.monitorPort());
        int c = lvxrel::connectTo(home_.controlPort());
        ASSERT_GE(s, 0);
        ASSERT_GE(m, 0);
        ASSERT_GE(c, 0);
        const auto &ask = statusAsks[round % 3];
        sendAll(s, ask.data(), ask.size());
        sendAll(m, "1\0\0\0", 4);
        auto get6 = be32({6, 8, 4});
        sendAll(c, get6.data(), get6.size());
        resetClose(s);
        resetClose(m);
        resetClose(c);
    }
    expectStatusAnswers();
    int monitor = lvxrel::connectTo(home_.monitorPort());
    ASSERT_GE(monitor, 0);
    ASSERT_TRUE(sendAll(monitor, "1\0\0\0", 4));
    expectStartPacket(monitor);
    close(monitor);
    expectServingAndCleanStop();
}

// One of many clients at once: connects, sends its request, reads its whole answer.
struct Client {
    int fd = -1;
    int service = 0; // 0 status, 1 monitor, 2 control
    bool sent = false;
    bool answered = false;
    std::vector<uint8_t> got;
    size_t expected() const {
        if (service == 0) return 124;
        if (service == 2) return 4;
        return got.size() >= 10 ? 10 + getBe32(got.data() + 6) + 4 : 10;
    }
};

TEST_F(HostileClients, TwoThousandConnectionsAtOnce) {
    EXPECT_EQ(launcherOpenFileLimit(), static_cast<long>(hardLimit_));
    const int total = 2000;
    const int ports[3] = {home_.statusPort(), home_.monitorPort(), home_.controlPort()};
    const std::vector<uint8_t> requests[3] = {be32({8, 0}), {'1', 0, 0, 0}, be32({4})};
    std::vector<Client> clients(total);
    for (int i = 0; i < total; ++i) {
        clients[i].service = i % 3;
        clients[i].fd = lvxrel::startConnect(ports[i % 3]);
        ASSERT_GE(clients[i].fd, 0) << "connection " << i << ": " << strerror(errno);
    }
    // Each service serves up to MaxServiceConnections (256) at once and closes the connections
    // beyond that at once; a crowd larger than the listen queue also has clients that retry with
    // back-off, so within a short wait (15 s here, 180 s in the long form) only part of the crowd
    // is served. Every client the launcher takes is served correctly, and a fresh client is served
    // while the crowd is there.
    const long crowdSeconds = lvxrel::longForm() ? 180 : 15;
    size_t answered = 0, failed = 0, peak = 0;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool freshChecked = false;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = now.tv_sec - start.tv_sec;
        // A fresh client is served while the crowd is there, or once it is settled.
        if (!freshChecked && (elapsed >= 5 || answered + failed == clients.size())) {
            uint32_t state = 0;
            EXPECT_TRUE(lvxrel::controlState(home_.controlPort(), &state, 30));
            EXPECT_EQ(state, kRunning);
            freshChecked = true;
        }
        if (answered + failed == clients.size() || elapsed >= crowdSeconds) break;
        std::vector<struct pollfd> p;
        std::vector<size_t> which;
        for (size_t i = 0; i < clients.size(); ++i)
            if (!clients[i].answered && clients[i].fd >= 0) {
                p.push_back({clients[i].fd, static_cast<short>(clients[i].sent ? POLLIN : POLLOUT), 0});
                which.push_back(i);
            }
        if (poll(p.data(), p.size(), 1000) > 0) {
            for (size_t k = 0; k < p.size(); ++k) {
                if (!p[k].revents) continue;
                Client &c = clients[which[k]];
                if (p[k].revents & POLLERR) {
                    // Never accepted: the connect timed out in the kernel.
                    close(c.fd);
                    c.fd = -1;
                    ++failed;
                    continue;
                }
                if (!c.sent) {
                    auto &r = requests[c.service];
                    ASSERT_EQ(send(c.fd, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
                    c.sent = true;
                    continue;
                }
                uint8_t buffer[4096];
                size_t want = std::min(sizeof buffer, c.expected() - c.got.size());
                ssize_t n = recv(c.fd, buffer, want, MSG_DONTWAIT);
                if (n == 0) {
                    // Closed unanswered: over the service's connection limit.
                    close(c.fd);
                    c.fd = -1;
                    ++failed;
                    continue;
                }
                if (n < 0) continue;
                c.got.insert(c.got.end(), buffer, buffer + n);
                if (c.got.size() == c.expected()) {
                    c.answered = true;
                    ++answered;
                }
            }
        }
        peak = std::max(peak, lvxrel::openDescriptors(home_.pid()));
    }
    EXPECT_TRUE(freshChecked);
    for (const Client &c : clients) {
        if (!c.answered) continue;
        if (c.service == 0) {
            EXPECT_EQ(getBe32(c.got.data()), 124u);
        } else if (c.service == 1) {
            EXPECT_EQ(c.got[0], 3);
        } else {
            EXPECT_EQ(getBe32(c.got.data()), kRunning);
        }
    }
    EXPECT_GT(answered, 0u);
    printf("%d clients at once: %zu answered, %zu refused or timed out in connect, %zu still waiting after %ld s; "
           "the launcher held up to %zu descriptors\n",
           total, answered, failed, clients.size() - answered - failed, static_cast<long>(now.tv_sec - start.tv_sec),
           peak);
    // Half of them go away; the launcher stops with the other half still open.
    for (size_t i = 0; i < clients.size(); i += 2)
        if (clients[i].fd >= 0) close(clients[i].fd);
    expectServingAndCleanStop();
    for (size_t i = 1; i < clients.size(); i += 2)
        if (clients[i].fd >= 0) close(clients[i].fd);
}

} // namespace
