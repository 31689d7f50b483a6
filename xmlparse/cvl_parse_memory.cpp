#include "xmlparse/cvl_parse_memory.h"

#include <cstring>
#include <new>

#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "platform/qpi/qpi_poison.h"

using namespace xercesc;

// A block is its class (0: from the general heap) in the 8 bytes before what the caller gets.
// Small blocks start 8 bytes past a 16-byte boundary, so what the caller gets is aligned; a
// large block keeps 16 bytes in front for the same reason.

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kLargeFront = 16;

uint64_t& ClassOf(void* p) { return *reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(p) - kHeader); }

}  // namespace

CvlParseMemory::CvlParseMemory() : fFree(), fCursor(nullptr), fLimit(nullptr), fSlabs(nullptr), fSlabCount(0) {}

CvlParseMemory::~CvlParseMemory() {
  while (fSlabs) {
    void* slab = fSlabs;
    LVX_UNPOISON(slab, kSlabSize);
    memcpy(&fSlabs, slab, sizeof fSlabs);
    ::operator delete(slab);
  }
}

MemoryManager* CvlParseMemory::getExceptionMemoryManager() { return XMLPlatformUtils::fgMemoryManager; }

void CvlParseMemory::newSlab() {
  void* slab = nullptr;
  try {
    slab = ::operator new(kSlabSize);
  } catch (...) {
    throw OutOfMemoryException();
  }
  memcpy(slab, &fSlabs, sizeof fSlabs);
  fSlabs = slab;
  ++fSlabCount;
  fCursor = static_cast<uint8_t*>(slab) + sizeof(void*);
  fLimit = static_cast<uint8_t*>(slab) + kSlabSize;
  LVX_POISON(fCursor, kSlabSize - sizeof(void*));
}

void* CvlParseMemory::allocate(XMLSize_t size) {
  if (size > kLargestSmall) return allocateLarge(size);
  const size_t c = (size + kHeader + kGrain - 1) / kGrain;
  void* p = fFree[c];
  if (!p) return carve(c);
  LVX_UNPOISON(static_cast<uint8_t*>(p) - kHeader, c * kGrain);
  memcpy(&fFree[c], p, sizeof(void*));
  return p;
}

void* CvlParseMemory::carve(size_t c) {
  const size_t bytes = c * kGrain;
  if (static_cast<size_t>(fLimit - fCursor) < bytes) newSlab();
  uint8_t* block = fCursor;
  fCursor += bytes;
  LVX_UNPOISON(block, bytes);
  void* p = block + kHeader;
  ClassOf(p) = c;
  return p;
}

void* CvlParseMemory::allocateLarge(size_t size) {
  void* raw = nullptr;
  try {
    raw = ::operator new(size + kLargeFront);
  } catch (...) {
    throw OutOfMemoryException();
  }
  void* p = static_cast<uint8_t*>(raw) + kLargeFront;
  ClassOf(p) = 0;
  return p;
}

void CvlParseMemory::deallocate(void* p) {
  if (!p) return;
  const uint64_t c = ClassOf(p);
  if (c == 0) {
    ::operator delete(static_cast<uint8_t*>(p) - kLargeFront);
    return;
  }
  memcpy(p, &fFree[c], sizeof(void*));
  fFree[c] = p;
  // The class word and the link stay readable to this object alone.
  LVX_POISON(static_cast<uint8_t*>(p) - kHeader, c * kGrain);
}
