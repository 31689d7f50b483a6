/*
 * Exercises the time helpers and the removal of files after a run. DeleteWorkFiles removes files
 * named by the work prefix, a direction letter and a two-character code as produced by
 * WorkFileCode. DeleteIOfiles goes by each slot's on-success action, and its second argument tells
 * whether the run succeeded. The tests create real files in a temporary directory and check which
 * ones are left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <lvx/exit_param.h>

#include "cardio/run_housekeeping.h"
#include "shadow_fixture.h"

using namespace shadow_test;

TEST(Housekeeping, ElapsedTimeText) {
  struct {
    int32_t ms;
    const char *text;
  } cases[] = {{1234, "1.234"}, {5, "0.005"}, {999, "0.999"}, {0, "0.000"}, {60000, "60.000"}, {42, "0.042"}};
  for (const auto &c : cases) {
    char text[32];
    EXPECT_EQ(1, GetTimeBuf(nullptr, text, 0, c.ms));
    EXPECT_STREQ(c.text, text) << c.ms;
  }
}

TEST(Housekeeping, MillisecondClock) {
  uint32_t ms = 0;
  int64_t v = GetMSTick(&ms);
  ASSERT_NE(-1, v);
  // The 32-bit result is the low half of the 64-bit value, so it wraps about every 49.7 days.
  EXPECT_EQ(static_cast<uint32_t>(v), ms);
}

TEST(Housekeeping, WorkFileCodes) {
  struct {
    uint32_t k;
    // Up to 98 the code is k + 1 in decimal, and 99 gives "00". From 100 on it is a digit and a
    // letter: 126 is 26 past 100, one full alphabet, hence "1A".
    const char *code;
  } cases[] = {{0, "01"}, {8, "09"}, {98, "99"}, {99, "00"}, {100, "0A"}, {125, "0Z"}, {126, "1A"}};
  for (const auto &c : cases) {
    char code[3];
    WorkFileCode(c.k, code);
    EXPECT_STREQ(c.code, code) << c.k;
  }
}

TEST(Housekeeping, DeleteWorkFilesKeepsReusedWorkAreas) {
  TempDir dir;
  // With 101 inputs the last has index 100 and code 0A. Outputs are numbered from 01 again,
  // although they follow the inputs in the card list.
  std::vector<bool> inputs(101, true);
  inputs.push_back(false);
  inputs.push_back(false);
  TestRun r(inputs);
  snprintf(r.run()->szWorkDir, sizeof r.run()->szWorkDir, "%s/x.", dir.path.c_str());
  r.card(1).bCardFlags |= LVX_CARD_REUSE_WORK;
  for (const char *n : {"I01", "I02", "I99", "I00", "I0A", "O01", "O02", "other"}) WriteFile(dir / (std::string("x.") + n), "w");
  // Most of the 103 cards have no work file here, and that does not count as a failure.
  EXPECT_EQ(1, DeleteWorkFiles(r.run()));
  std::vector<std::string> left = ListDir(dir.path);
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"x.I02", "x.other"}), left);

  // Work space in memory: nothing is removed.
  WriteFile(dir / "x.I01", "w");
  r.run()->bWorkInMemory = 1;
  DeleteWorkFiles(r.run());
  EXPECT_TRUE(Exists(dir / "x.I01"));
}

TEST(Housekeeping, DeleteIOfilesByOnSuccessAction) {
  TempDir dir;
  TestRun r({true, true, false, false, true});
  // Null data means no file is written; the action is set in the slot, not in the card.
  auto card = [&](int i, const char *name, const char *data, uint16_t action) {
    snprintf(r.card(i).szCardText, sizeof r.card(i).szCardText, "%s", (dir / name).c_str());
    if (data) WriteFile(dir / name, data);
    r.slot(i).wOnSuccess = action;
  };
  card(0, "in_delete", "a", 1);
  card(1, "in_rollback", "b", 1);
  r.card(1).dwRollback = 1;
  card(2, "out_empty", "", 2);
  // Action 2 removes a file only when it is empty, so the one-byte out_full outlives both calls.
  card(3, "out_full", "c", 2);
  // A FIFO stays even with action 1, which removes ordinary files.
  std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  card(4, "fifo", nullptr, 1);

  uint8_t flags[5];
  // Filled with 9 so that each expected 1 must really have been written.
  memset(flags, 9, sizeof flags);
  EXPECT_EQ(1, DoDelFlagsForRM(r.table(), flags));
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 1, 1, 1}), std::vector<uint8_t>(flags, flags + 5));

  // A failed run keeps the card that rolls back.
  EXPECT_EQ(1, DeleteIOfiles(r.table(), 0));
  EXPECT_FALSE(Exists(dir / "in_delete"));
  EXPECT_TRUE(Exists(dir / "in_rollback"));
  EXPECT_FALSE(Exists(dir / "out_empty"));
  EXPECT_TRUE(Exists(dir / "out_full"));
  EXPECT_TRUE(Exists(fifo));

  // in_delete is already gone by now, and the call still reports success.
  EXPECT_EQ(1, DeleteIOfiles(r.table(), 1));
  EXPECT_FALSE(Exists(dir / "in_rollback"));
  EXPECT_TRUE(Exists(dir / "out_full"));
}

namespace {
int gDeleted = 0;
std::string gDeletedText;
void CountingDelete(tagExitParamStruct *block) {
  ++gDeleted;
  // Copies the text, so the check does not depend on the block after the routine returns.
  gDeletedText = block->pszCommand;
}
}  // namespace

TEST(Housekeeping, ConsoleRunsAndAdapterCardsUseTheDeleteRoutine) {
  TempDir dir;
  TestRun r({true, true});
  uint8_t host[88] = {};
  host[48] = 1;  // console host mode
  snprintf(r.card(0).szCardText, sizeof r.card(0).szCardText, "%s", (dir / "f").c_str());
  WriteFile(dir / "f", "x");
  r.slot(0).wOnSuccess = 1;
  r.slot(0).pfnDelete = CountingDelete;
  r.card(1).wCardType = 101;
  snprintf(r.card(1).szCardText, sizeof r.card(1).szCardText, "cmd");
  r.slot(1).wOnSuccess = 1;
  r.slot(1).pfnDelete = CountingDelete;

  gDeleted = 0;
  DeleteIOfiles(r.table(), 1);
  // Without a console host the file card is removed directly and does not reach the routine.
  EXPECT_EQ(1, gDeleted);  // the adapter card
  EXPECT_EQ("cmd", gDeletedText);
  EXPECT_FALSE(Exists(dir / "f"));

  WriteFile(dir / "f", "x");
  r.args().pHost = host;
  gDeleted = 0;
  DeleteIOfiles(r.table(), 1);
  EXPECT_EQ(2, gDeleted);
  // With the host set both cards go to the routine. CountingDelete removes nothing, so the
  // surviving file shows that no direct removal took place.
  EXPECT_TRUE(Exists(dir / "f"));
}
