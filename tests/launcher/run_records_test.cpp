// Run requests: allocation, copy and free rules; the run record filled from a watch's options.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/card_array_pool.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "core/system_file.h"
#include "core/thread_param.h"
#include "core/watch_table.h"

namespace {

// Checks the life of a run request (THREADPARAM) and the run record that belongs to it. The
// ThreadParam tests allocate, copy, move and free requests, and pass card arrays between threads.
// The WatchRecord fixture builds one watch in the globals se and ttr[0], and its tests change that
// watch's options, call LauncherInitStuff or FillThreadParam, and read the result from the request
// and the record. Wildcard texts are heap copies that a test hands to a request and does not free
// itself. Because se, ttr and dwInstance are shared by the whole process, the fixture clears its
// part of se after each test.
char *Dup(const char *s) {
  char *p = static_cast<char *>(malloc(strlen(s) + 1));
  strcpy(p, s);
  return p;
}

TEST(ThreadParam, RequestWithoutOutputsStillHasItsInputArray) {
  THREADPARAM tp;
  // Non-zero garbage, so that the zero checks below prove the allocation cleared the request and
  // not that the stack happened to be clean.
  memset(&tp, 0xAB, sizeof tp);
  ASSERT_EQ(1, AllocThreadParam(&tp, 2, 0));
  EXPECT_EQ(1u, tp.bAllocated);
  ASSERT_NE(nullptr, tp.pIO);
  // Two inputs and no outputs give slots 0 and 1, so this is the last slot of the array.
  EXPECT_EQ(0u, tp.pIO[1].dwKeyLen);
  EXPECT_EQ(nullptr, tp.pIO[1].pszWildText);
  EXPECT_EQ(nullptr, tp.pMapsToRun);  // the whole request was zeroed
  FreeThreadParam(&tp);
  EXPECT_EQ(0u, tp.bAllocated);
  EXPECT_EQ(nullptr, tp.pIO);
  FreeThreadParam(&tp);  // a second free only logs
}

TEST(ThreadParam, CopyTakesItsOwnWildcardTextsAndZeroesTheRest) {
  THREADPARAM src;
  // Two inputs and one output share one array of three slots: 0 and 1 are the inputs, 2 is the
  // output.
  ASSERT_EQ(1, AllocThreadParam(&src, 2, 1));
  src.dwWatch = 3;
  src.bReady = 1;
  src.tNotBefore = 77;
  src.dwRunInstance = 9;
  src.dwWarningMask = 0x10001;
  src.wWildCard = 1;
  src.wWildStart = 4;
  // A plain struct copy would carry this non-zero run id over, and the checks on the copy would
  // then fail. The expiry, heap, result, priority, trigger table and journal values below serve
  // the same purpose.
  src.dwRunId = 55;
  src.bExpired = 1;
  src.bHeap = 1;
  src.wRc = 12;
  src.wPriority = 3;
  src.hTriggerTable = 0x1234;
  src.journal.bJournalOpen = 1;
  src.mat.bTraceMode = 3;
  snprintf(src.mat.szTraceFile, sizeof src.mat.szTraceFile, "/tmp/t.log");
  snprintf(src.pIO[0].szName, sizeof src.pIO[0].szName, "in_0042.txt");
  src.pIO[0].pszWildText = Dup("0042");
  src.pIO[0].dwWildLen = 4;
  src.pIO[0].bPresent = 1;
  // The length is left unset here on purpose of the check: the text must still reach the copy, so
  // copying goes by the pointer and not by dwWildLen.
  src.pIO[2].pszWildText = Dup("out");

  THREADPARAM dst;
  // The target of a copy counts as uninitialised memory. CopyThreadParam must not read or free the
  // 0x5A5A... pointers it finds there.
  memset(&dst, 0x5A, sizeof dst);
  ASSERT_EQ(1, CopyThreadParam(&dst, &src));
  EXPECT_EQ(3u, dst.dwWatch);
  EXPECT_EQ(1u, dst.bReady);
  EXPECT_EQ(77u, dst.tNotBefore);
  EXPECT_EQ(9u, dst.dwRunInstance);
  EXPECT_EQ(0x10001u, dst.dwWarningMask);
  EXPECT_EQ(1, dst.wWildCard);
  EXPECT_EQ(4, dst.wWildStart);
  EXPECT_EQ(3, dst.mat.bTraceMode);
  EXPECT_STREQ("/tmp/t.log", dst.mat.szTraceFile);
  EXPECT_STREQ("in_0042.txt", dst.pIO[0].szName);
  EXPECT_EQ(1u, dst.pIO[0].bPresent);
  // Not copied.
  EXPECT_EQ(0u, dst.dwRunId);
  EXPECT_EQ(0u, dst.bExpired);
  EXPECT_EQ(0u, dst.bHeap);
  EXPECT_EQ(0, dst.wRc);
  EXPECT_EQ(0, dst.wPriority);
  EXPECT_EQ(0u, dst.hTriggerTable);
  EXPECT_EQ(0u, dst.journal.bJournalOpen);
  EXPECT_EQ(nullptr, dst.pMapsToRun);
  // Its own texts: freeing the source leaves them intact.
  ASSERT_NE(src.pIO[0].pszWildText, dst.pIO[0].pszWildText);
  FreeThreadParam(&src);
  EXPECT_STREQ("0042", dst.pIO[0].pszWildText);
  EXPECT_STREQ("out", dst.pIO[2].pszWildText);
  // A slot without a wildcard text stays null in the copy; it does not become an empty string.
  EXPECT_EQ(nullptr, dst.pIO[1].pszWildText);
  FreeThreadParam(&dst);
}

// A request whose arrays are gone (freed, or moved to the pending list's copy) still copies and
// moves: the new holder gets zeroed arrays for the counts and the request's own fields.
TEST(ThreadParam, CopyAndMoveOfARequestWithoutArrays) {
  // Both ways of handing a request over must give the same result once the arrays are gone.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    THREADPARAM src;
    ASSERT_EQ(1, AllocThreadParam(&src, 2, 1));
    src.dwWatch = 4;
    src.bReady = 1;
    // This text goes away with the array, so the new holder must show a null pointer in slot 0 and
    // not the old address.
    src.pIO[0].pszWildText = Dup("0042");
    FreeThreadParam(&src);
    ASSERT_EQ(nullptr, src.pIO);

    THREADPARAM dst;
    memset(&dst, 0x5A, sizeof dst);
    ASSERT_EQ(1, move ? MoveThreadParam(&dst, &src) : CopyThreadParam(&dst, &src));
    EXPECT_EQ(4u, dst.dwWatch);
    EXPECT_EQ(1u, dst.bReady);
    ASSERT_EQ(1u, dst.bAllocated);
    ASSERT_NE(nullptr, dst.pIO);
    // Three slots are read because the counts 2 and 1 must outlive FreeThreadParam, which drops
    // the arrays but leaves the request's own fields usable.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ('\0', dst.pIO[i].szName[0]);
      EXPECT_EQ(nullptr, dst.pIO[i].pszWildText);
      EXPECT_EQ(0u, dst.pIO[i].bPresent);
    }
    FreeThreadParam(&dst);
  }
}

