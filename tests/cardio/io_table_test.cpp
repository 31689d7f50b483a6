// The I/O callback table and the card file layer driven directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cardio/adapter_data.h"
#include "cardio/card_file_io.h"
#include "cardio/card_file_open.h"
#include "cardio/card_overrides.h"
#include "cardio/end_of_card.h"
#include "cardio/io_callbacks.h"
#include "cardio/validation_threads.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "run_fixture.h"

using namespace cardio_test;

namespace {

// The position in the vector matters: ManualRun numbers the cards from 1 in this order, and the
// open calls take them in the same order.
struct CardSpec {
  uint16_t type;
  bool input;
  std::string text;
};

// A run record with hand-made cards and its table, as a run owner prepares them.
class ManualRun {
 public:
  // Both the record and the table's state keep the address of args_, so a ManualRun has to stay
  // where it was built; a copy would point into the first object. A test may still change args()
  // after construction, since the state sees the same structure.
  explicit ManualRun(const std::vector<CardSpec> &cards, const std::string &mapDir = "/tmp") {
    run_ = static_cast<MAPSTORUN *>(calloc(1, sizeof(MAPSTORUN)));
    table_ = InitGalvIO();
    run_->pRunArgs = &args_;
    IoStateOf(table_)->pRun = run_;
    IoStateOf(table_)->pRunArgs = &args_;
    snprintf(run_->szMapDir, sizeof run_->szMapDir, "%s", mapDir.c_str());
    snprintf(run_->szMapName, sizeof run_->szMapName, "m");
    run_->mlo.nCards = static_cast<uint32_t>(cards.size());
    // calloc with a count of zero may return null, so a run without cards still asks for one
    // zeroed record while nCards stays 0.
    run_->mlo.lpCards = static_cast<CARDINFO *>(calloc(cards.size() ? cards.size() : 1, sizeof(CARDINFO)));
    for (size_t i = 0; i < cards.size(); ++i) {
      CARDINFO *c = &run_->mlo.lpCards[i];
      // Card numbers start at 1 while the array starts at 0, so lpCards[1] is card 2.
      c->wCardNo = static_cast<uint16_t>(i + 1);
      c->wCardType = cards[i].type;
      c->bCardFlags = cards[i].input ? LVX_CARD_INPUT : 0;
      c->dwIntegral = 1;
      snprintf(c->szCardText, sizeof c->szCardText, "%s", cards[i].text.c_str());
    }
  }
  // The table goes first because its state points to the run record. The contents go before the
  // record that holds the pointers to them.
  ~ManualRun() {
    FreeGalvIO(&table_);
    FreeRunRecordContents(run_);
    free(run_);
  }
  MAPSTORUN *run() { return run_; }
  IoState *s() { return IoStateOf(table_); }
  RunArguments &args() { return args_; }
  IoCallbackTable *table() { return table_; }

