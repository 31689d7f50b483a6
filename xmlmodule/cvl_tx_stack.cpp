/*
 * Grows the slot array by doubling; slots from fTop upward hold null or a reusable record.
 */
#include "xmlmodule/cvl_tx_stack.h"

#include <cstring>

CvlTxStack::CvlTxStack() : fCapacity(1), fTop(0), fItems(new CvlTx*[1]()) {}

CvlTxStack::~CvlTxStack() {
  for (uint32_t i = fTop; i < fCapacity; ++i) delete fItems[i];
  delete[] fItems;
}

void CvlTxStack::push(CvlTx* tx) {
  if (fTop == fCapacity) {
    // Zeroed, because emplace and push read a non-null slot as a kept record.
    CvlTx** larger = new CvlTx*[fCapacity * 2]();
    memcpy(larger, fItems, sizeof(CvlTx*) * fCapacity);
    delete[] fItems;
    fItems = larger;
    fCapacity *= 2;
  }
  delete fItems[fTop];  // a kept record the new occurrence does not need
  fItems[fTop++] = tx;
}