// Card arrays come from shared slabs: taken zeroed on one thread, given back on another, never
// handed out twice while in use, through several bursts that fill and empty whole slabs.
TEST(ThreadParam, CardArraysTakenAndGivenBackAcrossThreads) {
  // At the end of each taking phase 4 * 400 = 1600 arrays are in use at the same time.
  constexpr int kThreads = 4, kLive = 400, kBursts = 3;
  std::vector<std::thread> threads;
  // The workers count failures here, and the main thread checks the total once after the last
  // join.
  std::atomic<int> bad{0};
  // No lock is needed: while taking, thread t appends to taken[t] alone, and the giving-back phase
  // reads the lists after those threads were joined.
  std::vector<std::vector<std::pair<THREADIO *, size_t>>> taken(kThreads);
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLive; ++i) {
          // Counts run from 1 to 6 and are shifted per thread: i = 4 on thread 3 gives 1 + 7 % 6 =
          // 2.
          const size_t count = 1 + static_cast<size_t>((i + t) % 6); // past the pooled counts too
          THREADIO *a = TakeCardArray(count);
          if (a == nullptr) {
            ++bad;
            continue;
          }
          for (size_t k = 0; k < count; ++k) {
            // From the second burst on, a reused array was filled with marks by its earlier
            // holder, so this also proves that arrays are zeroed on reuse.
            if (a[k].szName[0] != '\0' || a[k].dwPendingId != 0 || a[k].pszWildText != nullptr) ++bad;
            // The mark names the taker and its turn: thread 2, turn 37 writes 200037. With i below
            // 400, no two threads can write the same mark.
            a[k].dwPendingId = static_cast<uint32_t>(t * 100000 + i);
            memset(a[k].szName, 'a' + t, sizeof a[k].szName - 1);
          }
          taken[t].push_back({a, count});
        }
      });
    // The join must come before the lists are read by other threads. It also keeps the whole load
    // in use until the last array is taken.
    for (auto &th : threads) th.join();
    threads.clear();
    // Every live array still holds what its taker wrote; each is given back by another thread.
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread empties its neighbour's list; thread 3 takes that of thread 0.
        const int from = (t + 1) % kThreads;
        for (size_t i = 0; i < taken[from].size(); ++i) {
          auto [a, count] = taken[from][i];
          // The list index i equals the taker's turn as long as no take failed. A failed take
          // shifts the later entries and is already counted in bad.
          for (size_t k = 0; k < count; ++k)
            if (a[k].dwPendingId != static_cast<uint32_t>(from * 100000 + static_cast<int>(i)) ||
                a[k].szName[0] != 'a' + from)
              ++bad;
          GiveBackCardArray(a);
        }
      });
    for (auto &th : threads) th.join();
    threads.clear();
    // The pointers are stale after giving back, and the next burst must start at index 0 for its
    // marks to match.
    for (auto &v : taken) v.clear();
  }
  EXPECT_EQ(bad.load(), 0);
  // Giving back null must be harmless.
  GiveBackCardArray(nullptr);
}

