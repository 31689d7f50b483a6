// Critical sections and process semaphores: keys, initial values, counting, removal, undo on
// death, interrupted waits.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <atomic>
#include <string>

#include "rt_test_util.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/process_semaphores.h"

namespace {

// Exercises System V semaphore sets shared between processes, and the mutex wrappers used inside
// one process. A set is found by an ftok key made from gszGalvTmpDir and a project number from 711
// to 715. Semaphore 0 is the lock, 1 when free; semaphore 1 stands at 10000 less one for each
// process using the set, and the last process to close removes the set. Because these counts
// belong to processes and the kernel undoes them at exit, many tests fork a child and read the
// values from the parent. The fixture removes leftover sets before and after each test.
int semValue(int id, int index)
{
    return semctl(id, index, GETVAL);
}

std::string ipcsListing()
{
    std::string out;
    FILE *p = popen("ipcs -s", "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

// The ipcs line of the set with this key, or "".
std::string ipcsLineOf(key_t key)
{
    char hex[32];
    // ipcs prints a key as 0x and eight hex digits; the trailing space makes the match end with
    // the column.
    snprintf(hex, sizeof hex, "0x%08x ", (unsigned)key);
    std::string all = ipcsListing();
    size_t p = all.find(hex);
    if (p == std::string::npos)
        return "";
    size_t e = all.find('\n', p);
    return all.substr(p, e - p);
}

class ProcessSemaphore : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // This must be set before a set is created, so that the code under test and keyOf derive
        // their keys from the same directory.
        snprintf(gszGalvTmpDir, sizeof gszGalvTmpDir, "%s", tmp_.path().c_str());
        // ftok keys come from the directory's inode: a fresh directory can reuse the inode of a
        // removed one whose process left a set behind (715 is never closed). Such a set is stale.
        removeSets();
    }
    void TearDown() override
    {
        // Leave nothing behind in the system, whatever a test did.
        removeSets();
    }
    void removeSets()
    {
        for (int project = 711; project <= 715; ++project) {
            key_t key = ftok(tmp_.path().c_str(), project);
            // Zero semaphores and no flags make this a pure lookup: it finds an existing set but
            // never creates one.
            int id = semget(key, 0, 0);
            if (id != -1)
                semctl(id, 0, IPC_RMID);
        }
    }
    key_t keyOf(int project) const { return ftok(tmp_.path().c_str(), project); }
    rt::TempDir tmp_;
};

TEST_F(ProcessSemaphore, CreatedWithTheTmpDirKeyAndInitialValues)
{
    int id = -1;
    ASSERT_EQ(0, initProcCriticalSection(712, &id));
    ASSERT_NE(-1, id);
    EXPECT_EQ(id, semget(keyOf(712), 0, 0));
    EXPECT_EQ(1, semValue(id, 0));
    // 10000 less one for this process.
    EXPECT_EQ(9999, semValue(id, 1));
    EXPECT_EQ(0, semValue(id, 2));

    std::string line = ipcsLineOf(keyOf(712));
    ASSERT_NE("", line) << ipcsListing();
    EXPECT_NE(std::string::npos, line.find(" 600 ")) << line; // this user's alone
    EXPECT_NE(std::string::npos, line.find(" 3")) << line;

    // The last process closes: the set is gone.
    EXPECT_EQ(0, deleteProcCriticalSection(&id));
    EXPECT_EQ(-1, semget(keyOf(712), 0, 0));
    EXPECT_EQ("", ipcsLineOf(keyOf(712)));
}

TEST_F(ProcessSemaphore, SecondProcessCountsItselfInAndIsGivenBackAtExit)
{
    int id = -1;
    ASSERT_EQ(0, initProcCriticalSection(711, &id));
    ASSERT_EQ(0, galvSemWait(id)); // hold the lock: a second create must leave semaphore 0 alone

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The second pipe holds the child back, still counted, until the parent has read the
    // semaphores; without it the child could exit first and the count would already be 9999.
    int go[2];
    ASSERT_EQ(0, pipe(go));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int childId = -1;
        int rc = initProcCriticalSection(711, &childId);
        char c = (rc == 0 && childId == id) ? 'y' : 'n';
        // The child must leave through _exit. Returning from the test body would run the fixture's
        // teardown here and remove the set and directory the parent still uses.
        if (write(fds[1], &c, 1) != 1)
            _exit(2);
        if (read(go[0], &c, 1) != 1)
            _exit(3);
        _exit(0); // exits without closing: the undo gives its count back
    }
    char c = 0;
    ASSERT_EQ(1, read(fds[0], &c, 1));
    EXPECT_EQ('y', c);
    // Two processes are counted now: 10000 - 2.
    EXPECT_EQ(9998, semValue(id, 1));
    EXPECT_EQ(0, semValue(id, 0));
    ASSERT_EQ(1, write(go[1], "g", 1));
    int status = 0;
    // The kernel applies the undo while the process exits, so the count may be read only after
    // this wait.
    waitpid(child, &status, 0);
    EXPECT_EQ(9999, semValue(id, 1));
    EXPECT_EQ(0, galvSemSignal(id));
    EXPECT_EQ(1, semValue(id, 0));
    EXPECT_EQ(0, deleteProcCriticalSection(&id));
    EXPECT_EQ(-1, semget(keyOf(711), 0, 0));
    for (int fd : {fds[0], fds[1], go[0], go[1]})
        close(fd);
}

