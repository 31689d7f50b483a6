// Reading compiled system files of every version, and refusing damaged ones.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/launcher_settings.h"
#include "core/report_log.h"
#include "launcher/system_file_reader.h"
#include "core/watch_table.h"
#include "runtime/critical_sections.h"
#include "runtime/env_settings.h"
#include "tests/support/gsl/gsl_support.h"

namespace {

// One description that every version can hold in full: no pending marks, card reserved/validation
// words or options past the old EXEOPTS end, card names within 261 characters.
const char kDescription[] = R"(system "Orders"
watch OrderIn
  map ./maps/orders.qmc
  delay 250
  expiry 30 minutes
  watchflags 1
  priority 3
  maxinstances 2
  option workfiles=unique deleteworkfiles=1 audit=1 auditpath="audit/run.log" workdir=/abs/work
  option retry=1 retrycount=3 retryinterval=10 pagesize=64 pagecount=8
  time interval=5 unit=minutes onthe=0:0:30 omitdays=sat,sun omithours=0-5 skipifbusy=1
  input file "in/order*.xml" trigger=1 delete=delete scope=map rollback=1 backup=/var/b retries=2 retryinterval=9
  input db "select * from prices" bursts=1 warningsfail=1
  input file "data/x.TMP" trigger=1
  output file out/o.csv delete=ifcontent backup=/var/backup backupflags=0x5 setting=7 append=1
  output adapter:120 "-QN ""ORDERS.OUT""" scope=card
watch Cleanup
  map /opt/maps/cleanup.qmc
  time on=0 interval=7 unit=hours once=1
  output echo ""
)";

