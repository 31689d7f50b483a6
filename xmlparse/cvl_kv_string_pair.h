// CvlKVStringPair: one raw attribute of a start tag (qualified name, raw value) with the byte
// offsets of its value in the card: the first byte of the value and the closing quote.
#pragma once

#include <cstdint>

#include <xercesc/util/KVStringPair.hpp>

class CvlKVStringPair : public xercesc::KVStringPair {
 public:
  explicit CvlKVStringPair(xercesc::MemoryManager* manager = xercesc::XMLPlatformUtils::fgMemoryManager)
      : KVStringPair(manager), fValueStart(0), fValueEnd(0) {}
  CvlKVStringPair(const XMLCh* key, const XMLCh* value,
                  xercesc::MemoryManager* manager = xercesc::XMLPlatformUtils::fgMemoryManager)
      : KVStringPair(key, value, manager), fValueStart(0), fValueEnd(0) {}
  explicit CvlKVStringPair(const xercesc::KVStringPair& other) : KVStringPair(other), fValueStart(0), fValueEnd(0) {}

  uint32_t fValueStart;
  uint32_t fValueEnd;
};
