// Rule exits: the exit procedure gets each step's code and texts in the block the engine builds,
// never inside the I/O lock, and its answer decides the run.
#include <cstring>
#include <vector>

#include "lvx/ext_parser_info.h"

#include "tests/platform/engine/engine_fixture.h"

using lvx::testing::TestIoTable;

namespace {

// Holds copies of what one exit call received, because the tests inspect them after the run, when
// the engine's buffers may be gone.
struct ExitCall {
  uint16_t code;
  bool libNull;
  std::string lib, arg;
  size_t libRoom, argRoom;  // zeroed bytes after the text, up to the first non-zero
  std::string input;        // the input data (RUN: after the 264 reserved bytes)
  uint32_t inLen, size;
  std::string mapPath;
  uint16_t row;
  bool lockHeld;
};

// Script and log in one: the test fills in the answers before the run, and RecordingExit appends
// to calls. With failAt at -1 no index matches, so each call succeeds.
struct Recorder {
  std::vector<ExitCall> calls;
  int failAt = -1;           // answer 0 at this call
  std::string failMessage;   // szMessage then (may fill all 99 bytes)
  std::string outData;       // handed back through pOutData
};

// p[len] is the terminator, so a result of 257 means the terminator and 256 spare bytes. The limit
// keeps the scan inside the buffer.
size_t ZeroRoom(const char* p, size_t len) {
  size_t n = 0;
  while (n < 257 && p[len + n] == '\0') ++n;  // the buffers hold 257 zero bytes after the text
  return n;
}

// Serves as the exit procedure of several tests. The state argument is the table of the current
// run, so runs sharing one loaded map each reach their own Recorder through user.
int RecordingExit(void* state, uint16_t code, char* lib, char* arg, tagExitParamStruct* b) {
  auto* io = static_cast<TestIoTable*>(state);
  auto* r = static_cast<Recorder*>(io->user);
  ExitCall c{};
  c.code = code;
  c.libNull = lib == nullptr;
  if (lib) c.lib = lib, c.libRoom = ZeroRoom(lib, strlen(lib));
  c.arg = arg, c.argRoom = ZeroRoom(arg, strlen(arg));
  c.inLen = b->dwInLen;
  c.size = b->dwSize;
  // A std::string can't be built from a null pointer, so a null path is recorded as empty.
  c.mapPath = b->pszMapPath ? b->pszMapPath : "";
  c.lockHeld = TestIoTable::LockHeldByThisThread();
  // A RUN step's text starts after 264 reserved bytes, which count in dwInLen: the ten characters
  // of "-IF1 x.txt" give 274. The terminator at that offset is not counted.
  if (code == 3 && b->pInData) {
    const char* p = static_cast<const char*>(b->pInData);
    bool reservedZero = true;
    for (int i = 0; i < 264; ++i) reservedZero = reservedZero && p[i] == 0;
    EXPECT_TRUE(reservedZero);
    c.input = std::string(p + 264, b->dwInLen - 264);
    EXPECT_EQ(p[b->dwInLen], '\0');
  } else if (code == 8) {
    // For the parser code the context points at a 16-bit row number; 999 records that there was no
    // context.
    c.row = b->pContext ? *static_cast<uint16_t*>(b->pContext) : 999;
  } else if (b->pInData) {
    c.input = static_cast<const char*>(b->pInData);
    // Other steps count 256 bytes beyond the text, so "payload" gives 7 + 256 = 263.
    EXPECT_EQ(b->dwInLen, c.input.size() + 256);
  }
  // Taken before the push, so the first call has index 0 and failAt counts from 0.
  int idx = static_cast<int>(r->calls.size());
  r->calls.push_back(c);
  if (!r->outData.empty()) {
    // A fresh malloc block for each call, since the engine takes it over and frees it.
    b->pOutData = malloc(r->outData.size());
    memcpy(b->pOutData, r->outData.data(), r->outData.size());
    b->dwOutLen = static_cast<uint32_t>(r->outData.size());
  }
  if (idx == r->failAt) {
    // Clearing first leaves a short message terminated, while one of 99 characters fills the field
    // and leaves no terminator, which is the case the engine has to cope with.
    memset(b->szMessage, 0, sizeof b->szMessage);
    memcpy(b->szMessage, r->failMessage.data(), std::min(r->failMessage.size(), sizeof b->szMessage));
    // The failure is told twice, by the negative code and by the 0 returned.
    b->lRC = -1;
    return 0;
  }
  b->lRC = 0;
  return 1;
}

TEST_F(EngineTest, ExitProcedureGetsEachStepsCodeAndTexts) {
  WriteFile("in.txt", "payload");
  std::string map = Map(
      "input 1 file in.txt\noutput 1 file out.txt\n"
      "exit EXIT libmine.so MyFunc in=1\n"
      "exit RUN child.qmc \"-IF1 x.txt\"\n"
      "exit GET FILE data.txt out=1\n"
      "exit PUT FILE sent.txt in=1\n"
      "exit DBQUERY orders.mdq \"\" data=\"SELECT 1\"\n"
      "exit DBLOOKUP orders.mdq \"\"\n"
      "exit FUNCTION \"str->Upper\" \"\"\n"
      "exit PARSER \"\" row=13\n"
      "exit 2 dde topic\n");
  // Loading and unloading use this table and the run uses another, so the exit must be given the
  // run's table as its state.
  TestIoTable loader;
  GalvMap* m = Load(map, loader, nullptr, RecordingExit);
  ASSERT_NE(m, nullptr);
  TestIoTable io;
  io.workInMemory = true;
  Recorder r;
  // Every exit returns "got", yet just the GET step names an output, so out.txt must contain it
  // once.
  r.outData = "got";
  io.user = &r;
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(m, nullptr, 0, nullptr, -1, io.table(), &out, nullptr), 0);
  // A successful run hands back no detail text, even though the exits returned data.
  EXPECT_EQ(out.pData, nullptr);
  // The nine steps, then the end of the run's parser instance (row 5, TerminateMap).
  ASSERT_EQ(r.calls.size(), 10u);
  EXPECT_EQ(r.calls[9].code, 8);
  EXPECT_TRUE(r.calls[9].libNull);
  EXPECT_EQ(r.calls[9].row, 5);
  struct Want {
    uint16_t code;
    const char* lib;  // null: no library (parser)
    const char* arg;
    const char* input;
  } want[] = {
      {1, "libmine.so", "MyFunc", "payload"},
      {3, nullptr, "", "-IF1 x.txt"},  // lib checked below: absolute child path
      {6, "FILE", "data.txt", ""},
      {7, "FILE", "sent.txt", "payload"},
      {4, "orders.mdq", "", "SELECT 1"},
      {5, "orders.mdq", "", ""},
      {9, "str->Upper", "", ""},
      {8, nullptr, "", ""},
      {2, "dde", "topic", ""},
  };
  // The tenth call is left out because it belongs to the end of the run and has no step in the
  // map.
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const ExitCall& c = r.calls[i];
    EXPECT_EQ(c.code, want[i].code);
    EXPECT_EQ(c.size, sizeof(tagExitParamStruct));
    EXPECT_EQ(c.mapPath, map);
    EXPECT_FALSE(c.lockHeld);
    EXPECT_EQ(c.arg, want[i].arg);
    EXPECT_EQ(c.argRoom, 257u);  // room to resolve aliases in place
    EXPECT_EQ(c.input, want[i].input);
    if (c.code == 8) {
      EXPECT_TRUE(c.libNull);
      EXPECT_EQ(c.row, 13);
      EXPECT_EQ(c.inLen, 0u);
    } else {
      EXPECT_FALSE(c.libNull);
      EXPECT_EQ(c.libRoom, 257u);
      if (want[i].lib) {
        EXPECT_EQ(c.lib, want[i].lib);
      }
    }
  }
  // The child name in the map is relative; the exit receives it resolved against the map's
  // directory, unlike a library name such as libmine.so.
  EXPECT_EQ(r.calls[1].lib, dir_ + "/child.qmc");
  EXPECT_EQ(r.calls[1].inLen, 264u + strlen("-IF1 x.txt"));
  EXPECT_EQ(r.calls[5].inLen, 0u);  // no input: nothing to take 256 from
  // The GET's data went to output 1 (pOutData freed by the engine).
  EXPECT_EQ(ReadFile("out.txt"), "got");
  UnLoadGalvMap(m, loader.table());
}

