// CvlPredicateList: the guards of one event action; true when every predicate holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/util/TransService.hpp>

namespace cvl {
class CvlFormReader;
}

class CoreEngineHandler;
class CvlPredicate;

class CvlPredicateList {
 public:
  CvlPredicateList();
  ~CvlPredicateList();
  CvlPredicateList(const CvlPredicateList&) = delete;
  CvlPredicateList& operator=(const CvlPredicateList&) = delete;

  // The AND of the predicates (true for an empty list).
  int evaluate(CoreEngineHandler* handler) const;

  // One predicate per element node of the list, in order (text between them is skipped).
  void fromNodeList(const xercesc::DOMNodeList* nodes);
  // Reads the little-endian form within size bytes; returns the bytes consumed, or 0 when the
  // form is refused (truncated, a count or length running past size): the object is then left
  // empty and *error, when given, names the cause.
  uint16_t fromByteArray(const uint8_t* form, size_t size, std::string* error = nullptr);
  // Reads one record at the reader's place; false (the reader holds the cause) when refused.
  bool read(cvl::CvlFormReader& in);
  uint16_t toByteArray(uint8_t* out, uint16_t size, xercesc::XMLTranscoder* transcoder) const;
  uint32_t formLength() const;

  void add(CvlPredicate* predicate);  // takes ownership
  void clear();

  uint16_t fCount;
  CvlPredicate** fPredicates;  // owned
};
