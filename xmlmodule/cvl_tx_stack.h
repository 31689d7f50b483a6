// CvlTxStack: the open occurrences of one type, innermost last. Starts with capacity 1 and
// doubles when full; popping deletes the occurrence; the destructor frees only the slot array.
#pragma once

#include <cstdint>

#include "xmlmodule/cvl_tx.h"

class CvlTxStack {
 public:
  CvlTxStack();
  ~CvlTxStack();
  CvlTxStack(const CvlTxStack&) = delete;
  CvlTxStack& operator=(const CvlTxStack&) = delete;

  void push(CvlTx* tx);
  // Removes and deletes the newest occurrence; nothing on an empty stack.
  void pop();
  CvlTx* top() const { return fTop ? fItems[fTop - 1] : nullptr; }
  bool empty() const { return fTop == 0; }
  uint32_t size() const { return fTop; }

  uint32_t fCapacity;
  uint32_t fTop;  // number of entries
  CvlTx** fItems;
};
