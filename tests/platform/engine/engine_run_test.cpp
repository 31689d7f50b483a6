// Runs through the public calls over the plain-file test table: data, codes, bursts, status,
// failures and concurrent runs of one loaded map.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/platform/engine/engine_fixture.h"

using lvx::testing::TestIoTable;

namespace {

// The local record is dropped without freeing its text, so a test whose run may hand back a detail
// passes its own out.
uint16_t RunOnce(GalvMap* m, TestIoTable& io, GalvEngineOutput* out = nullptr, const char* prefix = nullptr,
                 int32_t audit = -1, const MapLoadOptions* o = nullptr) {
  GalvEngineOutput local{};
  return RunGalvMap(m, nullptr, 0, prefix, audit, io.table(), out ? out : &local, o);
}

// Index of the first recorded call that starts with text, or -1.
int CallIndex(const TestIoTable& io, const std::string& text, size_t from = 0) {
  // Starting at from lets a caller step past calls it has already matched and search burst by
  // burst.
  for (size_t i = from; i < io.calls().size(); ++i)
    if (io.calls()[i].rfind(text, 0) == 0) return static_cast<int>(i);
  return -1;
}

TEST_F(EngineTest, CopiesAnInputFileToAnOutputFile) {
  std::string data;
  // A cycle of 26 letters doesn't fit any power-of-two block size, so a lost block would shift the
  // letters after it.
  for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 26);
  WriteFile("in.txt", data);
  TestIoTable io;
  GalvMap* m = Load(Map("map copier\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n"), io);
  ASSERT_NE(m, nullptr);
  TestIoTable run;
  std::string prefix = Path("wk_");
  // The invalid pointer and the length 5 are there to be overwritten: the checks for null and 0
  // fail if a successful run leaves the record alone.
  GalvEngineOutput out{reinterpret_cast<char*>(1), 5};
  EXPECT_EQ(RunGalvMap(m, nullptr, 0, prefix.c_str(), -1, run.table(), &out, nullptr), 0);
  EXPECT_EQ(out.pData, nullptr);
  EXPECT_EQ(out.dwLen, 0u);
  EXPECT_EQ(ReadFile("out.txt"), data);
  // Input opened first, then the output, each inside the I/O lock; then one work file per card.
  const auto& c = run.calls();
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c[0], "open " + Path("in.txt") + " kind=0 flags=0 locked=1 -> 2");
  EXPECT_EQ(c[1], "creat " + Path("out.txt") + " kind=0 flags=0 locked=1 -> 3");
  EXPECT_EQ(c[2], "creat " + prefix + "I01 kind=2 flags=0 locked=1 -> 4");
  EXPECT_EQ(c[3], "creat " + prefix + "O01 kind=2 flags=0 locked=1 -> 5");
  // Two cards and two work files make four opens, each with its own lock.
  EXPECT_EQ(run.lockEnters, 4);
  EXPECT_EQ(run.lockLeaves, 4);
  EXPECT_EQ(run.lockViolations, 0);
  // One burst: the input ends before the output, then the burst.
  ASSERT_EQ(run.endCards.size(), 2u);
  EXPECT_TRUE(run.endCards[0].input);
  EXPECT_EQ(run.endCards[0].bytes, data.size());
  EXPECT_EQ(run.endCards[0].burst, 0);
  EXPECT_FALSE(run.endCards[1].input);
  EXPECT_EQ(run.endCards[1].bytes, data.size());
  ASSERT_EQ(run.endBursts.size(), 1u);
  EXPECT_EQ(run.endBursts[0].status, 0);
  EXPECT_TRUE(run.AllClosed());
  // A work file created under a caller's prefix is still there after the run.
  EXPECT_TRUE(Exists("wk_I01"));
  // The map stays loaded: a second run on a fresh table gives the same result.
  TestIoTable again;
  // The second run has no prefix, so its work data stays in the table's memory.
  again.workInMemory = true;
  EXPECT_EQ(RunOnce(m, again), 0);
  EXPECT_EQ(ReadFile("out.txt"), data);
  UnLoadGalvMap(m, io.table());
}

