// CvlBinMemInputStream: the byte stream of an XML input card: first the bytes of an optional first
// block the caller already holds, then every further byte through the engine's read callback.
// Every byte delivered is also kept in the card's raw text (when one is given), so that markup
// spans can be read back exactly.
#pragma once

#include <cstdint>

#include <xercesc/util/BinInputStream.hpp>

#include "lvx/external_validation_info.h"

class CvlRawCardText;

class CvlBinMemInputStream : public xercesc::BinInputStream {
 public:
  CvlBinMemInputStream(const uint8_t* bytes, uint32_t count, tagExternalValidationInfo* info, void* context,
                       CvlRawCardText* keep = nullptr);
  ~CvlBinMemInputStream() override;

  // Bytes delivered so far.
  XMLFilePos curPos() const override;
  // A callback answering 0 (or more than was asked) is the end of the data: nothing more is read.
  XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override;
  const XMLCh* getContentType() const override { return nullptr; }

  const uint8_t* fBuffer;
  uint32_t fSize;
  uint32_t fRemaining;
  tagExternalValidationInfo* fValidationInfo;
  void* fContext;
  uint32_t fStartPos;
  CvlRawCardText* fKeep;
  bool fEnded;
};
