// The parse's memory manager: every block is aligned and holds all the bytes asked for without
// touching another block, a freed block is handed out again for a request of its class, blocks of
// every size can be freed in any order, and a null pointer may be freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "xmlparse/cvl_parse_memory.h"

namespace {

class ParseMemory : public ::testing::Test {
 protected:
  void SetUp() override { xercesc::XMLPlatformUtils::Initialize(); }
  void TearDown() override { xercesc::XMLPlatformUtils::Terminate(); }
};

// Sizes around every edge: the class boundaries, the largest small block, the first large one.
const size_t kSizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 40, 41, 56, 57, 100, 255, 256, 488, 489, 503,
                         CvlParseMemory::kLargestSmall, CvlParseMemory::kLargestSmall + 1, 1000, 70000};

struct Block {
  uint8_t* p;
  size_t size;
  uint8_t fill;
};

TEST_F(ParseMemory, BlocksAreAlignedAndKeepTheirBytes) {
  CvlParseMemory memory;
  std::vector<Block> blocks;
  // Several rounds of every size, interleaved, so neighbours in a slab are of other classes too.
  for (int round = 0; round < 3; ++round) {
    for (size_t size : kSizes) {
      auto* p = static_cast<uint8_t*>(memory.allocate(size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
      const auto fill = static_cast<uint8_t>(blocks.size() * 37 + 1);
      memset(p, fill, size);
      blocks.push_back({p, size, fill});
    }
  }
  for (const Block& b : blocks) {
    for (size_t i = 0; i < b.size; ++i) ASSERT_EQ(b.p[i], b.fill) << "size " << b.size << " byte " << i;
  }
  // Free every other block, then the rest: no order is required.
  for (size_t i = 0; i < blocks.size(); i += 2) memory.deallocate(blocks[i].p);
  for (size_t i = 1; i < blocks.size(); i += 2) memory.deallocate(blocks[i].p);
  memory.deallocate(nullptr);
}

TEST_F(ParseMemory, AFreedBlockServesTheNextRequestOfItsClass) {
  struct Case {
    size_t first, second;
    bool same;  // whether the second request gets the first block back
  };
  const Case cases[] = {
      {1, 8, true},      // one class: up to 8 bytes
      {9, 24, true},     // the next: 9 to 24 bytes
      {8, 9, false},     // on either side of a class edge
      {24, 25, false},
      {504, 497, true},  // the largest small class
      {504, 505, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    CvlParseMemory memory;
    void* keep = memory.allocate(c.first);  // a neighbour that stays
    void* p = memory.allocate(c.first);
    memory.deallocate(p);
    void* q = memory.allocate(c.second);
    EXPECT_EQ(p == q, c.same);
    memset(q, 0x5A, c.second);
    memory.deallocate(q);
    memory.deallocate(keep);
  }
}

TEST_F(ParseMemory, SlabsAreTakenOnlyWhenTheFreeBlocksRunOut) {
  CvlParseMemory memory;
  std::vector<void*> blocks;
  for (int i = 0; i < 10000; ++i) blocks.push_back(memory.allocate(40));
  const size_t slabs = memory.slabCount();
  EXPECT_GT(slabs, 1u);
  for (void* p : blocks) memory.deallocate(p);
  for (int i = 0; i < 10000; ++i) blocks[static_cast<size_t>(i)] = memory.allocate(33 + i % 8);
  EXPECT_EQ(memory.slabCount(), slabs);
  // Large blocks take no slab.
  void* large = memory.allocate(CvlParseMemory::kLargestSmall + 1);
  EXPECT_EQ(memory.slabCount(), slabs);
  memory.deallocate(large);
}

}  // namespace
