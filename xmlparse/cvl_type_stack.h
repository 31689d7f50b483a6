// CvlTypeStack: a stack of types of the instance mapper (open elements, open engine objects, the
// path of a member search), with the face of Xerces-C's RefStackOf that the mapper uses, inline:
// the mapper touches these stacks several times per element. It owns nothing; an empty stack's
// pop or peek and an index past the top throw Xerces-C's exceptions, as RefStackOf does.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

#include <xercesc/util/XercesDefs.hpp>

class CvlType;

class CvlTypeStack {
 public:
  explicit CvlTypeStack(XMLSize_t initial)
      : fItems(new CvlType*[initial < kMinCapacity ? kMinCapacity : initial]),
        fSize(0),
        fCapacity(initial < kMinCapacity ? kMinCapacity : initial) {}

  void push(CvlType* t) {
    if (fSize == fCapacity) grow(fSize + 1);
    fItems[fSize++] = t;
  }
  CvlType* pop() {
    if (fSize == 0) throwEmpty();
    return fItems[--fSize];
  }
  CvlType* peek() const {
    if (fSize == 0) throwEmpty();
    return fItems[fSize - 1];
  }
  // From the bottom (0) up.
  CvlType* elementAt(XMLSize_t i) const {
    if (i >= fSize) throwIndex();
    return fItems[i];
  }
  // The entries, bottom first (size() of them).
  CvlType* const* data() const { return fItems.get(); }
  XMLSize_t size() const { return fSize; }
  bool empty() const { return fSize == 0; }
  void removeAllElements() { fSize = 0; }
  // Makes the stack hold the first n of the N types of path, bottom first (n <= N). All N are
  // copied: a fixed-width copy of a short path costs less than a counted one.
  template <size_t N>
  void assign(CvlType* const (&path)[N], size_t n) {
    static_assert(N <= kMinCapacity, "the stack always has room for a kept path");
    std::memcpy(fItems.get(), path, sizeof path);
    fSize = n;
  }

 private:
  static constexpr size_t kMinCapacity = 8;
  void grow(size_t needed);
  [[noreturn]] static void throwEmpty();
  [[noreturn]] static void throwIndex();
  std::unique_ptr<CvlType*[]> fItems;
  size_t fSize;
  size_t fCapacity;
};
