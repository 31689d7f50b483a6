// Card overrides, run slots, echo entries and backup names.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "cardio/adapter_data.h"
#include "cardio/card_overrides.h"
#include "core/launcher_globals.h"
#include "launcher/launcher_main.h"
#include "core/map_run_record.h"

namespace {

// Builds a run record by hand, without a map file or the engine, and checks what OverrideCards
// turns it into. Cards lays out the map's cards and Override adds the changes; OverrideCards then
// updates the cards in place and fills the slots, the echo entries and the record's counters.
// Cards must come before card(), and slot() may be used only after OverrideCards has returned 1,
// because the zeroed record has no slots until then.
class Overrides : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zeroed memory is part of the setup: each field a test does not set counts as 0 or null.
    run_ = static_cast<MAPSTORUN *>(calloc(1, sizeof(MAPSTORUN)));
    run_->pRunArgs = &args_;
    snprintf(run_->szMapDir, sizeof run_->szMapDir, "/maps");
    snprintf(run_->szMapName, sizeof run_->szMapName, "m");
  }
  void TearDown() override {
    // The override array is freed here apart from the rest. The record itself goes last, since its
    // contents are reached through it.
    free(run_->pOverrideCards);
    FreeRunRecordContents(run_);
    free(run_);
  }
  // inputs file cards in1.., then outputs out1..
  void Cards(int inputs, int outputs) {
    int n = inputs + outputs;
    run_->mlo.lpCards = static_cast<CARDINFO *>(calloc(n, sizeof(CARDINFO)));
    run_->mlo.nCards = n;
    for (int i = 0; i < n; ++i) {
      CARDINFO *c = &run_->mlo.lpCards[i];
      // Numbers run on across both directions while the names restart: Cards(2, 2) gives cards 1
      // to 4 with the texts in1, in2, out1, out2. For i = 2 the name's number is 2 - 2 + 1 = 1.
      c->wCardNo = static_cast<uint16_t>(i + 1);
      c->bCardFlags = i < inputs ? LVX_CARD_INPUT : 0;
      c->dwIntegral = 1;
      c->wOnSuccess = 1;
      snprintf(c->szCardText, sizeof c->szCardText, "%s%d.txt", i < inputs ? "in" : "out",
               i < inputs ? i + 1 : i - inputs + 1);
    }
  }
  CARDINFO *Override(int count) {
    // Entries start zeroed, so an override is for an output card unless the test sets
    // LVX_CARD_INPUT. Call this once per test, because a second call would lose the first array.
    run_->pOverrideCards = static_cast<CARDINFO *>(calloc(count, sizeof(CARDINFO)));
    run_->nOverrideCards = count;
    return run_->pOverrideCards;
  }
  CARDINFO *card(int i) { return &run_->mlo.lpCards[i]; }
  CardRunSlot *slot(int i) { return &run_->pCardSlots[i]; }

  MAPSTORUN *run_ = nullptr;
  RunArguments args_{};
};

// The card pointer is null and the count 0 here, which must end in the result 0 and not in a
// crash.
TEST_F(Overrides, MapWithoutCardsFails) { EXPECT_EQ(0, OverrideCards(run_)); }

TEST_F(Overrides, SlotsCountDirectionsAndRelativeFilesBecomeAbsolute) {
  Cards(2, 2);
  snprintf(card(3)->szCardText, sizeof card(3)->szCardText, "/abs/out.txt");
  ASSERT_EQ(1, OverrideCards(run_));
  EXPECT_EQ(2, run_->nInputs);
  // The index starts again for each direction, so the four slots hold 0, 1, 0, 1.
  EXPECT_EQ(0u, slot(0)->dwDirIndex);
  EXPECT_EQ(1u, slot(1)->dwDirIndex);
  EXPECT_EQ(0u, slot(2)->dwDirIndex);
  EXPECT_EQ(1u, slot(3)->dwDirIndex);
  EXPECT_STREQ("/maps/in1.txt", card(0)->szCardText);
  EXPECT_STREQ("/abs/out.txt", card(3)->szCardText);
  EXPECT_EQ(0, slot(0)->wOnSuccess);  // card action 1 is slot action 0
  EXPECT_NE(nullptr, slot(0)->pfnDelete);
}

TEST_F(Overrides, OutputOverrideOneChangesTheFirstOutputCard) {
  Cards(3, 2);
  CARDINFO *o = Override(1);
  // Override numbers count within a direction. Number 1 without the input flag is the first
  // output, which is card(3) behind three inputs.
  o->wCardNo = 1;
  snprintf(o->szCardText, sizeof o->szCardText, "/tmp/new.txt");
  // These bits name the run block fields that apply; the values themselves are copied to their
  // byte offsets below.
  o->wOverrideBits = LVX_OVR_ONSUCCESS | LVX_OVR_RETRY | LVX_OVR_ROLLBACK;
  uint16_t action = 2;
  uint32_t attempts = 3, interval = 7, rollback = 1;
  memcpy(o->abRunBlock + LVX_RB_ONSUCCESS, &action, 2);
  memcpy(o->abRunBlock + LVX_RB_RETRY_ATTEMPTS, &attempts, 4);
  memcpy(o->abRunBlock + LVX_RB_RETRY_INTERVAL, &interval, 4);
  memcpy(o->abRunBlock + LVX_RB_ROLLBACK, &rollback, 4);
  ASSERT_EQ(1, OverrideCards(run_));
  EXPECT_STREQ("/tmp/new.txt", card(3)->szCardText);
  EXPECT_STREQ("/maps/out2.txt", card(4)->szCardText);
  EXPECT_STREQ("/maps/in1.txt", card(0)->szCardText);
  EXPECT_EQ(2, slot(3)->wOnSuccess);
  // Slot and card number their actions differently: the slot takes the 2 as given, while the card
  // gets 4.
  EXPECT_EQ(4, card(3)->wOnSuccess);
  EXPECT_EQ(3u, slot(3)->dwRetryCount);
  EXPECT_EQ(7u, slot(3)->dwRetryInterval);
  EXPECT_EQ(1u, card(3)->dwRetryOn);
  EXPECT_EQ(1u, slot(3)->dwRollback);
}