TEST_F(EngineTest, ReturnsTheChosenCode) {
  struct Case {
    const char* stmt;
    uint16_t rc;
    const char* detail;  // null: no output pair
  } cases[] = {
      {"return 0", 0, nullptr},
      {"return 12", 12, nullptr},
      {"return 26", 26, nullptr},
      {"return 30 \"lookup \"\"x\"\" failed\"", 30, "lookup \"x\" failed"},
      {"return 30", 30, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stmt);
    TestIoTable io;
    io.workInMemory = true;
    GalvMap* m = Load(Map(std::string("output 1 file o.txt\nwrite 1 before\n") + k.stmt + "\nwrite 1 after\n"), io);
    ASSERT_NE(m, nullptr);
    GalvEngineOutput out{};
    EXPECT_EQ(RunOnce(m, io, &out), k.rc);
    // Code 30 comes with a detail even when the map gives no text: an allocated empty string of
    // length 0. The other codes leave the pair null.
    if (k.detail) {
      ASSERT_NE(out.pData, nullptr);
      EXPECT_STREQ(out.pData, k.detail);
      EXPECT_EQ(out.dwLen, strlen(k.detail));
      free(out.pData);
    } else {
      EXPECT_EQ(out.pData, nullptr);
      EXPECT_EQ(out.dwLen, 0u);
    }
    // The steps stop at the return; the burst ends with the code as its status.
    EXPECT_EQ(ReadFile("o.txt"), "before");
    ASSERT_EQ(io.endBursts.size(), 1u);
    EXPECT_EQ(io.endBursts[0].status, k.rc);
    ASSERT_EQ(io.endCards.size(), 1u);
    EXPECT_EQ(io.endCards[0].status, k.rc);
    EXPECT_TRUE(io.AllClosed());
    UnLoadGalvMap(m, io.table());
  }
}

TEST_F(EngineTest, TransformsAndAppends) {
  WriteFile("in.txt", "Hello, World");
  WriteFile("log.txt", "old;");
  TestIoTable io;
  io.workInMemory = true;
  GalvMap* m = Load(Map("input 1 file in.txt\noutput 1 file up.txt\noutput 2 file log.txt append=1\n"
                        "transform 1 1 upper\nwrite 1 \"|\"\ntransform 1 1 tr lo 01\ntransform 1 2 lower\n"),
                    io);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(RunOnce(m, io), 0);
  // tr pairs the letters by position, l to 0 and o to 1, turning "Hello, World" into "He001,
  // W1r0d". Each step starts again from the whole input, not from an earlier result.
  EXPECT_EQ(ReadFile("up.txt"), "HELLO, WORLD|He001, W1r0d");
  EXPECT_EQ(ReadFile("log.txt"), "old;hello, world");
  // The appending output is opened for writing and positioned at its end.
  int open = CallIndex(io, "open " + Path("log.txt") + " kind=0 flags=2");
  // Asserted, because the next lines use the index plus one and -1 would point at the wrong call.
  ASSERT_GE(open, 0);
  EXPECT_EQ(io.calls()[static_cast<size_t>(open) + 1].rfind("seek h=", 0), 0u);
  // Offset 0 from the end is what preserves "old;" in front of the new text.
  EXPECT_NE(io.calls()[static_cast<size_t>(open) + 1].find("off=0 whence=2"), std::string::npos);
  UnLoadGalvMap(m, io.table());
}

