// CvlAction: what the engine is told when an event of one context occurs: begin an object, end
// one, or only note the content, guarded by an optional list of predicates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <xercesc/dom/DOMNode.hpp>
#include <xercesc/util/TransService.hpp>

namespace cvl {
class CvlFormReader;
}

class CoreEngineHandler;
class CvlPredicateList;
class CvlXMLLogger;

class CvlAction {
 public:
  enum : uint8_t { BEGIN_OBJECT = 1, END_OBJECT = 2, SET_ACTUAL_CONTENT = 3 };

  CvlAction();
  ~CvlAction();
  CvlAction(const CvlAction&) = delete;
  CvlAction& operator=(const CvlAction&) = delete;

  // Runs the action when contextId is its context and its predicates hold.
  void execute(CoreEngineHandler* handler, unsigned short contextId, CvlXMLLogger* logger) const;

  // The attributes "actionCode", "typeID", "contextID"; the predicates are the child nodes of
  // the first descendant element "predicateList".
  void fromNode(const xercesc::DOMNode* node);
  // Reads the little-endian form within size bytes; returns the bytes consumed, or 0 when the
  // form is refused (truncated, a count or length running past size): the object is then left
  // empty and *error, when given, names the cause.
  uint16_t fromByteArray(const uint8_t* form, size_t size, std::string* error = nullptr);
  // Reads one record at the reader's place; false (the reader holds the cause) when refused.
  bool read(cvl::CvlFormReader& in);
  uint16_t toByteArray(uint8_t* out, uint16_t size, xercesc::XMLTranscoder* transcoder) const;
  uint32_t formLength() const;

  uint8_t fActionCode;
  uint16_t fTypeId;
  uint16_t fContextId;
  CvlPredicateList* fPredicates;  // owned; null when none
};