TEST_F(EngineTest, FailingExitEndsTheRunWithCode30AndItsMessage) {
  std::string map = Map("output 1 file out.txt\nwrite 1 a\nexit EXIT libx.so F\nwrite 1 b\nexit EXIT libx.so G\n");
  TestIoTable loader;
  GalvMap* m = Load(map, loader, nullptr, RecordingExit);
  ASSERT_NE(m, nullptr);
  struct Case {
    std::string message;
    std::string detail;
  } cases[] = {
      {"Lookup failed", "Lookup failed"},
      {std::string(99, 'm'), std::string(99, 'm')},  // unterminated inside the field
  };
  // Both cases run the same loaded map, so the second also shows that a failed run leaves the map
  // usable.
  for (const Case& k : cases) {
    TestIoTable io;
    io.workInMemory = true;
    Recorder r;
    // The first exit fails, so neither the second write nor the second exit may happen.
    r.failAt = 0;
    r.failMessage = k.message;
    io.user = &r;
    GalvEngineOutput out{};
    EXPECT_EQ(RunGalvMap(m, nullptr, 0, nullptr, -1, io.table(), &out, nullptr), 30);
    ASSERT_NE(out.pData, nullptr);
    // Building a string needs a terminator, so the engine must have added one for the 99-character
    // message.
    EXPECT_EQ(std::string(out.pData), k.detail);
    // The length excludes the terminator: 99 for the long message.
    EXPECT_EQ(out.dwLen, k.detail.size());
    free(out.pData);
    EXPECT_EQ(r.calls.size(), 1u);  // the run stopped at the failing exit
    // A failing exit still ends its burst, with the run's code as the status.
    ASSERT_EQ(io.endBursts.size(), 1u);
    EXPECT_EQ(io.endBursts[0].status, 30);
    EXPECT_TRUE(io.AllClosed());
  }
  UnLoadGalvMap(m, loader.table());
}

