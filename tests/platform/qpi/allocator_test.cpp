/*
 * Checks an allocator that hands out zeroed memory, zeroes what a resize adds and keeps the old
 * content. The blocks are released with plain free, so they have to come from the C heap. One test
 * arms a hook that makes an allocation fail.
 */
#include "platform/qpi/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

bool allZero(const void* p, size_t from, size_t to) {
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = from; i < to; ++i)
        if (b[i]) return false;
    return true;
}

TEST(Allocator, AllocIsZeroedWhateverTheFlag) {
    for (unsigned flags : {0u, GMEM_MOVEABLE, GHND, GPTR, 0xFFFFu}) {
        void* p = GlobalAllocPtr(flags, 1000);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(allZero(p, 0, 1000)) << "flags " << flags;
        free(p);
    }
    // malloc(0) may return null by the C standard; here a size of 0 must still give a block, so
    // null can mean failure alone.
    void* z = GlobalAllocPtr(0, 0);
    ASSERT_NE(z, nullptr);
    free(z);
}

TEST(Allocator, GrowKeepsContentAndZeroesTail) {
    // Dirty the heap first so a reused chunk would show stale bytes.
    for (int i = 0; i < 50; ++i) {
        void* junk = malloc(4096);
        memset(junk, 0xAB, 4096);
        free(junk);
    }
    auto* p = static_cast<unsigned char*>(GlobalAllocPtr(1, 10));
    ASSERT_NE(p, nullptr);
    memset(p, 'x', 10);
    p = static_cast<unsigned char*>(UGlobalReAllocPtr(p, 5000, 1));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 'x');
    EXPECT_TRUE(allZero(p, 10, 5000));
    free(p);  // plain free must accept it
}

TEST(Allocator, ShrinkThenGrowDoesNotResurrectOldBytes) {
    auto* p = static_cast<unsigned char*>(GlobalAllocPtr(0, 200));
    memset(p, 'y', 200);
    p = static_cast<unsigned char*>(UGlobalReAllocPtr(p, 20, 0));
    ASSERT_NE(p, nullptr);
    // Bytes 20 to 199 held 'y' before the shrink and may be the same memory again, so growing has
    // to clear them.
    p = static_cast<unsigned char*>(UGlobalReAllocPtr(p, 200, 0));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(p[i], 'y');
    EXPECT_TRUE(allZero(p, 20, 200));
    free(p);
}

TEST(Allocator, ReallocOfNullAllocates) {
    void* p = UGlobalReAllocPtr(nullptr, 64, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(allZero(p, 0, 64));
    free(p);
}

TEST(Allocator, HookFailsNextAllocationOnlyAndKeepsOldBlock) {
    GlobalAllocTestFailNext(1);
    EXPECT_EQ(GlobalAllocPtr(0, 16), nullptr);
    void* p = GlobalAllocPtr(0, 16);
    ASSERT_NE(p, nullptr);
    // Five bytes: the word and its terminator.
    memcpy(p, "keep", 5);
    GlobalAllocTestFailNext(1);
    // The result is not stored in p, since the old block stays valid and still has to be freed.
    EXPECT_EQ(UGlobalReAllocPtr(p, 1 << 20, 0), nullptr);
    EXPECT_STREQ(static_cast<char*>(p), "keep");  // untouched after a failed grow
    free(p);
}

}  // namespace