// Compiles textual descriptions into system files under a fresh temporary home, loads them with
// ReadLauncherFile, and checks the watches that come out. The reader reports through process-wide
// state: se holds the watch array, ttr the matching slot for each watch, and the start-up error
// list holds the reasons for refusals. A test therefore compiles first, reads next and only then
// looks at Watch(i) and ttr[i]. A test that reads twice must call Release in between, because the
// next read fills the same globals again.
class SystemFileReader : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lvx-sysf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s", home_.c_str());
    savedDelay_ = gnDirmonScanDelay;
    gnDirmonScanDelay = 1;
    // With no names listed, ReadLauncherFile takes its files from the systems directory under the
    // home. The tests that call it directly depend on this state.
    nNumGSLs = 0;
    pszGSL = nullptr;
  }
  // Release comes first because it walks se. pszGSL is cleared because it points into names_,
  // which dies with the fixture. The error_code form of remove_all keeps a failed clean-up from
  // throwing.
  void TearDown() override {
    Release();
    pszGSL = nullptr;
    nNumGSLs = 0;
    gnDirmonScanDelay = savedDelay_;
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  // Frees what a read attached to se and ttr. Slot w of ttr belongs to watch w of the array, so
  // one loop over se.dwCount serves both, and the count may be reset only afterwards. Once
  // ppEvents is null, another call skips the freeing.
  void Release() {
    if (se.ppEvents) {
      for (uint32_t w = 0; w < se.dwCount; ++w) {
        EVENT_TRIGGER &et = (*se.ppEvents)[w];
        free(et.pInputCards);
        free(et.pOutputCards);
        // pCardNames holds one pointer per card, inputs first and outputs after them, so its
        // length is the sum of both counts. The texts must go before the array that points to
        // them.
        if (ttr[w].pCardNames)
          for (int c = 0; c < et.wNumInputs + et.wNumOutputs; ++c) free(ttr[w].pCardNames[c]);
        free(ttr[w].pCardNames);
        free(ttr[w].pszAuditPath);
        free(ttr[w].pszTracePath);
        free(ttr[w].pszWorkDir);
        if (ttr[w].szSystemFile[0] != '\0') { // the slot was completely read
          DeleteCriticalSection(&ttr[w].csPending);
          DeleteCriticalSection(&ttr[w].csRunning);
        }
        // Clearing the slot also empties szSystemFile, the mark tested above, so a later Release
        // does not delete the same critical sections twice.
        memset(&ttr[w], 0, sizeof ttr[w]);
      }
      // There are two allocations here, the watch array and the cell that points to it. The inner
      // one has to be freed while the cell can still be read.
      free(*se.ppEvents);
      free(se.ppEvents);
    }
    se.ppEvents = nullptr;
    se.dwCount = 0;
  }
  // Compiles text into home_/name with extra compiler arguments such as --version 22. A compile
  // failure is recorded with EXPECT, so the path is returned even then and the test runs on. A
  // name with a directory in it, such as systems/a.gsl, needs that directory to be made
  // beforehand.
  std::string Compile(const std::string &name, const std::vector<std::string> &args,
                      const std::string &text = kDescription) {
    std::string path = home_ + "/" + name;
    std::string err;
    EXPECT_TRUE(lvx::test::CompileGsl(text, path, args, &err)) << err;
    return path;
  }
  // Reads the named files as if they were given on the command line.
  int ReadNamed(const std::vector<std::string> &paths) {
    // The bytes serve as an array of GSLNAME entries. They live in a member because pszGSL goes on
    // pointing at them after this method returns.
    names_.assign(paths.size() * sizeof(GSLNAME), '\0');
    GSLNAME *list = reinterpret_cast<GSLNAME *>(names_.data());
    for (size_t i = 0; i < paths.size(); ++i) snprintf(list[i], sizeof(GSLNAME), "%s", paths[i].c_str());
    pszGSL = list;
    nNumGSLs = static_cast<int>(paths.size());
    // Taken just before the read, so that NewStartupError can tell errors of this read from older
    // ones.
    errorsBefore_ = dwLLogSUerrCnt;
    return ReadLauncherFile(&se);
  }
  // Kind of the newest start-up error added by the last read, or 0 when none was added.
  uint16_t NewStartupError() const {
    // Relies on errorsBefore_ having been set before the read. ReadNamed does that; a test that
    // calls ReadLauncherFile itself must set it by hand.
    return dwLLogSUerrCnt > errorsBefore_ ? pLLogSUerr[dwLLogSUerrCnt - 1].kind : 0;
  }
  // The reference points into the array that Release frees, and w is not checked against
  // se.dwCount, so tests assert the count first.
  EVENT_TRIGGER &Watch(uint32_t w) { return (*se.ppEvents)[w]; }

  std::string home_;
  // Backing store of pszGSL, replaced by each ReadNamed.
  std::vector<char> names_;
  uint32_t errorsBefore_ = 0;
  int savedDelay_ = 0;
};

