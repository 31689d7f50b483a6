// API reference numbers per thread and the generic thread slot.
#include <gtest/gtest.h>

#include <pthread.h>

#include <set>
#include <vector>

#include "platform/qpi/allocator.h"
#include "rt_test_util.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/process_semaphores.h"
#include "runtime/thread_data.h"

namespace {

// Checks how threads get numbered reference blocks, and how a generic per-thread pointer is
// stored, replaced and read back. The test bodies run through rt::runInChild and return 0 on
// success, which the outer EXPECT_EQ compares. The ApiRef cases expect absolute numbers, so each
// body relies on starting with an unused counter. They start threads on refWorker, which leaves
// its results in a RefJob that is read after the join. The GenericSlot fixture adds a debug log,
// so that messages can be checked as well as return codes.
TEST(ApiRef, FirstNumberIsOneAndNumbersWrapAfter65535)
{
    EXPECT_EQ(0, rt::runInChild([]() -> int {
                  uint32_t *block = nullptr;
                  CHILD_CHECK(initThreadSpecificData(&block) == 0);
                  CHILD_CHECK(block != nullptr && *block == 1);
                  CHILD_CHECK(gnInitTsdIsDone == 1);
                  uint32_t *first = block;
                  // The first call took number 1, so these 65534 calls end at 65535. The next call
                  // must give 1, which shows that 0 is skipped at the wrap.
                  for (int i = 2; i <= 65535; ++i)
                      CHILD_CHECK(initThreadSpecificData(&block) == 0);
                  CHILD_CHECK(*block == 65535);
                  CHILD_CHECK(initThreadSpecificData(&block) == 0);
                  CHILD_CHECK(*block == 1);
                  CHILD_CHECK(block == first); // the same block, a new number
                  uint32_t *got = nullptr;
                  CHILD_CHECK(threadGetSpecificData(&got) == 0 && got == first);
                  return 0;
              }));
}

// Each worker fills its own job, and the test reads it only after pthread_join, so no lock is
// needed. The starting rc of -2 differs from both 0 and -1, so a worker that never ran cannot pass
// for either result.
struct RefJob {
    uint32_t number = 0;
    uint32_t *block = nullptr;
    int rc = -2;
    int getBefore = 0;
};

void *refWorker(void *arg)
{
    auto *job = static_cast<RefJob *>(arg);
    uint32_t *none = nullptr;
    // This must come before the thread's own initialisation. The -1 is also the fallback when
    // gnInitTsdIsDone is 0, so it says something about the lookup only if another thread
    // initialised first.
    job->getBefore = gnInitTsdIsDone ? threadGetSpecificData(&none) : -1;
    job->rc = initThreadSpecificData(&job->block);
    if (job->rc == 0)
        job->number = *job->block;
    return nullptr;
}

TEST(ApiRef, EveryThreadGetsItsOwnBlockAndNumber)
{
    EXPECT_EQ(0, rt::runInChild([]() -> int {
                  // Initialising here first takes number 1, leaving 2 to 17 for the 16 workers,
                  // and sets the flag that makes them really call threadGetSpecificData.
                  CHILD_CHECK(initThreadSpecificData(&gpnTsd) == 0);
                  std::vector<RefJob> jobs(16);
                  std::vector<pthread_t> threads(jobs.size());
                  for (size_t i = 0; i < jobs.size(); ++i)
                      pthread_create(&threads[i], nullptr, refWorker, &jobs[i]);
                  for (auto &t : threads)
                      pthread_join(t, nullptr);
                  std::set<uint32_t> numbers;
                  for (auto &j : jobs) {
                      CHILD_CHECK(j.rc == 0);
                      CHILD_CHECK(j.getBefore == -1); // a thread that never initialised has none
                      CHILD_CHECK(j.number >= 2 && j.number <= 17);
                      numbers.insert(j.number);
                  }
                  // The set drops duplicates, so equal sizes mean that no two threads shared a
                  // number.
                  CHILD_CHECK(numbers.size() == jobs.size());
                  return 0;
              }));
}

TEST(ApiRef, AFailedAllocationFailsOnlyThatThread)
{
    EXPECT_EQ(0, rt::runInChild([]() -> int {
                  uint32_t *mine = nullptr;
                  CHILD_CHECK(initThreadSpecificData(&mine) == 0);
                  uint32_t myNumber = *mine;

                  RefJob failing;
                  // Armed after this thread has its block and reset after the join, so that the
                  // failure falls on the worker.
                  GlobalAllocTestFailNext(1);
                  pthread_t t;
                  pthread_create(&t, nullptr, refWorker, &failing);
                  pthread_join(t, nullptr);
                  GlobalAllocTestFailNext(0);
                  CHILD_CHECK(failing.rc == -1);

                  // The key was kept: this thread still has its block, and others still get one.
                  uint32_t *again = nullptr;
                  CHILD_CHECK(threadGetSpecificData(&again) == 0 && again == mine && *again == myNumber);
                  CHILD_CHECK(gpnOncePerKey == 1);
                  RefJob later;
                  pthread_create(&t, nullptr, refWorker, &later);
                  pthread_join(t, nullptr);
                  // The failed attempt used up no number: with myNumber 1, the later thread gets
                  // 2.
                  CHILD_CHECK(later.rc == 0 && later.number == myNumber + 1);
                  return 0;
              }));
}

class GenericSlot : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The directory must be set before fnOpenDebug, because debugText() looks for the log
        // under tmp_.
        snprintf(gszGalvTmpDir, sizeof gszGalvTmpDir, "%s", tmp_.path().c_str());
        gnGalvDoDebug = 1;
        glMaxDebugFileSize = 10000000;
        ASSERT_EQ(0, initProcCriticalSection(712, &gnDebugSemID));
        ghGalvDebugInfo = fnOpenDebug("/ioDebug_tsd.log");
        ASSERT_GT(ghGalvDebugInfo, 0);
    }
    // Closes the log while its semaphore still exists, then resets the globals for the next test.
    void TearDown() override
    {
        fnCloseDebug(&ghGalvDebugInfo);
        deleteProcCriticalSection(&gnDebugSemID);
        gnDebugSemID = -1;
        gnGalvDoDebug = 0;
    }
    std::string debugText() { return rt::readFile(tmp_.file("ioDebug_tsd.log")); }
    rt::TempDir tmp_;
};

