// Activity states around adapter and exit calls and the function-failure reports they send.
#include <gtest/gtest.h>

#include <string>

#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "platform/adapters/adapter_catalogue.h"
#include "rt_test_util.h"
#include "core/adapter_events.h"
#include "core/status_record.h"

namespace {

// Checks how adapter and exit events change a run's activity state and when a failed call is
// recorded. The fixture links a zeroed request to a zeroed run, so ReportAdapterEvent can pass a
// failure on through request_. Failures show up in two places: the counter in galvStat, which
// SetUp resets, and the table pffi, whose count is measured against the value saved in before_.
// The StatusRecord tests call DoStat directly to check the initial words, the stop flags and the
// table layout. SetUp clears both stop flags first, because DoStat refuses records while both are
// set.
class AdapterEvents : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gnStopLauncher = 0;
        gnStopSocThreadsNow = 0;
        DoStat(GALV_STAT_INIT, 0, nullptr);
        memset(&request_, 0, sizeof request_);
        memset(&run_, 0, sizeof run_);
        request_.dwWatch = 3;
        request_.dwRunInstance = 77;
        run_.pRequest = &request_;
        run_.nInputs = 2;
        before_ = dwFunctionFailureCount;
    }
    // Records appended by the test.
    uint32_t added() const
    {
        // Entry zero of the table stays empty, so the first record of a process takes the count
        // from 0 to 2. Counting from 1 in that case gives 2 - 1 = 1 added record.
        uint32_t base = before_ == 0 ? 1 : before_;
        return dwFunctionFailureCount == 0 ? 0 : dwFunctionFailureCount - base;
    }
    // Needs at least one record: with a count of 0 the unsigned index would wrap round. The tests
    // therefore assert added() before they call it.
    const FUNCTIONFAILINFO &last() const { return pffi[dwFunctionFailureCount - 1]; }

    THREADPARAM request_;
    MAPSTORUN run_;
    uint32_t before_ = 0;
};

TEST_F(AdapterEvents, RunExitWithAWarningSendsNoRecord)
{
    // For kind 3 a result of 26 passes as a warning, while the 12 of the next test is a failure,
    // so a positive result is not judged by its sign alone.
    ReportAdapterEvent(3, 1, 2, 0, 0, 26, "/maps/sub/child.qmc", &run_);
    EXPECT_EQ(0u, galvStat.dwFunctionFailures);
    EXPECT_EQ(0u, added());
}

TEST_F(AdapterEvents, RunExitThatFailsIsReportedUnderTheMapName)
{
    ReportAdapterEvent(3, 1, 2, 0, 0, 12, "/maps/sub/child.qmc", &run_);
    EXPECT_EQ(1u, galvStat.dwFunctionFailures);
    ASSERT_EQ(1u, added());
    const FUNCTIONFAILINFO &r = last();
    EXPECT_EQ(3u, r.dwWatch);
    EXPECT_EQ(77u, r.dwRunInstance);
    EXPECT_EQ(3u, r.dwKind);
    EXPECT_EQ(12, r.lRc);
    // DoStat sets this flag in the stored copy; the caller's own record keeps its 0.
    EXPECT_EQ(1, r.wFlag);
    EXPECT_STREQ("child", r.szName);
    // The request no longer points at the reporter's stack record.
    EXPECT_EQ(nullptr, request_.pEventData);
}

TEST_F(AdapterEvents, NegativeResultOfAnyExitIsReported)
{
    ReportAdapterEvent(2, 1, 2, 0, 0, -5, "/usr/lib/libexits.so", &run_);
    ASSERT_EQ(1u, added());
    EXPECT_EQ(2u, last().dwKind);
    EXPECT_EQ(-5, last().lRc);
    EXPECT_STREQ("libexits", last().szName);

    ReportAdapterEvent(9, 1, 2, 0, 0, -1, "plainname", &run_);
    ASSERT_EQ(2u, added());
    EXPECT_EQ(0u, last().dwKind); // a kind outside 1..6
    EXPECT_STREQ("plainname", last().szName);
}

struct NameCase {
    const char *name;
    const char *shown;
};

