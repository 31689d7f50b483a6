// CvlActionList: the event actions of a card, run in order for each event.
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
class CvlAction;
class CvlXMLLogger;

class CvlActionList {
 public:
  CvlActionList();
  ~CvlActionList();
  CvlActionList(const CvlActionList&) = delete;
  CvlActionList& operator=(const CvlActionList&) = delete;

  void execute(CoreEngineHandler* handler, unsigned short contextId, CvlXMLLogger* logger) const;

  // One action per element node of the list, in order.
  void fromNodeList(const xercesc::DOMNodeList* nodes);
  // Reads the little-endian form within size bytes; returns the bytes consumed, or 0 when the
  // form is refused (truncated, a count or length running past size): the object is then left
  // empty and *error, when given, names the cause.
  uint16_t fromByteArray(const uint8_t* form, size_t size, std::string* error = nullptr);
  // Reads one record at the reader's place; false (the reader holds the cause) when refused.
  bool read(cvl::CvlFormReader& in);
  uint16_t toByteArray(uint8_t* out, uint16_t size, xercesc::XMLTranscoder* transcoder) const;
  uint32_t formLength() const;

  void add(CvlAction* action);  // takes ownership
  void clear();

  uint16_t fCount;
  CvlAction** fActions;  // owned
};
