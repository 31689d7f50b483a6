// CvlActionList: the event actions of a card, run in order for each event.
#pragma once

#include <cstdint>

#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/util/TransService.hpp>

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
  uint16_t fromByteArray(const uint8_t* form);
  uint16_t toByteArray(uint8_t* out, uint16_t size, xercesc::XMLTranscoder* transcoder) const;
  uint32_t formLength() const;

  void add(CvlAction* action);  // takes ownership
  void clear();

  uint16_t fCount;
  CvlAction** fActions;  // owned
};