// Arguments are cut off at the first blank or tab outside quotes, then the directory and the last
// extension go. The order matters: for "child.qmc -IF1 /data.d/in" a search for the last slash in
// the whole text would yield "in". Only a dot after the last slash counts, so "/a.b/child" stays
// "child", and "lib.v1.so" loses just ".so".
TEST_F(AdapterEvents, NamesAreBaseNamesWithoutExtension)
{
    const NameCase cases[] = {
        {"/maps/sub/child.qmc", "child"},
        {"/a.b/child", "child"},
        {"/x/y/prog", "prog"},
        {"child.qmc", "child"},
        {"lib.v1.so", "lib.v1"},
        {"/dir/", ""},
        {"/maps/sub.d/child", "child"},
        {"child.qmc -IF1 /data.d/in", "child"},
        {"/maps/sub.d/child.qmc\t-OF1 out.d/x", "child"},
        {"'/my maps/child.qmc' -IF1 /data.d/in", "child"},
        {"/abcdefghijabcdefghijabcdefghijabcdefghij.so", "abcdefghijabcdefghijabcdefghijab"},
    };
    for (const NameCase &c : cases) {
        // Room for 32 characters and the terminator; the 40-letter name in the table is cut to its
        // first 32.
        char out[33];
        galvCalleeName(c.name, out, sizeof out);
        EXPECT_STREQ(c.shown, out) << c.name;
    }
}

TEST_F(AdapterEvents, CardTransfersAndRunsWithoutRequestSendNothing)
{
    ReportAdapterEvent(1, 2, 2, 0, 100, -3, nullptr, &run_); // card data transfer
    run_.pRequest = nullptr;
    ReportAdapterEvent(2, 1, 2, 0, 0, -3, "x", &run_); // run of the run driver
    EXPECT_EQ(0u, galvStat.dwFunctionFailures);
}

TEST_F(AdapterEvents, ActivityStatesAndCallee)
{
    // With 1 as the third argument the event comes before the call: the kind picks the activity (2
    // gives 7, 3 gives 5, 4 gives 6) and the callee's base name is stored.
    ReportAdapterEvent(2, 1, 1, 0, 0, 0, "/lib/libput.so", &run_);
    EXPECT_EQ(7u, run_.dwActivity);
    EXPECT_STREQ("libput", run_.szCallee);
    ReportAdapterEvent(3, 1, 1, 0, 0, 0, "/m/child.qmc", &run_);
    EXPECT_EQ(5u, run_.dwActivity);
    ReportAdapterEvent(4, 1, 1, 0, 0, 0, "db", &run_);
    EXPECT_EQ(6u, run_.dwActivity);
    // Kind 0 leaves the activity alone, so the 6 from the call just above must still be there.
    ReportAdapterEvent(0, 1, 1, 0, 0, 0, "x", &run_);
    EXPECT_EQ(6u, run_.dwActivity);

    ReportAdapterEvent(1, 2, 1, 0, 100, 0, nullptr, &run_);
    EXPECT_EQ(1u, run_.dwActivity);
    ReportAdapterEvent(2, 2, 1, 0, 100, 0, nullptr, &run_);
    EXPECT_EQ(3u, run_.dwActivity);

    // After a transfer the new activity follows dwActivityCard, not the kind: the same event gives
    // 2 for card value 1 and 4 for card value 2. The callee is cleared as well.
    run_.dwActivityCard = 1;
    ReportAdapterEvent(2, 2, 2, 0, 100, 0, nullptr, &run_);
    EXPECT_EQ(2u, run_.dwActivity);
    EXPECT_STREQ("", run_.szCallee);
    run_.dwActivityCard = 2;
    ReportAdapterEvent(2, 2, 2, 0, 100, 0, nullptr, &run_);
    EXPECT_EQ(4u, run_.dwActivity);
}

TEST_F(AdapterEvents, WithoutNameTheAdapterCatalogueNameIsUsed)
{
    int err = 0;
    char expected[33] = {0};
    // The run's callee matches the catalogue name fetched with 20 as the fourth argument, the
    // failure record the one fetched with 32, so two expected strings are needed.
    GetAdptString(expected, 100, 2, 20, &err);
    ReportAdapterEvent(1, 1, 1, 0, 100, 0, nullptr, &run_);
    EXPECT_STREQ(expected, run_.szCallee);
    ReportAdapterEvent(1, 1, 2, 0, 100, -2, nullptr, &run_);
    ASSERT_EQ(1u, added());
    char full[33] = {0};
    GetAdptString(full, 100, 2, 32, &err);
    EXPECT_STREQ(full, last().szName);
}