 private:
  MAPSTORUN *run_;
  RunArguments args_{};
  IoCallbackTable *table_;
};

// Entry 0 of pCardIo is in place from the start, which is why wIoCount begins at 1. A handle is
// the entry's index plus one, so the first open fills entry 1 and returns 2.
TEST(IoTable, FreshTableHasItsStateAndEmptySlots) {
  IoCallbackTable *t = InitGalvIO();
  ASSERT_NE(nullptr, t);
  IoState *s = static_cast<IoState *>(t->pIoState);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(t, s->pTable);
  EXPECT_EQ(1, s->wIoCount);
  EXPECT_EQ(IO_NONE_IDX, s->pCardIo[0].wCardIdx);
  EXPECT_EQ(IO_NONE_IDX, s->pCardIo[0].wEchoIdx);
  EXPECT_EQ(nullptr, t->pSlot13);
  for (void *p : t->pEmpty17) EXPECT_EQ(nullptr, p);
  // The function pointers are cast to void pointers so that the test macro can compare and print
  // them.
  EXPECT_EQ(reinterpret_cast<void *>(galvOpen), reinterpret_cast<void *>(t->galvOpen));
  EXPECT_EQ(reinterpret_cast<void *>(galvEndBurst), reinterpret_cast<void *>(t->galvEndBurst));
  EXPECT_NE(nullptr, t->GetStringFromResource);
  // The first open returns handle 2 (a plain file, no card slot).
  int32_t h = t->galvOpen(s, "/dev/null", 1, 0);
  EXPECT_EQ(2, h);
  EXPECT_EQ(0, t->galvClose(s, h, 0));
  FreeGalvIO(&t);
  EXPECT_EQ(nullptr, t);
  // The first free has already cleared t, so this call passes a valid address holding null, and
  // the next passes no address at all. Both have to return without touching anything.
  FreeGalvIO(&t);
  FreeGalvIO(nullptr);
}

// Inputs map to their own number and outputs follow after them, so xO03 with 4 inputs is card 4 +
// 3 = 7 and xo01 with 2 inputs is 2 + 1 = 3. The number 00 gives 100. Another letter, a short or
// null name, or a digit pair such as 0A gives 0, which is no card.
TEST(IoTable, GetIOfromNameDecodesWorkFileNames) {
  struct {
    const char *name;
    int inputs;
    uint16_t card;
  } rows[] = {{"/w/GalI01", 4, 1}, {"xO03", 4, 7}, {"xI00", 4, 100}, {"xo01", 2, 3},
              {"xF01", 4, 0},      {"ab", 4, 0},   {nullptr, 4, 0},  {"xI0A", 4, 0}};
  for (const auto &r : rows) EXPECT_EQ(r.card, GetIOfromName(r.name, r.inputs)) << (r.name ? r.name : "null");
}

// A fresh table holds entry 0 alone. Handle 1 would name that entry and is refused, handles 3 and
// 99 lie past the end, and a negative one is never an index.
TEST(IoTable, InvalidHandlesFailEveryCall) {
  ManualRun m({});
  char buf[4];
  for (int32_t h : {1, 3, 99, -5}) {
    EXPECT_EQ(-1, galvRead(m.s(), h, buf, 4)) << h;
    EXPECT_EQ(-1, galvWrite(m.s(), h, buf, 4)) << h;
    EXPECT_EQ(-1, galvSeek(m.s(), h, 0, 0)) << h;
    EXPECT_EQ(-1, galvClose(m.s(), h, 0)) << h;
    EXPECT_EQ(-1, galvEndCard(m.s(), h, 0, 0, 0)) << h;
  }
  // Close treats 0 as nothing to close and succeeds, whereas -1, the value a failed open returns,
  // is still an error.
  EXPECT_EQ(0, galvClose(m.s(), 0, 0));
  EXPECT_EQ(-1, galvClose(m.s(), -1, 0));
}

// The name wO01 with one input decodes to card 1 + 1 = 2, which is the wCardIdx expected in the
// record. The name has no folder, as the data stays in memory.
TEST(IoTable, MemoryWorkFileWritesSeeksAndOverwrites) {
  ManualRun m({{0, true, "a"}, {0, false, "b"}});
  m.run()->bWorkInMemory = 1;
  m.run()->nInputs = 1;
  int32_t h = galvCreat(m.s(), "wO01", 2, 0);
  ASSERT_EQ(2, h);
  EXPECT_EQ(2, m.s()->pCardIo[h - 1].wCardIdx);
  EXPECT_EQ(10, galvWrite(m.s(), h, "0123456789", 10));
  EXPECT_EQ(4, galvSeek(m.s(), h, 4, 0));
  // Writing 10 bytes at position 4 replaces the six old bytes from 4 to 9 and adds four more. The
  // length becomes 4 + 10 = 14, not 20.
  EXPECT_EQ(10, galvWrite(m.s(), h, "abcdefghij", 10));
  CardIoRecord *r = &m.s()->pCardIo[h - 1];
  EXPECT_EQ(14u, r->dwLength);
  EXPECT_EQ(0, galvSeek(m.s(), h, 0, 0));
  // The buffer is zeroed and larger than the data, so the 14 bytes read are followed by a
  // terminator for the string comparison.
  char buf[32] = {0};
  EXPECT_EQ(14, galvRead(m.s(), h, buf, sizeof buf));
  EXPECT_STREQ("0123abcdefghij", buf);
  EXPECT_EQ(0, galvRead(m.s(), h, buf, sizeof buf));
  // A negative relative offset is unsigned and cut to what is left: the end.
  EXPECT_EQ(2, galvSeek(m.s(), h, 2, 0));
  // From position 2 there are 12 bytes left, so the huge unsigned offset is cut to 12 and the
  // result is 14.
  EXPECT_EQ(14, galvSeek(m.s(), h, -1, 1));
  // Slot 14 positions only work files with descriptors.
  EXPECT_EQ(-1, Seek64(m.s(), h, 0, 0));
  EXPECT_EQ(0, galvClose(m.s(), h, 0));
}

// The order is create, write, end of card, close. The end call names the total of 3 + 3 + 2 = 8
// bytes, after which the record holds them in one buffer. The run's echo entry is looked at after
// the close.
TEST(IoTable, EchoOutputInThreeChunksIsGatheredAndHandedToItsEntry) {
  ManualRun m({{4, false, LVX_ECHO_MARKER}});
  m.run()->pEcho = static_cast<EchoEntry *>(calloc(1, sizeof(EchoEntry)));
  m.run()->nEcho = 1;
  // The cards have to be overridden before the first open, because the open calls work from the
  // card slots set up there.
  ASSERT_EQ(1, OverrideCards(m.run()));
  int32_t h = galvCreat(m.s(), LVX_ECHO_MARKER, 4, 0);
  ASSERT_EQ(2, h);
  EXPECT_EQ(3, galvWrite(m.s(), h, "abc", 3));
  EXPECT_EQ(3, galvWrite(m.s(), h, "def", 3));
  EXPECT_EQ(2, galvWrite(m.s(), h, "gh", 2));
  EXPECT_EQ(0, galvEndCard(m.s(), h, 8, 0, 0));
  CardIoRecord *r = &m.s()->pCardIo[h - 1];
  ASSERT_NE(nullptr, r->pData);
  // The buffer is compared by length, since nothing promises a terminator after the eighth byte.
  EXPECT_EQ("abcdefgh", std::string(r->pData, 8));
  // A second end of a non-burst output does nothing.
  EXPECT_EQ(0, galvEndCard(m.s(), h, 99, 0, 7));
  EXPECT_EQ(8u, r->dwCardBytes);
  EXPECT_EQ(0, galvEndBurst(m.s(), 0, 0));
  EXPECT_EQ(0, galvClose(m.s(), h, 0));
  EXPECT_EQ("abcdefgh", std::string(m.run()->pEcho[0].pData, m.run()->pEcho[0].dwLen));
}

// An empty output shows up as a null pointer with length 0, both in the record after the end of
// card and in the entry after the close. A reader of the entry has to accept null as a valid empty
// result.
TEST(IoTable, EchoOutputWithNothingWrittenHasNoBuffer) {
  ManualRun m({{4, false, LVX_ECHO_MARKER}});
  m.run()->pEcho = static_cast<EchoEntry *>(calloc(1, sizeof(EchoEntry)));
  m.run()->nEcho = 1;
  ASSERT_EQ(1, OverrideCards(m.run()));
  int32_t h = galvCreat(m.s(), LVX_ECHO_MARKER, 4, 0);
  EXPECT_EQ(0, galvEndCard(m.s(), h, 0, 0, 0));
  EXPECT_EQ(nullptr, m.s()->pCardIo[h - 1].pData);
  EXPECT_EQ(0, galvClose(m.s(), h, 0));
  EXPECT_EQ(nullptr, m.run()->pEcho[0].pData);
  EXPECT_EQ(0u, m.run()->pEcho[0].dwLen);
}

// Ten bytes are read in requests of 4 and then 8: the first is filled, the second gets the 6 that
// are left, and the third returns 0 for the end of the data.
TEST(IoTable, EchoInputReadsInChunksThenZero) {
  ManualRun m({{4, true, LVX_ECHO_MARKER}});
  // The data is a static array and not heap memory, so closing the card must not free it. The last
  // check confirms that the entry still points here.
  static char data[] = "0123456789";
  m.run()->pEcho = static_cast<EchoEntry *>(calloc(1, sizeof(EchoEntry)));
  m.run()->nEcho = 1;
  m.run()->pEcho[0] = EchoEntry{data, 10, 0, 0, 1, 0, 0, 0, 1, 0};
  ASSERT_EQ(1, OverrideCards(m.run()));
  int32_t h = galvOpen(m.s(), LVX_ECHO_MARKER, 4, 0);
  ASSERT_EQ(2, h);
  char buf[8];
  EXPECT_EQ(4, galvRead(m.s(), h, buf, 4));
  EXPECT_EQ("0123", std::string(buf, 4));
  EXPECT_EQ(6, galvRead(m.s(), h, buf, 8));
  EXPECT_EQ("456789", std::string(buf, 6));
  EXPECT_EQ(0, galvRead(m.s(), h, buf, 8));
  EXPECT_EQ(0, galvEndCard(m.s(), h, 10, 0, 0));
  EXPECT_EQ(0, galvClose(m.s(), h, 0));
  EXPECT_EQ(data, m.run()->pEcho[0].pData);
}

// Slots are handed out in order of opening. Each slot stores the index into pCardIo, one less than
// the handle: handles 2 and 3 are stored as 1 and 2.
TEST(IoTable, EveryCardOpenTakesTheNextCardSlotUntilAllAreOpen) {
  std::string dir = MakeTempDir();
  WriteFile(dir + "/in.txt", "x");
  ManualRun m({{0, true, dir + "/in.txt"}, {0, false, dir + "/out.txt"}}, dir);
  ASSERT_EQ(1, OverrideCards(m.run()));
  int32_t in = galvOpen(m.s(), (dir + "/in.txt").c_str(), 0, 0);
  int32_t out = galvCreat(m.s(), (dir + "/out.txt").c_str(), 0, 0);
  EXPECT_EQ(2, in);
  EXPECT_EQ(3, out);
  EXPECT_EQ(2u, m.run()->iOpenCard);
  EXPECT_EQ(1, m.run()->pCardSlots[0].nIoIndex);
  EXPECT_EQ(2, m.run()->pCardSlots[1].nIoIndex);
  EXPECT_EQ(1u, m.s()->pCardIo[in - 1].bInput);
  EXPECT_EQ(0u, m.s()->pCardIo[out - 1].bInput);
  // Every card is open: a further card open is refused and appends nothing.
  uint16_t count = m.s()->wIoCount;
  EXPECT_EQ(-1, galvOpen(m.s(), (dir + "/in.txt").c_str(), 0, 0));
  EXPECT_EQ(count, m.s()->wIoCount);
  // ResetIO sets the count of open cards back to 0. The handles are closed afterwards, and the
  // results of those closes are not checked.
  ResetIO(m.s());
  EXPECT_EQ(0u, m.run()->iOpenCard);
  galvClose(m.s(), in, 0);
  galvClose(m.s(), out, 0);
  RemoveTree(dir);
}

// The entry is appended even though the open fails, so wIoCount goes from 1 to 2 and the reason
// can be read from pCardIo[1]. The card sequence does not advance.
TEST(IoTable, MissingInputUsesUpItsHandleWithStatus12) {
  ManualRun m({{0, true, "/nonexistent/in.txt"}});
  ASSERT_EQ(1, OverrideCards(m.run()));
  EXPECT_EQ(-1, galvOpen(m.s(), "/nonexistent/in.txt", 0, 0));
  ASSERT_EQ(2, m.s()->wIoCount);
  EXPECT_EQ(12, m.s()->pCardIo[1].wStatus);
  EXPECT_EQ(0, m.s()->wCardSeq);
}

// The run has no cards, and type 21 needs none. The failed create still leaves its record, so the
// error code can be found in lAdptRc after the call has returned just -1.
TEST(IoTable, CreateOfUnreachableFileMarksTheRecord) {
  ManualRun m({});
  EXPECT_EQ(-1, galvCreat(m.s(), "/nonexistent/dir/f", 21, 0));
  ASSERT_EQ(2, m.s()->wIoCount);
  EXPECT_EQ(-99996, m.s()->pCardIo[1].lAdptRc);
}

// A work file of the run's own (unique or removed at its end) is made exclusively at once, a
// shared kept one after a look; either way what is already at its name decides as before: a
// left-over file is emptied and reused, anything else fails the create and marks its record.
TEST(IoTable, WorkFileCreateTakesWhatIsAtItsName) {
  enum Kind { kNothing, kLeftOver, kDanglingLink, kDirectory, kMissingFolder };
  const struct {
    Kind kind;
    bool made;
  } cases[] = {{kNothing, true}, {kLeftOver, true}, {kDanglingLink, false}, {kDirectory, false}, {kMissingFolder, false}};
  // Both ways of creating the file run through the same five cases, because the outcome must not
  // depend on bUniqueWorkFiles.
  for (int unique = 0; unique < 2; ++unique) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "kind " << c.kind << " unique " << unique);
      // A new directory for each case keeps one case's left-overs from deciding the next.
      std::string dir = MakeTempDir();
      std::string name = dir + (c.kind == kMissingFolder ? "/gone/wO01" : "/wO01");
      // This text is longer than the three bytes written later, so a file that was reused without
      // being emptied would show its tail in the final comparison.
      if (c.kind == kLeftOver) WriteFile(name, "what an earlier run left there");
      if (c.kind == kDanglingLink) {
        // A plain create would follow the link and make the file "nowhere" at its other end. An
        // exclusive create refuses a link even when its target is absent.
        ASSERT_EQ(0, symlink((dir + "/nowhere").c_str(), name.c_str()));
      }
      if (c.kind == kDirectory) {
        ASSERT_EQ(0, mkdir(name.c_str(), 0700));
      }
      ManualRun m({{0, true, "a"}, {0, false, "b"}});
      m.run()->nInputs = 1;
      m.run()->bUniqueWorkFiles = static_cast<uint32_t>(unique);
      // A new table gives 1 here, so the create is expected to return handle 2 and its record is
      // pCardIo[1].
      const uint16_t before = m.s()->wIoCount;
      int32_t h = galvCreat(m.s(), name.c_str(), IOT_WORK, 0);
      ASSERT_EQ(before + 1, m.s()->wIoCount) << "one record whatever the outcome";
      CardIoRecord *r = &m.s()->pCardIo[before];
      EXPECT_STREQ(name.c_str(), r->pszName);
      if (c.made) {
        ASSERT_EQ(before + 1, h);
        EXPECT_EQ(3, galvWrite(m.s(), h, "abc", 3));
        EXPECT_EQ(0, galvClose(m.s(), h, 0));
        EXPECT_EQ("abc", ReadFile(name));
      } else {
        EXPECT_EQ(-1, h);
        EXPECT_EQ(-99996, r->lAdptRc);
      }
      // The next work file gets the next handle: nothing was left half-made.
      EXPECT_EQ(before + 2, galvCreat(m.s(), (dir + "/wO02").c_str(), IOT_WORK, 0));
      RemoveTree(dir);
    }
  }
}

