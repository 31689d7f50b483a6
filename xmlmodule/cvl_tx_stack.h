// CvlTxStack: the open occurrences of one type, innermost last. Starts with capacity 1 and
// doubles when full. A popped occurrence is gone for the caller, but its record stays in the slot
// for the next emplace, so a type that opens and closes one occurrence per element allocates once;
// the destructor frees the slot array and those kept records, not occurrences still open.
#pragma once

#include <cstdint>

#include "xmlmodule/cvl_tx.h"

class CvlTxStack {
 public:
  CvlTxStack();
  ~CvlTxStack();
  CvlTxStack(const CvlTxStack&) = delete;
  CvlTxStack& operator=(const CvlTxStack&) = delete;

  // Takes ownership of tx.
  void push(CvlTx* tx);
  // Pushes a new occurrence, in a kept record where there is one; returns it (the new top).
  CvlTx* emplace(uint32_t start, uint32_t end, uint32_t objectId) {
    if (fTop < fCapacity && fItems[fTop]) {
      CvlTx* tx = fItems[fTop++];
      tx->fStart = start;
      tx->fEnd = end;
      tx->fObjectId = objectId;
      return tx;
    }
    CvlTx* tx = new CvlTx(start, end, objectId);
    push(tx);
    return tx;
  }
  // Removes the newest occurrence (its record is kept for reuse); nothing on an empty stack.
  void pop() {
    if (fTop) --fTop;
  }
  CvlTx* top() const { return fTop ? fItems[fTop - 1] : nullptr; }
  bool empty() const { return fTop == 0; }
  uint32_t size() const { return fTop; }

  uint32_t fCapacity;
  uint32_t fTop;  // number of entries
  CvlTx** fItems;
};
