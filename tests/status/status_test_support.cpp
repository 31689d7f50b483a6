/*
 * Prepares the process once for all service tests and connects each test to a service routine over
 * loopback. The environment loads the messages, opens a trace log in a temporary directory, fills
 * three watches and only then initialises the service tables from that state. A Connection makes
 * both ends of a TCP link on the calling thread, then gives the accepted end to the routine on a
 * thread of its own. The watches and service globals are shared, so a change made by one test
 * stays until something resets it.
 */
#include "status_test_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/trace_log.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"
#include "status/event_tables.h"
#include "status/service_listeners.h"
#include "core/status_record.h"

namespace stattest {

EVENT_TRIGGER events[3];
MAPINPUTCARDS inputs[3];
MAPOUTPUTCARDS outputs[1];

// The length word is not computed: callers pass it as the first word, which lets them send a wrong
// one. frame({8, type}) gives eight bytes.
Bytes frame(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words) put32(b, w);
    return b;
}

namespace {

// se.ppEvents takes the address of a pointer, so this one needs static lifetime.
EVENT_TRIGGER *cell = events;

class StatusEnv : public ::testing::Environment {
public:
    std::string dir;

    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lvxstatXXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl then
        // holds the real name.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // A bundle directory already set in the environment wins. It must be settled before
        // init_lumoICU looks for the messages.
        if (!getenv("LVX_BUNDLE_DIR")) setenv("LVX_BUNDLE_DIR", (std::string(LVX_LIB_DIR) + "/lumores").c_str(), 0);
        ASSERT_EQ(init_lumoICU(), 1) << "message bundle not found";
        InitLogMsgs();
        flog = fopen((dir + "/trace.log").c_str(), "a+");
        ASSERT_NE(flog, nullptr);
        blumoLogClosed = 0;
        snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s", dir.c_str());
        // Three watches: 0 with two inputs and one output, 1 with one input, 2 with no cards.
        memset(events, 0, sizeof events);
        memset(inputs, 0, sizeof inputs);
        memset(outputs, 0, sizeof outputs);
        const char *maps[3] = {"/maps/orders.mmc", "/maps/billing.mmc", "/maps/empty.mmc"};
        const char *components[3] = {"Orders", "Billing", "Empty"};
        for (int i = 0; i < 3; ++i) {
            snprintf(events[i].szMapFile, sizeof events[i].szMapFile, "%s", maps[i]);
            snprintf(events[i].szComponent, sizeof events[i].szComponent, "%s", components[i]);
        }
        events[0].wNumInputs = 2;
        events[0].wNumOutputs = 1;
        events[0].pInputCards = inputs;
        events[0].pOutputCards = outputs;
        events[0].tt.wInterval = 15;
        events[0].tt.wIntervalUnit = 2;
        inputs[0].bTrigger = 1;
        snprintf(inputs[0].szCardName, sizeof inputs[0].szCardName, "/in/orders.txt");
        snprintf(inputs[1].szCardName, sizeof inputs[1].szCardName, "/in/prices.txt");
        snprintf(outputs[0].szCardName, sizeof outputs[0].szCardName, "/out/result.txt");
        events[1].wNumInputs = 1;
        // The three input cards share one array: the first two belong to watch 0 and the third to
        // watch 1.
        events[1].pInputCards = inputs + 2;
        snprintf(inputs[2].szCardName, sizeof inputs[2].szCardName, "/in/billing.txt");
        se.ppEvents = &cell;
        se.dwCount = 3;
        // Runs after se and the cards are filled, so the service setup finds all three watches.
        // The two buffers are checked before the remaining steps go on.
        InitSocketStuff();
        ASSERT_NE(lpMonitorBuf, nullptr);
        ASSERT_NE(pesi, nullptr);
        InitStartBuf();
        DoStat(GALV_STAT_INIT, 0, nullptr);
    }

    void TearDown() override {
        // The log is shut down before its directory is removed.
        TerminateLUMOLog();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
};

::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new StatusEnv);

} // namespace

// The backlog lets connect complete before accept is called, so one thread can do both without
// blocking itself. The listener is needed for this single connection and closed straight after.
Connection::Connection(void *(*routine)(void *), int receiveBuffer) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof a;
    // The address was bound with port 0, so the kernel picked a free port and connect has to learn
    // it from here.
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because TCP settles its window scaling during the handshake.
    if (receiveBuffer > 0) setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int accepted = accept(listener, nullptr, nullptr);
    close(listener);
    EXPECT_GE(accepted, 0);
    EnterCriticalSection(&gmtThreadCount);
    // Raised before the thread exists, so the routine finds itself counted from its first
    // statement.
    gnAdminThreadNo = gnAdminThreadNo + 1;
    LeaveCriticalSection(&gmtThreadCount);
    // The descriptor goes on the heap because the thread can outlive this constructor. The block
    // passes to the routine and is not freed here.
    int *arg = static_cast<int *>(malloc(sizeof(int)));
    *arg = accepted;
    server = std::thread([routine, arg] { routine(arg); });
}

Connection::~Connection() {
    // Closing the client first gives the routine an end of stream to return on; joining first
    // could wait forever.
    if (client >= 0) close(client);
    if (server.joinable()) server.join();
}

void Connection::send(const Bytes &b) const {
    // With MSG_NOSIGNAL a connection closed by the server is a failed assertion, not a SIGPIPE
    // that ends the test process.
    ASSERT_EQ(::send(client, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size());
}

Bytes Connection::receive(size_t n) const {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
        pollfd p{client, POLLIN, 0};
        // Ten seconds is the limit for each wait, not for the whole call. A time-out yields the
        // bytes received so far, so callers check the size.
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t r = recv(client, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

bool Connection::closedByServer() const {
    pollfd p{client, POLLIN, 0};
    // Silence for ten seconds counts as still open, and so does a data byte, which is consumed.
    if (poll(&p, 1, 10000) <= 0) return false;
    // A close with unread request bytes arrives as a reset.
    char c;
    ssize_t r = recv(client, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

} // namespace stattest
