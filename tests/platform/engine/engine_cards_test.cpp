// Reading maps: card and options records, refused maps, maps held in memory, database information.
#include <cstring>

#include "tests/platform/engine/engine_fixture.h"

using lvx::testing::TestIoTable;

namespace {

TEST_F(EngineTest, CardInfoDescribesInputsFirstWithSettings) {
  std::string map = Map(
      "# two outputs, declared before the input\n"
      "map orders\n"
      "output 1 file out.txt onsuccess=append rollback=1 scope=card label=\"Out one\"\n"
      "output 2 adapter:105 \"-Q queue \"\"x\"\"\" retry=1 retryattempts=3 retryinterval=7\n"
      "input 1 file in/data.txt integral=0 onsuccess=delete update=1 reuse=1 inputsetting=42 "
      "backup=1 backuppath=/tmp/bk backupalways=1 validation=4 schema=s.xsd\n"
      "input 2 echo \"hello world\"\n"
      "option workfiles=memory audit=1 auditsummary=2 pagesize=8 workdir=/w tracelocation=\"/t r\"\n"
      "copy 1 1\n");
  TestIoTable io;
  uint16_t count = 0, err = 99;
  EXEOPTS eo;
  // Filling the record with 0xAB makes the zero checks on unset options meaningful: a field the
  // call skipped would still hold the pattern.
  memset(&eo, 0xAB, sizeof eo);
  CARDINFO* c = GetCardInfo(map.c_str(), &count, io.table(), &eo, &err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(count, 4);
  // Inputs first, numbered over the whole array.
  EXPECT_EQ(c[0].wCardNo, 1);
  EXPECT_EQ(c[0].wCardType, 0);
  // reuse=1 and update=1 each add a flag to the input bit, while an output such as c[2] carries no
  // direction bit, just its append flag.
  EXPECT_EQ(c[0].bCardFlags, LVX_CARD_INPUT | LVX_CARD_REUSE_WORK | LVX_CARD_UPDATE_IN_PLACE);
  EXPECT_STREQ(c[0].szCardText, (dir_ + "/in/data.txt").c_str());
  EXPECT_EQ(c[0].dwIntegral, 0u);
  // onsuccess is stored as a number: delete gives 2 here, and append gives 8 on the third card.
  EXPECT_EQ(c[0].wOnSuccess, 2);
  EXPECT_EQ(c[0].dwInputSetting, 42u);
  EXPECT_EQ(c[0].dwBackupOn, 1u);
  EXPECT_EQ(c[0].dwBackupAlways, 1u);
  EXPECT_STREQ(c[0].szBackupPath, "/tmp/bk");
  EXPECT_EQ(c[0].bValidation, 4);
  EXPECT_STREQ(c[0].szSchemaLocation, "s.xsd");
  // Input 2 is the second entry; output 1 then becomes card 3 and output 2 card 4, since wCardNo
  // doesn't restart for outputs.
  EXPECT_EQ(c[1].wCardNo, 2);
  EXPECT_EQ(c[1].wCardType, 4);
  EXPECT_STREQ(c[1].szCardText, "hello world");  // echo data is not a path
  EXPECT_EQ(c[1].dwIntegral, 1u);                // the format's default
  EXPECT_EQ(c[2].wCardNo, 3);
  EXPECT_EQ(c[2].bCardFlags, LVX_CARD_APPEND);
  EXPECT_EQ(c[2].wOnSuccess, 8);
  EXPECT_EQ(c[2].dwRollback, 1u);
  EXPECT_EQ(c[2].wScope, 4);
  EXPECT_STREQ(c[2].szCardLabel, "Out one");
  EXPECT_EQ(c[3].wCardType, 105);
  // Inside a quoted word a doubled quote stands for one, so "-Q queue ""x""" arrives as -Q queue
  // "x".
  EXPECT_STREQ(c[3].szCardText, "-Q queue \"x\"");
  EXPECT_EQ(c[3].dwRetryOn, 1u);
  EXPECT_EQ(c[3].wRetryAttempts, 3);
  EXPECT_EQ(c[3].wRetryInterval, 7);
  // These fields have no statement in the map, so they must come back zero for every card.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(c[i].dwTextFromWatch, 0u);
    EXPECT_EQ(c[i].wOverrideBits, 0);
    EXPECT_EQ(c[i].pAliasCopies, 0u);
    for (uint8_t b : c[i].abRunBlock) EXPECT_EQ(b, 0);
  }
  // The array is one block owned by the caller and released with free.
  free(c);
  // The options record is zeroed, then filled by name.
  EXPECT_EQ(eo.dwWorkFileKind, 2u);
  EXPECT_EQ(eo.bAuditOn, 1u);
  EXPECT_EQ(eo.dwAuditSummary, 2u);
  EXPECT_EQ(eo.wPageSizeKiB, 8);
  EXPECT_STREQ(eo.szWorkDir, "/w");
  EXPECT_STREQ(eo.szTraceLocation, "/t r");
  EXPECT_EQ(eo.dwWarningMask, 0u);
  EXPECT_EQ(eo.wMapAdapterTrace, 0);
  // The map was read once through the table with kind 1 and closed.
  ASSERT_GE(io.calls().size(), 1u);
  EXPECT_EQ(io.calls()[0], "open " + map + " kind=1 flags=0 locked=1 -> 2");
  EXPECT_TRUE(io.AllClosed());
  EXPECT_EQ(io.lockEnters, 1);
  EXPECT_EQ(io.lockLeaves, 1);
}

TEST_F(EngineTest, RefusedMapsGiveTheirCodes) {
  struct Case {
    const char* text;
    uint16_t code;
  } cases[] = {
      {"input 1 file a\nfrobnicate 1\n", 6},          // unknown statement
      {"input 2 file a\n", 6},                        // numbering must start at 1
      {"input 1 file a\ncopy 1 1\n", 6},              // no output 1
      {"input 1 bogus a\n", 6},                       // unknown kind
      {"input 1 file \"unterminated\n", 6},           // bad quoting
      {"option nosuchoption=1\n", 6},
      {"burst 0\n", 6},
      {"output 1 file o\nexit NOPE lib\n", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string map = Map(c.text);
    TestIoTable io;
    // count starts at 7 so that the 0 below proves a refusal resets it.
    uint16_t count = 7, err = 0;
    EXPECT_EQ(GetCardInfo(map.c_str(), &count, io.table(), nullptr, &err), nullptr);
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(count, 0);
    // The reason names the line, for the launcher's start-up report.
    char why[200];
    // rfind with position 0 can match just at the start, which makes this a prefix test.
    EXPECT_EQ(std::string(GetMapLoadError(why, sizeof why)).rfind("line ", 0), 0u) << why;
    uint16_t rc = 0;
    // The full loader must refuse the same text with the same code as the card reader.
    EXPECT_EQ(LoadGalvMap(map.c_str(), nullptr, nullptr, io.table(), nullptr, &rc), nullptr);
    EXPECT_EQ(rc, c.code);
  }
  TestIoTable io;
  uint16_t count = 0, err = 0;
  EXPECT_EQ(GetCardInfo(Path("missing.qmc").c_str(), &count, io.table(), nullptr, &err), nullptr);
  // A map that can't be opened gives 3, distinct from the 6 for one that opens but doesn't parse.
  EXPECT_EQ(err, 3);
  char why[200];
  // The path and the system's reason.
  EXPECT_EQ(std::string(GetMapLoadError(why, sizeof why)),
            "the map cannot be opened: " + Path("missing.qmc") + ": No such file or directory");
  std::string bad = Map("input 1 file a\nfrobnicate 1\n");
  EXPECT_EQ(GetCardInfo(bad.c_str(), &count, io.table(), nullptr, &err), nullptr);
  EXPECT_STREQ(GetMapLoadError(why, sizeof why), "line 2: unknown statement frobnicate");
  char small[8];
  EXPECT_STREQ(GetMapLoadError(small, sizeof small), "line 2:"); // cut to the buffer, terminated
  CARDINFO* good = GetCardInfo(Map("input 1 file a\n").c_str(), &count, io.table(), nullptr, &err);
  ASSERT_NE(good, nullptr);
  free(good);
  EXPECT_STREQ(GetMapLoadError(why, sizeof why), ""); // a later success clears it
}

TEST_F(EngineTest, MoreThanHundredCardsInADirectionAreRefused) {
  std::string text;
  // The numbers run from 1 without a gap, so the count is the one thing that can get the longer
  // map refused.
  for (int i = 1; i <= 100; ++i) text += "input " + std::to_string(i) + " file in" + std::to_string(i) + "\n";
  TestIoTable io;
  uint16_t count = 0, err = 9;
  CARDINFO* c = GetCardInfo(Map(text).c_str(), &count, io.table(), nullptr, &err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(count, 100);
  free(c);
  // Appending to the accepted text makes card 101 the single difference between the two maps.
  text += "input 101 file in101\n";
  EXPECT_EQ(GetCardInfo(Map(text).c_str(), &count, io.table(), nullptr, &err), nullptr);
  EXPECT_EQ(err, 6);
}

// Image routines in place of slots 0, 2, 3, 5: the map comes from memory.
struct Image {
  std::string text;
  size_t pos = 0;
  int opens = 0, seeks = 0, closes = 0;
};
// The table slots are plain function pointers and can't capture a test's local, so the routines
// reach the image through this global. It must be set before the load starts.
Image* gImage = nullptr;  // one test at a time in this process

// Handle 1 is the one value ImgRead accepts, so a loader that passed any other handle would get
// -1.
int32_t ImgOpen(void*, const char*, uint16_t, uint16_t) { return ++gImage->opens, 1; }
// Failing as well as counting means a loader that depended on seeking couldn't pass.
int32_t ImgSeek(void*, int32_t, int32_t, uint16_t) { return ++gImage->seeks, -1; }
// Hands out at most five bytes a call and 0 once the text is used up, so the caller has to keep
// reading until 0 and join lines that arrive in pieces.
int32_t ImgRead(void*, int32_t h, void* b, uint32_t n) {
  if (h != 1) return -1;
  size_t left = gImage->text.size() - gImage->pos;
  size_t c = std::min<size_t>(n, std::min<size_t>(left, 5));  // small pieces
  memcpy(b, gImage->text.data() + gImage->pos, c);
  gImage->pos += c;
  return static_cast<int32_t>(c);
}
int32_t ImgClose(void*, int32_t, int32_t) { return ++gImage->closes, 0; }

TEST_F(EngineTest, MapHeldInMemoryIsReadThroughTheTableOnly) {
  Image img;
  img.text = "map mem\ninput 1 echo abc\noutput 1 echo x\ncopy 1 1\n";
  gImage = &img;
  TestIoTable io;
  // A copy keeps the remaining slots and the state pointer of the test table, and leaves io itself
  // usable for the run.
  IoCallbackTable t = *io.table();
  t.galvOpen = ImgOpen;
  t.galvSeek = ImgSeek;
  t.galvRead = ImgRead;
  t.galvClose = ImgClose;
  uint16_t rc = 9;
  // No such path exists on disk, so a successful load can come from the image alone.
  GalvMap* m = LoadGalvMap("/nonexistent/in-memory.qmc", nullptr, nullptr, &t, nullptr, &rc);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(img.opens, 1);
  EXPECT_EQ(img.seeks, 0);
  EXPECT_EQ(img.closes, 1);
  // The position reaching the end shows that the loader read the whole text.
  EXPECT_EQ(img.pos, img.text.size());
  // The run never reopens the map: it uses the real table's slots only.
  io.echoInputs = {"abc"};
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(m, nullptr, 0, nullptr, -1, io.table(), &out, nullptr), 0);
  EXPECT_EQ(img.opens, 1);
  // Unloading goes through the real table, as the run did; the image routines served just the
  // load.
  UnLoadGalvMap(m, io.table());
  // img is about to go out of scope, and the global must not keep pointing at it.
  gImage = nullptr;
}

TEST_F(EngineTest, DatabaseInformationOfADatabaseCard) {
  std::string map = Map("input 1 db orders.mdq db=\"dsn=orders;table=t\"\ninput 2 db plain.mdq\n");
  TestIoTable io;
  // The card is found by its text and answers with its db= value; a card without one, like
  // plain.mdq, answers with its own name. An unknown name gives null.
  char* a = GetDBInfoFromQMC(map.c_str(), "orders.mdq", io.table());
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "dsn=orders;table=t");
  free(a);
  char* b = GetDBInfoFromQMC(map.c_str(), "plain.mdq", io.table());
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b, "plain.mdq");
  free(b);
  EXPECT_EQ(GetDBInfoFromQMC(map.c_str(), "other.mdq", io.table()), nullptr);
  // Without a map there is no card to consult, so the name itself comes back as a new string to be
  // freed.
  char* c = GetDBInfo("orders.mdq");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "orders.mdq");
  free(c);
  EXPECT_EQ(GetDBInfo(""), nullptr);
}

TEST_F(EngineTest, InstancesAndBreakpointsOfALoadedMap) {
  TestIoTable io;
  GalvMap* m = Load(Map("output 1 file o.txt\nwrite 1 hi\n"), io);
  ASSERT_NE(m, nullptr);
  GalvInstance* a = GetInstance(m, io.table());
  // A second request on the same map must give a separate instance, each needing its own
  // FreeInstance before the map is unloaded.
  GalvInstance* b = GetInstance(m, io.table());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  unsigned char bp[GALV_BREAKPOINT_SIZE] = {1, 2, 3};
  // Set with both values of the last argument; the run below must still complete and write its
  // output.
  SetBreakPoint(m, io.table(), bp, 0);
  SetBreakPoint(m, io.table(), bp, 1);
  TestIoTable runIo;
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(m, nullptr, 0, nullptr, -1, runIo.table(), &out, nullptr), 0);
  EXPECT_EQ(ReadFile("o.txt"), "hi");
  FreeInstance(a, io.table());
  FreeInstance(b, io.table());
  UnLoadGalvMap(m, io.table());
}

}  // namespace