// Remove hands back the error number itself, while rename reports failure as -1. The second rename
// fails because the first one has already moved the file a to b.
TEST(IoTable, RemoveOfMissingFileReturnsENOENT) {
  ManualRun m({});
  EXPECT_EQ(ENOENT, galvRemove(m.s(), "/nonexistent/file", 21));
  std::string dir = MakeTempDir();
  WriteFile(dir + "/a", "1");
  EXPECT_EQ(0, galvRename(m.s(), (dir + "/a").c_str(), (dir + "/b").c_str(), 21));
  EXPECT_EQ(-1, galvRename(m.s(), (dir + "/a").c_str(), (dir + "/c").c_str(), 21));
  EXPECT_EQ(0, galvRemove(m.s(), (dir + "/b").c_str(), 21));
  RemoveTree(dir);
}

// A close with a last argument of 1 succeeds but leaves both descriptor and handle usable, so the
// same handle can be closed again with 0, and that ends it. F_GETFD serves as the probe: it fails
// on a descriptor that is not open.
TEST(IoTable, KeepOpenLeavesTheDescriptorOpen) {
  std::string dir = MakeTempDir();
  ManualRun m({});
  int32_t h = galvCreat(m.s(), (dir + "/own").c_str(), 21, 0);
  ASSERT_GE(h, 2);
  // The descriptor number is copied before the first close, so the test does not depend on what
  // the record holds afterwards.
  int fd = m.s()->pCardIo[h - 1].fd;
  EXPECT_EQ(0, galvClose(m.s(), h, 1));
  EXPECT_NE(-1, fcntl(fd, F_GETFD));
  EXPECT_EQ(0, galvClose(m.s(), h, 0));
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  RemoveTree(dir);
}