TEST_F(EngineTest, ParserExitSucceedsOnNonNegativeCodeAndReportsItsDetail) {
  std::string map = Map("output 1 file out.txt\nexit PARSER \"\" row=2\n");
  TestIoTable loader;
  GalvMap* m = Load(map, loader, nullptr, RecordingExit);
  ASSERT_NE(m, nullptr);
  TestIoTable io;
  io.workInMemory = true;
  Recorder r;
  r.failAt = 0;
  r.failMessage = "short";
  // The explicit length 20 keeps the zero byte after the 19 characters, so the returned data
  // includes its terminator.
  r.outData = std::string("Element <a> invalid\0", 20);
  io.user = &r;
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(m, nullptr, 0, nullptr, -1, io.table(), &out, nullptr), 30);
  ASSERT_NE(out.pData, nullptr);
  // The parser's returned data wins over the "short" in szMessage.
  EXPECT_STREQ(out.pData, "Element <a> invalid");
  free(out.pData);
  UnLoadGalvMap(m, loader.table());
}

TEST_F(EngineTest, ExitWithoutProcedureFails) {
  TestIoTable loader;
  // Load passes a null exit procedure by default. The map still loads, and the failure comes when
  // the exit step is reached.
  GalvMap* m = Load(Map("output 1 file out.txt\nexit EXIT libx.so F\n"), loader);
  ASSERT_NE(m, nullptr);
  TestIoTable io;
  io.workInMemory = true;
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(m, nullptr, 0, nullptr, -1, io.table(), &out, nullptr), 30);
  // free accepts null, so this holds whether or not the failure came with a text.
  free(out.pData);
  UnLoadGalvMap(m, loader.table());
}

}  // namespace

