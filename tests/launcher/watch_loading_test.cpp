// Loading of the watch table from watches held in memory and real map files.
#include "run_road_fixture.h"

#include "core/thread_param.h"
#include "launcher/time_schedule.h"
#include "launcher/watch_loading.h"

namespace {

using WatchLoading = WatchTableTest;

TEST_F(WatchLoading, SlotFieldsFromTheWatchRecord) {
  MakeWatches(6);
  // The star is at index 4 and the question mark at index 6, so the wild part spans 3 characters
  // of a 12-character name.
  SetCards(0, "m", {{"/d/x*y?z.dat", 0, 1}}, 0);
  // Two trigger inputs with wildcards cannot share one fixed wild position, so the slot is marked
  // WILDCARD_PER_RUN.
  SetCards(1, "m", {{"a*.txt", 0, 1}, {"b*.txt", 0, 1}}, 0);
  SetCards(2, "m", {}, 0);
  W(2).tt.dwTimeOptions = 1; // once only, interval 0
  SetCards(3, "m", {{"in.txt", 0, 1}}, 0);
  W(3).tt.wInterval = 5;
  W(3).tt.wIntervalUnit = TIME_UNIT_MINUTES;
  SetCards(4, "m", {{"in.txt", 0, 1}, {"ref.txt", 0, 0}}, 0);
  // Unit 1 turns 30 into 30 * 60 = 1800 seconds. Watch 5 uses unit 7, which leaves the 30 as plain
  // seconds.
  W(4).wPendingExpiry = 30;
  W(4).wPendingExpiryUnit = 1;
  W(4).tt.dwTimeOptions = 0x10;
  W(4).dwWatchFlags = 0xff;
  SetCards(5, "m", {{"in.txt", 7, 1}}, 0); // a trigger of another kind does not count
  W(5).wPendingExpiry = 30;
  W(5).wPendingExpiryUnit = 7;
  for (uint32_t w = 0; w < 6; ++w) PrepareWatchSlot(w, &W(w));

  EXPECT_EQ(ttr[0].wWildCard, 0);
  EXPECT_EQ(ttr[0].wWildStart, 4);
  EXPECT_EQ(ttr[0].wWildNameLen, 12);
  EXPECT_EQ(ttr[0].wWildSpan, 3);
  EXPECT_EQ(ttr[0].bByName, 1u);
  EXPECT_EQ(ttr[0].wTriggerMode, 0);
  EXPECT_EQ(W(0).pInputCards[0].dwRollback, 1u);

  EXPECT_EQ(ttr[1].wWildCard, WILDCARD_PER_RUN);
  EXPECT_EQ(ttr[1].bByName, 0u);

  EXPECT_EQ(ttr[2].bTimeEvent, 1u);
  EXPECT_EQ(ttr[2].wRunOnce, 1);
  EXPECT_EQ(ttr[2].wTriggerMode, 2);
  // Among the watches checked here, bByName is set where a single thing starts the run: one
  // trigger input or the clock alone. Two trigger inputs, or one plus a time event, clear it.
  EXPECT_EQ(ttr[2].bByName, 1u);
  EXPECT_NE(ttr[2].tNextRun, 0u);
  EXPECT_EQ(ttr[2].wWildCard, WILDCARD_NONE);

  EXPECT_EQ(ttr[3].bTimeEvent, 1u);
  EXPECT_EQ(ttr[3].bByName, 0u); // one trigger input and a time event

  EXPECT_EQ(ttr[4].dwExpirySecs, 1800u);
  EXPECT_EQ(ttr[4].wTriggerMode, 1);
  // The second card is not a trigger, so this watch still counts as having one trigger input.
  EXPECT_EQ(ttr[4].bByName, 1u);
  // Preparing a slot also changes the watch record itself: of the flags 0xff only the lowest bit
  // is left.
  EXPECT_EQ(W(4).dwWatchFlags, 1u);

  EXPECT_EQ(ttr[5].dwExpirySecs, 30u);
  EXPECT_EQ(ttr[5].wTriggerMode, 2);
}

TEST_F(WatchLoading, ThePreparedLoadContextCarriesTheWatchsOptions) {
  MakeWatches(2);
  SetCards(1, "m", {{"in.txt", 0, 1}}, 0);
  W(1).eo.dwWarningMask = 0x10002u;
  W(1).eo.wPageSizeKiB = 64;
  W(1).eo.wPageCount = 3;
  // Watch 1 is used so that a load context filled from watch 0 by mistake would show. The page
  // size is kept in KiB in the watch but in bytes in the context, so 64 becomes 65536.
  THREADPARAM tp;
  memset(&tp, 0, sizeof tp);
  tp.dwWatch = 1;
  LauncherPreInitStuff(&tp);
  EXPECT_EQ(tp.dwWarningMask, 0x10002u);
  EXPECT_EQ(tp.mlo.dwPageSize, 64u * 1024u);
  EXPECT_EQ(tp.mlo.wPageCount, 3);
}

// One input and one output make two cards, so a watch using this map must list one of each.
const char *kMap1 = "input 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n";

TEST_F(WatchLoading, LoadsMapsAndTriggerObjectsAndFreesThem) {
  std::string m = Map("a.qmc", kMap1);
  MakeWatches(2);
  SetCards(0, m, {{"/d/in*.txt", 0, 1}}, 1);
  SetCards(1, m, {{"/d/other.txt", 0, 1}}, 1);
  W(1).dwInitPendingHigh = 3;
  W(1).dwInitPendingLow = 1;
  ASSERT_EQ(LoadTriggers(&se), 1);
  for (int w = 0; w < 2; ++w) {
    EXPECT_EQ(ttr[w].wCards, 2) << w;
    EXPECT_NE(ttr[w].hMap, nullptr) << w;
    EXPECT_NE(ttr[w].hTrigger, nullptr) << w;
    ASSERT_NE(ttr[w].pCardInfo, nullptr);
    // The input card takes its text from the watch in place of the map's in.txt; the output card
    // is not marked that way.
    EXPECT_EQ(ttr[w].pCardInfo[0].dwTextFromWatch, 1u);
    EXPECT_STREQ(ttr[w].pCardInfo[0].szCardText, W(w).pInputCards[0].szCardName);
    EXPECT_EQ(ttr[w].pCardInfo[1].dwTextFromWatch, 0u);
  }
  // Destroying clears the pointers as well as freeing what they held, so a slot shows by itself
  // whether it is loaded.
  EXPECT_EQ(DestroyTriggers(), 1);
  for (int w = 0; w < 2; ++w) {
    EXPECT_EQ(ttr[w].hMap, nullptr);
    EXPECT_EQ(ttr[w].hTrigger, nullptr);
    EXPECT_EQ(ttr[w].pCardInfo, nullptr);
  }
}

TEST_F(WatchLoading, CardCountUnlikeTheWatchFails) {
  std::string m = Map("a.qmc", kMap1);
  MakeWatches(2);
  SetCards(0, m, {{"/d/in.txt", 0, 1}, {"/d/two.txt", 0, 1}}, 1); // map has one input
  SetCards(1, m, {{"/d/in.txt", 0, 1}}, 1);
  // The result is 0 if any watch fails, even though watch 1 is loaded. DestroyTriggers is
  // therefore needed after a failure too.
  EXPECT_EQ(LoadTriggers(&se), 0);
  EXPECT_EQ(ttr[0].hMap, nullptr);
  EXPECT_NE(ttr[1].hMap, nullptr); // later watches still load
  DestroyTriggers();
}

TEST_F(WatchLoading, AfterAFailedWatchLaterOnesLoadWithoutTriggerObjects) {
  std::string m = Map("a.qmc", kMap1);
  MakeWatches(2);
  SetCards(0, dir_ + "/missing.qmc", {{"/d/in.txt", 0, 1}}, 1);
  SetCards(1, m, {{"/d/in.txt", 0, 1}}, 1);
  EXPECT_EQ(LoadTriggers(&se), 0);
  EXPECT_EQ(ttr[0].pCardInfo, nullptr);
  EXPECT_EQ(ttr[1].wCards, 2);
  EXPECT_NE(ttr[1].hMap, nullptr);
  // The failure of watch 0 is remembered for the rest of the pass: watch 1 gets its map and cards
  // but no trigger object.
  EXPECT_EQ(ttr[1].hTrigger, nullptr);
  EXPECT_EQ(ttr[1].pCardInfo[0].dwTextFromWatch, 0u); // no alias/text pass either
  DestroyTriggers();
}

TEST_F(WatchLoading, DatabaseCardsKeepTheirShortTextsAndInformation) {
  std::string m = Map("db.qmc", "input 1 db ABCD db=\"dsn=x\"\noutput 1 file out.txt\n");
  MakeWatches(1);
  SetCards(0, m, {{"/d/dbtrigger", 5, 1}}, 1);
  ASSERT_EQ(LoadTriggers(&se), 1);
  ASSERT_EQ(ttr[0].wDbCards, 1);
  const DbCardEntry *db = static_cast<const DbCardEntry *>(ttr[0].pDbCards);
  // The watch names this card "/d/dbtrigger", yet the map's own text ABCD stays available in the
  // separate table of database cards.
  EXPECT_STREQ(db[0].szText, "ABCD");
  EXPECT_EQ(db[0].wCard, 0);
  const char *info = WatchDbInfo(0, &ttr[0].pCardInfo[0]);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(strstr(info, "dsn=x"), nullptr);
  DestroyTriggers();
  EXPECT_EQ(ttr[0].pDbCards, nullptr);
}

TEST_F(WatchLoading, NoWatchesIsAFailure) {
  SYSTEM_EVENTS none = {nullptr, 0, {0}};
  // An empty table gives the same 0 as a failed load, so a caller cannot tell the two apart by the
  // result.
  EXPECT_EQ(LoadTriggers(&none), 0);
}

} // namespace
