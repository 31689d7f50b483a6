// CvlPredicateList: the guards of one event action; true when every predicate holds.
#pragma once

#include <cstdint>

#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/util/TransService.hpp>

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
  uint16_t fromByteArray(const uint8_t* form);
  uint16_t toByteArray(uint8_t* out, uint16_t size, xercesc::XMLTranscoder* transcoder) const;
  uint32_t formLength() const;

  void add(CvlPredicate* predicate);  // takes ownership
  void clear();

  uint16_t fCount;
  CvlPredicate** fPredicates;  // owned
};