// Loads the same description compiled for four versions in one read. Each file holds two watches,
// so watch k of file f sits at index 2 * f + k. The version-25 watches are checked field by field,
// and the older ones are then compared with them.
TEST_F(SystemFileReader, EveryVersionLoadsTheSameWatches) {
  std::vector<std::string> files;
  for (const char *v : {"25", "24", "23", "22"}) files.push_back(Compile(std::string("v") + v + ".gsl", {"--version", v}));
  ASSERT_EQ(ReadNamed(files), 1);
  ASSERT_EQ(se.dwCount, 8u);

  // Fields of the version-25 file, after the fix-ups.
  EVENT_TRIGGER &et = Watch(0);
  // The relative map name ./maps/orders.qmc is completed from the home directory and loses its
  // leading "./".
  EXPECT_EQ(std::string(et.szMapFile), home_ + "/maps/orders.qmc");
  EXPECT_STREQ(et.szComponent, "OrderIn");
  EXPECT_EQ(et.dwMapDelay, 250u);
  // The expiry is kept as a number and a unit code, 30 with code 1 for minutes, and is not
  // multiplied out.
  EXPECT_EQ(et.wPendingExpiry, 30);
  EXPECT_EQ(et.wPendingExpiryUnit, 1);
  EXPECT_EQ(et.wPriority, 3);
  EXPECT_EQ(et.wMaxInstances, 2);
  EXPECT_EQ(et.nMapRetries, 3u);
  EXPECT_EQ(et.nMapRetryInterval, 10u);
  EXPECT_EQ(et.tt.bTimeOn, 1u);
  EXPECT_EQ(et.tt.wInterval, 5);
  EXPECT_EQ(et.tt.wIntervalUnit, 1);
  EXPECT_EQ(et.tt.bSkipIfBusy, 1u);
  // Relative names other than the map's own are completed from the directory of the map. The map
  // is home/maps/orders.qmc, so audit/run.log becomes home/maps/audit/run.log, while the absolute
  // work directory stays as given.
  EXPECT_EQ(std::string(et.eo.szAuditLocation), home_ + "/maps/audit/run.log");
  EXPECT_STREQ(et.eo.szWorkDir, "/abs/work");
  EXPECT_EQ(et.eo.dwWorkFileKind, 1u);
  ASSERT_EQ(et.wNumInputs, 3);
  ASSERT_EQ(et.wNumOutputs, 2);
  // Completion leaves the wildcard in the last part of the name untouched.
  EXPECT_EQ(std::string(et.pInputCards[0].szCardName), home_ + "/maps/in/order*.xml");
  EXPECT_EQ(et.pInputCards[0].bTrigger, 1u);
  EXPECT_EQ(et.pInputCards[0].wDelete, 1);
  EXPECT_EQ(et.pInputCards[0].wScope, 1);
  EXPECT_EQ(et.pInputCards[0].nRetries, 2u);
  EXPECT_STREQ(et.pInputCards[0].szBackupName, "/var/b");
  EXPECT_STREQ(et.pInputCards[1].szCardName, "select * from prices"); // not a file: left alone
  EXPECT_EQ(et.pInputCards[1].bInBursts, 1u);
  EXPECT_EQ(et.pInputCards[2].bTrigger, 0u) << "a .TMP file input never triggers";
  EXPECT_EQ(std::string(et.pOutputCards[0].szCardName), home_ + "/maps/out/o.csv");
  // The delete codes differ by keyword: ifcontent gives 2 here, while delete gave 1 on the first
  // input.
  EXPECT_EQ(et.pOutputCards[0].wDelete, 2);
  EXPECT_EQ(et.pOutputCards[0].wBackupFlags, 5);
  EXPECT_EQ(et.pOutputCards[0].dwInputSetting, 7u);
  EXPECT_EQ(et.pOutputCards[0].bAppend, 1u);
  EXPECT_EQ(et.pOutputCards[1].wCardType, 120);
  // A doubled quote inside a quoted text of the description stands for one quote in the card name.
  EXPECT_STREQ(et.pOutputCards[1].szCardName, "-QN \"ORDERS.OUT\"");
  EXPECT_EQ(et.pOutputCards[1].wScope, 4);
  EXPECT_EQ(Watch(1).tt.wInterval, 0) << "no time event: interval and options are dropped";
  EXPECT_EQ(Watch(1).tt.dwTimeOptions, 0u);
  EXPECT_STREQ(ttr[0].szSystem, "Orders");
  EXPECT_EQ(std::string(ttr[0].szSystemFile), files[0]);
  // Slot 7 is the second watch of the fourth file, since 2 * 3 + 1 = 7.
  EXPECT_EQ(std::string(ttr[7].szSystemFile), files[3]);

  // Each older file, converted, equals the version-25 file byte for byte (card array words aside).
  const size_t head = offsetof(EVENT_TRIGGER, nMapRetries);
  for (uint32_t f = 1; f < 4; ++f) {
    for (uint32_t k = 0; k < 2; ++k) {
      EVENT_TRIGGER &a = Watch(k), &b = Watch(2 * f + k);
      SCOPED_TRACE("file " + files[f] + " watch " + std::to_string(k));
      // Compares the bytes from nMapRetries up to offset 1628. Being a memcmp, it also covers
      // padding and the unused tails of text fields, so a conversion has to leave those equal too.
      EXPECT_EQ(memcmp(reinterpret_cast<char *>(&a) + head, reinterpret_cast<char *>(&b) + head, 1628 - head), 0);
      // The card loops index both watches by the counts of a, so unequal counts must end the test
      // before they run.
      ASSERT_EQ(a.wNumInputs, b.wNumInputs);
      ASSERT_EQ(a.wNumOutputs, b.wNumOutputs);
      for (int c = 0; c < a.wNumInputs; ++c)
        EXPECT_EQ(memcmp(&a.pInputCards[c], &b.pInputCards[c], sizeof(MAPINPUTCARDS)), 0) << "input " << c;
      for (int c = 0; c < a.wNumOutputs; ++c)
        EXPECT_EQ(memcmp(&a.pOutputCards[c], &b.pOutputCards[c], sizeof(MAPOUTPUTCARDS)), 0) << "output " << c;
    }
  }
}