TEST_F(GenericSlot, StoresReplacesAndReadsThePointer)
{
    int rc = rt::runInChild([&]() -> int {
        CHILD_CHECK(genTsdKeyCreate() == 0);
        int a = 1, b = 2;
        CHILD_CHECK(genTsdAlloc(nullptr) == 0);
        // A non-null start value proves that getGenTsd itself writes the null when there is no
        // block.
        GenTsdBlock *block = reinterpret_cast<GenTsdBlock *>(1);
        CHILD_CHECK(getGenTsd(&block) == 0 && block == nullptr);
        CHILD_CHECK(setGenTsd(&a) == 0); // no block yet
        CHILD_CHECK(debugText().find("Error - setGenTsd(): Unable To Get Tsd.") != std::string::npos);
        CHILD_CHECK(genTsdAlloc(&a) == 1);
        CHILD_CHECK(getGenTsd(&block) == 1 && block->pData == &a && block->dwReserved == 0);
        GenTsdBlock *first = block;
        CHILD_CHECK(setGenTsd(&b) == 1);
        // A null pointer is refused and the slot keeps &b, in the same block as before.
        CHILD_CHECK(setGenTsd(nullptr) == 0);
        CHILD_CHECK(getGenTsd(&block) == 1 && block == first && block->pData == &b);
        CHILD_CHECK(genTsdDestructor() == 0);
        CHILD_CHECK(debugText().find("Info - genTsdDestructor(): Freeing Tsd Key.") != std::string::npos);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

} // namespace
