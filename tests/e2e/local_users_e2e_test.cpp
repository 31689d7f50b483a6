// A second local user against the launcher: links planted in drop-box directories, the shared
// memory, semaphores and files the launcher makes, fixed names in a shared temporary directory,
// and its control service. The attacker runs as another user in a forked child; the launcher runs
// as root (the tests' own user) or as a user of its own. Without root no second user can be had,
// and the tests say so and skip.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher_run_test.h"
#include "local_users.h"
#include "reliability_support.h"

namespace {

using lvxtest::fileExists;
using lvxtest::LocalUser;
using lvxtest::pollUntil;
using lvxtest::readFile;
using lvxtest::runAsUser;
using lvxtest::writeFile;

[[maybe_unused]] mode_t modeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

[[maybe_unused]] uid_t ownerOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class LocalUsers : public lvxtest::LauncherRunTest {
protected:
    void SetUp() override {
        LauncherRunTest::SetUp();
        std::string why;
        if (!lvxtest::ensureLocalUser(lvxtest::kOtherUser, &other_, &why) ||
            !lvxtest::ensureLocalUser(lvxtest::kOwnerUser, &owner_, &why))
            GTEST_SKIP() << why;
        // Other users may pass through to the directories a test opens to them.
        chmod((home_.home() + "/..").c_str(), 0755);
        chmod(home_.home().c_str(), 0755);
        chmod(home_.path("data").c_str(), 0755);
    }
    std::string report() const { return readFile(home_.path("launcher.txt")); }
    // As the attacker: writes content beside dir/name and renames it in, so it arrives complete.
    static int dropAs(const LocalUser &user, const std::string &dir, const std::string &name,
                      const std::string &content) {
        return runAsUser(user, [&] {
            const std::string staged = dir + "/." + name + ".part";
            int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return 1;
            close(fd);
            return rename(staged.c_str(), (dir + "/" + name).c_str()) == 0 ? 0 : 2;
        });
    }
    LocalUser owner_, other_;
};

const char kCopyMap[] = "map copy\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\ncopy 1 1\n";

// Drop-box directories anyone may write: another user links an output's name to the owner's
// private file and drops the input. The run never writes through the link; the input stays.
TEST_F(LocalUsers, AnAppendingOutputIsNeverWrittenThroughALinkPlantedInItsDirectory) {
    writeMap("copy.qmc", kCopyMap);
    const std::string secret = home_.home() + "/../profile";
    writeFile(secret, "PRIVATE\n");
    chmod(secret.c_str(), 0600);
    for (const char *d : {"data/in", "data/out"}) chmod(home_.path(d).c_str(), 01777);
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch app\n  map maps/copy.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1 delete=delete\n"
                                      "  output file ../data/out/*.txt append=1\n",
                                      "[Launcher]\nLauncherLog=E=launcher.txt\n"));
    ASSERT_EQ(runAsUser(other_, [&] { return symlink(secret.c_str(), home_.path("data/out/x.txt").c_str()); }), 0);
    ASSERT_EQ(dropAs(other_, home_.path("data/in"), "x.txt", "echo owned\n"), 0);
    // Ended either way: refused (a map error) or run (its input deleted).
    ASSERT_TRUE(pollUntil([&] { return report().find("MAP ERROR") != std::string::npos ||
                                       !fileExists(home_.path("data/in/x.txt")); }, 30))
        << diagnostics()
        << home_.output();
    EXPECT_EQ(readFile(secret), "PRIVATE\n");
    EXPECT_NE(report().find("data/out/x.txt is a symbolic link"), std::string::npos) << report();
    EXPECT_EQ(readFile(home_.path("data/in/x.txt")), "echo owned\n");
    // The owner's own appends go on as before.
    writeFile(home_.path("data/out/y.txt"), "A");
    drop("data/in/y.txt", "B");
    EXPECT_TRUE(waitForContent("data/out/y.txt", "AB")) << diagnostics();
    EXPECT_EQ(readFile(secret), "PRIVATE\n");
}

} // namespace
