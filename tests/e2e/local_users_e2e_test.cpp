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

// Semaphore sets are keyed by the temporary directory's inode, which a directory removed earlier
// may have had: a set such a run left behind, with no process counted in (the counter back at
// 10000), is removed so that the launcher under test makes its own.
void removeLeftSets(const std::string &tmp) {
    for (int project = 711; project <= 715; ++project) {
        const int set = semget(ftok(tmp.c_str(), project), 0, 0);
        if (set >= 0 && semctl(set, 1, GETVAL) == 10000) semctl(set, 0, IPC_RMID);
    }
}

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LocalUsers : public lvxtest::LauncherRunTest {
protected:
    void SetUp() override {
        LauncherRunTest::SetUp();
        removeLeftSets(home_.tmp());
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

// File locking on (the registry in shared memory) while it lives.
struct FileLocking {
    FileLocking() { setenv("LVX_FILE_LOCKING", "TRUE", 1); }
    ~FileLocking() { unsetenv("LVX_FILE_LOCKING"); }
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


// With file locking, the registry's segment, its files and its semaphores are the launcher's own
// user's: another user can neither attach the segment nor write the files nor take the lock.
TEST_F(LocalUsers, TheRegistryIsTheLaunchersOwnUsersAlone) {
    writeMap("copy.qmc", kCopyMap);
    chmod(home_.tmp().c_str(), 01777); // a temporary directory every user shares
    home_.runAs(owner_.uid, owner_.gid);
    FileLocking locking;
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n"));
    const std::string idFile = home_.tmp() + "/.galvShm", pidFile = home_.tmp() + "/.galvPid";
    ASSERT_TRUE(pollUntil([&] { return readFile(idFile).size() >= 30; }, 10));
    for (const std::string &f : {idFile, pidFile}) {
        EXPECT_EQ(modeOf(f), 0600u) << f;
        EXPECT_EQ(ownerOf(f), owner_.uid) << f;
    }
    const int segment = atoi(readFile(idFile).substr(18, 11).c_str());
    ASSERT_GT(segment, 0) << readFile(idFile);
    const key_t lockKey = ftok(home_.tmp().c_str(), 711);
    // Each step the attacker tries, with the bit it reports when the step got through.
    const int reached = runAsUser(other_, [&] {
        int got = 0;
        void *at = shmat(segment, nullptr, 0);
        if (at != reinterpret_cast<void *>(-1)) {
            memset(at, 0xEE, 4096);
            got |= 1;
        }
        for (const std::string &f : {idFile, pidFile})
            if (open(f.c_str(), O_WRONLY) >= 0) got |= 2;
        int set = semget(lockKey, 0, 0);
        struct sembuf take = {0, -1, IPC_NOWAIT | SEM_UNDO};
        if (set >= 0 && semop(set, &take, 1) == 0) got |= 4;
        return got;
    });
    EXPECT_EQ(reached, 0) << "1: segment attached, 2: file opened for writing, 4: lock taken";
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(segment, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    drop("data/in/a.txt", "runs on");
    EXPECT_TRUE(waitForContent("data/out/a.txt", "runs on")) << diagnostics();
}

// What another user made in advance under the registry's names is refused at start-up with a
// message naming it, instead of being shared with that user.
struct PlantedCase {
    const char *name;
    const char *named; // what the launcher's message must name
    void (*plant)(const std::string &tmp);
};

const PlantedCase kPlanted[] = {
    {"IdFile", ".galvShm",
     [](const std::string &tmp) {
         int fd = open((tmp + "/.galvShm").c_str(), O_RDWR | O_CREAT, 0666);
         fchmod(fd, 0666);
         close(fd);
     }},
    {"PidFile", ".galvPid",
     [](const std::string &tmp) {
         int fd = open((tmp + "/.galvPid").c_str(), O_RDWR | O_CREAT, 0666);
         fchmod(fd, 0666);
         close(fd);
     }},
    {"LockSemaphores", "semaphore set with key",
     [](const std::string &tmp) { semget(ftok(tmp.c_str(), 711), 3, IPC_CREAT | 0666); }},
};

class PlantedRegistry : public LocalUsers, public ::testing::WithParamInterface<PlantedCase> {
protected:
    void TearDown() override {
        int set = semget(ftok(home_.tmp().c_str(), 711), 0, 0);
        if (set >= 0) semctl(set, 0, IPC_RMID);
        LocalUsers::TearDown();
    }
};

TEST_P(PlantedRegistry, IsRefusedAtStartUpWithAMessageNamingIt) {
    const PlantedCase &c = GetParam();
    writeMap("copy.qmc", kCopyMap);
    chmod(home_.tmp().c_str(), 01777);
    home_.writeIni("[Launcher]\n");
    home_.writeSystem("test", "system s\nwatch copy\n  map maps/copy.qmc\n"
                              "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n");
    ASSERT_EQ(runAsUser(other_, [&] { c.plant(home_.tmp()); return 0; }), 0);
    FileLocking locking;
    std::string output;
    const int status = home_.runAnother(60, &output);
    EXPECT_NE(status, -1) << "still running: " << output;
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find(c.named), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Objects, PlantedRegistry, ::testing::ValuesIn(kPlanted),
                         [](const auto &info) { return std::string(info.param.name); });

// A process of the launcher's own user that holds the registry's lock and never gives it back
// stops a start-up after a bounded wait, with a message, instead of hanging it.
TEST_F(LocalUsers, AProcessLockHeldForGoodEndsTheWaitWithAMessage) {
    writeMap("copy.qmc", kCopyMap);
    home_.writeIni("[Launcher]\n");
    home_.writeSystem("test", "system s\nwatch copy\n  map maps/copy.qmc\n"
                              "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n");
    // The set as an open holder leaves it: lock taken (0), one process counted in, guard free.
    const int set = semget(ftok(home_.tmp().c_str(), 711), 3, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(set, 0) << strerror(errno);
    ASSERT_EQ(semctl(set, 0, SETVAL, 0), 0);
    ASSERT_EQ(semctl(set, 1, SETVAL, 9999), 0);
    FileLocking locking;
    std::string output;
    const int status = home_.runAnother(90, &output);
    semctl(set, 0, IPC_RMID);
    EXPECT_NE(status, -1) << "still waiting for the lock";
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("waiting for the process lock"), std::string::npos) << output;
}

// Another user's things under the launcher's fixed names in a shared temporary directory never
// stop its start-up nor receive its records: the launcher writes a file of its own instead.
struct AbortLogCase {
    const char *name;
    bool byRoot; // planted by root instead of the attacker
    void (*plant)(const std::string &path, const std::string &ownersFile);
};

const AbortLogCase kAbortLogs[] = {
    {"Directory", false, [](const std::string &p, const std::string &) { mkdir(p.c_str(), 0777); }},
    {"Fifo", false, [](const std::string &p, const std::string &) { mkfifo(p.c_str(), 0666); }},
    {"OthersFile", false,
     [](const std::string &p, const std::string &) {
         int fd = open(p.c_str(), O_RDWR | O_CREAT, 0666);
         fchmod(fd, 0666);
         close(fd);
     }},
    {"RootsFile", true, [](const std::string &p, const std::string &) { close(open(p.c_str(), O_RDWR | O_CREAT, 0644)); }},
    {"LinkToTheOwnersFile", false,
     [](const std::string &p, const std::string &ownersFile) { symlink(ownersFile.c_str(), p.c_str()); }},
};

class ForeignAbortLog : public LocalUsers, public ::testing::WithParamInterface<AbortLogCase> {};

TEST_P(ForeignAbortLog, NeitherStopsTheStartNorGetsTheLaunchersRecords) {
    const AbortLogCase &c = GetParam();
    writeMap("copy.qmc", kCopyMap);
    chmod(home_.tmp().c_str(), 01777);
    const std::string privateFile = home_.path("data/private");
    writeFile(privateFile, "mine");
    home_.runAs(owner_.uid, owner_.gid);
    const std::string planted = home_.tmp() + "/lvxAbort.log";
    if (c.byRoot)
        c.plant(planted, privateFile);
    else
        ASSERT_EQ(runAsUser(other_, [&] { c.plant(planted, privateFile); return 0; }), 0);
    struct stat before;
    ASSERT_EQ(lstat(planted.c_str(), &before), 0);
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n"));
    drop("data/in/a.txt", "started");
    EXPECT_TRUE(waitForContent("data/out/a.txt", "started")) << diagnostics();
    EXPECT_NE(home_.output().find(planted), std::string::npos) << home_.output();
    struct stat after;
    ASSERT_EQ(lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(after.st_size, 0);
    }
    EXPECT_EQ(readFile(privateFile), "mine");
    // The one the launcher writes instead is its own user's, and no one else's to read.
    std::string own, names;
    for (const auto &n : lvxtest::listDirectory(home_.tmp())) {
        if (n.rfind("lvxAbort.log.", 0) == 0) own = home_.tmp() + "/" + n;
        names += n + " ";
    }
    ASSERT_FALSE(own.empty()) << names;
    EXPECT_EQ(ownerOf(own), owner_.uid);
    EXPECT_EQ(modeOf(own) & 077, 0u);
}

INSTANTIATE_TEST_SUITE_P(Planted, ForeignAbortLog, ::testing::ValuesIn(kAbortLogs),
                         [](const auto &info) { return std::string(info.param.name); });

// The debug file of a map run from a terminal follows the user's umask like every file of the
// launcher's, and one that another user made in advance under its name gets nothing.
TEST_F(LocalUsers, TheConsolesDebugFileIsItsUsersOwn) {
    const std::string dir = home_.home() + "/../console";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/tmp").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir + "/tmp").c_str(), 01777), 0);
    writeFile(dir + "/copy.qmc", "map copy\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n");
    writeFile(dir + "/in.txt", "console");
    ASSERT_EQ(chown(dir.c_str(), owner_.uid, owner_.gid), 0);
    const std::string foreign = dir + "/tmp/ioDebug.log";
    auto runConsole = [&](const std::string &tmp) {
        return runAsUser(owner_, [&] {
            umask(077);
            setenv("LVX_TMP_DIR", tmp.c_str(), 1);
            setenv("LVX_HOME_DIR", dir.c_str(), 1);
            setenv("LVX_DEBUG", "TRUE", 1);
            if (chdir(dir.c_str()) != 0) return 1;
            std::string out;
            return lvxtest::runProgram({std::string(LVX_BIN_DIR) + "/lvxrun", "copy.qmc"}, &out);
        });
    };
    // A private temporary directory first: the file is made 0600 under umask 077.
    const std::string own = dir + "/owntmp";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), owner_.uid, owner_.gid), 0);
    ASSERT_EQ(runConsole(own), 0);
    ASSERT_TRUE(fileExists(own + "/ioDebug.log"));
    EXPECT_EQ(modeOf(own + "/ioDebug.log"), 0600u);
    // Then the shared one, where the attacker has made the name ready for the records.
    ASSERT_EQ(runAsUser(other_, [&] {
                  int fd = open(foreign.c_str(), O_RDWR | O_CREAT, 0666);
                  return fd >= 0 && fchmod(fd, 0666) == 0 ? 0 : 1;
              }),
              0);
    ASSERT_EQ(runConsole(dir + "/tmp"), 0);
    struct stat st;
    ASSERT_EQ(stat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << readFile(foreign);
}

// Each launcher with debugging removes the semaphore sets it made when it stops cleanly, so
// that they do not pile up, one per temporary directory, until the system runs out.
TEST_F(LocalUsers, ACleanStopLeavesNoSemaphoreSetBehind) {
    writeMap("copy.qmc", kCopyMap);
    home_.runAs(owner_.uid, owner_.gid);
    FileLocking locking;
    ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n"
                                      "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n"));
    drop("data/in/a.txt", "one run");
    EXPECT_TRUE(waitForContent("data/out/a.txt", "one run")) << diagnostics();
    for (int project : {711, 712, 715})
        EXPECT_GE(semget(ftok(home_.tmp().c_str(), project), 0, 0), 0) << "project " << project << " while running";
    home_.signal(SIGUSR1);
    ASSERT_EQ(home_.wait(60), 0) << home_.output();
    for (int project : {711, 712, 715}) {
        const int left = semget(ftok(home_.tmp().c_str(), project), 0, 0);
        EXPECT_EQ(left, -1) << "project " << project;
        if (left >= 0) semctl(left, 0, IPC_RMID);
    }
}