// Reads one watch per version, so indexes 0 to 3 stand for versions 25, 24, 23 and 22. The first
// three must give back the marks 40 and 10. Version 22 must give 0 for both, although its
// description asks for them too.
TEST_F(SystemFileReader, PendingMarksByVersion) {
  const std::string text = "system S\nwatch W\n map /m.qmc\n pending 40 10\n";
  std::vector<std::string> files;
  for (const char *v : {"25", "24", "23", "22"}) files.push_back(Compile(std::string("p") + v + ".gsl", {"--version", v}, text));
  ASSERT_EQ(ReadNamed(files), 1);
  ASSERT_EQ(se.dwCount, 4u);
  for (uint32_t w = 0; w < 3; ++w) {
    EXPECT_EQ(Watch(w).dwInitPendingHigh, 40u) << w;
    EXPECT_EQ(Watch(w).dwInitPendingLow, 10u) << w;
  }
  EXPECT_EQ(Watch(3).dwInitPendingHigh, 0u);
  EXPECT_EQ(Watch(3).dwInitPendingLow, 0u);
  // Version 23 keeps its marks at the start of the old options' end: nothing of them may stay there.
  const uint8_t *eo = reinterpret_cast<const uint8_t *>(&Watch(2).eo);
  for (size_t i = 952; i < sizeof(EXEOPTS); ++i) ASSERT_EQ(eo[i], 0) << "EXEOPTS byte " << i;
}

// One way of damaging a file: args go to Compile to produce the damage, kind is the start-up error
// the reader must add, and label names the case in a failure message.
struct BadFile {
  const char *label;
  std::vector<std::string> args;
  uint16_t kind;
};

// Each damaged file must make the whole read return 0 and add an error of the right kind. Versions
// 21 and 26 lie just outside the readable range of 22 to 25 and are reported as a version error.
// The other cases count as an invalid file.
TEST_F(SystemFileReader, DamagedFilesFail) {
  const BadFile cases[] = {
      {"bad magic", {"--corrupt", "magic"}, LLOG_SU_INVALID_GSL},
      {"version 21", {"--version", "21"}, LLOG_SU_VERSION},
      {"version 26", {"--version", "26"}, LLOG_SU_VERSION},
      {"truncated record", {"--corrupt", "truncate"}, LLOG_SU_INVALID_GSL},
      {"truncated header", {"--corrupt", "truncate-header"}, LLOG_SU_INVALID_GSL},
      {"cut by 100 bytes", {"--truncate", "-100"}, LLOG_SU_INVALID_GSL},
      {"backward offset", {"--corrupt", "backward"}, LLOG_SU_INVALID_GSL},
      {"offset beyond the end", {"--corrupt", "beyond"}, LLOG_SU_INVALID_GSL},
      {"more than 5000 watches", {"--corrupt", "count"}, LLOG_SU_INVALID_GSL},
  };
  for (const BadFile &c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = Compile("bad.gsl", c.args);
    EXPECT_EQ(ReadNamed({path}), 0);
    EXPECT_EQ(NewStartupError(), c.kind);
    // Drops whatever the failed read left in se and ttr, so that the next case starts from
    // nothing.
    Release();
  }
}

