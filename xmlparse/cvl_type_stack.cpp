/*
 * Holds the out-of-line parts of the type stack: growing its array and throwing for a bad pop,
 * peek or index.
 */
#include "xmlparse/cvl_type_stack.h"

#include <xercesc/util/ArrayIndexOutOfBoundsException.hpp>
#include <xercesc/util/EmptyStackException.hpp>

using namespace xercesc;

void CvlTypeStack::throwEmpty() { ThrowXML(EmptyStackException, XMLExcepts::Stack_EmptyStack); }

void CvlTypeStack::throwIndex() { ThrowXML(ArrayIndexOutOfBoundsException, XMLExcepts::Stack_BadIndex); }

void CvlTypeStack::grow(size_t needed) {
  // A full stack of 8 grows to 16; the old array lives until its fSize pointers are copied.
  size_t capacity = fCapacity * 2;
  if (capacity < needed) capacity = needed;
  std::unique_ptr<CvlType*[]> items(new CvlType*[capacity]);
  std::memcpy(items.get(), fItems.get(), fSize * sizeof(CvlType*));
  fItems = std::move(items);
  fCapacity = capacity;
}