// A window is named by parent handle, offset and length: 2.100.20 covers bytes 100 to 119 of the
// card open as handle 2. The data repeats the alphabet, so the window begins at 100 % 26 = 22, the
// letter W, and a wrong offset would show in the text.
TEST(IoTable, WindowReadsOnlyItsRangeOfTheParentCard) {
  std::string dir = MakeTempDir();
  std::string data;
  for (int i = 0; i < 200; ++i) data += static_cast<char>('A' + i % 26);
  WriteFile(dir + "/p.txt", data);
  // The parent is declared before the child and is therefore destroyed after it, which matters
  // because the child's arguments point to the parent's state.
  ManualRun parent({{0, true, dir + "/p.txt"}}, dir);
  ASSERT_EQ(1, OverrideCards(parent.run()));
  int32_t ph = galvOpen(parent.s(), (dir + "/p.txt").c_str(), 0, 0);
  ASSERT_EQ(2, ph);

  ManualRun child({{22, true, "x"}, {22, true, "y"}}, dir);
  ASSERT_EQ(1, OverrideCards(child.run()));
  // Windows belong to in-process runs only.
  EXPECT_EQ(-1, galvOpen(child.s(), "2.100.20", 22, 0));
  child.args().bInProcess = 1;
  child.args().pParentIoState = parent.s();
  // A name without its third part is refused. The next open still gets handle 2, so neither
  // refused open used up an entry.
  EXPECT_EQ(-1, galvOpen(child.s(), "2.100", 22, 0));
  int32_t w = galvOpen(child.s(), "2.100.20", 22, 0);
  ASSERT_EQ(2, w);
  char buf[64];
  EXPECT_EQ(0, galvSeek(child.s(), w, 0, 0));
  EXPECT_EQ(20, galvRead(child.s(), w, buf, sizeof buf));
  EXPECT_EQ(data.substr(100, 20), std::string(buf, 20));
  EXPECT_EQ(0, galvRead(child.s(), w, buf, sizeof buf));
  // Positions count from the start of the window and stop at its end: 500 is cut to 20, although
  // the parent file goes on to byte 200.
  EXPECT_EQ(20, galvSeek(child.s(), w, 500, 0));
  EXPECT_EQ(0, galvSeek(child.s(), w, 0, 3));
  EXPECT_EQ(-1, galvWrite(child.s(), w, "x", 1));
  EXPECT_EQ(0, galvClose(child.s(), w, 0));
  EXPECT_EQ(0, galvSeek(parent.s(), ph, 0, 1));  // parent back where it was
  galvClose(parent.s(), ph, 0);
  RemoveTree(dir);
}

