// The mapper's type stacks: entries survive the stack's growth in order, a kept path replaces
// the whole stack, and an empty stack or an index past the top throws Xerces-C's exceptions.
#include <gtest/gtest.h>

#include <vector>

#include <xercesc/util/ArrayIndexOutOfBoundsException.hpp>
#include <xercesc/util/EmptyStackException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "xmlparse/cvl_type_stack.h"

namespace {

// Distinct non-null values to push; the stack never looks through them.
CvlType* Fake(size_t i) { return reinterpret_cast<CvlType*>(static_cast<uintptr_t>(0x1000 + 16 * i)); }

class TypeStack : public ::testing::Test {
 protected:
  void SetUp() override { xercesc::XMLPlatformUtils::Initialize(); }
  void TearDown() override { xercesc::XMLPlatformUtils::Terminate(); }
};

TEST_F(TypeStack, EntriesSurviveGrowthInOrder) {
  struct Case {
    size_t initial, depth;
  };
  for (const Case c : {Case{16, 1}, Case{16, 16}, Case{16, 17}, Case{8, 9}, Case{1, 1000}, Case{0, 3}}) {
    SCOPED_TRACE(testing::Message() << "initial " << c.initial << " depth " << c.depth);
    CvlTypeStack s(c.initial);
    for (size_t i = 0; i < c.depth; ++i) s.push(Fake(i));
    ASSERT_EQ(s.size(), c.depth);
    for (size_t i = 0; i < c.depth; ++i) ASSERT_EQ(s.elementAt(i), Fake(i)) << i;
    for (size_t i = c.depth; i-- > 0;) {
      ASSERT_EQ(s.peek(), Fake(i));
      ASSERT_EQ(s.pop(), Fake(i));
    }
    EXPECT_TRUE(s.empty());
  }
}

TEST_F(TypeStack, AKeptPathReplacesTheWholeStack) {
  CvlType* path[8];
  for (size_t i = 0; i < 8; ++i) path[i] = Fake(100 + i);
  for (size_t before : {0u, 1u, 5u, 40u}) {
    for (size_t n : {1u, 2u, 8u}) {
      SCOPED_TRACE(testing::Message() << "before " << before << " kept " << n);
      CvlTypeStack s(8);
      for (size_t i = 0; i < before; ++i) s.push(Fake(i));
      s.assign(path, n);
      ASSERT_EQ(s.size(), n);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(s.elementAt(i), path[i]);
      EXPECT_THROW(s.elementAt(n), xercesc::ArrayIndexOutOfBoundsException);
      // The next push lands right above the kept path.
      s.push(Fake(999));
      EXPECT_EQ(s.size(), n + 1);
      EXPECT_EQ(s.peek(), Fake(999));
      EXPECT_EQ(s.elementAt(n - 1), path[n - 1]);
    }
  }
}

TEST_F(TypeStack, EmptyStackAndIndexPastTheTopThrow) {
  CvlTypeStack s(4);
  EXPECT_THROW(s.pop(), xercesc::EmptyStackException);
  EXPECT_THROW(s.peek(), xercesc::EmptyStackException);
  EXPECT_THROW(s.elementAt(0), xercesc::ArrayIndexOutOfBoundsException);
  s.push(Fake(1));
  EXPECT_THROW(s.elementAt(1), xercesc::ArrayIndexOutOfBoundsException);
  s.removeAllElements();
  EXPECT_TRUE(s.empty());
  EXPECT_THROW(s.pop(), xercesc::EmptyStackException);
}

}  // namespace