// The description has one input card, and its raw line then overwrites the 16-bit word at byte 52
// of the event record with 60000. The count and the real size of the section thus disagree, and
// the reader has to notice.
TEST_F(SystemFileReader, CardCountBeyondTheFileFails) {
  // A watch claiming more cards than the section holds must not be read past its section.
  const std::string text = "system S\nwatch W\n map /m.qmc\n input file a\n raw event 52 u16 60000\n";
  std::string path = Compile("cards.gsl", {}, text);
  EXPECT_EQ(ReadNamed({path}), 0);
  EXPECT_EQ(NewStartupError(), LLOG_SU_INVALID_GSL);
}

// Fills the 34 bytes of the system name and of the component name completely, leaving no room for
// a terminator. The reader must give up the last byte of each for it, which leaves 33 characters.
// The map name is checked as well, to show that the cut does not touch another field.
TEST_F(SystemFileReader, UnterminatedTextsAreCutInsideTheirFields) {
  const std::string text = "system S\nraw header 26 str 34 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nwatch W\n map /m.qmc\n"
                           " raw event 326 str 34 BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\n";
  std::string path = Compile("long.gsl", {}, text);
  ASSERT_EQ(ReadNamed({path}), 1);
  ASSERT_EQ(se.dwCount, 1u);
  EXPECT_EQ(strlen(Watch(0).szComponent), 33u);
  EXPECT_EQ(strlen(ttr[0].szSystem), 33u);
  EXPECT_EQ(std::string(Watch(0).szMapFile), "/m.qmc");
}