// Starting and ending a thread answer 0. Waiting for one thread fails, but waiting for none
// succeeds, as there is nothing left to wait for.
TEST(ValidationThreads, NoPoolAnswers) {
  EXPECT_EQ(1, InitVThreadStuff());
  uint32_t id = 1;
  EXPECT_EQ(0u, ThreadStart(nullptr, [](void *) {}, &id));
  EXPECT_EQ(0u, ThreadEnd(nullptr, 1));
  EXPECT_EQ(0, ThreadsWait(nullptr, &id, 1));
  EXPECT_EQ(1, ThreadsWait(nullptr, nullptr, 0));
  TerminateVThreadStuff();
}

// The third argument picks the launcher's EXE banner or the RUN banner, and the fourth start or
// end. An EXE start empties the file even though bAppendMode is set; the other banners used here
// are added behind what is there.
TEST(MapAdapterTrace, StartBannerEmptiesEndBannerAppends) {
  std::string dir = MakeTempDir();
  std::string file = dir + "/trace.txt";
  // The old file has to open with a trace banner, or it would count as foreign and be left alone.
  WriteFile(file, "******** Orvane Veltrane LUMO Map Adapter Trace File (EXE-START) ********\nold content\n");
  THREADPARAM tp{};
  tp.dwRunInstance = 42;
  EXPECT_EQ(0, WriteMapAdapterTrace(&tp, "/maps/m.qmc", 1, 1));  // mode not 3
  tp.mat.bTraceMode = 3;
  tp.mat.bAppendMode = 1;
  snprintf(tp.mat.szTraceFile, sizeof tp.mat.szTraceFile, "%s", file.c_str());
  EXPECT_EQ(1, WriteMapAdapterTrace(&tp, "/maps/m.qmc", 1, 1));
  EXPECT_EQ(1, WriteMapAdapterTrace(&tp, "/maps/m.qmc", 1, 0));
  std::string text = ReadFile(file);
  EXPECT_EQ(std::string::npos, text.find("old content"));
  // Position 0 shows that the file was emptied; an appended banner would be found further down.
  EXPECT_EQ(0u, text.find("******** Orvane Veltrane LUMO Map Adapter Trace File (EXE-START) ********\n"));
  EXPECT_NE(std::string::npos, text.find("Instance: 42  Map: /maps/m.qmc\n\n"));
  EXPECT_NE(std::string::npos, text.find("\n******** Orvane Veltrane LUMO Map Adapter Trace File (EXE-END)********\n"));
  EXPECT_EQ(1, WriteMapAdapterTrace(&tp, "/maps/m.qmc", 0, 1));  // RUN banners append
  EXPECT_NE(std::string::npos, ReadFile(file).find("(EXE-START)"));
  RemoveTree(dir);
}

