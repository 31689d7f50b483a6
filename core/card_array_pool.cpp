#include "core/card_array_pool.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "core/thread_param.h"
#include "platform/qpi/qpi_poison.h"

namespace {

struct Slab;

// Before every array: the slab it came from (null: from the allocator) and its card count.
struct alignas(16) BlockHead {
  Slab *slab;
  size_t count;
};

// A free block keeps the next free one where its array was.
struct FreeBlock {
  FreeBlock *next;
};

struct Slab {
  Slab *prev, *next; // in the class's list of slabs with free blocks
  FreeBlock *free;
  uint32_t used;
  uint32_t cls;
};

// Arrays of up to this many cards come from slabs; a request with more is rare.
constexpr size_t kClasses = 4;
constexpr size_t kSlabBytes = 256 * 1024;
constexpr size_t kFirstBlock = 64;

struct Class {
  pthread_mutex_t mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
  Slab *open = nullptr; // slabs with a free block
  uint32_t empty = 0;   // slabs of the list with no block in use; one is kept for the next burst
};

Class gClasses[kClasses];

size_t BlockBytes(size_t count) {
  const size_t bytes = sizeof(BlockHead) + count * sizeof(THREADIO);
  return (bytes + 63) / 64 * 64;
}

BlockHead *BlockAt(Slab *s, size_t i) {
  return reinterpret_cast<BlockHead *>(reinterpret_cast<char *>(s) + kFirstBlock + i * BlockBytes(s->cls + 1));
}

void Unlink(Class &c, Slab *s) {
  if (s->prev != nullptr) s->prev->next = s->next; else c.open = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

void PushOpen(Class &c, Slab *s) {
  s->prev = nullptr;
  s->next = c.open;
  if (c.open != nullptr) c.open->prev = s;
  c.open = s;
}

// A new slab of class cls with every block free, or null.
Slab *NewSlab(uint32_t cls) {
  void *m = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  Slab *s = static_cast<Slab *>(m);
  s->cls = cls;
  const size_t bytes = BlockBytes(cls + 1);
  const size_t blocks = (kSlabBytes - kFirstBlock) / bytes;
  for (size_t i = blocks; i-- > 0;) {
    BlockHead *h = BlockAt(s, i);
    h->slab = s;
    h->count = cls + 1;
    FreeBlock *f = reinterpret_cast<FreeBlock *>(h + 1);
    f->next = s->free;
    s->free = f;
    LVX_POISON(f, bytes - sizeof(BlockHead));
  }
  return s;
}

THREADIO *FromAllocator(size_t count) {
  BlockHead *h = static_cast<BlockHead *>(calloc(1, sizeof(BlockHead) + count * sizeof(THREADIO)));
  if (h == nullptr) return nullptr;
  h->slab = nullptr;
  h->count = count;
  return reinterpret_cast<THREADIO *>(h + 1);
}

} // namespace

extern "C" THREADIO *TakeCardArray(size_t count) {
  if (count == 0) count = 1;
  if (count > kClasses) return FromAllocator(count);
  const uint32_t cls = static_cast<uint32_t>(count - 1);
  Class &c = gClasses[cls];
  pthread_mutex_lock(&c.mu);
  Slab *s = c.open;
  if (s == nullptr) {
    s = NewSlab(cls);
    if (s == nullptr) {
      pthread_mutex_unlock(&c.mu);
      return FromAllocator(count);
    }
    PushOpen(c, s);
    ++c.empty;
  }
  FreeBlock *f = s->free;
  LVX_UNPOISON(f, sizeof *f);
  s->free = f->next;
  if (s->used++ == 0) --c.empty;
  if (s->free == nullptr) Unlink(c, s);
  pthread_mutex_unlock(&c.mu);
  const size_t bytes = count * sizeof(THREADIO);
  LVX_UNPOISON(f, bytes);
  memset(f, 0, bytes);
  return reinterpret_cast<THREADIO *>(f);
}

extern "C" void GiveBackCardArray(THREADIO *array) {
  if (array == nullptr) return;
  BlockHead *h = reinterpret_cast<BlockHead *>(array) - 1;
  Slab *s = h->slab;
  if (s == nullptr) {
    free(h);
    return;
  }
  Class &c = gClasses[s->cls];
  FreeBlock *f = reinterpret_cast<FreeBlock *>(array);
  const size_t bytes = BlockBytes(s->cls + 1) - sizeof(BlockHead);
  pthread_mutex_lock(&c.mu);
  f->next = s->free;
  LVX_POISON(f, bytes);
  const bool wasFull = s->free == nullptr;
  s->free = f;
  if (wasFull) PushOpen(c, s);
  Slab *gone = nullptr;
  if (--s->used == 0 && ++c.empty > 1) {
    // Past the burst: keep one empty slab, hand the others back.
    Unlink(c, s);
    --c.empty;
    gone = s;
  }
  pthread_mutex_unlock(&c.mu);
  if (gone != nullptr) {
    LVX_UNPOISON(gone, kSlabBytes);
    munmap(gone, kSlabBytes);
  }
}