TEST_F(ProcessSemaphore, CloseByANonLastProcessOnlyGivesBackItsCount)
{
    int id = -1;
    ASSERT_EQ(0, initProcCriticalSection(715, &id));
    // A failed CHILD_CHECK returns 1 from the lambda, which reaches the parent as the child's exit
    // status and makes rc non-zero.
    int rc = rt::runInChild([&]() -> int {
        int childId = -1;
        CHILD_CHECK(initProcCriticalSection(715, &childId) == 0);
        CHILD_CHECK(semValue(childId, 1) == 9998);
        CHILD_CHECK(deleteProcCriticalSection(&childId) == 0);
        CHILD_CHECK(semValue(childId, 1) == 9999);
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(id, semget(keyOf(715), 0, 0));
    EXPECT_EQ(9999, semValue(id, 1));
    EXPECT_EQ(0, semValue(id, 2));
    EXPECT_EQ(0, deleteProcCriticalSection(&id));
    EXPECT_EQ(-1, semget(keyOf(715), 0, 0));
}

TEST_F(ProcessSemaphore, DifferentTmpDirsGetDifferentSets)
{
    rt::TempDir other;
    int a = -1, b = -1;
    ASSERT_EQ(0, initProcCriticalSection(712, &a));
    snprintf(gszGalvTmpDir, sizeof gszGalvTmpDir, "%s", other.path().c_str());
    ASSERT_EQ(0, initProcCriticalSection(712, &b));
    EXPECT_NE(a, b);
    // removeSets covers only the directory tmp_, so the set under other must be closed here.
    // Changing gszGalvTmpDir does not affect the id already held in a.
    EXPECT_EQ(0, deleteProcCriticalSection(&b));
    EXPECT_EQ(0, deleteProcCriticalSection(&a));
}

TEST_F(ProcessSemaphore, ProjectNumbersAreDistinctKeys)
{
    int ids[5];
    for (int p = 711; p <= 715; ++p)
        ASSERT_EQ(0, initProcCriticalSection(p, &ids[p - 711]));
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j)
            EXPECT_NE(ids[i], ids[j]);
    for (int &id : ids)
        EXPECT_EQ(0, deleteProcCriticalSection(&id));
}

TEST_F(ProcessSemaphore, ARefusedProjectLeavesTheIdAlone)
{
    // A recognisable value that shows whether a refused call wrote to the id. 716 and 710 lie just
    // outside the accepted range.
    int id = 12345;
    EXPECT_EQ(-1, initProcCriticalSection(716, &id));
    EXPECT_EQ(12345, id);
    EXPECT_EQ(-1, initProcCriticalSection(710, &id));
    EXPECT_EQ(12345, id);
    gszGalvTmpDir[0] = '\0';
    EXPECT_EQ(-1, initProcCriticalSection(712, &id));
    EXPECT_EQ(12345, id);
    // Key 0 is IPC_PRIVATE, which would create a new set on each call that no other process could
    // find by key.
    EXPECT_EQ(-1, galvSemCreate(0, 1));
    // -1 is what ftok returns on failure.
    EXPECT_EQ(-1, galvSemCreate((key_t)-1, 1));
}

TEST_F(ProcessSemaphore, ZeroChangeIsRefused)
{
    int id = -1;
    ASSERT_EQ(0, initProcCriticalSection(713, &id));
    // To semop a change of 0 means waiting until the value is zero; with the lock free at 1, that
    // would block here.
    EXPECT_EQ(-1, galvSemOp(id, 0));
    EXPECT_EQ(1, semValue(id, 0));
    EXPECT_EQ(-1, galvSemWait(-1));
    EXPECT_EQ(0, deleteProcCriticalSection(&id));
}

TEST_F(ProcessSemaphore, AHolderThatDiesReleasesTheLock)
{
    int id = -1;
    ASSERT_EQ(0, initProcCriticalSection(714, &id));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (enterProcCriticalSection(&id) != 0)
            _exit(1);
        // Written only once the lock is held, so the parent's read of semaphore 0 below cannot
        // come too early.
        if (write(fds[1], "h", 1) != 1)
            _exit(2);
        for (;;)
            pause();
    }
    char c;
    ASSERT_EQ(1, read(fds[0], &c, 1));
    EXPECT_EQ(0, semValue(id, 0));
    // SIGKILL lets the child run no code of its own, so only the kernel's undo can raise semaphore
    // 0 again.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(1, semValue(id, 0));
    EXPECT_EQ(0, enterProcCriticalSection(&id));
    EXPECT_EQ(0, leaveProcCriticalSection(&id));
    EXPECT_EQ(0, deleteProcCriticalSection(&id));
    close(fds[0]);
    close(fds[1]);
}

