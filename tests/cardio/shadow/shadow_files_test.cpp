/*
 * Exercises the shadow code from the making of a temporary file to its commit over the real
 * target. Most tests build a TempDir and a TestRun; the naming tests then point cards at paths and
 * call CheckForShadowFile or DoShadows, while the commit tests write shadow and target by hand and
 * call RenameShadowFile or DoShadowRenamePAC. Names depend on process-wide state (gsUse83Names,
 * szPIDandTIME, uUniqueFile), so UseShortNames has to run before a shadow is named. The journal
 * test also swaps a global function pointer and must put it back.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cardio/card_file_io.h"
#include "cardio/card_file_open.h"
#include "cardio/cleanup.h"
#include "cardio/file_journal.h"
#include "cardio/shadow_files.h"
#include "core/launcher_globals.h"
#include "core/thread_param.h"
#include "launcher/launcher_main.h"
#include "shadow_fixture.h"

using namespace shadow_test;

namespace {

// A text longer than szCardText is cut without an error, so the temporary paths have to fit that
// field.
void SetText(CARDINFO &c, const std::string &text) { snprintf(c.szCardText, sizeof c.szCardText, "%s", text.c_str()); }

// The count includes ".", ".." and the descriptor opendir itself uses, so it is too high by a
// constant. Only the difference between two calls means anything. It relies on the Linux /proc
// tree, and an unreadable directory counts as 0.
int OpenDescriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

TEST(ShadowNames, LongFormBesideTheOutputAndCreatedExclusively) {
  UseShortNames(false);
  TempDir dir;
  TestRun r({false});
  // The expected name is put together from several places: "order" is the map name set by TestRun,
  // "_77_" comes from UseShortNames, 9 is this number, and O1 is output number 1, from a
  // dwDirIndex of 0.
  r.run()->dwUnique = 9;
  SetText(r.card(0), dir / "out.txt");
  ASSERT_EQ(1, CheckForShadowFile(r.run(), r.state(), 0));
  ASSERT_NE(nullptr, r.slot(0).pszShadow);
  EXPECT_EQ(dir / "Gal_order_77_9.O1.tmp", r.slot(0).pszShadow);
  EXPECT_TRUE(Exists(r.slot(0).pszShadow));
  // UseShortNames left this at -1; making the first name settled it to 0, the long form.
  EXPECT_EQ(0, gsUse83Names);

  // A run started by a RUN rule is named "Run".
  TestRun child({false});
  child.run()->bInProcess = 1;
  child.run()->dwUnique = 10;
  SetText(child.card(0), dir / "out.txt");
  ASSERT_EQ(1, CheckForShadowFile(child.run(), child.state(), 0));
  EXPECT_EQ(dir / "Run_order_77_10.O1.tmp", child.slot(0).pszShadow);
}

// An output's shadow is held open from its creation until its card opens it; the open takes that
// descriptor. One the card never took is closed with the run, and with shadows dropped on a failure.
TEST(ShadowNames, TheOutputCardWritesTheShadowItWasMadeWithAndNoDescriptorIsLeft) {
  UseShortNames(false);
  TempDir dir;
  const int before = OpenDescriptors();
  {
    TestRun r({false});
    SetText(r.card(0), dir / "out.txt");
    ASSERT_EQ(1, CheckForShadowFile(r.run(), r.state(), 0));
    const std::string shadow = r.slot(0).pszShadow;
    // The inode is taken before the card opens its output. If the open replaced the file instead
    // of using the held descriptor, the numbers compared below could differ.
    struct stat made;
    ASSERT_EQ(0, stat(shadow.c_str(), &made));
    const int32_t h = galvCreat(r.state(), (dir / "out.txt").c_str(), IOT_FILE, 0);
    ASSERT_NE(-1, h);
    ASSERT_EQ(3, galvWrite(r.state(), h, "abc", 3));
    EXPECT_EQ(0, galvClose(r.state(), h, 0));
    struct stat written;
    ASSERT_EQ(0, stat(shadow.c_str(), &written));
    EXPECT_EQ(made.st_ino, written.st_ino);
    EXPECT_EQ(3, written.st_size);
    // Checked while the run is still alive, so it is galvClose that gave the descriptor back and
    // not the end of the run.
    EXPECT_EQ(before, OpenDescriptors());
  }
  {
    TestRun r({false});
    SetText(r.card(0), dir / "out.txt");
    ASSERT_EQ(1, CheckForShadowFile(r.run(), r.state(), 0));
    // This card never opens its output, so the one extra descriptor is the shadow's own. The inner
    // scope then ends the run before the next count.
    EXPECT_EQ(before + 1, OpenDescriptors());
  }
  EXPECT_EQ(before, OpenDescriptors()) << "closed with the run";
  {
    TestRun r({false, false});
    SetText(r.card(0), dir / "out.txt");
    // The directory "missing" does not exist, so the second shadow can't be created. DoShadows
    // must then undo the first one as well, including its open descriptor.
    SetText(r.card(1), dir / "missing/out.txt");
    EXPECT_EQ(0, DoShadows(r.run(), r.table()));
    EXPECT_EQ(before, OpenDescriptors()) << "closed with the shadows dropped";
  }
}

TEST(ShadowNames, ShortFormForUpdatedInputCopiesTheInput) {
  UseShortNames(true);
  TempDir dir;
  TestRun r({true, true, true, false});
  // 1048576 is 16 to the fifth power, one more than five hex digits can show. The name expected
  // below has 00001 in that place, which equals 1048576 mod 1048575, the same kind of wrap as the
  // card number further down.
  r.run()->dwUnique = 1048576;
  std::string data(100000, 'x');
  // Every seventh byte varies, giving a pattern that repeats each 182 bytes. As 65536 is not a
  // multiple of 182, a 64 KiB block that was repeated or put in the wrong place would not match.
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
  WriteFile(dir / "in3.dat", data);
  SetText(r.card(2), dir / "in3.dat");
  // Without this flag an input gets no shadow. With it the shadow must begin as a full copy,
  // because the card updates existing content.
  r.card(2).bCardFlags |= LVX_CARD_UPDATE_IN_PLACE;
  ASSERT_EQ(1, CheckForShadowFile(r.run(), r.state(), 2));
  EXPECT_EQ(1, gsUse83Names);
  ASSERT_NE(nullptr, r.slot(2).pszShadow);
  EXPECT_EQ(dir / "I0300001.tmp", r.slot(2).pszShadow);
  EXPECT_EQ(data, ReadFile(r.slot(2).pszShadow));

  // Card number 256 wraps to 01 (256 mod 255).
  SetText(r.card(3), dir / "out.txt");
  // dwDirIndex counts from 0 and the name from 1: index 2 gave 03 above, and 255 stands for card
  // 256.
  r.slot(3).dwDirIndex = 255;
  ASSERT_EQ(1, CheckForShadowFile(r.run(), r.state(), 3));
  EXPECT_EQ(dir / "O0100001.tmp", r.slot(3).pszShadow);
  // The choice sits in the environment and in a global, so it would outlast this test.
  UseShortNames(false);
}

TEST(ShadowNames, NameInUseTakesTheNextUniqueNumber) {
  UseShortNames(false);
  TempDir dir;
  TestRun r({false});
  r.run()->dwUnique = 9;
  SetText(r.card(0), dir / "out.txt");
  WriteFile(dir / "Gal_order_77_9.O1.tmp", "someone else's");
  // The name with 9 is taken, so the code moves on to the global counter: 41 is raised to 42, and
  // 42 goes into the name. The existing file must be neither opened nor overwritten.
  uUniqueFile = 41;
  ASSERT_EQ(1, CheckForShadowFile(r.run(), r.state(), 0));
  EXPECT_EQ(dir / "Gal_order_77_42.O1.tmp", r.slot(0).pszShadow);
  EXPECT_EQ("someone else's", ReadFile(dir / "Gal_order_77_9.O1.tmp"));
  EXPECT_EQ(42u, uUniqueFile);
}

TEST(ShadowNames, CardsThatGetNoShadow) {
  UseShortNames(false);
  TempDir dir;
  TestRun r({true, false});
  WriteFile(dir / "in.dat", "abc");
  SetText(r.card(0), dir / "in.dat");  // input, not updated in place
  std::string fifo = dir / "pipe";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  SetText(r.card(1), fifo);  // output onto a FIFO
  // Having no shadow to make is not a failure, so the result is still 1.
  ASSERT_EQ(1, DoShadows(r.run(), r.table()));
  EXPECT_EQ(nullptr, r.slot(0).pszShadow);
  EXPECT_EQ(nullptr, r.slot(1).pszShadow);
  // Only in.dat and the pipe are there, so no stray shadow was created and then forgotten.
  EXPECT_EQ(2u, ListDir(dir.path).size());
}

TEST(ShadowNames, FailedCopyOfUpdatedInputFailsAndLeavesNoShadow) {
  UseShortNames(false);
  TempDir dir;
  TestRun r({true, true});
  r.run()->dwUnique = 3;
  WriteFile(dir / "ok.dat", "fine");
  SetText(r.card(0), dir / "ok.dat");
  r.card(0).bCardFlags |= LVX_CARD_UPDATE_IN_PLACE;
  // Card 0 can be copied but card 1 has no source. The failure comes after the first shadow
  // exists, which tests the undoing of finished work as well as the error result.
  SetText(r.card(1), dir / "missing.dat");
  r.card(1).bCardFlags |= LVX_CARD_UPDATE_IN_PLACE;
  EXPECT_EQ(0, DoShadows(r.run(), r.table()));
  EXPECT_EQ(nullptr, r.slot(0).pszShadow);
  EXPECT_EQ(nullptr, r.slot(1).pszShadow);
  EXPECT_EQ((std::vector<std::string>{"ok.dat"}), ListDir(dir.path));
}

TEST(ShadowNames, DoShadowsSkipsCardsThatAreNotFiles) {
  UseShortNames(false);
  TempDir dir;
  TestRun r({false, false});
  r.run()->dwUnique = 1;
  SetText(r.card(0), dir / "a.txt");
  SetText(r.card(1), "some command");
  // TestRun leaves the type at 0, which DoShadows handles as a file, as card 0 shows. With 101 the
  // text is not taken as a path.
  r.card(1).wCardType = 101;
  ASSERT_EQ(1, DoShadows(r.run(), r.table()));
  EXPECT_NE(nullptr, r.slot(0).pszShadow);
  EXPECT_EQ(nullptr, r.slot(1).pszShadow);
}

TEST(ShadowCommit, RenameAndAppend) {
  TempDir dir;
  TestRun r({false});
  std::string shadow = dir / "s.tmp", target = dir / "t.txt";

  WriteFile(shadow, "new");
  ASSERT_EQ(0, RenameShadowFile(r.state(), r.run(), shadow.c_str(), target.c_str(), 0, 1, 0));
  EXPECT_EQ("new", ReadFile(target));  // appending output without a target: renamed
  EXPECT_FALSE(Exists(shadow));

  // The append has to copy the bytes behind the existing "new", and 70000 bytes do not fit in one
  // 64 KiB block.
  std::string big(70000, 'b');
  WriteFile(shadow, big);
  ASSERT_EQ(0, RenameShadowFile(r.state(), r.run(), shadow.c_str(), target.c_str(), 0, 1, 0));
  EXPECT_EQ("new" + big, ReadFile(target));
  EXPECT_FALSE(Exists(shadow));

  WriteFile(shadow, "replaced");
  // Replace and append are both set, and replace wins: the old content is gone. The call also has
  // to work without a run record.
  ASSERT_EQ(0, RenameShadowFile(r.state(), nullptr, shadow.c_str(), target.c_str(), 1, 1, 0));
  EXPECT_EQ("replaced", ReadFile(target));
  EXPECT_FALSE(Exists(shadow));
}

TEST(ShadowCommit, FailedRenameKeepsTheShadowForTheNextAttempt) {
  TempDir dir;
  TestRun r({false});
  std::string shadow = dir / "s.tmp", target = dir / "sub/t.txt";
  WriteFile(shadow, "data");
  EXPECT_EQ(-99998, RenameShadowFile(r.state(), r.run(), shadow.c_str(), target.c_str(), 0, 0, 0));
  EXPECT_EQ("data", ReadFile(shadow));
  // The second attempt shows that a failure neither removes the shadow nor changes the result.
  // Once the directory exists, the same call succeeds with the same data.
  EXPECT_EQ(-99998, RenameShadowFile(r.state(), r.run(), shadow.c_str(), target.c_str(), 0, 0, 0));
  EXPECT_TRUE(Exists(shadow));
  ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0700));
  EXPECT_EQ(0, RenameShadowFile(r.state(), r.run(), shadow.c_str(), target.c_str(), 0, 0, 0));
  EXPECT_EQ("data", ReadFile(target));
  EXPECT_FALSE(Exists(shadow));
}

TEST(ShadowCommit, TargetThatIsNotARegularFileIsNeverReplaced) {
  TempDir dir;
  TestRun r({false});
  std::string shadow = dir / "s.tmp", fifo = dir / "pipe";
  WriteFile(shadow, "data");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Refused even though replace is 1. The lstat below confirms that the FIFO itself is still at
  // that path.
  EXPECT_EQ(-99998, RenameShadowFile(r.state(), r.run(), shadow.c_str(), fifo.c_str(), 1, 0, 0));
  struct stat st;
  ASSERT_EQ(0, lstat(fifo.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(Exists(shadow));
}

// Every kind of thing that can be at the target when the shadow is committed, in each mode, and
// whether or not the target was missing when the shadow was made (then the commit first tries a
// rename that does not replace): the same outcome either way.
TEST(ShadowCommit, EachKindOfTargetInEachMode) {
  enum Kind { kNone, kRegular, kFifo, kDirectory, kLinkToFifo, kLinkToRegular, kDanglingLink };
  struct Case {
    Kind kind;
    int replace, append;
    int32_t rc;
    const char *after;  // the target's content afterwards ("" where it is not a regular file)
  };
  // Replace and append are the two flags passed to RenameShadowFile. For example, {kRegular, 0, 1,
  // 0, "oldnew"} has "old" at the target and "new" in the shadow, and expects success with the two
  // joined.
  const Case cases[] = {
      {kNone, 0, 0, 0, "new"},           {kNone, 0, 1, 0, "new"},
      {kNone, 1, 0, 0, "new"},           {kRegular, 0, 0, 0, "new"},
      {kRegular, 1, 0, 0, "new"},        {kRegular, 0, 1, 0, "oldnew"},
      {kFifo, 0, 0, -99998, ""},         {kFifo, 0, 1, -99998, ""},
      {kDirectory, 0, 0, -99998, ""},    {kDanglingLink, 0, 0, 0, "new"},
      // A link is never written through: a rename replaces it, an append is refused.
      {kLinkToFifo, 0, 0, 0, "new"},     {kLinkToFifo, 0, 1, -99998, ""},
      {kLinkToRegular, 0, 0, 0, "new"},  {kLinkToRegular, 0, 1, -99998, ""},
      {kDanglingLink, 0, 1, -99998, ""},
  };
  for (int absentWhenMade = 0; absentWhenMade < 2; ++absentWhenMade) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "kind " << c.kind << " replace " << c.replace << " append " << c.append
                                      << " absent when made " << absentWhenMade);
      // Each of the 30 rounds (15 cases, twice) gets a fresh directory, so a refused shadow or a
      // leftover link can't affect the next round.
      TempDir dir;
      TestRun r({false});
      // This records what was seen when the shadow was made, and it may be out of date by the
      // commit. With 1 set and a regular target now present, an append must still give "oldnew"
      // and not lose the old content.
      r.slot(0).bTargetAbsent = static_cast<uint32_t>(absentWhenMade);
      std::string shadow = dir / "s.tmp", target = dir / "t.txt", fifo = dir / "pipe", other = dir / "other";
      // Serves as the file behind kLinkToRegular. It is checked in every round, so a write that
      // went through the link would show up here.
      WriteFile(other, "private");
      WriteFile(shadow, "new");
      switch (c.kind) {
        case kNone: break;
        case kRegular: WriteFile(target, "old"); break;
        case kFifo: ASSERT_EQ(0, mkfifo(target.c_str(), 0600)); break;
        case kDirectory: ASSERT_EQ(0, mkdir(target.c_str(), 0700)); break;
        case kLinkToFifo:
          ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
          ASSERT_EQ(0, symlink(fifo.c_str(), target.c_str()));
          break;
        case kLinkToRegular: ASSERT_EQ(0, symlink(other.c_str(), target.c_str())); break;
        case kDanglingLink: ASSERT_EQ(0, symlink((dir / "nowhere").c_str(), target.c_str())); break;
      }
      const int32_t rc = RenameShadowFile(r.state(), r.run(), shadow.c_str(), target.c_str(), c.replace, c.append, 0);
      EXPECT_EQ(c.rc, rc);
      struct stat st;
      // lstat looks at the entry itself and not at what a link points to. It must succeed in every
      // case: a commit leaves a file there, and a refusal leaves the original entry.
      ASSERT_EQ(0, lstat(target.c_str(), &st));
      if (rc == 0) {
        ASSERT_TRUE(S_ISREG(st.st_mode));  // never read through a link to the FIFO: that would block
        EXPECT_EQ(c.after, ReadFile(target));
        EXPECT_FALSE(Exists(shadow));
      } else {
        // Refused: the shadow stays and the target is as it was.
        EXPECT_EQ("new", ReadFile(shadow));
        EXPECT_EQ(c.kind == kFifo, S_ISFIFO(st.st_mode));
        EXPECT_EQ(c.kind == kDirectory, S_ISDIR(st.st_mode));
        EXPECT_EQ(c.kind == kLinkToFifo || c.kind == kLinkToRegular || c.kind == kDanglingLink, S_ISLNK(st.st_mode));
        // Appending through the dangling link would have created this file.
        EXPECT_FALSE(Exists(dir / "nowhere"));
      }
      EXPECT_EQ("private", ReadFile(other));
    }
  }
}

namespace {

// The trigger is a plain function with no context argument of its own, so its results are
// collected here. The test clears the list before use.
std::vector<uint16_t> gJournalled;

// Copies the status at the moment of the call. The journal entry is updated in place, so reading
// it after the commit would show only the last step.
void RecordJournal(tagExitParamStruct *block) {
  const auto *journal = static_cast<const JournalBlock *>(block->pInData);
  gJournalled.push_back(journal->pJournalOutputs[block->wCardIndex].wStatus);
}

}  // namespace

// With the run's journal open, the commit of a target that was missing is still recorded as
// being put in place and then in place, around the rename.
TEST(ShadowCommit, AnOpenJournalSeesBothStepsOfTheCommit) {
  TempDir dir;
  TestRun r({false});
  std::string shadow = dir / "s.tmp", target = dir / "t.txt";
  WriteFile(shadow, "new");
  JournalOutputEntry entry{};
  THREADPARAM request{};
  request.journal.wJournalOutputs = 1;
  request.journal.pJournalOutputs = &entry;
  // The run reaches the journal through its request. The slot's wJournalIndex of 0 selects the
  // single entry provided here.
  request.journal.bJournalOpen = 1;
  r.run()->pRequest = &request;
  r.slot(0).wJournalIndex = 0;
  r.slot(0).bTargetAbsent = 1;
  gJournalled.clear();
  const LvxExitFunction saved = lpfnJournalFileTrigger;
  lpfnJournalFileTrigger = RecordJournal;
  EXPECT_EQ(0, RenameShadowFile(r.state(), r.run(), shadow.c_str(), target.c_str(), 0, 0, 0));
  lpfnJournalFileTrigger = saved;
  // The request and its entry are locals declared after the run, so they are destroyed first.
  // Clearing the pointer keeps the run's cleanup from following it to a dead object.
  r.run()->pRequest = nullptr;
  EXPECT_EQ("new", ReadFile(target));
  EXPECT_EQ((std::vector<uint16_t>{LVX_JOURNAL_STATUS_COMMITTING, LVX_JOURNAL_STATUS_COMMITTED}), gJournalled);
}

namespace {

// The two paths are heap copies whose addresses are stored as integers. The copies belong to the
// rule card, and DoShadowRenamePAC is expected to leave both fields at 0.
RuleCard MakeRule(const std::string &target, const std::string &shadow, uint16_t action) {
  RuleCard rc{};
  rc.dwAdapterState1 = reinterpret_cast<uintptr_t>(strdup(target.c_str()));
  rc.dwAdapterState2 = reinterpret_cast<uintptr_t>(strdup(shadow.c_str()));
  rc.wExitIndex = action;
  return rc;
}

}  // namespace

TEST(ShadowCommit, DeferredRuleCards) {
  TempDir dir;
  TestRun r({false});
  std::string target = dir / "t.txt", shadow = dir / "s.tmp";

  // Action 2 with an empty shadow after success: target untouched, shadow removed.
  WriteFile(target, "old");
  WriteFile(shadow, "");
  RuleCard rc = MakeRule(target, shadow, 2);
  // The last argument tells whether the run failed: 0 for success here, 1 in the discard case
  // below.
  EXPECT_EQ(0, DoShadowRenamePAC(r.state(), &rc, 0));
  EXPECT_EQ("old", ReadFile(target));
  EXPECT_FALSE(Exists(shadow));
  EXPECT_EQ(0u, rc.dwAdapterState1);
  EXPECT_EQ(0u, rc.dwAdapterState2);

  // Action 2 with content commits.
  WriteFile(shadow, "content");
  // The card must be built anew before each call, since the previous call cleared its paths.
  rc = MakeRule(target, shadow, 2);
  EXPECT_EQ(0, DoShadowRenamePAC(r.state(), &rc, 0));
  EXPECT_EQ("content", ReadFile(target));

  // Failed run, discard on failure.
  WriteFile(shadow, "x");
  rc = MakeRule(target, shadow, 0);
  // With a failed run this drops the shadow and leaves the target alone. That is the requested
  // outcome, so the result is 0 and not an error.
  rc.bDiscardOnFail = 1;
  EXPECT_EQ(0, DoShadowRenamePAC(r.state(), &rc, 1));
  EXPECT_EQ("content", ReadFile(target));
  EXPECT_FALSE(Exists(shadow));

  // A commit that fails is reported.
  WriteFile(shadow, "y");
  // The missing directory makes the rename fail. The error reaches the caller, and the shadow
  // stays on disk so the data isn't lost.
  rc = MakeRule(dir / "nodir/t.txt", shadow, 0);
  EXPECT_EQ(-99998, DoShadowRenamePAC(r.state(), &rc, 0));
  EXPECT_TRUE(Exists(shadow));
}