const char kCopyWatch[] = "system s\nwatch copy\n  map maps/copy.qmc\n"
                          "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n";
constexpr uint32_t kRunning = 4;

// Once the control service reports the launcher running (it reports its start-up before).
bool runningState(int port) {
    uint32_t state = 0;
    return pollUntil([&] { return lvxrel::controlState(port, &state, 5) && state == kRunning; }, 30);
}

// A client of another user that sends a changing command and closes its socket at once leaves an
// entry without an owner (uid 0, inode 0) in the kernel's table: it must not pass for root.
TEST_F(LocalUsers, AChangingCommandFromASocketClosedAtOnceIsRefused) {
    writeMap("copy.qmc", kCopyMap);
    ASSERT_NO_FATAL_FAILURE(startWith(kCopyWatch, "[Launcher]\nDebugLog=trace.log\nLogError=1\nLogInfo=1\n"));
    const std::string trace = home_.path("trace.log");
    ASSERT_TRUE(runningState(home_.controlPort()));
    size_t refused = 0;
    for (uint32_t command : {2u, 2u, 2u, 1u, 1u}) {
        SCOPED_TRACE(testing::Message() << "command " << command << " after " << refused << " refusals");
        ASSERT_EQ(runAsUser(other_, [&] {
                      int s = lvxrel::connectTo(home_.controlPort());
                      const auto frame = lvxrel::be32({command});
                      bool sent = s >= 0 && lvxrel::sendAll(s, frame.data(), frame.size());
                      close(s);
                      return sent ? 0 : 1;
                  }),
                  0);
        uint32_t state = 0;
        // Ended either way: refused (traced) or taken (paused, or stopping).
        ASSERT_TRUE(pollUntil([&] {
            return countOf(readFile(trace), "LVXLN4133") > refused || !home_.running() ||
                   (lvxrel::controlState(home_.controlPort(), &state, 5) && state != kRunning);
        }, 30)) << readFile(trace);
        ASSERT_TRUE(home_.running());
        ASSERT_TRUE(lvxrel::controlState(home_.controlPort(), &state, 10));
        EXPECT_EQ(state, kRunning);
        ++refused;
    }
    // Each refused, whether the launcher looked before the close (the attacker's own user) or after
    // it (an unknown user); on a machine as busy as ours most looks come after.
    EXPECT_EQ(countOf(readFile(trace), "LVXLN4133"), 5u) << readFile(trace);
}

