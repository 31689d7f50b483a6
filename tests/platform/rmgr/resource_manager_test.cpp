// The resource manager through its public calls.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/rmgr/rmgr.h"
#include "rmgr_test_support.h"

namespace {

using rmgrtest::makeCard;

// Pending and run entries draw on one set of ids: 50 pending ids and one run id must make 51
// different values, none of them 0 or RM_INVALID_ID.
TEST(ResourceManager, PendingAndRunIdsAreNeverZeroAndUnique) {
  RMHANDLE hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  ASSERT_NE(hrm, 0u);
  std::set<uint32_t> ids;
  for (int i = 0; i < 50; ++i) {
    uint32_t id = RMAddPendingEntry(hrm, 1, 0, "/in/a.dat", 5, 1, 42);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, RM_INVALID_ID);
    ids.insert(id);
  }
  std::vector<CARDINFO> cards = {makeCard(1, 0, true, true, "/in/a.dat"), makeCard(2, 0, false, false, "/out")};
  // Both arrays run parallel to the cards: the first card names a pending entry, and the 0 for the
  // second stands for none, which works because 0 is never handed out as an id.
  uint32_t pend[2] = {*ids.begin(), 0};
  uint8_t del[2] = {1, 0};
  uint32_t run = RMAddRunEntry(hrm, 1, cards.data(), 2, nullptr, "/work/", 7, 42, 5, 1234, pend, del);
  EXPECT_NE(run, 0u);
  EXPECT_NE(run, RM_INVALID_ID);
  ids.insert(run);
  EXPECT_EQ(ids.size(), 51u);
  EXPECT_EQ(RMRemoveRunEntry(hrm, run, 42), 0);
  EXPECT_EQ(RMRemoveRunEntry(hrm, run, 42), 1);  // already gone
  EXPECT_EQ(RMDestroy(hrm, 42), 0);
}

// Each call has one thing wrong: a handle of 0, a null file name, or a count of 3 with no cards.
// Failure is RM_INVALID_ID and not 0.
TEST(ResourceManager, FailuresGiveInvalidIdAndText) {
  EXPECT_EQ(RMAddPendingEntry(0, 1, 0, "x", 0, 0, 1), RM_INVALID_ID);
  EXPECT_STRNE(RMGetLastError(), "");
  RMHANDLE hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  EXPECT_EQ(RMAddPendingEntry(hrm, 1, 0, nullptr, 0, 0, 1), RM_INVALID_ID);
  EXPECT_EQ(RMAddRunEntry(hrm, 1, nullptr, 3, nullptr, nullptr, 1, 1, 0, 0, nullptr, nullptr), RM_INVALID_ID);
  EXPECT_EQ(RMAddRunEntry(0, 1, nullptr, 0, nullptr, nullptr, 1, 1, 0, 0, nullptr, nullptr), RM_INVALID_ID);
  EXPECT_EQ(RMDestroy(hrm, 1), 0);
  // A destroyed handle is refused with -1, so a second destroy is reported and not ignored.
  EXPECT_EQ(RMDestroy(hrm, 1), -1);
}

// The entry is added through the manager's handle and removed through the trigger table's, so both
// handles must reach the same entries.
TEST(ResourceManager, PendingRemovedThroughTriggerTableHandle) {
  RMHANDLE hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  RMHANDLE hpt = InitTable(nullptr, nullptr);
  ASSERT_NE(hpt, 0u);
  uint32_t id = RMAddPendingEntry(hrm, 0, 0, "/in/b.dat", 0, 0, 9);
  uint32_t len = 0;
  void* d = RM_RMGetDetails(hrm, 9, 8, 0, &len, 0);
  ASSERT_NE(d, nullptr);
  // A 16-byte header and one 280-byte record, 296 bytes in all.
  EXPECT_EQ(len, 16u + 280u);
  RM_RMFreeDetails(d);
  EXPECT_EQ(RMRemovePendingEntry(hpt, id, 9), 0);
  EXPECT_EQ(RMRemovePendingEntry(hpt, id, 9), 1);         // unknown ids are ignored
  EXPECT_EQ(RMRemovePendingEntry(hpt, 0xABCDEF, 9), 1);
  // An invalid handle gives -1, which callers can tell from the 1 for an id that is not there.
  EXPECT_EQ(RMRemovePendingEntry(0, id, 9), -1);
  d = RM_RMGetDetails(hrm, 9, 8, 0, &len, 0);
  // With no entries left the answer is still a block, holding just the header, and it still has to
  // be freed.
  EXPECT_EQ(len, 16u);
  RM_RMFreeDetails(d);
  EXPECT_EQ(DestroyTable(hpt), 0);
  EXPECT_EQ(RMDestroy(hrm, 9), 0);
}

