// Control service: a real TCP client on the loopback against ControlSockThread running in-process.
// Covers the state, stop, pause and resume commands (with the suspended main thread), the card
// trace settings, the logging switches, wrong-length frames and frames that arrive in pieces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/launcher_settings.h"
#include "core/suspended_threads.h"
#include "core/system_file.h"
#include "core/trace_log.h"
#include "core/watch_table.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"
#include "status/control_protocol.h"
#include "status/service_listeners.h"
#include "core/status_record.h"
#include "wire_bytes.h"

namespace {

using stattest::Bytes;
using stattest::get16;
using stattest::get32;
using stattest::put16;
using stattest::put32;

Bytes word(uint32_t v) {
    Bytes b;
    put32(b, v);
    return b;
}

// One wire record of a watch's adapter trace setting.
Bytes traceRecord(uint32_t watch, uint8_t mode, uint8_t second, const std::string &name) {
    Bytes b;
    put32(b, watch);
    b.push_back(mode);
    b.push_back(second);
    Bytes field(262, 0);
    memcpy(field.data(), name.data(), std::min<size_t>(name.size(), 262));
    b.insert(b.end(), field.begin(), field.end());
    return b;
}

Bytes setTraceFrame(const std::vector<Bytes> &records, int extraCount = 0) {
    Bytes body;
    put32(body, static_cast<uint32_t>(records.size() + extraCount));
    for (const Bytes &r : records) body.insert(body.end(), r.begin(), r.end());
    Bytes f;
    put32(f, GALV_CTRL_SET_TRACE);
    put32(f, static_cast<uint32_t>(8 + body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Bytes loggingFrame(uint32_t length, uint16_t a, uint16_t b, uint16_t c) {
    Bytes f;
    put32(f, GALV_CTRL_SET_LOGGING);
    put32(f, length);
    put16(f, a);
    put16(f, b);
    put16(f, c);
    f.resize(f.size() + 6, 0);
    return f;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Process-wide set-up: the message catalogue, a trace log with every switch on, the control
// connection list and two loaded watches.
class ControlEnv : public ::testing::Environment {
public:
    std::string dir;
    std::string logPath;
    EVENT_TRIGGER events[2];
    EVENT_TRIGGER *cell = events;

    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lvxctlXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        if (!getenv("LVX_BUNDLE_DIR")) setenv("LVX_BUNDLE_DIR", (std::string(LVX_LIB_DIR) + "/lumores").c_str(), 0);
        ASSERT_EQ(init_lumoICU(), 1) << "message bundle not found";
        InitLogMsgs();
        logPath = dir + "/trace.log";
        flog = fopen(logPath.c_str(), "a+");
        ASSERT_NE(flog, nullptr);
        blumoLogClosed = 0;
        for (uint16_t &f : loggingFlags) f = 0x3F;
        snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s", dir.c_str());
        portnoCtrlMP = 0;
        InitSocketStuff();
        ASSERT_NE(pctrlSocks, nullptr);
        memset(events, 0, sizeof events);
        se.ppEvents = &cell;
        se.dwCount = 2;
        InitMapAdapterTraceFlags();
    }
    void TearDown() override {
        TerminateLUMOLog();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
};

ControlEnv *env = static_cast<ControlEnv *>(::testing::AddGlobalTestEnvironment(new ControlEnv));

// One control connection: a loopback listener, the client socket and the served thread.
class Control : public ::testing::Test {
protected:
    int client = -1;
    std::thread server;
    int adminBefore = 0;

    void SetUp() override {
        gnStopLauncher = 0;
        gnPauseLauncher = 0;
        gnStopSocThreadsNow = 0;
        gbMainIsSuspended = 0;
        galvStat.dwState = GALV_STATE_RUNNING;
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        int accepted = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(accepted, 0);
        // As the listener does: the count rises for the thread, which lowers it when it ends.
        EnterCriticalSection(&gmtThreadCount);
        adminBefore = gnAdminThreadNo;
        gnAdminThreadNo = gnAdminThreadNo + 1;
        LeaveCriticalSection(&gmtThreadCount);
        int *arg = static_cast<int *>(malloc(sizeof(int)));
        *arg = accepted;
        server = std::thread([arg] { ControlSockThread(arg); });
    }

    void TearDown() override {
        if (client >= 0) close(client);
        if (server.joinable()) server.join();
        EXPECT_EQ(gnAdminThreadNo, adminBefore);
        gnStopLauncher = 0;
        gnPauseLauncher = 0;
    }

    void send(const Bytes &b) { ASSERT_EQ(::send(client, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }

    // Exactly n bytes, each wait bounded; fewer when the connection ends first.
    Bytes receive(size_t n) {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t r = recv(client, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

    // True when the server closed the connection (end of stream within a bounded wait).
    bool closedByServer() {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        char c;
        return recv(client, &c, 1, 0) == 0;
    }

    uint32_t state() {
        send(word(GALV_CTRL_STATE));
        Bytes r = receive(4);
        EXPECT_EQ(r.size(), 4u);
        return r.size() == 4 ? get32(r, 0) : 0xFFFFFFFFu;
    }
};

TEST_F(Control, StateAndLauncherCommands) {
    EXPECT_EQ(state(), (uint32_t)GALV_STATE_RUNNING);
    galvStat.dwState = GALV_STATE_PAUSED;
    EXPECT_EQ(state(), (uint32_t)GALV_STATE_PAUSED);

    // Each command is acknowledged with its own four bytes; the state query that follows is served
    // after the handler ran, so the flags can be read once its answer is in.
    struct Case {
        uint32_t command;
        int pause, stop;
    } cases[] = {{GALV_CTRL_PAUSE, 1, 0}, {GALV_CTRL_PAUSE, 1, 0}, {GALV_CTRL_RESUME, 0, 0}, {GALV_CTRL_STOP, 0, 1}};
    for (const Case &c : cases) {
        send(word(c.command));
        Bytes echo = receive(4);
        ASSERT_EQ(echo, word(c.command)) << c.command;
        state();
        EXPECT_EQ(gnPauseLauncher, c.pause) << c.command;
        EXPECT_EQ(gnStopLauncher, c.stop) << c.command;
    }
    // Stopping ends the connection once the service threads are told to stop.
    gnStopSocThreadsNow = 1;
    EXPECT_TRUE(closedByServer());
    gnStopSocThreadsNow = 0;
}

TEST_F(Control, ResumeAndStopReleaseTheSuspendedMainThread) {
    for (uint32_t release : {GALV_CTRL_RESUME, GALV_CTRL_STOP}) {
        gnStopLauncher = 0;
        gnPauseLauncher = 0;
        std::promise<void> parked;
        std::atomic<bool> released{false};
        gbMainIsSuspended = 1;
        std::thread mainLike([&] {
            tidMain = pthread_self();
            parked.set_value();
            SuspendThread(pthread_self());
            released = true;
        });
        parked.get_future().wait();
        send(word(GALV_CTRL_PAUSE));
        ASSERT_EQ(receive(4), word(GALV_CTRL_PAUSE));
        state();
        EXPECT_EQ(gnPauseLauncher, 1);
        EXPECT_FALSE(released.load());
        send(word(release));
        ASSERT_EQ(receive(4), word(release));
        for (int i = 0; i < 1000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(released.load()) << release;
        EXPECT_EQ(gnPauseLauncher, 0);
        EXPECT_EQ(gnStopLauncher, release == GALV_CTRL_STOP ? 1 : 0);
        if (!released) ResumeThread(tidMain);
        mainLike.join();
        gbMainIsSuspended = 0;
    }
}

TEST_F(Control, LoggingSwitchesSetAndRead) {
    uint16_t saved[3];
    memcpy(saved, loggingFlags, sizeof saved);
    // The launcher's error bit goes off: its switching-off message (4102) is still logged.
    send(loggingFrame(20, 0x3F & ~16, 0x05, 0x21));
    ASSERT_EQ(receive(4), word(GALV_CTRL_SET_LOGGING));
    send(word(GALV_CTRL_GET_LOGGING));
    Bytes r = receive(20);
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(get32(r, 0), 8u);
    EXPECT_EQ(get32(r, 4), 20u);
    EXPECT_EQ(get16(r, 8), 0x3F & ~16);
    EXPECT_EQ(get16(r, 10), 0x05);
    EXPECT_EQ(get16(r, 12), 0x21);
    EXPECT_EQ(Bytes(r.begin() + 14, r.end()), Bytes(6, 0));
    EXPECT_EQ(loggingFlags[0], 0x3F & ~16);
    EXPECT_NE(readFile(env->logPath).find("LVXLN4102E"), std::string::npos);
    memcpy(loggingFlags, saved, sizeof saved);
}

TEST_F(Control, WrongLengthFramesAreRefused) {
    // A set-logging frame of 16 bytes: four zero bytes, message 4124, nothing changed, and its
    // remaining bytes are not taken for commands.
    uint16_t saved[3];
    memcpy(saved, loggingFlags, sizeof saved);
    // Its last eight bytes would read as two pause commands if they were taken for commands.
    Bytes f = word(GALV_CTRL_SET_LOGGING);
    put32(f, 16);
    put32(f, GALV_CTRL_PAUSE);
    put32(f, GALV_CTRL_PAUSE);
    send(f);
    EXPECT_EQ(receive(4), Bytes(4, 0));
    EXPECT_EQ(state(), (uint32_t)GALV_STATE_RUNNING);
    EXPECT_EQ(gnPauseLauncher, 0);
    EXPECT_EQ(memcmp(saved, loggingFlags, sizeof saved), 0);
    std::string log = readFile(env->logPath);
    EXPECT_NE(log.find("LVXLN4124E"), std::string::npos);
    EXPECT_NE(log.find("16 vs 20"), std::string::npos);

    // A record count beyond the frame: refused, the connection goes on.
    send(setTraceFrame({traceRecord(0, 3, 1, "x.trc")}, 1));
    EXPECT_EQ(receive(4), Bytes(4, 0));
    EXPECT_EQ(state(), (uint32_t)GALV_STATE_RUNNING);

    // A set-trace frame longer than all loaded watches: four zero bytes and the connection ends.
    // (Only its head is sent: the refusal comes from the length word alone.)
    Bytes big = setTraceFrame({traceRecord(0, 3, 1, "a"), traceRecord(1, 3, 1, "b"), traceRecord(1, 3, 1, "c")});
    big.resize(8);
    send(big);
    EXPECT_EQ(receive(4), Bytes(4, 0));
    EXPECT_TRUE(closedByServer());
    EXPECT_NE(readFile(env->logPath).find("816 vs 548"), std::string::npos);
}

TEST_F(Control, PeerStallingInsideAFrameIsDropped) {
    // The command word and half of the length: the wait for the rest is bounded.
    Bytes f = word(GALV_CTRL_SET_LOGGING);
    f.push_back(0);
    f.push_back(0);
    send(f);
    EXPECT_TRUE(closedByServer());
}

TEST_F(Control, TraceSettingsStoredTrimmedAndReturned) {
    InitMapAdapterTraceFlags();
    send(setTraceFrame({traceRecord(0, 3, 2, "  trace_*.txt \t"), traceRecord(5000, 3, 1, "ignored.trc")}));
    ASSERT_EQ(receive(4), word(GALV_CTRL_SET_TRACE));
    send(word(GALV_CTRL_GET_TRACE));
    Bytes r = receive(12 + 2 * 268);
    ASSERT_EQ(r.size(), 12u + 2 * 268);
    EXPECT_EQ(get32(r, 0), 6u);
    EXPECT_EQ(get32(r, 4), 12u + 2 * 268);
    EXPECT_EQ(get32(r, 8), 2u);
    EXPECT_EQ(get32(r, 12), 0u);
    EXPECT_EQ(r[16], 3);
    EXPECT_EQ(r[17], 2);
    EXPECT_STREQ(reinterpret_cast<const char *>(&r[18]), "trace_*.txt");
    EXPECT_EQ(get32(r, 12 + 268), 1u);
    EXPECT_EQ(r[12 + 268 + 4], 1); // watch 1 keeps its start value
    EXPECT_STREQ(ttr[0].mat.szTraceFile, "trace_*.txt");

    // Names that would leave the map's directory are refused and change nothing.
    for (const char *bad : {"../escape.trc", "/tmp/abs.trc", "sub/dir.trc", ".."}) {
        send(setTraceFrame({traceRecord(1, 3, 1, bad)}));
        EXPECT_EQ(receive(4), Bytes(4, 0)) << bad;
        EXPECT_EQ(ttr[1].mat.bTraceMode, 1) << bad;
        EXPECT_STREQ(ttr[1].mat.szTraceFile, "") << bad;
    }
    // A name filling the whole field is cut at its last byte.
    send(setTraceFrame({traceRecord(1, 3, 1, std::string(262, 'n'))}));
    ASSERT_EQ(receive(4), word(GALV_CTRL_SET_TRACE));
    EXPECT_EQ(strlen(ttr[1].mat.szTraceFile), 261u);
}

TEST_F(Control, FramesInPiecesAndUnansweredCommands) {
    uint16_t saved[3];
    memcpy(saved, loggingFlags, sizeof saved);
    // Commands 9, 10 and unknown values get no answer; the next answer is the state's.
    send(word(9));
    send(word(10));
    send(word(777));
    EXPECT_EQ(state(), (uint32_t)GALV_STATE_RUNNING);
    // A frame split across several sends is put together.
    Bytes f = loggingFrame(20, 0x3F, 0x3F, 0x3F);
    for (size_t at = 0; at < f.size(); at += 3) {
        Bytes piece(f.begin() + at, f.begin() + std::min(f.size(), at + 3));
        send(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(receive(4), word(GALV_CTRL_SET_LOGGING));
    EXPECT_EQ(state(), (uint32_t)GALV_STATE_RUNNING);
    memcpy(loggingFlags, saved, sizeof saved);
}

TEST(ControlHelpers, RemoveStartEndSpacesAndNames) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"  a b  ", "a b"}, {"\t\n", ""}, {"", ""}, {"x", "x"}, {" \vy", "y"}};
    for (const Case &c : cases) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_STREQ(removeStartEndSpaces(buf), c.out);
    }
    EXPECT_TRUE(galvTraceFileNameAllowed(""));
    EXPECT_TRUE(galvTraceFileNameAllowed("trace_*.txt"));
    EXPECT_FALSE(galvTraceFileNameAllowed("a/b"));
    EXPECT_FALSE(galvTraceFileNameAllowed(".."));
    EXPECT_FALSE(galvTraceFileNameAllowed(nullptr));
}

} // namespace