TEST_F(EngineTest, BurstsEndEveryCardEveryBurst) {
  struct Case {
    std::string data;
    std::vector<uint32_t> bursts;  // input bytes of each burst
  } cases[] = {
      {"0123456789", {4, 4, 2}},
      {"01234567", {4, 4, 0}},  // a trailing empty burst is completed normally
      {"", {0}},
  };
  // The input is cut into bursts of four bytes. Ten bytes end with a short burst of 2, while eight
  // need a third, empty burst to discover the end.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.data);
    WriteFile("in.txt", k.data);
    WriteFile("whole.txt", "WHOLE");
    TestIoTable io;
    io.workInMemory = true;
    GalvMap* m = Load(Map("burst 4\ninput 1 file in.txt integral=0\ninput 2 file whole.txt\n"
                          "output 1 file out.txt\noutput 2 file w.txt\ncopy 1 1\ncopy 2 2\n"),
                      io);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(RunOnce(m, io), 0);
    EXPECT_EQ(ReadFile("out.txt"), k.data);
    EXPECT_EQ(ReadFile("w.txt"), "WHOLE");
    const size_t n = k.bursts.size();
    ASSERT_EQ(io.endBursts.size(), n);
    ASSERT_EQ(io.endCards.size(), 4 * n);
    for (size_t b = 0; b < n; ++b) {
      SCOPED_TRACE(b);
      // Four cards end in every burst, so burst b starts at record 4 * b: the third burst begins
      // at record 8.
      const auto* e = &io.endCards[4 * b];
      // Inputs end before outputs; idle cards end with 0 bytes.
      EXPECT_TRUE(e[0].input);
      // The integral=0 input is marked 1 as read piece by piece, and the default input is marked
      // 0.
      EXPECT_EQ(e[0].burst, 1);
      EXPECT_EQ(e[0].bytes, k.bursts[b]);
      EXPECT_TRUE(e[1].input);
      EXPECT_EQ(e[1].burst, 0);
      // The whole input delivers the five bytes of "WHOLE" in the first burst and has nothing left
      // for later ones.
      EXPECT_EQ(e[1].bytes, b == 0 ? 5u : 0u);
      EXPECT_FALSE(e[2].input);
      EXPECT_EQ(e[2].burst, 0);
      EXPECT_EQ(e[2].bytes, k.bursts[b]);
      EXPECT_FALSE(e[3].input);
      EXPECT_EQ(e[3].bytes, b == 0 ? 5u : 0u);
    }
    // Each end of burst follows that burst's end cards.
    int from = 0;
    for (size_t b = 0; b < n; ++b) {
      int cardsEnd = CallIndex(io, "endcard", static_cast<size_t>(from));
      int burstEnd = CallIndex(io, "endburst", static_cast<size_t>(from));
      ASSERT_GE(cardsEnd, 0);
      ASSERT_GT(burstEnd, cardsEnd);
      // Moving past this end of burst makes the next search find the following burst's records.
      from = burstEnd + 1;
    }
    UnLoadGalvMap(m, io.table());
  }
}

TEST_F(EngineTest, EndOfBurstAnswerEndsTheRun) {
  WriteFile("in.txt", "0123456789");
  TestIoTable io;
  io.workInMemory = true;
  io.endBurstAnswer = 24;  // the layer's cleanup failed
  // Burst 0 is answered normally and burst 1 gets 24, so two bursts of three bytes are written and
  // the third is not started.
  io.endBurstAnswerFrom = 1;
  GalvMap* m = Load(Map("burst 3\ninput 1 file in.txt integral=0\noutput 1 file out.txt\ncopy 1 1\n"), io);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(RunOnce(m, io), 24);
  EXPECT_EQ(io.endBursts.size(), 2u);
  EXPECT_EQ(ReadFile("out.txt"), "012345");
  EXPECT_TRUE(io.AllClosed());
  UnLoadGalvMap(m, io.table());
}

// Drives and records the status procedure. A run reaches it through its table's user pointer, so
// one loaded map can serve differently scripted runs.
struct StatusScript {
  int calls = 0;
  int stopAt = -1;  // answer 0 at this call (0-based)
  std::vector<std::vector<uint32_t>> records;
  int lockHeld = 0;
};

// Copies the 11 words of the record at each call, since the engine may change them before the next
// one.
int RecordingStatus(void* state, const char* text, uint32_t* rec) {
  auto* io = static_cast<TestIoTable*>(state);
  auto* s = static_cast<StatusScript*>(io->user);
  EXPECT_STREQ(text, "");
  if (TestIoTable::LockHeldByThisThread()) ++s->lockHeld;
  s->records.emplace_back(rec, rec + 11);
  // The counter is compared before it is increased, so stopAt = 0 stops at the very first call.
  return s->calls++ == s->stopAt ? 0 : 1;
}