// A trace never empties, appends to or follows what is not a trace of its own: a map beside it,
// a link to another file, a directory or a FIFO. An empty or absent file is taken.
TEST(MapAdapterTrace, OnlyTraceFilesAreWritten) {
  std::string dir = MakeTempDir();
  const std::string map = "map m\ninput 1 file in\n";
  WriteFile(dir + "/m.qmc", map);
  WriteFile(dir + "/target", "keep me\n");
  // One link leads to an existing file and one to nothing. The first could damage its target and
  // the second could create one, so both are checked after the loop.
  ASSERT_EQ(0, symlink((dir + "/target").c_str(), (dir + "/link.trc").c_str()));
  ASSERT_EQ(0, symlink((dir + "/absent").c_str(), (dir + "/dangling.trc").c_str()));
  ASSERT_EQ(0, mkdir((dir + "/sub.trc").c_str(), 0755));
  // Opening a FIFO for writing waits until a reader comes. The file type has to be known before
  // such an open, or the test would hang here.
  ASSERT_EQ(0, mkfifo((dir + "/fifo.trc").c_str(), 0644));
  WriteFile(dir + "/empty.trc", "");
  struct Case {
    const char *name;
    int start, exe;  // a start banner of a launcher run empties; the others append
    int written, check;
  } cases[] = {
      {"m.qmc", 1, 1, 0, MAT_FILE_FOREIGN},     {"m.qmc", 0, 1, 0, MAT_FILE_FOREIGN},
      {"link.trc", 1, 1, 0, MAT_FILE_LINK},     {"dangling.trc", 1, 1, 0, MAT_FILE_LINK},
      {"sub.trc", 1, 1, 0, MAT_FILE_NOT_REGULAR}, {"fifo.trc", 1, 1, 0, MAT_FILE_NOT_REGULAR},
      {"empty.trc", 1, 1, 1, MAT_FILE_OK},      {"new.trc", 1, 0, 1, MAT_FILE_OK},
  };
  for (const Case &c : cases) {
    std::string path = dir + "/" + c.name;
    // The check runs before the write, so new.trc does not exist yet and must still be reported as
    // usable.
    EXPECT_EQ(c.check, CheckMapAdapterTraceFile(path.c_str())) << c.name;
    THREADPARAM tp{};
    tp.mat.bTraceMode = 3;
    tp.mat.bAppendMode = 1;
    snprintf(tp.mat.szTraceFile, sizeof tp.mat.szTraceFile, "%s", path.c_str());
    EXPECT_EQ(c.written, WriteMapAdapterTrace(&tp, "/maps/m.qmc", c.exe, c.start)) << c.name;
  }
  EXPECT_EQ(map, ReadFile(dir + "/m.qmc"));
  EXPECT_EQ("keep me\n", ReadFile(dir + "/target"));
  EXPECT_NE(0, access((dir + "/absent").c_str(), F_OK));
  EXPECT_EQ(0u, ReadFile(dir + "/new.trc").find("-------- Orvane Veltrane LUMO Map Adapter Trace File (RUN-START)"));
  // What it writes, it may empty again at the next start.
  EXPECT_EQ(MAT_FILE_OK, CheckMapAdapterTraceFile((dir + "/empty.trc").c_str()));
  RemoveTree(dir);
}

}  // namespace