// Atomic because the handler runs in the waiting thread while the test thread reads the count.
std::atomic<int> signalsSeen{0};
void onSignal(int)
{
    ++signalsSeen;
}

struct WaitJob {
    int id;
    // 99 means that the wait has not returned yet; the thread replaces it with the result.
    std::atomic<int> rc{99};
};

TEST_F(ProcessSemaphore, AWaitInterruptedBySignalsGoesOn)
{
    int id = -1;
    ASSERT_EQ(0, initProcCriticalSection(711, &id));
    // A semaphore has no owning thread, so a second thread of this same process blocks on it too.
    ASSERT_EQ(0, galvSemWait(id)); // held here; the waiter blocks

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal; // no SA_RESTART: semop returns EINTR
    sigaction(SIGUSR1, &sa, nullptr);

    WaitJob job;
    job.id = id;
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *arg) -> void * {
            auto *j = static_cast<WaitJob *>(arg);
            j->rc = galvSemWait(j->id);
            return nullptr;
        },
        &job);
    // Twenty signals 5 ms apart spread over about 100 ms, so that some arrive after the thread has
    // blocked in semop and not just before.
    for (int i = 0; i < 20; ++i) {
        pthread_kill(t, SIGUSR1);
        usleep(5000);
    }
    EXPECT_EQ(99, job.rc.load()); // still waiting despite the interruptions
    EXPECT_EQ(0, galvSemSignal(id));
    pthread_join(t, nullptr);
    EXPECT_EQ(0, job.rc.load());
    EXPECT_GT(signalsSeen.load(), 0);
    // The waiter took the lock when it was released, so a second signal is needed to bring
    // semaphore 0 back to 1.
    EXPECT_EQ(0, galvSemSignal(id));
    EXPECT_EQ(0, deleteProcCriticalSection(&id));
    signal(SIGUSR1, SIG_DFL);
}

TEST_F(ProcessSemaphore, ProcessLockReleasesTheSectionWhenTheSemaphoreFails)
{
    CRITICAL_SECTION cs;
    ASSERT_EQ(0, InitializeCriticalSection(&cs));
    // An id of -1 makes the semaphore step fail after the section has been entered, which is the
    // path that must let go of the mutex.
    int bad = -1;
    EXPECT_EQ(-1, lockProcessResource(&cs, &bad));
    EXPECT_EQ(0, pthread_mutex_trylock(&cs));
    // A successful trylock leaves the mutex held by the probe; it has to be released or the next
    // lock on it would block.
    pthread_mutex_unlock(&cs);

    int id = -1;
    ASSERT_EQ(0, initProcCriticalSection(712, &id));
    EXPECT_EQ(0, lockProcessResource(&cs, &id));
    EXPECT_EQ(0, semValue(id, 0));
    // EBUSY even for the thread that holds it: the section is not recursive.
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(&cs));
    EXPECT_EQ(0, unlockProcessResource(&cs, &id));
    EXPECT_EQ(1, semValue(id, 0));
    EXPECT_EQ(0, pthread_mutex_trylock(&cs));
    pthread_mutex_unlock(&cs);
    EXPECT_EQ(0, DeleteCriticalSection(&cs));
    EXPECT_EQ(0, deleteProcCriticalSection(&id));
}

