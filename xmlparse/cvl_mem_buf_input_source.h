// CvlMemBufInputSource: the input source of an XML input card, read through the engine's pull
// callbacks (after an optional first block held in memory).
#pragma once

#include <cstdint>

#include <xercesc/sax/InputSource.hpp>

#include "lvx/external_validation_info.h"

class CvlRawCardText;

class CvlMemBufInputSource : public xercesc::InputSource {
 public:
  CvlMemBufInputSource(const uint8_t* bytes, uint32_t count, const XMLCh* bufId, bool adopt,
                       tagExternalValidationInfo* info, void* context);
  CvlMemBufInputSource(const uint8_t* bytes, uint32_t count, const char* bufId, bool adopt,
                       tagExternalValidationInfo* info, void* context);
  ~CvlMemBufInputSource() override;

  // A new stream over the first block and the callbacks; the caller owns it.
  xercesc::BinInputStream* makeStream() const override;

  // Where the stream keeps every byte it delivers (not owned; may be null).
  void keepBytesIn(CvlRawCardText* keep) { fKeep = keep; }

  bool fAdoptBuffer;
  uint32_t fByteCount;
  const uint8_t* fSrcBytes;
  tagExternalValidationInfo* fValidationInfo;
  void* fContext;
  CvlRawCardText* fKeep;
};
