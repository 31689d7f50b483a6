#include "xmlmodule/cvl_tx_stack.h"

#include <cstring>

CvlTxStack::CvlTxStack() : fCapacity(1), fTop(0), fItems(new CvlTx*[1]()) {}

CvlTxStack::~CvlTxStack() { delete[] fItems; }

void CvlTxStack::push(CvlTx* tx) {
  if (fTop == fCapacity) {
    CvlTx** larger = new CvlTx*[fCapacity * 2]();
    memcpy(larger, fItems, sizeof(CvlTx*) * fCapacity);
    delete[] fItems;
    fItems = larger;
    fCapacity *= 2;
  }
  fItems[fTop++] = tx;
}

void CvlTxStack::pop() {
  if (fTop == 0) return;
  --fTop;
  delete fItems[fTop];
  fItems[fTop] = nullptr;
}