TEST_F(ProcessSemaphore, IpcSetupCreatesTheSemaphoresOfItsSwitches)
{
    int rc = rt::runInChild([&]() -> int {
        // Setup changes global switches and ids, so it runs in a child and leaves the test process
        // as it was.
        gnGalvDoDebug = 1;
        gnGalvDoFileLocks = 0;
        CHILD_CHECK(galvIPC_Setup() == 0);
        CHILD_CHECK(gnDebugSemID != -1 && gnDebugSemID == semget(keyOf(712), 0, 0));
        CHILD_CHECK(gnRmgrSemID != -1 && gnRmgrSemID == semget(keyOf(715), 0, 0));
        // With file locking off, set 711 is not created and its id stays -1, while 712 follows the
        // debug switch.
        CHILD_CHECK(gnShmSemID == -1 && semget(keyOf(711), 0, 0) == -1);
        CHILD_CHECK(!ipcsLineOf(keyOf(712)).empty() && !ipcsLineOf(keyOf(715)).empty());
        CHILD_CHECK(deleteProcCriticalSection(&gnDebugSemID) == 0);
        CHILD_CHECK(semget(keyOf(712), 0, 0) == -1);
        return 0;
    });
    EXPECT_EQ(0, rc);
    // 715 is never closed: its set stays, with the count given back by the undo.
    int id = semget(keyOf(715), 0, 0);
    ASSERT_NE(-1, id);
    // 10000 means that no process is counted any more; the set itself is left for TearDown to
    // remove.
    EXPECT_EQ(10000, semValue(id, 1));
}

TEST(CriticalSections, NullSelectsTheDefaultSection)
{
    ASSERT_EQ(0, EnterCriticalSection(nullptr));
    // Probing localLock directly shows which mutex the null argument selected.
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(&localLock));
    ASSERT_EQ(0, LeaveCriticalSection(nullptr));
    EXPECT_EQ(0, pthread_mutex_trylock(&localLock));
    pthread_mutex_unlock(&localLock);
}

TEST(CriticalSections, AFailedMutexCallReturnsOne)
{
    CRITICAL_SECTION cs;
    ASSERT_EQ(0, InitializeCriticalSection(&cs));
    // Destroying a held mutex is refused (EBUSY).
    ASSERT_EQ(0, EnterCriticalSection(&cs));
    // The wrapper returns 1 and not the error number, and the refused mutex remains usable, as the
    // next two calls show.
    EXPECT_EQ(1, DeleteCriticalSection(&cs));
    EXPECT_EQ(0, LeaveCriticalSection(&cs));
    EXPECT_EQ(0, DeleteCriticalSection(&cs));
}

TEST(TmpDirFile, BuildsThePathAndRefusesAGivenOne)
{
    rt::TempDir tmp;
    EXPECT_EQ(0, rt::runInChild([&]() -> int {
                  snprintf(gszGalvTmpDir, sizeof gszGalvTmpDir, "%s", tmp.path().c_str());
                  char *path = nullptr;
                  CHILD_CHECK(getGalvTmpDirFile(&path, ".galvPid") == 0);
                  CHILD_CHECK(std::string(path) == tmp.path() + "/.galvPid");
                  CHILD_CHECK(getGalvTmpDirFile(&path, ".galvPid") == -1); // path not null
                  // The path is allocated by the call and belongs to the caller.
                  free(path);
                  // A pointer that is not null is refused by itself, so without this reset the two
                  // cases below would fail for the wrong reason.
                  path = nullptr;
                  CHILD_CHECK(getGalvTmpDirFile(&path, nullptr) == -1);
                  gszGalvTmpDir[0] = '\0';
                  CHILD_CHECK(getGalvTmpDirFile(&path, "x") == -1);
                  return 0;
              }));
}

} // namespace