TEST(StatusRecord, InitialisesTheRecord)
{
    gnStopLauncher = 0;
    gnStopSocThreadsNow = 0;
    // Filling the record with 0xAB makes a word that initialisation leaves out stand apart from
    // one it sets to 0.
    memset(&galvStat, 0xAB, sizeof galvStat);
    time_t before = time(nullptr);
    EXPECT_EQ(1, DoStat(GALV_STAT_INIT, 0, nullptr));
    const uint32_t *w = reinterpret_cast<const uint32_t *>(&galvStat);
    // The record starts with its own size in bytes: 31 words of 4 bytes make 124, which is also
    // why the loop below stops at 31.
    EXPECT_EQ(124u, w[0]);
    EXPECT_EQ(0u, w[1]);
    EXPECT_EQ(1u, w[2]);
    EXPECT_EQ(0xABABABABu, w[3]); // the uptime word keeps its value
    EXPECT_GE(w[9], (uint32_t)before);
    EXPECT_LE(w[9], (uint32_t)time(nullptr));
    EXPECT_EQ(5u, w[16]);
    for (int i = 4; i < 31; ++i) {
        if (i != 9 && i != 16) {
            EXPECT_EQ(0u, w[i]) << "word " << i;
        }
    }
}

TEST(StatusRecord, NothingChangesOnceTheServicesStop)
{
    gnStopLauncher = 0;
    gnStopSocThreadsNow = 0;
    DoStat(GALV_STAT_INIT, 0, nullptr);
    gnStopLauncher = 1;
    gnStopSocThreadsNow = 1;
    FUNCTIONFAILINFO rec;
    memset(&rec, 0, sizeof rec);
    THREADPARAM tp;
    memset(&tp, 0, sizeof tp);
    tp.pEventData = &rec;
    EXPECT_EQ(0, DoStat(GALV_STAT_FUNCTION_FAILURE, 0, &tp));
    EXPECT_EQ(0u, galvStat.dwFunctionFailures);
    // One stop flag alone does not block a record; with gnStopLauncher still 1 the same call now
    // succeeds.
    gnStopSocThreadsNow = 0;
    EXPECT_EQ(1, DoStat(GALV_STAT_FUNCTION_FAILURE, 0, &tp));
    EXPECT_EQ(1u, galvStat.dwFunctionFailures);
    gnStopLauncher = 0;
}

TEST(StatusRecord, FunctionFailureTableKeepsEntryZeroEmpty)
{
    // Runs in a child process so that the two records do not stay in this process's table.
    EXPECT_EQ(0, rt::runInChild([]() -> int {
                  gnStopLauncher = 0;
                  gnStopSocThreadsNow = 0;
                  uint32_t base = dwFunctionFailureCount == 0 ? 1 : dwFunctionFailureCount;
                  FUNCTIONFAILINFO rec;
                  memset(&rec, 0, sizeof rec);
                  rec.dwWatch = 9;
                  snprintf(rec.szName, sizeof rec.szName, "%s", "first");
                  THREADPARAM tp;
                  memset(&tp, 0, sizeof tp);
                  tp.pEventData = &rec;
                  CHILD_CHECK(DoStat(GALV_STAT_FUNCTION_FAILURE, 0, &tp) == 1);
                  snprintf(rec.szName, sizeof rec.szName, "%s", "second");
                  CHILD_CHECK(DoStat(GALV_STAT_FUNCTION_FAILURE, 0, &tp) == 1);
                  // On an empty table base is 1, the records go to entries 1 and 2 and the count
                  // ends at 3. On a filled one they simply follow the existing entries.
                  CHILD_CHECK(dwFunctionFailureCount == base + 2);
                  CHILD_CHECK(pffi[0].dwWatch == 0 && pffi[0].szName[0] == '\0' && pffi[0].wFlag == 0);
                  CHILD_CHECK(std::string(pffi[base].szName) == "first" && pffi[base].wFlag == 1);
                  CHILD_CHECK(std::string(pffi[base + 1].szName) == "second" && pffi[base + 1].dwWatch == 9);
                  CHILD_CHECK(rec.wFlag == 0); // the caller's record is copied, not changed
                  return 0;
              }));
}

} // namespace