TEST(ThreadParam, PriorityTable) {
  for (int i = 0; i < 5; ++i) gnThreadPriorityTable[i] = 10 + i;
  EXPECT_EQ(10, GetGalvThreadPriority(1));
  EXPECT_EQ(11, GetGalvThreadPriority(2));
  EXPECT_EQ(12, GetGalvThreadPriority(3));
  // Priorities 1 to 5 read table entries 0 to 4; a value outside that range, here 9, gets the same
  // entry as 3.
  EXPECT_EQ(12, GetGalvThreadPriority(9));
  EXPECT_EQ(13, GetGalvThreadPriority(4));
  EXPECT_EQ(14, GetGalvThreadPriority(5));
  GetSavedOptions();
}

// One watch in se/ttr for the run record tests.
class WatchRecord : public ::testing::Test {
 protected:
  // Builds the watch that the tests expect: input 0 is the trigger with a star in its name, input
  // 1 has a fixed name, and there is one output. Retry count 3, interval 8 and priority 4 reappear
  // in the checks.
  void SetUp() override {
    events_ = static_cast<EVENT_TRIGGER *>(calloc(1, sizeof(EVENT_TRIGGER)));
    // se.ppEvents points at a cell that holds the address of the watch array, hence the extra
    // member.
    cell_ = events_;
    se.ppEvents = &cell_;
    se.dwCount = 1;
    ins_ = static_cast<MAPINPUTCARDS *>(calloc(2, sizeof(MAPINPUTCARDS)));
    outs_ = static_cast<MAPOUTPUTCARDS *>(calloc(1, sizeof(MAPOUTPUTCARDS)));
    events_->pInputCards = ins_;
    events_->pOutputCards = outs_;
    events_->wNumInputs = 2;
    events_->wNumOutputs = 1;
    events_->wPriority = 4;
    events_->nMapRetries = 3;
    events_->nMapRetryInterval = 8;
    snprintf(events_->szMapFile, sizeof events_->szMapFile, "/maps/order.qmc");
    snprintf(ins_[0].szCardName, sizeof ins_[0].szCardName, "/in/run_*.txt");
    ins_[0].bTrigger = 1;
    snprintf(ins_[1].szCardName, sizeof ins_[1].szCardName, "/in/fixed.txt");
    snprintf(outs_[0].szCardName, sizeof outs_[0].szCardName, "/out/o.txt");
    // Zeroing has to precede InitializeCriticalSection, or it would wipe the initialised locks.
    memset(&ttr[0], 0, sizeof ttr[0]);
    ttr[0].wWildCard = WILDCARD_PER_RUN;
    ttr[0].tNextRun = 1234;
    snprintf(ttr[0].szSystemFile, sizeof ttr[0].szSystemFile, "/systems/s.gsl");
    InitializeCriticalSection(&ttr[0].csRunning);
    InitializeCriticalSection(&ttr[0].csPending);
    ASSERT_EQ(1, AllocThreadParam(&tp_, 2, 1));
    // The fixture owns the record and the request merely points at it. TearDown frees it
    // separately, so FreeThreadParam must leave it alone.
    run_ = static_cast<MAPSTORUN *>(calloc(1, sizeof(MAPSTORUN)));
    tp_.pMapsToRun = run_;
  }
  void TearDown() override {
    FreeThreadParam(&tp_);
    free(run_);
    free(ins_);
    free(outs_);
    free(events_);
    // se outlives the test, so it must not keep pointing at the watch that was just freed.
    se.ppEvents = nullptr;
    se.dwCount = 0;
  }
  // The watch's own options. A change takes effect in the record at the next LauncherInitStuff
  // call.
  EXEOPTS &E() { return events_->eo; }

