// CvlTx: one open occurrence of a type: the engine's object id and the occurrence's start and
// end byte offsets in the card's data.
#pragma once

#include <cstdint>

class CvlTx {
 public:
  CvlTx(uint32_t start, uint32_t end, uint32_t objectId) : fObjectId(objectId), fStart(start), fEnd(end) {}

  uint32_t fObjectId;  // 0 until the engine's begin-object callback answered
  uint32_t fStart;
  uint32_t fEnd;
};