TEST_F(EngineTest, StatusProcedureAnswerZeroStopsTheRun) {
  WriteFile("in.txt", "abc");
  std::string map = Map("input 1 file in.txt\noutput 1 file out.txt\nsleep 5000\ncopy 1 1\n");
  TestIoTable loader;
  GalvMap* m = Load(map, loader, RecordingStatus);
  ASSERT_NE(m, nullptr);
  {
    // Stop at the start: nothing is opened.
    TestIoTable io;
    StatusScript s;
    s.stopAt = 0;
    io.user = &s;
    // A stop asked for by the procedure gives code 1, here before any card is touched.
    EXPECT_EQ(RunOnce(m, io), 1);
    EXPECT_TRUE(io.calls().empty());
  }
  {
    // Stop during the sleep (the 4th call: start, burst, then every 100 ms): the input had ended
    // before the steps; no further end calls, every handle closed, no data written.
    TestIoTable io;
    StatusScript s;
    s.stopAt = 3;
    io.user = &s;
    EXPECT_EQ(RunOnce(m, io), 1);
    EXPECT_EQ(s.calls, 4);
    ASSERT_EQ(io.endCards.size(), 1u);
    EXPECT_TRUE(io.endCards[0].input);
    EXPECT_TRUE(io.endBursts.empty());
    EXPECT_TRUE(io.AllClosed());
    // The output was created when the cards were opened, but the stop came before the copy.
    EXPECT_EQ(ReadFile("out.txt"), "");
    EXPECT_EQ(s.lockHeld, 0);
    // The record: 44 bytes, spacing 16, one input object read before the sleep.
    ASSERT_EQ(s.records.size(), 4u);
    // Word 8 is the spacing, 16 unless the procedure changes it; word 1 goes from 0 at the start
    // to 1 once the input has been read.
    EXPECT_EQ(s.records[0][8], 16u);
    EXPECT_EQ(s.records[0][1], 0u);
    EXPECT_EQ(s.records[3][1], 1u);
    EXPECT_EQ(s.records[3][4], 1u);
    EXPECT_EQ(s.records[3][9], 0u);
  }
  UnLoadGalvMap(m, loader.table());
}

int SpacingTwoStatus(void* state, const char*, uint32_t* rec) {
  auto* s = static_cast<StatusScript*>(static_cast<TestIoTable*>(state)->user);
  s->records.emplace_back(rec, rec + 11);
  ++s->calls;
  // Written after the copy above, so the first record keeps the value the engine supplied and the
  // new spacing takes effect from then on.
  rec[8] = 2;  // the procedure may change the spacing
  return 1;
}

TEST_F(EngineTest, StatusProcedureIsCalledEverySpacingObjects) {
  // Nine full chunks of 64 KiB and a tenth of 10 bytes; read and written once each, they make 20
  // objects.
  std::string data(64 * 1024 * 9 + 10, 'x');  // 10 chunks read, 10 written
  WriteFile("in.txt", data);
  TestIoTable loader;
  GalvMap* m = Load(Map("input 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n"), loader, SpacingTwoStatus);
  ASSERT_NE(m, nullptr);
  TestIoTable io;
  io.workInMemory = true;
  StatusScript s;
  io.user = &s;
  EXPECT_EQ(RunOnce(m, io), 0);
  EXPECT_EQ(ReadFile("out.txt"), data);
  // Start, burst, then every 2 of the 20 objects.
  EXPECT_EQ(s.calls, 2 + 10);
  ASSERT_FALSE(s.records.empty());
  // Record 2 is the first call caused by the spacing, made after two chunks have been read.
  EXPECT_EQ(s.records[2][1], 2u);  // phase: reading inputs
  EXPECT_EQ(s.records[2][9], 1u);
  // Of the 20 objects the last record counts 10 as written, the other 10 being the chunks read.
  EXPECT_EQ(s.records.back()[3], 20u - 10u);
  EXPECT_EQ(s.records.back()[9], 0u);
  UnLoadGalvMap(m, loader.table());
}