// The run entry is given the pending id in its list and replaces that entry. If both stayed, the
// details would hold two records, 16 + 2 * 280 = 576 bytes.
TEST(ResourceManager, RunEntryTakesOverItsPendingEntries) {
  RMHANDLE hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  uint32_t id = RMAddPendingEntry(hrm, 0, 0, "/in/c.dat", 0, 0, 9);
  std::vector<CARDINFO> cards = {makeCard(1, 0, true, true, "/in/c.dat")};
  uint32_t run = RMAddRunEntry(hrm, 0, cards.data(), 1, "/a.log", nullptr, 3, 9, 0, 0, &id, nullptr);
  ASSERT_NE(run, RM_INVALID_ID);
  uint32_t len = 0;
  void* d = RM_RMGetDetails(hrm, 9, 8, 0, &len, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(len, 16u + 280u);  // only the run record remains
  const auto* p = static_cast<const unsigned char*>(d);
  EXPECT_EQ(p[16 + 7], 2);     // kind: run
  RM_RMFreeDetails(d);
  EXPECT_EQ(RMDestroy(hrm, 9), 0);
}

TEST(ResourceManager, ManagerThresholdHookCallsRegisteredCallback) {
  RMHANDLE hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  EXPECT_EQ(RMTestCallThreshold(hrm, 3, 1), -1);  // no callbacks yet
  // The structure begins with its own size. The lambdas capture nothing, which lets them convert
  // to plain function pointers.
  RmManagerCallbacks cb{sizeof(RmManagerCallbacks), [](uint16_t t, uint32_t v) { return int(t + v); },
                        [](void*, uint32_t, uint32_t len) { return int(len); }};
  ASSERT_EQ(RM_RMSetCallbacks(hrm, &cb), 0);
  // The callback's result comes back unchanged: 3 + 4 = 7 here, and the length 3 from the details
  // callback.
  EXPECT_EQ(RMTestCallThreshold(hrm, 3, 4), 7);
  EXPECT_EQ(RMTestCallDetails(hrm, "abc", 3), 3);
  EXPECT_EQ(RMDestroy(hrm, 0), 0);
}

TEST(ResourceManager, GetAndPutMoveAdapterDataThroughStreams) {
  rmgrtest::TempDir dir;
  std::string src = dir.path + "/source.dat", dst = dir.path + "/target.dat";
  rmgrtest::writeFile(src, "resource bytes");
  std::vector<CARDINFO> cards = {makeCard(1, 150, true, false, src), makeCard(2, 150, false, false, dst)};
  QPIOBJECT map = rmgrtest::makeWatchObject(cards);
  ASSERT_NE(map, nullptr);
  QPIOBJECT inCard = nullptr, outCard = nullptr, inAdpt = nullptr, outAdpt = nullptr;
  ASSERT_EQ(qpiMapGetInputCardObject(map, 1, &inCard), QPI_OK);
  ASSERT_EQ(qpiMapGetOutputCardObject(map, 1, &outCard), QPI_OK);
  // The resource calls work on adapters, not on cards, so each card's adapter has to be fetched
  // first.
  ASSERT_EQ(qpiCardGetAdapterObject(inCard, &inAdpt), QPI_OK);
  ASSERT_EQ(qpiCardGetAdapterObject(outCard, &outAdpt), QPI_OK);
  RMHANDLE hpt = InitTable(nullptr, nullptr);

  uint8_t keep = 0;
  // Returns the number of bytes moved: "resource bytes" is 14 long. The data is then read from the
  // adapter's input stream.
  ASSERT_EQ(RMGetResource(hpt, inAdpt, &keep), 14);
  EXPECT_EQ(keep & 1, 0);
  QPIOBJECT in = nullptr;
  ASSERT_EQ(qpiPropertyGetObject(inAdpt, QPI_PROP_INPUT_STREAM, 0, &in), QPI_OK);
  char buf[64] = {};
  uint32_t got = 0;
  ASSERT_EQ(qpiStreamRead(in, buf, sizeof buf, &got), QPI_OK);
  EXPECT_EQ(std::string(buf, got), "resource bytes");

  QPIOBJECT out = nullptr;
  ASSERT_EQ(qpiPropertyGetObject(outAdpt, QPI_PROP_OUTPUT_STREAM, 0, &out), QPI_OK);
  ASSERT_EQ(qpiStreamWrite(out, "written", 7), QPI_OK);
  keep = 0;
  // Put runs the other way: what was written to the output stream goes to the card's file, and the
  // 7 bytes are counted.
  ASSERT_EQ(RMPutResource(hpt, outAdpt, &keep), 7);
  std::ifstream f(dst);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "written");

  keep = 3;  // clean-up of a kept transaction: nothing is held open
  EXPECT_EQ(RMGetResource(hpt, inAdpt, &keep), 0);
  EXPECT_LT(RMGetResource(hpt, nullptr, &keep), 0);
  EXPECT_LT(RMGetResource(0, inAdpt, &keep), 0);
  std::remove(src.c_str());
  // Cleared again, because the value 3 asks for clean-up and would not make the call open the
  // file.
  keep = 0;
  EXPECT_LT(RMGetResource(hpt, inAdpt, &keep), 0);
  // The source has been removed, and the error text must name it so that a user can tell which
  // file failed.
  EXPECT_NE(std::string(RMGetLastError()).find("source.dat"), std::string::npos);
  EXPECT_EQ(DestroyTable(hpt), 0);
  qpiObjectDestroy(map);
}

}  // namespace