  EVENT_TRIGGER *events_ = nullptr;
  EVENT_TRIGGER *cell_ = nullptr;
  MAPINPUTCARDS *ins_ = nullptr;
  MAPOUTPUTCARDS *outs_ = nullptr;
  THREADPARAM tp_;
  MAPSTORUN *run_ = nullptr;
};

TEST_F(WatchRecord, FillTakesNamesWildcardPositionAndCountsTheRun) {
  ASSERT_EQ(1, FillThreadParam(&tp_, 0, 0));
  EXPECT_STREQ("/in/run_*.txt", tp_.pIO[0].szName);
  // The trigger with the star is not there yet, while the input with the fixed name counts as
  // present from the start.
  EXPECT_EQ(0u, tp_.pIO[0].bPresent);
  EXPECT_EQ(1u, tp_.pIO[1].bPresent);
  EXPECT_STREQ("/out/o.txt", tp_.pIO[2].szName);
  EXPECT_EQ(0, tp_.wWildCard);
  // "/in/run_" is 8 characters long, so the star sits at index 8, spans 1 character, and the whole
  // name has 13.
  EXPECT_EQ(8, tp_.wWildStart);
  EXPECT_EQ(1, tp_.wWildSpan);
  EXPECT_EQ(13, tp_.wWildNameLen);
  EXPECT_EQ(1234u, tp_.tNotBefore);
  EXPECT_EQ(1u, ttr[0].dwRunning);
}

TEST_F(WatchRecord, OptionsGiveTraceValidationPagingAndRetry) {
  E().bTraceOn = 1;
  E().bTraceInputs = 1;
  E().bTraceSummary = 1;
  E().wInTraceKind = 3;
  E().dwInTraceFrom = 5;
  E().dwInTraceTo = 9;
  E().wInTraceCard = 2;
  E().bValidationOn = 1;
  E().dwValidationRestrict = 2;
  E().bIgnoreSize = 1;
  E().bValidationStop = 1;
  E().wPageSizeKiB = 4;
  E().wPageCount = 7;
  E().dwWorkFileKind = LVX_WORK_UNIQUE;
  E().bRetryOn = 1;
  E().dwWarningMask = 0x11;
  E().bSlidingCenturyOn = 1;
  E().wSlidingCentury = 1950;
  snprintf(E().szTraceLocation, sizeof E().szTraceLocation, "/tr/t.log");
  snprintf(E().szWorkDir, sizeof E().szWorkDir, "/work");
  // Other tests move this counter on as well, so the test compares with its present value and not
  // with a fixed number.
  uint32_t before = dwInstance;
  LauncherInitStuff(&tp_, 0);
  const MapLoadOptions &m = run_->mlo;
  // Comparing the whole value also shows that no further trace flag was set.
  EXPECT_EQ(LVX_TRACE_INPUT | LVX_TRACE_SUMMARY, m.byTraceFlags);
  EXPECT_EQ(LVX_VAL_RESTRICT2 | LVX_VAL_IGNORE_SIZE, m.byValidationIgnore);
  EXPECT_EQ(5u, m.dwTraceFrom);
  EXPECT_EQ(9u, m.dwTraceTo);
  EXPECT_EQ(0, m.wTraceInCard);  // kind 3: the range, not the card
  // 4 KiB become 4 * 1024 = 4096 bytes.
  EXPECT_EQ(4096u, m.dwPageSize);
  EXPECT_EQ(7, m.wPageCount);
  // The record came from calloc and held 0, so -1 shows that the field was really written.
  EXPECT_EQ(-1, m.hEngineAudit);
  EXPECT_EQ(1, m.wValidationStop);
  EXPECT_EQ(1950, m.wCentury);
  EXPECT_EQ(1u, run_->bUniqueWorkFiles);
  EXPECT_EQ(0u, run_->bWorkInMemory);
  EXPECT_EQ(0x11u, run_->dwWarningMask);
  EXPECT_EQ(0x11u, tp_.dwWarningMask);
  EXPECT_EQ(3u, run_->nRetries);
  EXPECT_EQ(8u, run_->nRetryInterval);
  EXPECT_STREQ("/tr/t.log", run_->szTracePath);
  EXPECT_STREQ("/work", run_->szWorkDir);
  // This compares addresses, not text: the record points into the watch, so the watch must outlive
  // the run.
  EXPECT_EQ(events_->szMapFile, run_->pszCommand);
  EXPECT_EQ(4, tp_.wPriority);
  // The request takes the counter's old value, and the counter then moves on by one.
  EXPECT_EQ(before, tp_.dwRunInstance);
  EXPECT_EQ(before + 1, dwInstance);
  EXPECT_EQ(&tp_, run_->pRequest);
  EXPECT_EQ(ttr[0].szSystemFile, tp_.pszSystemFile);
}