TEST_F(EngineTest, OpenAndWorkFailuresGiveTheirCodesWithoutEndCalls) {
  WriteFile("in.txt", "abc");
  std::string map = Map("input 1 file in.txt\ninput 2 file in2.txt\noutput 1 file out.txt\ncopy 1 1\n");
  TestIoTable loader;
  GalvMap* m = Load(map, loader);
  ASSERT_NE(m, nullptr);
  struct Case {
    std::string failName;
    uint16_t rc;
  } cases[] = {
      {Path("in2.txt"), 12},
      {Path("out.txt"), 9},
      {Path("wk_O01"), 13},
  };
  // All the inputs exist, so the failure in each case comes from failName alone.
  WriteFile("in2.txt", "x");
  // The third case needs work files with known names, so the run gets a prefix and doesn't keep
  // its work data in memory.
  std::string prefix = Path("wk_");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.failName);
    TestIoTable io;
    io.failName = k.failName;
    // The code tells which open failed: 12 for an input, 9 for an output and 13 for a work file.
    EXPECT_EQ(RunOnce(m, io, nullptr, prefix.c_str()), k.rc);
    EXPECT_TRUE(io.endCards.empty());
    EXPECT_TRUE(io.endBursts.empty());
    // In the later cases some handles are already open when the failure comes, and they must still
    // be closed.
    EXPECT_TRUE(io.AllClosed());
    EXPECT_EQ(io.lockEnters, io.lockLeaves);
  }
  UnLoadGalvMap(m, loader.table());
}

TEST_F(EngineTest, CallerCardsReplaceTheMapsOwn) {
  WriteFile("in.txt", "from map");
  WriteFile("trigger.txt", "from trigger");
  TestIoTable loader;
  std::string map = Map("input 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n");
  uint16_t count = 0, err = 0;
  CARDINFO* cards = GetCardInfo(map.c_str(), &count, loader.table(), nullptr, &err);
  ASSERT_NE(cards, nullptr);
  GalvMap* m = Load(map, loader);
  ASSERT_NE(m, nullptr);
  // The cards come from the map itself, so numbers and types fit and just the two paths differ.
  snprintf(cards[0].szCardText, sizeof cards[0].szCardText, "%s", Path("trigger.txt").c_str());
  snprintf(cards[1].szCardText, sizeof cards[1].szCardText, "%s", Path("other.txt").c_str());
  TestIoTable io;
  io.workInMemory = true;
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(m, cards, count, nullptr, -1, io.table(), &out, nullptr), 0);
  EXPECT_EQ(ReadFile("other.txt"), "from trigger");
  // The map's own output path must not even be created when the caller supplies cards.
  EXPECT_FALSE(Exists("out.txt"));
  // A count unlike the map's is refused before any I/O.
  TestIoTable bad;
  // The map has two cards, so a count of 3 is refused with code 7.
  EXPECT_EQ(RunGalvMap(m, cards, 3, nullptr, -1, bad.table(), &out, nullptr), 7);
  EXPECT_TRUE(bad.calls().empty());
  free(cards);
  UnLoadGalvMap(m, loader.table());
}