namespace {

// A RUN child that runs the very same loaded map nested on this thread, on its own table.
struct Nested {
  // Shared by the outer and the inner run: each table's user points at the same object, so depth
  // counts the exits of both.
  GalvMap* map = nullptr;
  int depth = 0;
  uint16_t childRc = 99;
  std::string childOut;
};

// Starts a second run of the map from inside the first run's exit. The depth test stops the
// recursion: the outer exit sees 0 and starts the child, the child's exit sees 1 and just
// succeeds, leaving depth at 2.
int NestingExit(void* state, uint16_t code, char*, char*, tagExitParamStruct* b) {
  auto* n = static_cast<Nested*>(static_cast<TestIoTable*>(state)->user);
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(TestIoTable::LockHeldByThisThread());
  if (n->depth++ == 0) {
    TestIoTable child;
    child.workInMemory = true;
    // The inner run calls this procedure with the child table as state, so it needs the same user
    // pointer.
    child.user = n;
    GalvEngineOutput out{};
    n->childRc = RunGalvMap(n->map, nullptr, 0, nullptr, -1, child.table(), &out, nullptr);
    // Copied out here because the child table and its in-memory data end with this block.
    n->childOut = child.MemoryData(child.HandleOf("child-out"));
  }
  b->lRC = 0;
  return 1;
}

TEST_F(EngineTest, RunExitMayRunTheSameMapNestedOnOneThread) {
  TestIoTable loader;
  GalvMap* m = Load(Map("output 1 echo child-out\nwrite 1 one\nexit RUN self.qmc \"\"\nwrite 1 two\n"), loader,
                    nullptr, NestingExit);
  ASSERT_NE(m, nullptr);
  Nested n;
  n.map = m;
  TestIoTable io;
  io.workInMemory = true;
  io.user = &n;
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(m, nullptr, 0, nullptr, -1, io.table(), &out, nullptr), 0);
  EXPECT_EQ(n.depth, 2);
  EXPECT_EQ(n.childRc, 0);
  // Each run writes "one", passes its exit and writes "two", so a position or buffer shared
  // between them would spoil one of the texts.
  EXPECT_EQ(n.childOut, "onetwo");
  EXPECT_EQ(io.MemoryData(io.HandleOf("child-out")), "onetwo");
  EXPECT_EQ(io.lockViolations, 0);
  UnLoadGalvMap(m, loader.table());
}

}  // namespace

