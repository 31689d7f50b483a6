// The control service of a whole launcher process: state, pause (a dropped file waits), resume
// (it runs), stop by command and SIGUSR1 during a pause. Integers on the wire are big-endian.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "services_support.h"

using namespace lvxtest;

namespace {

// Holds one loopback connection for the whole test. Commands go strictly one at a time: each sends
// four bytes and reads its four-byte answer before the next may start, so answers can't be mixed
// up.
class ControlClient {
public:
    explicit ControlClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            // A value of -1 makes connected() report the failure and stops the destructor from
            // closing the descriptor a second time.
            fd_ = -1;
        }
    }
    ~ControlClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    // Sends one command word and reads the 4-byte answer; -1 when none comes within 20 s.
    long long command(uint32_t word) {
        uint32_t n = htonl(word);
        // With MSG_NOSIGNAL, a launcher that has already closed the connection causes an error
        // return instead of a SIGPIPE that would end the test process.
        if (send(fd_, &n, 4, MSG_NOSIGNAL) != 4) return -1;
        uint8_t got[4];
        size_t have = 0;
        // TCP may deliver the four bytes in pieces, so reading goes on until all are there. The 20
        // s limit applies to each wait. A recv of 0 means the other side closed the connection.
        while (have < 4) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return -1;
            ssize_t r = recv(fd_, got + have, 4 - have, 0);
            if (r <= 0) return -1;
            have += static_cast<size_t>(r);
        }
        uint32_t v;
        memcpy(&v, got, 4);
        // The unsigned value is widened to long long, so even an answer of 0xFFFFFFFF stays
        // positive and can't be taken for the -1 of a failure.
        return ntohl(v);
    }

private:
    int fd_ = -1;
};

constexpr uint32_t kStop = 1, kPause = 2, kResume = 3, kState = 4;
// These are answers to kState and not commands, although the numbers overlap: 3 is sent as resume
// but received as paused. The other commands are answered with their own number.
constexpr long long kPaused = 3, kRunning = 4;

class ControlRun : public ServiceRun {
protected:
    void startCopy() {
        writeMap("copy.qmc", "map copy\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\ncopy 1 1\n");
        ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n"
                                          "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n",
                                          "[Launcher]\nDebugLog=trace.log\nLogInfo=1\n"));
        // The client connects once without retrying, so the port has to be open before a test
        // creates it.
        ASSERT_TRUE(home_.waitForPort(home_.controlPort(), 30));
    }
    bool waitForState(ControlClient &c, long long state, int seconds = 30) {
        return waitUntil([&] { return c.command(kState) == state; }, seconds);
    }
};

TEST_F(ControlRun, PauseHoldsADroppedFileResumeRunsItAndStopEndsTheLauncher) {
    ASSERT_NO_FATAL_FAILURE(startCopy());
    ControlClient c(home_.controlPort());
    ASSERT_TRUE(c.connected());
    // The message sends the command again, so it prints the state at that moment, which may be
    // newer than the last one polled.
    EXPECT_TRUE(waitForState(c, kRunning)) << c.command(kState);

    // The echoed word only acknowledges the command. The pause itself finishes later, hence the
    // separate wait for kPaused.
    EXPECT_EQ(c.command(kPause), kPause);
    ASSERT_TRUE(waitForState(c, kPaused)) << c.command(kState) << readFile(home_.path("trace.log")) << diagnostics();
    const std::string trace = home_.path("trace.log");
    EXPECT_TRUE(waitForText(trace, "completed", 10)) << readFile(trace);
    EXPECT_GE(countOf(readFile(trace), "LVXLN2126I"), 2u) << readFile(trace);

    drop("data/in/a.txt", "abc");
    usleep(2500 * 1000); // time enough for a wrongly started run to show
    EXPECT_FALSE(fileExists(home_.path("data/out/a.txt")));
    EXPECT_EQ(c.command(kState), kPaused);

    // The file is not dropped again: the one that arrived during the pause must be picked up now.
    EXPECT_EQ(c.command(kResume), kResume);
    EXPECT_TRUE(waitForState(c, kRunning)) << c.command(kState);
    EXPECT_TRUE(waitForContent("data/out/a.txt", "abc")) << diagnostics();

    EXPECT_EQ(c.command(kStop), kStop);
    EXPECT_EQ(home_.wait(60), 0) << diagnostics();
}

TEST_F(ControlRun, APauseRightAfterStartCompletesAndTheResumedLauncherRuns) {
    ASSERT_NO_FATAL_FAILURE(startCopy());
    ControlClient c(home_.controlPort());
    ASSERT_TRUE(c.connected());
    // Sent without first waiting for kRunning, so the pause may arrive while the launcher is still
    // starting up.
    EXPECT_EQ(c.command(kPause), kPause);
    ASSERT_TRUE(waitForState(c, kPaused)) << c.command(kState) << readFile(home_.path("trace.log")) << diagnostics();
    EXPECT_EQ(c.command(kResume), kResume);
    EXPECT_TRUE(waitForState(c, kRunning)) << c.command(kState);
    drop("data/in/b.txt", "bbb");
    EXPECT_TRUE(waitForContent("data/out/b.txt", "bbb")) << diagnostics();
}

TEST_F(ControlRun, Sigusr1DuringAPauseStopsTheLauncher) {
    ASSERT_NO_FATAL_FAILURE(startCopy());
    ControlClient c(home_.controlPort());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.command(kPause), kPause);
    ASSERT_TRUE(waitForState(c, kPaused)) << c.command(kState) << readFile(home_.path("trace.log")) << diagnostics();
    home_.signal(SIGUSR1);
    EXPECT_EQ(home_.wait(60), 0) << diagnostics();
    // The file holds two bytes, the digit and a null. The null is added as a character because a
    // string built from a literal would stop in front of it.
    EXPECT_EQ(readFile(home_.path(".launcherExitStatus")), std::string("0") + '\0');
}

} // namespace
