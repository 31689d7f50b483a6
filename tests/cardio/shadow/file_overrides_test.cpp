#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <lvx/exit_param.h>

#include "cardio/card_overrides.h"
#include "cardio/run_directories.h"
#include "cardio/shadow_files.h"
#include "launcher/file_overrides.h"
#include "core/system_file.h"
#include "core/thread_param.h"
#include "core/watch_table.h"
#include "shadow_fixture.h"

using namespace shadow_test;

namespace {
void TestFileDelete(tagExitParamStruct *) {}
}  // namespace

// The file adapter's delete routine as the launcher sets it after loading the file adapter;
// the library owns the variable, the test only sets it.
extern "C" CardDeleteFn lpfnFileDelete;

namespace {

// One watch (index 0) with three inputs and two outputs, and its run request.
class Watch : public ::testing::Test {
 protected:
  TempDir dir;
  std::string maps;
  MAPINPUTCARDS in[3] = {};
  MAPOUTPUTCARDS out[2] = {};
  EVENT_TRIGGER et = {};
  EVENT_TRIGGER *events = &et;
  TestRun r{{true, true, true, false, false}};
  THREADPARAM tp = {};

  void SetUp() override {
    lpfnFileDelete = TestFileDelete;
    UseShortNames(false);
    maps = dir / "maps";
    mkdir(maps.c_str(), 0700);
    et.pInputCards = in;
    et.pOutputCards = out;
    et.wNumInputs = 3;
    et.wNumOutputs = 2;
    se.ppEvents = &events;
    se.dwCount = 1;
    memset(&ttr[0], 0, sizeof ttr[0]);

    MAPSTORUN *run = r.run();
    snprintf(run->szMapDir, sizeof run->szMapDir, "%s", maps.c_str());
    snprintf(run->szMapName, sizeof run->szMapName, "x");
    run->dwUnique = 5;
    free(run->pCardSlots);
    run->pCardSlots = nullptr;

    ASSERT_EQ(1, AllocThreadParam(&tp, 3, 2));
    tp.pMapsToRun = run;
    tp.dwWatch = 0;
    tp.wWildCard = 1;

    // Input 1: an echo card.
    in[0].wCardType = LVX_CARD_ECHO;
    Name(0, "abc", LVX_CARD_ECHO);
    // Input 2: the trigger; its arrived file matched the wildcard with 2024.
    in[1].bTrigger = 1;
    in[1].wBackupFlags = 0x4 | 0x1;
    snprintf(in[1].szBackupName, sizeof in[1].szBackupName, "bk_*_*.dat");
    Name(1, (dir / "in_2024.dat").c_str(), LVX_CARD_FILE);
    tp.pIO[1].pszWildText = strdup("2024");
    tp.pIO[1].dwWildLen = 4;
    // Input 3: in bursts, generated backup name, delete action 3.
    in[2].bInBursts = 1;
    in[2].wDelete = 3;
    in[2].wBackupFlags = 0x4 | 0x20;
    in[2].nRetries = 4;
    in[2].nRetryInterval = 2;
    Name(2, (dir / "in3.dat").c_str(), LVX_CARD_FILE);
    r.card(2).wOnSuccess = 7;
    // Output 1: appending file, generated backup name.
    out[0].bAppend = 1;
    out[0].wBackupFlags = 0x4 | 0x20 | 0x2;
    Name(3, (dir / "out1.dat").c_str(), LVX_CARD_FILE);
    // Output 2: an application card with a backup name that has its own directory.
    out[1].bAppend = 1;
    out[1].wBackupFlags = 0x4;
    snprintf(out[1].szBackupName, sizeof out[1].szBackupName, "/elsewhere/keep.bak");
    Name(4, "app command", LVX_CARD_APP);
  }
  void TearDown() override {
    FreeThreadParam(&tp);
    se.ppEvents = nullptr;
    se.dwCount = 0;
  }
  void Name(int c, const char *name, uint16_t type) {
    snprintf(tp.pIO[c].szName, sizeof tp.pIO[c].szName, "%s", name);
    tp.pIO[c].wCardType = type;
  }
};

TEST_F(Watch, TriggeringFilesBecomeTheRunsCards) {
  ASSERT_EQ(1, DoFileOverrides(&tp));
  MAPSTORUN *run = r.run();
  ASSERT_NE(nullptr, run->pCardSlots);
  EXPECT_EQ(3, run->nInputs);
  EXPECT_EQ(dir / "in_2024.dat", r.card(1).szCardText);
  EXPECT_EQ(dir / "out1.dat", r.card(3).szCardText);
  EXPECT_EQ("app command", std::string(r.card(4).szCardText));

  // Run slots by direction.
  EXPECT_EQ(1u, r.slot(2).bInput);
  EXPECT_EQ(2u, r.slot(2).dwDirIndex);
  EXPECT_EQ(0u, r.slot(4).bInput);
  EXPECT_EQ(1u, r.slot(4).dwDirIndex);
  EXPECT_EQ(4u, r.slot(2).dwRetryCount);
  EXPECT_EQ(2u, r.slot(2).dwRetryInterval);

  // Echo input: entry of the card's text, marker as card text.
  ASSERT_EQ(1u, run->nEcho);
  EXPECT_EQ(3u, run->pEcho[0].dwLen);
  EXPECT_EQ(1u, run->pEcho[0].wCardNo);
  EXPECT_EQ(1u, run->pEcho[0].bInline);
  EXPECT_EQ(0, memcmp("abc", run->pEcho[0].pData, 3));
  EXPECT_STREQ(LVX_ECHO_MARKER, r.card(0).szCardText);

  // Wildcard text in the backup name: the first '*' only.
  EXPECT_EQ(maps + "/bk_2024_*.dat", r.card(1).szBackupPath);
  EXPECT_EQ(1u, r.slot(1).wBackupFlags);
  // Generated backup names carry I and the card's place among all cards.
  EXPECT_EQ(maps + "/Gal_x_77_5.I3.bak", r.card(2).szBackupPath);
  EXPECT_EQ(maps + "/Gal_x_77_5.I4.bak", r.card(3).szBackupPath);
  EXPECT_EQ(2u | 4u, r.slot(3).wBackupFlags);
  // Without 0x10 the backup goes to the map's directory under its own name.
  EXPECT_EQ(maps + "/keep.bak", r.card(4).szBackupPath);

  // Bursts: an input in bursts puts every output in bursts.
  EXPECT_EQ(1u, run->bBurstMode);
  EXPECT_EQ(1u, r.slot(3).dwBurstMode);
  EXPECT_EQ(1u, r.slot(4).dwBurstMode);
  EXPECT_EQ(0u, r.card(2).dwIntegral);
  EXPECT_EQ(1u, r.card(1).dwIntegral);

  // On-success codes: 3 stays in the compiled card, the slot holds it.
  EXPECT_EQ(7u, r.card(2).wOnSuccess);
  EXPECT_EQ(3u, r.slot(2).wOnSuccess);
  EXPECT_EQ(1u, r.card(1).wOnSuccess);

  // Append only for file outputs.
  EXPECT_TRUE(r.card(3).bCardFlags & LVX_CARD_APPEND);
  EXPECT_FALSE(r.card(4).bCardFlags & LVX_CARD_APPEND);

  // Kinds and delete routines.
  EXPECT_EQ(lpfnFileDelete, r.slot(1).pfnDelete);
  EXPECT_EQ(&DummyDelete, r.slot(4).pfnDelete);
  EXPECT_EQ(LVX_CARD_APP, r.card(4).wCardType);
  EXPECT_EQ(nullptr, r.slot(4).pszShadow);
}

TEST_F(Watch, ShadowsAfterOverridesSitBesideTheArrivedFiles) {
  ASSERT_EQ(1, DoFileOverrides(&tp));
  ASSERT_EQ(1, DoShadowsES(&tp, r.table()));
  EXPECT_EQ(nullptr, r.slot(1).pszShadow);  // input not updated in place
  ASSERT_NE(nullptr, r.slot(3).pszShadow);
  EXPECT_EQ(dir / "Gal_x_77_5.O1.tmp", r.slot(3).pszShadow);
  EXPECT_EQ(nullptr, r.slot(4).pszShadow);  // not a file card
}

TEST_F(Watch, WildcardTextThatIsNotABaseNameIsRefused) {
  free(tp.pIO[1].pszWildText);
  tp.pIO[1].pszWildText = strdup("../etc");
  EXPECT_EQ(0, DoFileOverrides(&tp));
}

TEST_F(Watch, NoWildcardCardLeavesTheStar) {
  tp.wWildCard = WILDCARD_NONE;
  ASSERT_EQ(1, DoFileOverrides(&tp));
  EXPECT_EQ(maps + "/bk_*_*.dat", r.card(1).szBackupPath);
}

TEST_F(Watch, TooLongArrivedNameFailsTheRun) {
  std::string longName(LVX_CARD_TEXT_LEN, 'n');
  Name(1, longName.c_str(), LVX_CARD_FILE);
  EXPECT_EQ(0, DoFileOverrides(&tp));
}

TEST_F(Watch, AdapterCardsGetTheirLibraryText) {
  Name(4, "cmd", 101);
  ASSERT_EQ(1, DoFileOverrides(&tp));
  ASSERT_NE(nullptr, r.slot(4).pszShadow);
  EXPECT_STREQ("lvxfile,FilePut,cmd", r.slot(4).pszShadow);
  EXPECT_EQ(101u, r.card(4).wCardType);

  Name(4, "cmd", 199);  // not in the catalogue
  EXPECT_EQ(0, DoFileOverrides(&tp));
}

TEST_F(Watch, AdapterTraceFileTakesTheWildcardText) {
  MAPSTORUN *run = r.run();
  run->pRequest = &tp;
  ttr[0].mat.bTraceMode = 3;
  snprintf(ttr[0].mat.szTraceFile, sizeof ttr[0].mat.szTraceFile, "trace_*.txt");
  ASSERT_EQ(1, FixDirectories(run));
  EXPECT_EQ(3, tp.mat.bTraceMode);
  EXPECT_EQ(maps + "/trace_2024.txt", tp.mat.szTraceFile);

  ttr[0].mat.szTraceFile[0] = '\0';
  ASSERT_EQ(1, FixDirectories(run));
  EXPECT_EQ(maps + "/x.trc", tp.mat.szTraceFile);

  free(tp.pIO[1].pszWildText);
  tp.pIO[1].pszWildText = strdup("a/b");
  snprintf(ttr[0].mat.szTraceFile, sizeof ttr[0].mat.szTraceFile, "/t/trace_*.txt");
  EXPECT_EQ(0, FixDirectories(run));
  EXPECT_EQ(2, tp.mat.bTraceMode);
  EXPECT_STREQ("", tp.mat.szTraceFile);
  run->pRequest = nullptr;
}

}  // namespace
