// Zeroing allocator over the C heap: blocks are plain malloc blocks so callers free() them.
#include "platform/qpi/allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {
std::atomic<unsigned int> g_failNext{0};

bool consumeFailure() {
    unsigned int n = g_failNext.load();
    while (n > 0) {
        if (g_failNext.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}
}  // namespace

extern "C" void* GlobalAllocPtr(unsigned int /*flags*/, size_t n) {
    if (consumeFailure()) return nullptr;
    void* p = calloc(1, n ? n : 1);
    if (!p) return nullptr;
    // Keep the slack up to the usable size zeroed too: a later grow relies on it.
    size_t usable = malloc_usable_size(p);
    size_t asked = n ? n : 1;
    if (usable > asked) memset(static_cast<char*>(p) + asked, 0, usable - asked);
    return p;
}

extern "C" void* UGlobalReAllocPtr(void* p, size_t n, unsigned int flags) {
    if (!p) return GlobalAllocPtr(flags, n);
    if (consumeFailure()) return nullptr;
    size_t want = n ? n : 1;
    size_t oldUsable = malloc_usable_size(p);
    void* q = realloc(p, want);
    if (!q) return nullptr;
    size_t newUsable = malloc_usable_size(q);
    // Bytes below the old usable size are the caller's content or zero slack; everything
    // from there (or from the new end when shrinking) to the new usable size is zeroed.
    size_t from = oldUsable < want ? oldUsable : want;
    if (newUsable > from) memset(static_cast<char*>(q) + from, 0, newUsable - from);
    return q;
}

extern "C" void GlobalAllocTestFailNext(unsigned int count) { g_failNext.store(count); }