TEST_F(WatchRecord, TraceKindTwoTakesTheCardOtherKindsNothing) {
  E().bTraceOn = 1;
  E().bTraceInputs = 1;
  E().wInTraceKind = 2;
  E().wInTraceCard = 2;
  LauncherInitStuff(&tp_, 1);
  EXPECT_EQ(2, run_->mlo.wTraceInCard);
  // The same record is filled again, so the card number 2 from the first call must be cleared and
  // not left behind.
  E().wInTraceKind = 1;
  LauncherInitStuff(&tp_, 1);
  EXPECT_EQ(0, run_->mlo.wTraceInCard);
  EXPECT_EQ(0u, run_->mlo.dwTraceFrom);
}

TEST_F(WatchRecord, AuditWithoutContentIsSwitchedOffForTheRunOnly) {
  E().bAuditOn = 1;
  E().bAuditAppend = 1;
  LauncherInitStuff(&tp_, 0);
  // The switch is cleared in the record's copy of the options; the watch keeps its own setting for
  // later runs.
  EXPECT_EQ(0u, run_->eo.bAuditOn);
  EXPECT_EQ(1u, E().bAuditOn);
  E().dwAuditData = 1 | LVX_AUDIT_SIZE_WORDING;
  LauncherInitStuff(&tp_, 0);
  EXPECT_EQ(1u, run_->eo.bAuditOn);
  EXPECT_EQ(1, run_->mlo.bySizeValidation);
  // dwAuditData and bAuditAppend are still set in the watch, yet with the audit off the record
  // must show zero for both.
  E().bAuditOn = 0;
  LauncherInitStuff(&tp_, 0);
  EXPECT_EQ(0u, run_->dwAuditData);
  EXPECT_EQ(0u, run_->bAuditAppend);
}

TEST_F(WatchRecord, AuditLocationTakesTheTriggerWildcardText) {
  E().bAuditOn = 1;
  E().dwAuditSummary = 1;
  snprintf(E().szAuditLocation, sizeof E().szAuditLocation, "/audit/run_*.log");
  LauncherInitStuff(&tp_, 0);
  // Without a wildcard text the star is simply dropped: "/audit/run_" followed by ".log".
  EXPECT_STREQ("/audit/run_.log", run_->szAuditPath);
  // The request now owns this text, and FreeThreadParam in TearDown releases it.
  tp_.pIO[0].pszWildText = Dup("0042");
  tp_.pIO[0].dwWildLen = 4;
  LauncherInitStuff(&tp_, 0);
  EXPECT_STREQ("/audit/run_0042.log", run_->szAuditPath);
  // A trailing slash is cut from a location, but a lone "/" must not shrink to an empty path.
  snprintf(E().szAuditLocation, sizeof E().szAuditLocation, "/");
  LauncherInitStuff(&tp_, 0);
  EXPECT_STREQ("/", run_->szAuditPath);
  snprintf(E().szAuditLocation, sizeof E().szAuditLocation, "/audit/");
  LauncherInitStuff(&tp_, 0);
  EXPECT_STREQ("/audit", run_->szAuditPath);
  E().szAuditLocation[0] = '\0';
  LauncherInitStuff(&tp_, 0);
  EXPECT_STREQ("", run_->szAuditPath);
  // With the map's directory and the default name chosen, the location "/x" is ignored and the
  // path stays empty.
  E().bAuditInMapDir = 1;
  E().bAuditDefaultName = 1;
  snprintf(E().szAuditLocation, sizeof E().szAuditLocation, "/x");
  LauncherInitStuff(&tp_, 0);
  EXPECT_STREQ("", run_->szAuditPath);
}

TEST_F(WatchRecord, RetryOffClearsTheSwitchAndCounts) {
  // SetUp gave the watch 3 retries and interval 8, so the zeros below come from the switch.
  E().bRetryOn = 0;
  LauncherInitStuff(&tp_, 0);
  EXPECT_EQ(0u, run_->nRetries);
  EXPECT_EQ(0u, run_->nRetryInterval);
}

}  // namespace
