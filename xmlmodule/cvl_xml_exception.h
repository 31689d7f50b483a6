// CvlXMLException: the module's own exception: a message (16-bit text, or null) and a short
// code, which becomes the card's return code when a card procedure ends with it.
#pragma once

#include <cstdint>

#include <xercesc/util/XercesDefs.hpp>

class CvlXMLException {
 public:
  explicit CvlXMLException(const char* text);  // code 0
  explicit CvlXMLException(int16_t code);      // no text
  CvlXMLException(const char* text, int16_t code);
  CvlXMLException(const CvlXMLException& other);
  CvlXMLException& operator=(const CvlXMLException&) = delete;
  virtual ~CvlXMLException();

  const XMLCh* getMessage() const { return fMessage; }
  int16_t getCode() const { return fCode; }

  XMLCh* fMessage;
  int16_t fCode;
};
