// CvlArrayOf<T>: a growable array of element pointers that does not own its elements. Reading
// at or beyond the capacity yields null; storing there grows the capacity by half until it fits.
#pragma once

#include <cstdint>
#include <cstring>

template <class T>
class CvlArrayOf {
 public:
  explicit CvlArrayOf(uint32_t capacity) : fCapacity(capacity), fElements(new T*[capacity ? capacity : 1]()) {}
  virtual ~CvlArrayOf() { delete[] fElements; }
  CvlArrayOf(const CvlArrayOf&) = delete;
  CvlArrayOf& operator=(const CvlArrayOf&) = delete;

  T* elementAt(uint32_t index) const { return index < fCapacity ? fElements[index] : nullptr; }

  void setElementAt(T* element, uint32_t index) {
    if (index >= fCapacity) {
      uint32_t capacity = fCapacity ? fCapacity : 1;
      while (capacity <= index) {
        uint32_t grown = static_cast<uint32_t>(capacity * 1.5);
        capacity = grown > capacity ? grown : capacity + 1;
      }
      T** larger = new T*[capacity]();
      if (fCapacity) memcpy(larger, fElements, sizeof(T*) * fCapacity);
      delete[] fElements;
      fElements = larger;
      fCapacity = capacity;
    }
    fElements[index] = element;
  }

  uint32_t capacity() const { return fCapacity; }

  uint32_t fCapacity;
  T** fElements;
};