TEST_F(EngineTest, TraceAndDataAuditGoThroughTheTable) {
  WriteFile("in.txt", "abcdef");
  WriteFile("audit.log", "");
  TestIoTable loader;
  GalvMap* m = Load(Map("input 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n"), loader);
  ASSERT_NE(m, nullptr);
  TestIoTable io;
  io.workInMemory = true;
  MapLoadOptions o{};
  o.byTraceFlags = LVX_TRACE_INPUT | LVX_TRACE_SUMMARY;
  o.pszTracePath = "/nonexistent-dir/trace.txt";  // the layer answers -1: the run goes on untraced
  o.hEngineAudit = -1;
  EXPECT_EQ(RunOnce(m, io, nullptr, nullptr, -1, &o), 0);
  // The trace file was attempted, which shows that the run succeeded despite the failed open and
  // not because tracing was off.
  EXPECT_GE(CallIndex(io, "creat /nonexistent-dir/trace.txt kind=3"), 0);
  EXPECT_EQ(ReadFile("out.txt"), "abcdef");

  TestIoTable io2;
  io2.workInMemory = true;
  std::string tracePath = Path("trace.txt");
  o.pszTracePath = tracePath.c_str();
  // Opened by the test on the table the run will use, because the handle has a meaning just within
  // that table.
  int32_t audit = io2.table()->galvOpen(io2.table()->pIoState, Path("audit.log").c_str(), 21, 2);
  ASSERT_EQ(audit, 2);
  EXPECT_EQ(RunOnce(m, io2, nullptr, nullptr, audit, &o), 0);
  std::string trace = ReadFile("trace.txt");
  EXPECT_NE(trace.find("input 1: 6 bytes"), std::string::npos);
  EXPECT_NE(trace.find("Map m"), std::string::npos);
  // The data audit is written after the input ended and before the end of burst; never closed.
  int inEnd = CallIndex(io2, "endcard h=4");
  int auditWrite = CallIndex(io2, "write h=2 ");
  int burstEnd = CallIndex(io2, "endburst");
  ASSERT_GE(inEnd, 0);
  EXPECT_GT(auditWrite, inEnd);
  EXPECT_GT(burstEnd, auditWrite);
  // The space after the number keeps handles such as 20 from matching.
  EXPECT_EQ(CallIndex(io2, "close h=2 "), -1);
  EXPECT_EQ(CallIndex(io2, "seek h=2 "), -1);
  // The caller opened the audit log and so closes it, before the file is read back.
  io2.table()->galvClose(io2.table()->pIoState, audit, 0);
  std::string text = ReadFile("audit.log");
  EXPECT_NE(text.find("<Card input=\"1\" bytes=\"6\"/>"), std::string::npos);
  UnLoadGalvMap(m, loader.table());
}

TEST_F(EngineTest, TwoRunsOfOneMapAtOnceAreIndependent) {
  std::string a(300000, 'a'), b(200000, 'b');
  WriteFile("a.txt", a);
  WriteFile("b.txt", b);
  TestIoTable loader;
  std::string map = Map("burst 1000\ninput 1 file a.txt integral=0\noutput 1 file oa.txt\n"
                        "copy 1 1\ntransform 1 1 upper\n");
  uint16_t count = 0, err = 0;
  CARDINFO* base = GetCardInfo(map.c_str(), &count, loader.table(), nullptr, &err);
  ASSERT_NE(base, nullptr);
  GalvMap* m = Load(map, loader);
  ASSERT_NE(m, nullptr);
  // The second run gets its own copy of the cards, so each thread has separate paths while the map
  // is shared.
  std::vector<CARDINFO> cardsB(base, base + count);
  snprintf(cardsB[0].szCardText, sizeof cardsB[0].szCardText, "%s", Path("b.txt").c_str());
  snprintf(cardsB[1].szCardText, sizeof cardsB[1].szCardText, "%s", Path("ob.txt").c_str());
  uint16_t rcA = 99, rcB = 99;
  TestIoTable ioA, ioB;
  // Different prefixes keep the work files of the two runs apart in the one directory.
  std::string pa = Path("A_"), pb = Path("B_");
  // Each thread raises the counter and waits for the other, so both runs start at nearly the same
  // time and overlap.
  std::atomic<int> ready{0};
  auto runner = [&](TestIoTable* io, CARDINFO* cards, const std::string* prefix, uint16_t* rc) {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    GalvEngineOutput out{};
    *rc = RunGalvMap(m, cards, count, prefix->c_str(), -1, io->table(), &out, nullptr);
  };
  std::thread ta(runner, &ioA, base, &pa, &rcA);
  std::thread tb(runner, &ioB, cardsB.data(), &pb, &rcB);
  ta.join();
  tb.join();
  EXPECT_EQ(rcA, 0);
  EXPECT_EQ(rcB, 0);
  std::string expA, expB;
  // A burst writes its 1000 bytes as they are and then in upper case, so the output alternates
  // blocks of a and A and is twice as long as the input.
  for (size_t i = 0; i < a.size(); i += 1000) expA += a.substr(i, 1000) + std::string(1000, 'A');
  for (size_t i = 0; i < b.size(); i += 1000) expB += b.substr(i, 1000) + std::string(1000, 'B');
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print strings of several hundred
  // thousand characters.
  EXPECT_TRUE(ReadFile("oa.txt") == expA);
  EXPECT_TRUE(ReadFile("ob.txt") == expB);
  EXPECT_EQ(ioA.endBursts.size(), 301u);  // 300 full bursts and the trailing empty one
  EXPECT_EQ(ioB.endBursts.size(), 201u);
  EXPECT_EQ(ioA.lockViolations + ioB.lockViolations, 0);
  // Freed after both joins, since the first thread was using these cards.
  free(base);
  UnLoadGalvMap(m, loader.table());
}