TEST_F(Overrides, DotTextKeepsTheTextButTakesTheKind) {
  Cards(1, 0);
  CARDINFO *o = Override(1);
  o->wCardNo = 1;
  o->bCardFlags = LVX_CARD_INPUT;
  snprintf(o->szCardText, sizeof o->szCardText, ".");
  o->wCardType = 6;
  ASSERT_EQ(1, OverrideCards(run_));
  // The text also stays relative, whereas the cards of type 0 in the other tests get the map
  // directory put in front.
  EXPECT_STREQ("in1.txt", card(0)->szCardText);
  EXPECT_EQ(6, card(0)->wCardType);
}

TEST_F(Overrides, InlineEchoInputBecomesAnEntry) {
  Cards(1, 1);
  card(0)->wCardType = 4;
  snprintf(card(0)->szCardText, sizeof card(0)->szCardText, "abc");
  card(1)->wCardType = 4;
  snprintf(card(1)->szCardText, sizeof card(1)->szCardText, "xyz");
  ASSERT_EQ(1, OverrideCards(run_));
  ASSERT_EQ(1u, run_->nEcho);
  EXPECT_EQ(3u, run_->pEcho[0].dwLen);
  // Read by length, so the check does not depend on a closing zero byte.
  EXPECT_EQ("abc", std::string(run_->pEcho[0].pData, 3));
  EXPECT_EQ(1u, run_->pEcho[0].bInline);
  EXPECT_EQ(1, run_->pEcho[0].wCardNo);
  EXPECT_STREQ(LVX_ECHO_MARKER, card(0)->szCardText);
  EXPECT_STREQ("xyz", card(1)->szCardText);  // outputs get no entry
}

TEST_F(Overrides, GeneratedBackupNames) {
  snprintf(szPIDandTIME, sizeof szPIDandTIME, "_12_");
  run_->dwUnique = 5;
  Cards(1, 2);
  CARDINFO *c = card(2);
  c->dwBackupOn = 1;
  c->dwBackupDefaultName = 1;
  c->dwBackupAppend = 1;
  snprintf(c->szBackupPath, sizeof c->szBackupPath, "/backups/");
  ASSERT_EQ(1, OverrideCards(run_));
  // The name is put together from Gal_, the map name m, the global "_12_", the unique number 5 and
  // O2 for the second output.
  EXPECT_STREQ("/backups/Gal_m_12_5.O2.bak", c->szBackupPath);
  EXPECT_EQ(2 + 4, slot(2)->wBackupFlags);
  // Set anew because the call before replaced it with the generated name. Without the closing
  // slash the result has the same directory, and bInProcess changes the start of the name from Gal
  // to Run.
  snprintf(c->szBackupPath, sizeof c->szBackupPath, "/backups");
  run_->bInProcess = 1;
  ASSERT_EQ(1, OverrideCards(run_));
  EXPECT_STREQ("/backups/Run_m_12_5.O2.bak", c->szBackupPath);
  // A named backup keeps its file name; an empty directory is the map directory.
  c->dwBackupDefaultName = 0;
  c->dwBackupAlways = 1;
  snprintf(c->szBackupPath, sizeof c->szBackupPath, "keep.bak");
  ASSERT_EQ(1, OverrideCards(run_));
  EXPECT_STREQ("/maps/keep.bak", c->szBackupPath);
  // dwBackupAppend is still 1 from the start of the test, yet the flags go from 6 to 5: once
  // dwBackupAlways is set, the 1 takes the place of the 2.
  EXPECT_EQ(1 + 4, slot(2)->wBackupFlags);
}

TEST_F(Overrides, BurstInputPutsOutputsInBursts) {
  Cards(2, 2);
  // One input with integral 0 is enough to put the run and both outputs into burst mode, while the
  // other input keeps 0.
  card(1)->dwIntegral = 0;
  ASSERT_EQ(1, OverrideCards(run_));
  EXPECT_EQ(1u, run_->bBurstMode);
  EXPECT_EQ(0u, slot(0)->dwBurstMode);
  EXPECT_EQ(1u, slot(1)->dwBurstMode);
  EXPECT_EQ(1u, slot(2)->dwBurstMode);
  EXPECT_EQ(1u, slot(3)->dwBurstMode);
}

TEST_F(Overrides, WorkSpaceInMemoryClearsReuseFlags) {
  Cards(2, 0);
  card(0)->bCardFlags |= LVX_CARD_REUSE_WORK;
  run_->bWorkInMemory = 1;
  ASSERT_EQ(1, OverrideCards(run_));
  // The flag was set on the card itself before the call, so OverrideCards has to change the map's
  // card and not just its slot.
  EXPECT_EQ(0, card(0)->bCardFlags & LVX_CARD_REUSE_WORK);
}

TEST_F(Overrides, PathThatDoesNotFitFails) {
  Cards(1, 0);
  std::string longName(2040, 'x');
  snprintf(card(0)->szCardText, sizeof card(0)->szCardText, "%s", longName.c_str());
  // Directory, slash and name come to 201 + 1 + 2040 = 2242 characters. The call has to report
  // failure for a path this long.
  snprintf(run_->szMapDir, sizeof run_->szMapDir, "/%s", std::string(200, 'd').c_str());
  EXPECT_EQ(0, OverrideCards(run_));
}

}  // namespace
