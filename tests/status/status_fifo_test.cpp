// FIFO status service: GalvStatPipeProc served on its own thread in a temporary home directory,
// with clients that make their own FIFOs and ask through LSTATUS_FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "runtime/env_settings.h"
#include "status/status_fifo.h"
#include "core/status_record.h"

namespace {

class StatusFifo : public ::testing::Test {
protected:
    std::string home, data;
    std::thread server;

    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lvxfifoXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        home = tmpl;
        data = home + "/data";
        snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s", home.c_str());
        gnStopLauncher = 0;
        DoStat(GALV_STAT_INIT, 0, nullptr);
        DoStat(GALV_STAT_WATCHES, 42, nullptr);
        EnterCriticalSection(&gmtThreadCount);
        gnAdminThreadNo = gnAdminThreadNo + 1;
        LeaveCriticalSection(&gmtThreadCount);
        server = std::thread([] { GalvStatPipeProc(nullptr); });
        // The server FIFO exists once the thread made it.
        struct stat st;
        for (int i = 0; i < 500 && stat((data + "/LSTATUS_FIFO").c_str(), &st) != 0; ++i) usleep(10 * 1000);
        ASSERT_TRUE(S_ISFIFO(st.st_mode));
    }

    void TearDown() override {
        // The service sees the stop flag after its next read: one more request wakes it.
        gnStopLauncher = 1;
        request("stop", 0);
        if (server.joinable()) server.join();
        gnStopLauncher = 0;
        std::string cmd = "rm -rf '" + home + "'";
        (void)!system(cmd.c_str());
    }

    // A client's FIFO, opened for reading.
    int client(const std::string &name) {
        std::string path = data + "/" + name;
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }

    void request(const std::string &name, int32_t command) {
        unsigned char r[GALV_FIFO_REQUEST] = {0};
        memcpy(r, name.data(), std::min<size_t>(name.size(), GALV_FIFO_NAME_FIELD - 1));
        memcpy(r + GALV_FIFO_NAME_FIELD, &command, 4);
        int fd = open((data + "/LSTATUS_FIFO").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, r, sizeof r), (ssize_t)sizeof r);
        close(fd);
    }

    // The record written to fd, or an empty string when none arrives within a bounded wait.
    static std::string answer(int fd, int ms = 10000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        GalvStatRecord r;
        if (read(fd, &r, sizeof r) != (ssize_t)sizeof r) return {};
        return std::string(reinterpret_cast<const char *>(&r), sizeof r);
    }

    static void expectRecord(const std::string &a) {
        ASSERT_EQ(a.size(), 124u);
        GalvStatRecord r;
        memcpy(&r, a.data(), sizeof r);
        EXPECT_EQ(r.dwSize, 124u);
        EXPECT_EQ(r.dwWatches, 42u);
    }
};

TEST_F(StatusFifo, TwoClientsServedThirdRefusedUntilOneLeaves) {
    int a = client("mon_a"), b = client("mon_b"), c = client("mon_c");
    request("mon_a", GALV_FIFO_SEND_STATUS);
    expectRecord(answer(a));
    request("mon_b", GALV_FIFO_SEND_STATUS);
    expectRecord(answer(b));
    request("mon_a", GALV_FIFO_SEND_STATUS); // a registered client is answered again
    expectRecord(answer(a));
    request("mon_c", GALV_FIFO_SEND_STATUS); // a third is refused
    request("mon_b", GALV_FIFO_SEND_STATUS); // served after the refusal: the refusal wrote nothing
    expectRecord(answer(b));
    pollfd p{c, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    request("mon_a", GALV_FIFO_LEAVE);
    request("mon_c", GALV_FIFO_SEND_STATUS);
    expectRecord(answer(c));
    close(a);
    close(b);
    close(c);
}

TEST_F(StatusFifo, ClientWhoseFifoWentIsDropped) {
    int a = client("gone"), b = client("stays");
    request("gone", GALV_FIFO_SEND_STATUS);
    expectRecord(answer(a));
    request("stays", GALV_FIFO_SEND_STATUS);
    expectRecord(answer(b));
    close(a);
    ASSERT_EQ(unlink((data + "/gone").c_str()), 0);
    int c = client("third"); // takes the freed slot at the next request
    request("third", GALV_FIFO_SEND_STATUS);
    expectRecord(answer(c));
    close(b);
    close(c);
}

TEST_F(StatusFifo, NamesOutsideTheDirectoryAreNotOpened) {
    std::string outside = home + "/outside";
    ASSERT_EQ(mkfifo(outside.c_str(), 0600), 0);
    int o = open(outside.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(o, 0);
    request("../outside", GALV_FIFO_SEND_STATUS);
    // A plain regular file is not a FIFO either.
    close(open((data + "/plain").c_str(), O_CREAT | O_WRONLY, 0600));
    request("plain", GALV_FIFO_SEND_STATUS);
    int a = client("real");
    request("real", GALV_FIFO_SEND_STATUS);
    expectRecord(answer(a));
    pollfd p{o, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    struct stat st;
    ASSERT_EQ(stat((data + "/plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    close(a);
    close(o);
}

} // namespace
