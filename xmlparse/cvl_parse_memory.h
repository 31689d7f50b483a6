// CvlParseMemory: the memory manager of one card's parse. Xerces-C allocates and frees small
// blocks all through a validating parse (a decimal per numeric value, an entry per ID, a matcher
// context per pattern check) and walks its ID table at the end to free every entry; through the
// general heap each pair costs a few hundred instructions. Here blocks of up to kLargestSmall
// bytes come from size classes of 16 bytes carved out of large slabs, and a freed block goes onto
// its class's free list; larger blocks go to the general heap. Every block is 16-byte aligned.
//
// The parser, its scanner, validator and grammars must all be gone before this object: its
// slabs go with it. Exceptions take their text from Xerces-C's own manager, so an exception may
// outlive the parse. One parse, one thread: not safe for use from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include <xercesc/framework/MemoryManager.hpp>

class CvlParseMemory final : public xercesc::MemoryManager {
 public:
  // Blocks up to this many bytes come from the size classes.
  static constexpr size_t kLargestSmall = 504;

  CvlParseMemory();
  ~CvlParseMemory() override;
  CvlParseMemory(const CvlParseMemory&) = delete;
  CvlParseMemory& operator=(const CvlParseMemory&) = delete;

  xercesc::MemoryManager* getExceptionMemoryManager() override;
  // Throws Xerces-C's OutOfMemoryException when no memory is left, as its own manager does.
  void* allocate(XMLSize_t size) override;
  void deallocate(void* p) override;

  // Slabs taken from the general heap so far.
  size_t slabCount() const { return fSlabCount; }

 private:
  static constexpr size_t kGrain = 16;
  static constexpr size_t kClasses = (kLargestSmall + 8) / kGrain;  // class c holds c * 16 bytes
  static constexpr size_t kSlabSize = 64 * 1024;

  void* allocateLarge(size_t size);
  // A new block of class c from the current slab (or a new one); apart, so that taking a free
  // block needs no stack frame.
  [[gnu::noinline]] void* carve(size_t c);
  void newSlab();

  void* fFree[kClasses + 1];  // by class; the next free block is kept in a block's first word
  uint8_t* fCursor;           // the current slab's unused part
  uint8_t* fLimit;
  void* fSlabs;  // newest slab; each slab's first word holds the one before it
  size_t fSlabCount;
};