// A file of zero bytes and a file without watches both count as read. They take no index either:
// the only watch, from the third file, lands at 0.
TEST_F(SystemFileReader, EmptyFileAndEmptySectionGiveNoWatches) {
  std::string empty = home_ + "/empty.gsl";
  FILE *f = fopen(empty.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  std::string none = Compile("none.gsl", {}, "system S\n");
  std::string one = Compile("one.gsl", {}, "system T\nwatch W\n map m.qmc\n");
  ASSERT_EQ(ReadNamed({empty, none, one}), 1);
  ASSERT_EQ(se.dwCount, 1u);
  EXPECT_EQ(std::string(Watch(0).szMapFile), home_ + "/m.qmc");
}

// A file named on the command line has to exist. This differs from a missing systems directory,
// which is no error.
TEST_F(SystemFileReader, MissingNamedFileFails) {
  EXPECT_EQ(ReadNamed({home_ + "/absent.gsl"}), 0);
  EXPECT_EQ(NewStartupError(), LLOG_SU_CANT_OPEN_GSL);
}

// Puts twenty links to a missing target beside one good file. The reader must pass over entries it
// cannot open and still load the good one.
TEST_F(SystemFileReader, DanglingLinkDoesNotHideLaterSystemFiles) {
  std::string systems = home_ + "/systems";
  ASSERT_EQ(mkdir(systems.c_str(), 0755), 0);
  for (int i = 0; i < 20; ++i) {
    std::string link = systems + "/dangling" + std::to_string(i) + ".gsl";
    ASSERT_EQ(symlink((home_ + "/nowhere").c_str(), link.c_str()), 0);
  }
  Compile("systems/real.gsl", {});
  // The fault shows only when a dangling entry comes before the real file in directory order.
  bool danglingFirst = false;
  DIR *d = opendir(systems.c_str());
  ASSERT_NE(d, nullptr);
  // Walks the directory in the order readdir gives and stops at the real file, so danglingFirst
  // tells whether a link came before it.
  for (dirent *e; (e = readdir(d)) != nullptr;) {
    if (strncmp(e->d_name, "dangling", 8) == 0) danglingFirst = true;
    if (strcmp(e->d_name, "real.gsl") == 0) break;
  }
  closedir(d);
  // Skips instead of passing, because in that order the test would prove nothing.
  if (!danglingFirst) GTEST_SKIP() << "directory order puts the real file first";
  errorsBefore_ = dwLLogSUerrCnt;
  ASSERT_EQ(ReadLauncherFile(&se), 1);
  // Both come from real.gsl, which holds the two watches of the default description.
  EXPECT_EQ(se.dwCount, 2u);
}

// A systems directory that exists but holds no *.gsl file is an error, so the read returns 0. The
// next test has no directory at all, and there the read returns 1.
TEST_F(SystemFileReader, SystemsDirectoryWithoutSystemFilesFails) {
  std::string systems = home_ + "/systems";
  ASSERT_EQ(mkdir(systems.c_str(), 0755), 0);
  Compile("systems/note.txt", {}); // does not match *.gsl
  errorsBefore_ = dwLLogSUerrCnt;
  EXPECT_EQ(ReadLauncherFile(&se), 0);
  EXPECT_EQ(NewStartupError(), LLOG_SU_NO_SYSTEMS);
  EXPECT_EQ(se.dwCount, 0u);
}

TEST_F(SystemFileReader, NoSystemsDirectoryEndsQuietly) {
  errorsBefore_ = dwLLogSUerrCnt;
  EXPECT_EQ(ReadLauncherFile(&se), 1);
  EXPECT_EQ(se.dwCount, 0u);
  EXPECT_EQ(NewStartupError(), 0);
}

// Watches from different files in the directory are numbered in one run, two per file, so 2 + 2 =
// 4. Both files are compiled from the same text, so the expected names hold whichever file is read
// first.
TEST_F(SystemFileReader, SystemsDirectoryFilesShareOneIndexRange) {
  std::string systems = home_ + "/systems";
  ASSERT_EQ(mkdir(systems.c_str(), 0755), 0);
  Compile("systems/a.gsl", {});
  Compile("systems/b.gsl", {"--version", "22"});
  errorsBefore_ = dwLLogSUerrCnt;
  ASSERT_EQ(ReadLauncherFile(&se), 1);
  ASSERT_EQ(se.dwCount, 4u);
  EXPECT_STREQ(Watch(0).szComponent, "OrderIn");
  EXPECT_STREQ(Watch(1).szComponent, "Cleanup");
  EXPECT_STREQ(Watch(2).szComponent, "OrderIn");
  EXPECT_STREQ(Watch(3).szComponent, "Cleanup");
  // A second read starts a new array at index 0.
  Release();
  ASSERT_EQ(ReadLauncherFile(&se), 1);
  // Still 4 and not 8, so the second read does not count on from the first.
  EXPECT_EQ(se.dwCount, 4u);
  EXPECT_STREQ(ttr[3].szSystem, "Orders");
}

TEST(GetFullPathFromMap, CompletesOnlyRelativeNames) {
  struct {
    const char *map, *text, *want;
  } cases[] = {
      {"/a/b/m.qmc", "data/in.txt", "/a/b/data/in.txt"},
      {"/a/b/m.qmc", "/x", "/x"},
      {"/a/b/m.qmc", "C:x", "C:x"},
      {"/m.qmc", "in.txt", "/in.txt"},
  };
  for (const auto &c : cases) {
    char text[2050], alias[2050];
    snprintf(text, sizeof text, "%s", c.text);
    EXPECT_EQ(GetFullPathFromMap(c.map, text, sizeof text, alias, sizeof alias, nullptr), 1);
    EXPECT_STREQ(text, c.want) << c.text;
    // alias was not initialised before the call, so an empty text here shows that the function
    // wrote it.
    EXPECT_STREQ(alias, "");
  }
  // A completed name longer than 259 characters, or than the text's own buffer, is refused and
  // never cut: the text stays as it was.
  char text[2050], alias[16];
  // The directory part "/d/" adds 3 characters: 3 + 256 = 259 just fits, and 3 + 257 = 260 is one
  // too many.
  std::string fits(256, 'n'), tooLong(257, 'n');
  snprintf(text, sizeof text, "%s", fits.c_str());
  EXPECT_EQ(GetFullPathFromMap("/d/m.qmc", text, sizeof text, alias, sizeof alias, nullptr), 1);
  EXPECT_EQ(strlen(text), 259u);
  snprintf(text, sizeof text, "%s", tooLong.c_str());
  EXPECT_EQ(GetFullPathFromMap("/d/m.qmc", text, sizeof text, alias, sizeof alias, nullptr), 0);
  EXPECT_EQ(std::string(text), tooLong);
  // "/dir/" and "abc" make 8 characters, which with the terminator need 9 bytes, one more than
  // this buffer has.
  char small[8] = "abc";
  EXPECT_EQ(GetFullPathFromMap("/dir/m.qmc", small, sizeof small, alias, sizeof alias, nullptr), 0);
  EXPECT_STREQ(small, "abc");
}

// A watch whose map, card or location path does not fit, or whose map delay is beyond a day, is
// refused whole and named among the start-up errors; the other watches of the file load.
TEST_F(SystemFileReader, AWatchWithAPathThatDoesNotFitIsRefusedAndTheOthersLoad) {
  // Joined to the map directory "/m/", the 256 characters already make 259, so the file name after
  // them goes over the limit. The relative map is different: its 251 characters pass alone and
  // become too long only once the home directory is put before them.
  const std::string longDir(256, 'd');
  struct Case {
    const char *name;
    std::string watch;  // the refused watch's lines after its name
    const char *named;  // in the start-up error
  } cases[] = {
      {"input pattern", " map /m/m.qmc\n input file " + longDir + "/in/*.txt trigger=1\n", "input 1's path"},
      {"output", " map /m/m.qmc\n input file in/*.txt trigger=1\n output file " + longDir + "/o.txt\n",
       "output 1's path"},
      {"relative map", " map maps/" + std::string(240, 'd') + "/m.qmc\n input file in/*.txt trigger=1\n",
       "map path"},
      {"work directory", " map /m/m.qmc\n option workdir=" + longDir + "/w\n input file in/*.txt trigger=1\n",
       "work directory's path"},
      {"map delay", " map /m/m.qmc\n delay 86400001\n input file in/*.txt trigger=1\n", "map delay of 86400001"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The bad watch comes first, so finding Good at index 0 shows that a refused watch takes no
    // slot.
    const std::string text = "system S\nwatch Bad\n" + c.watch +
                             "watch Good\n map /m/good.qmc\n input file in/*.txt trigger=1\n";
    std::string path = Compile("refuse.gsl", {}, text);
    // Exactly one error is expected below, at index 0, so each case needs the start-up list to
    // begin empty.
    ASSERT_EQ(LLogInit("", 1), 1);
    ASSERT_EQ(ReadNamed({path}), 1);
    ASSERT_EQ(se.dwCount, 1u);
    EXPECT_STREQ(Watch(0).szComponent, "Good");
    EXPECT_STREQ(Watch(0).pInputCards[0].szCardName, "/m/in/*.txt");
    ASSERT_EQ(dwLLogSUerrCnt, 1u);
    const std::string error = pLLogSUerr[0].text;
    // The message counts watches from 1, unlike the array.
    EXPECT_NE(error.find("Watch 1 (Bad) of " + path + " is refused: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    // The map delay case has no path. Its value, 86400001, is one more than the 24 * 60 * 60 *
    // 1000 milliseconds of a day.
    if (std::string(c.name) != "map delay") {
      EXPECT_NE(error.find(std::string(240, 'd') + "/"), std::string::npos) << error; // the whole path
    }
    Release();
  }
}

// Only the file input loses its trigger. The adapter input with the same ending keeps it, and the
// output merely gets its path completed. The ending is lower case here and upper case in the
// shared description, so the rule ignores case.
TEST_F(SystemFileReader, TmpRuleAppliesToFileInputsOnly) {
  const std::string text = "system S\nwatch W\n map /m/m.qmc\n input file a.tmp trigger=1\n"
                           " input adapter:120 b.tmp trigger=1\n output file x.tmp\n";
  std::string path = Compile("tmp.gsl", {}, text);
  ASSERT_EQ(ReadNamed({path}), 1);
  EXPECT_EQ(Watch(0).pInputCards[0].bTrigger, 0u);
  EXPECT_EQ(Watch(0).pInputCards[1].bTrigger, 1u);
  EXPECT_STREQ(Watch(0).pOutputCards[0].szCardName, "/m/x.tmp");
}

} // namespace
