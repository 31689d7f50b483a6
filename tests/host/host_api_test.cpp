// The run interface's own cases: InitPAPI/ExitPAPI nesting, the one-time set-up, the map queries,
// map-set naming, the image stream routines, return data of failed runs, command handles that keep
// a map loaded, and the status procedure's reports on the platform map object.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <lvx/map_host.h>

#include "cardio/io_callbacks.h"
#include "cardio/io_state.h"
#include "core/launcher_globals.h"
#include "platform/qpi/qpi.h"
#include "runctl/image_streams.h"
#include "runctl/map_sets.h"
#include "runctl/run_setup.h"

#include "launcher_home.h"

namespace {

// One input card and two output cards, so the queries below expect a count of 3. A run passes
// input 1 on to output 1 unchanged and puts the fixed text "done" on output 2.
const char kCopyMap[] =
    "map copy\n"
    "input 1 echo in\n"
    "output 1 echo out\n"
    "output 2 echo out2\n"
    "copy 1 1\n"
    "write 2 done\n";

class HostApiTest : public ::testing::Test {
 protected:
  // The tests share one directory. It is the working directory as well as both LVX directories, so
  // bare names such as "copy.qmc" are found in it and expected paths can be built from root_.
  static void SetUpTestSuite() {
    root_ = lvxtest::makeTempDir("hostapi");
    ASSERT_FALSE(root_.empty());
    setenv("LVX_HOME_DIR", root_.c_str(), 1);
    setenv("LVX_TMP_DIR", root_.c_str(), 1);
    ASSERT_EQ(chdir(root_.c_str()), 0);
    lvxtest::writeFile(root_ + "/copy.qmc", kCopyMap);
    lvxtest::writeFile(root_ + "/fail.qmc", "map fail\ninput 1 echo in\noutput 1 echo out\ncopy 1 1\nreturn 12\n");
    lvxtest::writeFile(root_ + "/db.qmc", "map db\ninput 1 db orders db=\"DSN=shop;TABLE=orders\"\noutput 1 echo out\n");
    lvxtest::writeFile(root_ + "/aliases.txt", "inbox = /data/in\n");
  }
  // The process steps out of the directory before deleting it; if that fails, nothing is deleted.
  static void TearDownTestSuite() {
    if (chdir("/") == 0) {
      std::string cmd = "rm -rf '" + root_ + "'";
      (void)!system(cmd.c_str());
    }
  }
  static std::string root_;
};
std::string HostApiTest::root_;

TEST_F(HostApiTest, ExitPapiKeepsTheTableUntilTheLastInit) {
  ASSERT_EQ(InitPAPI(nullptr), 0);
  // The address is kept so that later checks can tell the same table from a newly made one.
  const uintptr_t table = hpt;
  ASSERT_NE(table, 0u);
  ASSERT_EQ(InitPAPI((root_ + "/aliases.txt").c_str()), 0);
  EXPECT_EQ(hpt, table) << "a second InitPAPI made another trigger table";
  void *aliases = mrah;
  EXPECT_NE(aliases, nullptr);
  ASSERT_EQ(InitPAPI(nullptr), 0);
  EXPECT_EQ(mrah, aliases) << "InitPAPI without an alias file dropped the alias table";
  EXPECT_EQ(RefreshResourceNames((root_ + "/aliases.txt").c_str()), 0);
  // A missing alias file makes the call return 1, yet it still counts: the four InitPAPI calls,
  // this one included, bring cntInitPAPI to 4, and four ExitPAPI calls are needed to undo them.
  EXPECT_EQ(InitPAPI((root_ + "/missing.txt").c_str()), 1);
  EXPECT_EQ(cntInitPAPI, 4);

  // These three calls take the count from 4 to 1, and the table has to stay at its address all the
  // while. Only the fourth call below clears the table and the aliases.
  for (int i = 0; i < 3; ++i) {
    ExitPAPI();
    EXPECT_EQ(hpt, table) << "after " << i + 1 << " ExitPAPI";
  }
  ExitPAPI();
  EXPECT_EQ(hpt, 0u);
  EXPECT_EQ(mrah, nullptr);
  // With the last ExitPAPI done there is no set-up to refresh, so the same file that gave 0 above
  // now gives 1.
  EXPECT_EQ(RefreshResourceNames((root_ + "/aliases.txt").c_str()), 1);
  ExitPAPI();  // one too many changes nothing
  EXPECT_EQ(cntInitPAPI, 0);
}

TEST_F(HostApiTest, SetUpRunsOnceAndQueriesReadWithoutRunning) {
  EXPECT_EQ(galvNewInitAPI(0), 0);
  EXPECT_EQ(gbGalvAPIinited, 1);
  EXPECT_EQ(galvNewInitAPI(1), 0);

  // The pointer has to start as null, since GetCardIOs fills only an empty output.
  CARDINFO *cards = nullptr;
  uint16_t count = 0, error = 0;
  EXEOPTS options;
  ASSERT_EQ(GetCardIOs((root_ + "/copy.qmc").c_str(), &cards, &count, &options, &error), 1);
  ASSERT_EQ(count, 3);
  // Inputs come first in the table: index 0 is the input card, and index 2 is the second output
  // card.
  EXPECT_TRUE(cards[0].bCardFlags & LVX_CARD_INPUT);
  EXPECT_FALSE(cards[2].bCardFlags & LVX_CARD_INPUT);
  // The second call gets a pointer that is still set. It returns 0 and keeps the old table, so the
  // one free below releases everything that was handed out.
  CARDINFO *given = cards;
  EXPECT_EQ(GetCardIOs((root_ + "/copy.qmc").c_str(), &cards, &count, nullptr, &error), 0);
  EXPECT_EQ(cards, given) << "an output that already holds a table is left alone";
  free(cards);
  // Reset to null so that the next refusal comes from the absent file, shown by error 3, and not
  // from a filled output.
  cards = nullptr;
  EXPECT_EQ(GetCardIOs((root_ + "/none.qmc").c_str(), &cards, &count, nullptr, &error), 0);
  EXPECT_EQ(cards, nullptr);
  EXPECT_EQ(error, 3);

  char *info = nullptr;
  ASSERT_EQ(GetDatabaseInfo((root_ + "/db.qmc").c_str(), "orders", &info), 1);
  EXPECT_STREQ(info, "DSN=shop;TABLE=orders");
  // The text output follows the same rule as the card table: a set pointer is refused and kept,
  // and the caller frees the text.
  char *kept = info;
  EXPECT_EQ(GetDatabaseInfo((root_ + "/db.qmc").c_str(), "orders", &info), 0);
  EXPECT_EQ(info, kept);
  free(info);
}

TEST_F(HostApiTest, ImageStreamsStayInsideTheImage) {
  IoCallbackTable *io = InitGalvIO();
  ASSERT_NE(io, nullptr);
  const char image[] = "0123456789";
  UseImageStreams(io, image, 10);
  void *s = io->pIoState;
  EXPECT_EQ(io->galvOpen(s, "any", 1, 0), 1);
  // Each seek starts from where the one before it ended. Whence 0 counts from the start, 1 from
  // the current position and 2 backwards from the end, with the result held within 0 to 10. So {4,
  // 1} goes from 3 to 7, {-20, 1} would reach -13 and stops at 0, {-5, 2} would reach 15 and stops
  // at 10, and {2, 2} gives 8.
  struct {
    int32_t offset;
    uint16_t whence;
    int32_t position;
  } const seeks[] = {{0, 2, 10}, {3, 0, 3}, {4, 1, 7}, {-20, 1, 0}, {50, 0, 10}, {-5, 2, 10}, {12, 2, 0}, {2, 2, 8}};
  for (const auto &c : seeks)
    EXPECT_EQ(io->galvSeek(s, 1, c.offset, c.whence), c.position) << c.offset << "/" << c.whence;
  char buf[16] = {};
  // The last seek left the position at 8, so only 2 of the 16 bytes asked for remain. The zeroed
  // buffer ends the text for the string comparison.
  EXPECT_EQ(io->galvRead(s, 1, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "89");
  EXPECT_EQ(io->galvRead(s, 1, buf, sizeof buf), 0);
  // Opening again moves the position back to the start; without that this read would still be at
  // the end and give 0 bytes instead of 4.
  EXPECT_EQ(io->galvOpen(s, "any", 1, 0), 1);
  EXPECT_EQ(io->galvRead(s, 1, buf, 4), 4);
  EXPECT_EQ(io->galvClose(s, 1, 0), 0);
  FreeGalvIO(&io);
}

TEST_F(HostApiTest, MapSetNamesAndLoadFailures) {
  const std::string image = kCopyMap;
  struct {
    const char *name;
    bool fromImage;
    // The path expected in the map record. An image whose name ends in the map extension, in
    // capitals too, keeps that name. Any other absolute name is taken as a directory and gets
    // "/_in_memory_" added, while the relative "orders" does not appear in the path at all. A map
    // read from disk gets its full path.
    std::string path;
  } const cases[] = {
      {"orders", true, root_ + "/_in_memory_"},
      {"/m/orders.QMC", true, "/m/orders.QMC"},
      {"/m/orders", true, "/m/orders/_in_memory_"},
      {"copy.qmc", false, root_ + "/copy.qmc"},
  };
  for (const auto &c : cases) {
    EXEOPTS *options = nullptr;
    CARDINFO *cards = nullptr;
    // The error starts at 1 so that the 0 expected below must have been written by a successful
    // load.
    uint16_t count = 0, error = 1;
    MapSetHandle *set = LoadMapSet(c.name, &options, &cards, &count, &error, c.fromImage ? image.data() : nullptr,
                                   c.fromImage ? static_cast<uint32_t>(image.size()) : 0);
    ASSERT_NE(set, nullptr) << c.name;
    EXPECT_EQ(std::string(set->pMapRecord->szMapPath), c.path);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(error, 0);
    // The card table handed out is the record's own, not a copy, so it goes with the set and must
    // not be freed separately.
    EXPECT_EQ(cards, set->pMapRecord->pCards);
    FreeMapSet(set, options);
  }
  // Both pointers start as non-null dummies, so the null values checked below prove that a failed
  // load clears its outputs.
  EXEOPTS *options = reinterpret_cast<EXEOPTS *>(1);
  CARDINFO *cards = reinterpret_cast<CARDINFO *>(1);
  uint16_t count = 0, error = 0;
  EXPECT_EQ(LoadMapSet("absent.qmc", &options, &cards, &count, &error, nullptr, 0), nullptr);
  EXPECT_EQ(error, 3);
  EXPECT_EQ(options, nullptr);
  EXPECT_EQ(cards, nullptr);
  // An image that cannot be parsed is told apart from a missing file: error 6 here, 3 above.
  const std::string bad = "map bad\nnonsense here\n";
  EXPECT_EQ(LoadMapSet("bad", &options, &cards, &count, &error, bad.data(), static_cast<uint32_t>(bad.size())),
            nullptr);
  EXPECT_EQ(error, 6);
}

TEST_F(HostApiTest, RunsGiveItemsInsideOneBlockAndNothingAfterAFailure) {
  MapSetHandle *ok = LoadMapSet("copy.qmc", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  MapSetHandle *failing = LoadMapSet("fail.qmc", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(ok, nullptr);
  ASSERT_NE(failing, nullptr);
  char data[] = "12345 hello";
  // The item carries its length, 11, and the number of its card, 1. The text starts with digits,
  // which makes the length written before it in the output block easy to confuse if the space
  // between them were lost.
  EchoItem in = {data, 11, 1, 0};
  EchoItem outs[2] = {{nullptr, 0, 1, 0}, {nullptr, 0, 2, 0}};
  EchoDescriptor inputs = {nullptr, &in, 1, 0, 0};
  EchoDescriptor outputs = {nullptr, outs, 2, 0, 0};
  char message[100] = "";
  ASSERT_EQ(RunMapSet(ok, nullptr, nullptr, 0, &inputs, &outputs, message, sizeof message), 0) << message;
  ASSERT_NE(outputs.pData, nullptr);
  EXPECT_EQ(std::string(outs[0].pData, outs[0].dwLen), "12345 hello");
  EXPECT_EQ(std::string(outs[1].pData, outs[1].dwLen), "done");
  // For each output the block holds the length, a space and the data: "11 " and "12345 hello",
  // then "4 " and "done". The items point into this block, so one FreeEchoData releases them all
  // and resets their pointers and lengths.
  EXPECT_EQ(std::string(outputs.pData), "11 12345 hello4 done");
  EXPECT_EQ(FreeEchoData(&outputs), 1);
  EXPECT_EQ(outs[0].pData, nullptr);
  EXPECT_EQ(outs[1].dwLen, 0u);

  // The item starts with a dummy pointer and length 99, so null and 0 afterwards show that the
  // failed run cleared it.
  EchoItem failOut = {reinterpret_cast<char *>(1), 99, 1, 0};
  EchoDescriptor failOutputs = {nullptr, &failOut, 1, 0, 0};
  EXPECT_EQ(RunMapSet(failing, nullptr, nullptr, 0, &inputs, &failOutputs, message, sizeof message), 12);
  EXPECT_STRNE(message, "");
  ASSERT_NE(failOutputs.pData, nullptr);
  // After a failure the block holds just the return code as text, here "12". It is still allocated
  // and has to be freed like any other output.
  EXPECT_STREQ(failOutputs.pData, "12");
  EXPECT_EQ(failOut.pData, nullptr);
  EXPECT_EQ(failOut.dwLen, 0u);
  FreeEchoData(&failOutputs);
  FreeMapSet(ok, nullptr);
  FreeMapSet(failing, nullptr);
}

TEST_F(HostApiTest, OutputCardZeroGivesTheAuditLogInMemory) {
  lvxtest::writeFile(root_ + "/audited.qmc", std::string("map audited\noption audit=1 auditsummary=1\n") +
                                         "input 1 echo in\noutput 1 echo out\ncopy 1 1\n");
  MapSetHandle *set = LoadMapSet("audited.qmc", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(set, nullptr);
  char data[] = "audited data";
  EchoItem in = {data, 12, 1, 0};
  // Card number 0 stands for the audit log, not for a card of the map. Its item comes first in
  // this array although its text comes last in the returned block.
  EchoItem outs[2] = {{nullptr, 0, 0, 0}, {nullptr, 0, 1, 0}};
  EchoDescriptor inputs = {nullptr, &in, 1, 0, 0};
  EchoDescriptor outputs = {nullptr, outs, 2, 0, 0};
  ASSERT_EQ(RunMapSet(set, nullptr, nullptr, 0, &inputs, &outputs, nullptr, 0), 0);
  EXPECT_EQ(std::string(outs[1].pData, outs[1].dwLen), "audited data");
  ASSERT_NE(outs[0].pData, nullptr);
  const std::string audit(outs[0].pData, outs[0].dwLen);
  EXPECT_EQ(audit.rfind("<MapAudit", 0), 0u) << audit;
  EXPECT_NE(audit.find("</MapAudit>"), std::string::npos) << audit;
  EXPECT_EQ(outs[0].pData + outs[0].dwLen, outputs.pData + strlen(outputs.pData)) << "the audit is the rest of the data";
  FreeEchoData(&outputs);
  FreeMapSet(set, nullptr);
}

TEST_F(HostApiTest, StatusProcedureReportsProgressOnTheMapObject) {
  // A return of 1 lets the run go on; the procedure has to give it for a null context too.
  EXPECT_EQ(PAPIStatusProc(nullptr, "", nullptr), 1);
  PapiRunState context = {};
  uint32_t status[11] = {};
  EXPECT_EQ(PAPIStatusProc(&context, "", status), 1) << "a context without a run goes on";

  MapSetHandle *set = LoadMapSet("copy.qmc", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(set, nullptr);
  MapInstance *instance = LoadMapInstance(set);
  ASSERT_NE(instance, nullptr);
  // Each loaded instance is counted on the set's map record; the count is back at 0 once the
  // instance is freed, which happens before the set is released.
  EXPECT_EQ(set->pMapRecord->dwInstanceCount, 1u);
  const std::string log = root_ + "/qpi.log";
  qpiTestSetLogFile(log.c_str());
  char data[] = "abc";
  EchoItem in = {data, 3, 1, 0};
  EchoDescriptor inputs = {nullptr, &in, 1, 0, 0};
  QPIOBJECT object = nullptr;
  ASSERT_EQ(qpiMapCreateAllObjects(&object, set->pMapRecord->szMapPath, nullptr, nullptr, 0, nullptr, nullptr), 0);
  // Property 101 holds the map's number. A number set beforehand, 77, must survive the run.
  qpiPropertySetInteger(object, 101, 0, 77);
  EXPECT_EQ(RunMapInstance(instance, object, nullptr, nullptr, 0, &inputs, nullptr, nullptr, 0), 0);
  int32_t number = 0;
  qpiPropertyGetInteger(object, 101, 0, &number);
  EXPECT_EQ(number, 77) << "a numbered map object keeps its number";
  // Logging ends before the file is read, so the second run further down adds nothing to it.
  qpiTestSetLogFile(nullptr);
  const std::string text = lvxtest::readFile(log);
  // On the host's object: the start of burst 1, and each count of a phase reported once however
  // often the engine asks.
  const std::string serial = std::to_string(qpiObjectSerial(object));
  EXPECT_NE(text.find("event " + serial + " 64 0 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("event " + serial + " 16 1 1\n"), std::string::npos) << text;
  size_t outputReports = 0;
  // Counts the matches; ++at steps past the start of the last hit, or find would return the same
  // one forever.
  for (size_t at = 0; (at = text.find("event " + serial + " 4 1 0\n", at)) != std::string::npos; ++at)
    ++outputReports;
  EXPECT_EQ(outputReports, 1u) << text;
  qpiObjectDestroy(object);
  // An object without a number gets the next one.
  QPIOBJECT fresh = nullptr;
  ASSERT_EQ(qpiMapCreateAllObjects(&fresh, set->pMapRecord->szMapPath, nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(RunMapInstance(instance, fresh, nullptr, nullptr, 0, &inputs, nullptr, nullptr, 0), 0);
  // Cleared first, so that a number above 0 must have come from the fresh object.
  number = 0;
  qpiPropertyGetInteger(fresh, 101, 0, &number);
  EXPECT_GT(number, 0);
  qpiObjectDestroy(fresh);
  EXPECT_EQ(FreeMapInstance(instance), 1);
  EXPECT_EQ(set->pMapRecord->dwInstanceCount, 0u);
  EXPECT_EQ(FreeMapInstance(nullptr), 1);
  FreeMapSet(set, nullptr);
}

TEST_F(HostApiTest, DebuggingRunLoadsItsOwnMapAndLeavesTheSetAlone) {
  MapSetHandle *set = LoadMapSet("copy.qmc", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(set, nullptr);
  MapInstance *instance = LoadMapInstance(set);
  ASSERT_NE(instance, nullptr);
  // The block is a 4-byte count followed by two records of 288 bytes, 580 bytes in all. The count
  // is copied over the first four filler bytes.
  std::vector<char> breakpoints(4 + 2 * 288, 'b');
  const uint32_t count = 2;
  memcpy(breakpoints.data(), &count, sizeof count);
  char data[] = "debug me";
  EchoItem in = {data, 8, 1, 0};
  EchoItem out = {nullptr, 0, 1, 0};
  EchoDescriptor inputs = {nullptr, &in, 1, 0, 0};
  EchoDescriptor outputs = {nullptr, &out, 1, 0, 0};
  // The set's engine map is noted here; the debugging run must leave this very handle in place.
  void *loaded = set->pMapRecord->hEngineMap;
  EXPECT_EQ(DebugMapInstance(instance, nullptr, nullptr, nullptr, 0, &inputs, &outputs, nullptr, 0,
                             breakpoints.data()),
            0);
  EXPECT_EQ(std::string(out.pData, out.dwLen), "debug me");
  // The global debug callbacks must be cleared after the run, or a later ordinary run would still
  // see them.
  EXPECT_EQ(lpGlobalDebugCallBacks, nullptr);
  EXPECT_EQ(set->pMapRecord->hEngineMap, loaded);
  FreeEchoData(&outputs);
  FreeMapInstance(instance);
  FreeMapSet(set, nullptr);
}

TEST_F(HostApiTest, CommandHandleKeepsItsMapLoadedBetweenRequests) {
  MapSetHandle *handle = InitializeRunMapInstance("./copy.qmc");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(std::string(handle->pMapRecord->szMapPath), root_ + "/copy.qmc");
  // Making the handle only resolves the path, with "./" removed; the engine map is loaded by the
  // first request.
  EXPECT_EQ(handle->pMapRecord->hEngineMap, nullptr);
  EXPECT_EQ(InitializeRunMapInstance("absent.qmc"), nullptr);
  void *loaded = nullptr;
  for (int i = 0; i < 2; ++i) {
    std::string command = root_ + "/copy.qmc -IE1 'x" + std::to_string(i) + "' -OE1";
    tagExitParamStruct block;
    memset(&block, 0, sizeof block);
    block.dwSize = sizeof block;
    // The block points into the command string, which therefore has to live until ProfileMap
    // returns.
    block.pInData = command.data();
    block.dwInLen = static_cast<uint32_t>(command.size());
    RunMapUsesInstance(&block, handle, 1);
    EXPECT_EQ(block.pContext, handle);
    EXPECT_TRUE(block.bRunFlags & LVX_RUNFLAG_MAPSET_HANDLE);
    ProfileMap(&block, nullptr);
    EXPECT_EQ(block.lRC, 0) << block.szMessage;
    // The reply is a "0" followed by the output data, so input "x1" gives "0x1"; it is not a
    // hexadecimal number.
    EXPECT_EQ(std::string(static_cast<char *>(block.pOutData), block.dwOutLen), "0x" + std::to_string(i));
    free(block.pOutData);
    ASSERT_NE(handle->pMapRecord->hEngineMap, nullptr);
    // The first round loads the map and notes its address; the second must find the same one.
    if (i == 0) loaded = handle->pMapRecord->hEngineMap;
    EXPECT_EQ(handle->pMapRecord->hEngineMap, loaded) << "the map was loaded again";
    // Passing 0 unties the handle from this block only; the handle and its loaded map stay for the
    // next round.
    RunMapUsesInstance(&block, handle, 0);
    EXPECT_EQ(block.pContext, nullptr);
    EXPECT_FALSE(block.bRunFlags & LVX_RUNFLAG_MAPSET_HANDLE);
  }
  EXPECT_EQ(FreeRunMapInstance(handle), 1);
}

}  // namespace
