#include "xmlmodule/cvl_tx_stack.h"

#include <cstring>

CvlTxStack::CvlTxStack() : fCapacity(1), fTop(0), fItems(new CvlTx*[1]()) {}

CvlTxStack::~CvlTxStack() {
  for (uint32_t i = fTop; i < fCapacity; ++i) delete fItems[i];
  delete[] fItems;
}

void CvlTxStack::push(CvlTx* tx) {
  if (fTop == fCapacity) {
    CvlTx** larger = new CvlTx*[fCapacity * 2]();
    memcpy(larger, fItems, sizeof(CvlTx*) * fCapacity);
    delete[] fItems;
    fItems = larger;
    fCapacity *= 2;
  }
  delete fItems[fTop];  // a kept record the new occurrence does not need
  fItems[fTop++] = tx;
}

void CvlTxStack::emplace(uint32_t start, uint32_t end, uint32_t objectId) {
  if (fTop < fCapacity && fItems[fTop]) {
    CvlTx* tx = fItems[fTop++];
    tx->fStart = start;
    tx->fEnd = end;
    tx->fObjectId = objectId;
    return;
  }
  push(new CvlTx(start, end, objectId));
}

void CvlTxStack::pop() {
  if (fTop == 0) return;
  --fTop;
}