namespace {

// Acts as a parser module: reads the card through the parser info and reports objects.
struct ParserSeen {
  std::string data, schema, afterSeek;
  int32_t size = -1, tell = -1;
  uint32_t id1 = 0, id2 = 0;
  // sameInstance starts true and is cleared on the first mismatch, so one differing exit is enough
  // to fail the test.
  bool contentRecord = false, sameInstance = true;
  void* instance = nullptr;
  size_t spare = 0;
  int ends = 0;
};

int ParserExit(void* state, uint16_t code, char* lib, char*, tagExitParamStruct* b) {
  auto* seen = static_cast<ParserSeen*>(static_cast<TestIoTable*>(state)->user);
  EXPECT_EQ(code, 8);
  EXPECT_EQ(lib, nullptr);
  auto* pi = static_cast<tagExtParserInfo*>(b->pParserInfo);
  if (!pi) return 0;
  // This must come before the reads below: the closing call concerns just the instance, and it has
  // to be the one seen in the exits.
  if (*static_cast<const uint16_t*>(b->pContext) == 5) {  // the run's end of its parser instance
    EXPECT_EQ(pi->instance, seen->instance);
    ++seen->ends;
    return 1;
  }
  // The callbacks take the address of this member as their first argument, not the parser info
  // itself.
  void* ctx = &pi->context;
  const tagExternalValidationInfo& v = pi->validation;
  char buf[4];
  // The four-byte buffer makes the ten-byte document take several reads, 4 + 4 + 2, before a 0
  // ends the loop.
  for (uint32_t n; (n = v.readFn(ctx, reinterpret_cast<uint8_t*>(buf), sizeof buf)) > 0;) seen->data.append(buf, n);
  // Seeking to offset 0 from the end returns the position reached, which is the size of the data.
  seen->size = v.seekFn(ctx, 0, 2);
  v.seekFn(ctx, 2, 0);
  seen->tell = v.tellFn(ctx);
  // Offset 2 of "<a>xyz</a>" is the >, so three bytes from there are ">xy".
  uint32_t n = v.readFn(ctx, reinterpret_cast<uint8_t*>(buf), 3);
  seen->afterSeek.assign(buf, n);
  seen->schema = pi->schemaLocation ? pi->schemaLocation : "";
  if (pi->schemaLocation) {
    // Counts zero bytes after the terminator, up to the promised spare. At the second exit the
    // count is already at that limit, so the loop doesn't run again.
    size_t len = strlen(pi->schemaLocation);
    while (seen->spare < LVX_SCHEMA_LOCATION_SPARE && pi->schemaLocation[len + 1 + seen->spare] == 0) ++seen->spare;
  }
  // The second object opens inside the first and ends before it, so the two ids must differ while
  // both are open.
  seen->id1 = v.beginObjectFn(ctx, 3, 0, 1);
  seen->contentRecord = v.setContentFn(ctx, reinterpret_cast<const uint8_t*>("ab"), 0, 2, 0, 0) != nullptr;
  seen->id2 = v.beginObjectFn(ctx, 4, -1, 0);
  v.endObjectFn(ctx, seen->id2, -1, 1);
  v.endObjectFn(ctx, seen->id1, 7, 1);
  // The comparison comes before the assignment and is skipped at the first exit, when there is no
  // earlier instance.
  if (seen->instance && seen->instance != pi->instance) seen->sameInstance = false;
  seen->instance = pi->instance;
  pi->currentHandler = seen;  // the module may write this word
  b->lRC = 0;
  return 1;
}

TEST_F(EngineTest, ParserExitReadsTheCardThroughTheParserInfo) {
  WriteFile("doc.xml", "<a>xyz</a>");
  TestIoTable loader;
  GalvMap* m = Load(Map("input 1 file doc.xml schema=\"urn:x s.xsd\"\noutput 1 file o.txt\n"
                        "exit PARSER \"\" in=1 row=4\nexit PARSER \"\" in=1 row=4\ncopy 1 1\n"),
                    loader, nullptr, ParserExit);
  ASSERT_NE(m, nullptr);
  TestIoTable io;
  io.workInMemory = true;
  ParserSeen seen;
  // The same record serves both exits and the closing call, so data accumulates while values such
  // as tell hold the latest exit.
  io.user = &seen;
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(m, nullptr, 0, nullptr, -1, io.table(), &out, nullptr), 0);
  EXPECT_EQ(seen.data, "<a>xyz</a><a>xyz</a>");  // two exits, each read all of it
  EXPECT_EQ(seen.size, 10);
  EXPECT_EQ(seen.tell, 2);
  EXPECT_EQ(seen.afterSeek, ">xy");
  EXPECT_EQ(seen.schema, "urn:x s.xsd");
  EXPECT_EQ(seen.spare, static_cast<size_t>(LVX_SCHEMA_LOCATION_SPARE));
  EXPECT_NE(seen.id1, seen.id2);
  EXPECT_TRUE(seen.contentRecord);
  EXPECT_NE(seen.instance, nullptr);
  EXPECT_TRUE(seen.sameInstance);  // one instance per run
  EXPECT_EQ(seen.ends, 1);         // and its end told once
  // The copy still finds the whole document, so the parser's reads and seeks don't use up the card
  // for later steps.
  EXPECT_EQ(ReadFile("o.txt"), "<a>xyz</a>");
  UnLoadGalvMap(m, loader.table());
}

}  // namespace