// Another user's idle control connections neither hold the service for good nor keep the
// launcher's own user and root out of it: they end after the idle time-out, and those two are
// served over the connection limit.
TEST_F(LocalUsers, IdleConnectionsOfAnotherUserNeverLockTheOwnerOut) {
    writeMap("copy.qmc", kCopyMap);
    home_.runAs(owner_.uid, owner_.gid);
    ASSERT_NO_FATAL_FAILURE(startWith(kCopyWatch, "[Launcher]\nMaxServiceConnections=3\nControlIdleTimeout=2\n"));
    ASSERT_TRUE(runningState(home_.controlPort()));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t attacker = fork();
    if (attacker == 0) {
        close(ready[0]);
        _exit(runAsUser(other_, [&] {
            // Each connection served once, so that all three hold a slot, then left idle.
            std::vector<int> held;
            for (int i = 0; i < 3; ++i) {
                int s = lvxrel::connectTo(home_.controlPort());
                const auto frame = lvxrel::be32({4});
                uint8_t answer[4];
                if (s < 0 || !lvxrel::sendAll(s, frame.data(), frame.size()) || !lvxrel::recvExact(s, answer, 4, 10))
                    return 1;
                held.push_back(s);
            }
            if (write(ready[1], "R", 1) != 1) return 2;
            int kept = 0;
            for (int s : held)
                if (!lvxrel::peerCloses(s, 30)) ++kept;
            return kept == 0 ? 0 : 10 + kept;
        }));
    }
    close(ready[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    uint32_t state = 0;
    EXPECT_TRUE(lvxrel::controlState(home_.controlPort(), &state, 10)) << "root";
    EXPECT_EQ(state, kRunning);
    EXPECT_EQ(runAsUser(owner_, [&] {
                  uint32_t st = 0;
                  return lvxrel::controlState(home_.controlPort(), &st, 10) && st == kRunning ? 0 : 1;
              }),
              0)
        << "the launcher's own user";
    int status = 0;
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "10 + idle connections kept: " << status;
}

} // namespace