TEST_F(EngineTest, LogHookWritesEveryCallWithRunTimes) {
  std::string logPath = Path("engine.log");
  // Set before the load, because the log is expected to include LoadGalvMap as well as the run.
  setenv("LVX_ENGINE_LOG", logPath.c_str(), 1);
  WriteFile("in.txt", "x");
  TestIoTable io;
  io.workInMemory = true;
  GalvMap* m = Load(Map("input 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n"), io);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(RunOnce(m, io), 0);
  UnLoadGalvMap(m, io.table());
  // Cleared so that later tests in this process don't log to a path that has been removed.
  unsetenv("LVX_ENGINE_LOG");
  std::string log = ReadFile("engine.log");
  size_t start = log.find("RunGalvMap start us=");
  size_t end = log.find("RunGalvMap end us=");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(start, end);
  // Skips the label so that parsing starts at the digits and stops at the first other character.
  unsigned long long t0 = strtoull(log.c_str() + start + strlen("RunGalvMap start us="), nullptr, 10);
  unsigned long long t1 = strtoull(log.c_str() + end + strlen("RunGalvMap end us="), nullptr, 10);
  EXPECT_GT(t0, 1600000000ull * 1000000ull);  // microseconds of the real-time clock
  // Equal times are allowed, since a short run can start and end within one microsecond.
  EXPECT_GE(t1, t0);
  for (const char* call : {"LoadGalvMap path=", "galvOpen name=", "galvEndCard h=", "galvEndBurst status=",
                           "UnLoadGalvMap handle="})
    EXPECT_NE(log.find(call), std::string::npos) << call;
  // Whole lines only.
  EXPECT_EQ(log.back(), '\n');
}

}  // namespace

namespace {

// One call covers the load, the run and the unload. The cards, their count and the work prefix
// travel in the options, where RunGalvMap takes them as arguments.
TEST_F(EngineTest, PerformMappingLoadsRunsAndUnloadsWithTheOptionsCards) {
  WriteFile("in.txt", "abc");
  WriteFile("alt.txt", "xyz");
  std::string map = Map("input 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\nreturn 30 done\n");
  TestIoTable loader;
  uint16_t count = 0, err = 0;
  CARDINFO* cards = GetCardInfo(map.c_str(), &count, loader.table(), nullptr, &err);
  ASSERT_NE(cards, nullptr);
  snprintf(cards[0].szCardText, sizeof cards[0].szCardText, "%s", Path("alt.txt").c_str());
  std::string prefix = Path("pm_");
  MapLoadOptions o{};
  o.lpCards = cards;
  // The field takes a writable pointer, and prefix has to outlive the call.
  o.pszWorkPrefix = prefix.data();
  o.nCards = count;
  o.hEngineAudit = -1;
  TestIoTable io;
  GalvEngineOutput out{};
  // The run's own code comes back unchanged, and the detail text belongs to the caller as it does
  // after RunGalvMap.
  EXPECT_EQ(PerformMapping(map.c_str(), nullptr, &o, io.table(), nullptr, &out), 30);
  ASSERT_NE(out.pData, nullptr);
  EXPECT_STREQ(out.pData, "done");
  free(out.pData);
  // "xyz" comes from alt.txt, so the cards in the options replaced the map's input.
  EXPECT_EQ(ReadFile("out.txt"), "xyz");
  EXPECT_TRUE(Exists("pm_I01"));
  EXPECT_TRUE(io.AllClosed());
  // The map is read once through the same table, before the cards.
  EXPECT_EQ(io.calls()[0].rfind("open " + map + " kind=1", 0), 0u);
  // The call leaves ownership of the option cards with the caller.
  free(cards);
}

}  // namespace
