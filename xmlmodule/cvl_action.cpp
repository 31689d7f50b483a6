/*
 * Carries out one event action and converts it from a DOM node or stored bytes, and back to bytes.
 * The byte form is a byte of action code, a word of type id, a word of context id, then a
 * predicate list that begins with its own count. At run time the context id is compared first,
 * then the predicates are evaluated, and only then is the handler called.
 */
#include "xmlmodule/cvl_action.h"

#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNodeList.hpp>

#include "xmlmodule/core_engine_handler.h"
#include "xmlmodule/cvl_action_log.h"
#include "xmlmodule/cvl_byte_order.h"
#include "xmlmodule/cvl_form_reader.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_node_attribute.h"
#include "xmlmodule/cvl_predicate_list.h"

using namespace xercesc;

CvlAction::CvlAction() : fActionCode(0), fTypeId(0), fContextId(0), fPredicates(nullptr) {}

CvlAction::~CvlAction() { delete fPredicates; }

void CvlAction::execute(CoreEngineHandler* handler, unsigned short contextId, CvlXMLLogger* logger) const {
  if (fContextId != contextId || !handler) return;
  const CvlActionLog* log = logger ? cvl::ActionLog() : nullptr;
  // The type looked up here serves the log entries only; without a map it is null and the action
  // still runs.
  CvlType* type = handler->fMap ? handler->fMap->getType(fTypeId) : nullptr;
  if (fPredicates) {
    // Logged before the result is known, so an action stopped by its predicates still leaves this
    // entry, but no other.
    if (log && log->evaluatePredicates) log->evaluatePredicates(logger, type);
    if (!fPredicates->evaluate(handler)) return;
  }
  // How an action's type id binds to the handler's types is not settled: actions pass index 0.
  switch (fActionCode) {
    case BEGIN_OBJECT:
      handler->beginObject(0);
      if (log && log->beginObject) log->beginObject(logger, type);
      break;
    case END_OBJECT:
      handler->endObject(0);
      if (log && log->endObject) log->endObject(logger, type);
      break;
    case SET_ACTUAL_CONTENT:
      if (log && log->setActualContent) log->setActualContent(logger, type);
      break;
    default:
      break;
  }
}

void CvlAction::fromNode(const DOMNode* node) {
  if (!node) return;
  fActionCode = static_cast<uint8_t>(cvl::DecimalAttribute(node, u"actionCode"));
  fTypeId = static_cast<uint16_t>(cvl::DecimalAttribute(node, u"typeID"));
  fContextId = static_cast<uint16_t>(cvl::DecimalAttribute(node, u"contextID"));
  delete fPredicates;
  fPredicates = nullptr;
  if (node->getNodeType() != DOMNode::ELEMENT_NODE) return;
  const DOMNodeList* lists =
      static_cast<const DOMElement*>(node)->getElementsByTagName(reinterpret_cast<const XMLCh*>(u"predicateList"));
  if (lists && lists->getLength() > 0) {
    fPredicates = new CvlPredicateList();
    fPredicates->fromNodeList(lists->item(0)->getChildNodes());
  }
}

uint16_t CvlAction::fromByteArray(const uint8_t* form, size_t size, std::string* error) {
  return cvl::ReadForm(*this, form, size, error);
}

bool CvlAction::read(cvl::CvlFormReader& in) {
  delete fPredicates;
  fPredicates = nullptr;
  if (!in.byte(fActionCode, "action code") || !in.word(fTypeId, "action type id") ||
      !in.word(fContextId, "action context id"))
    return false;
  // The predicate list starts with its count; a count of 0 stands for no predicates.
  uint16_t count = 0;
  // Peeking leaves the count in place because the predicate list reads it again itself. A zero
  // count has no list to read it, so the word is consumed below; otherwise the next record would
  // start two bytes early.
  if (!in.peekWord(count, "predicate count")) return false;
  if (count == 0) {
    in.word(count, "predicate count");
    return true;
  }
  fPredicates = new CvlPredicateList();
  if (fPredicates->read(in)) return true;
  delete fPredicates;
  fPredicates = nullptr;
  return false;
}

// Five bytes hold the code and both ids; without predicates a two-byte zero count follows, 7 bytes
// in all.
uint32_t CvlAction::formLength() const { return 5 + (fPredicates ? fPredicates->formLength() : 2); }

uint16_t CvlAction::toByteArray(uint8_t* out, uint16_t size, XMLTranscoder* transcoder) const {
  const uint32_t total = formLength();
  if (!out || total > size) return 0;
  const bool big = transcoder != nullptr;
  uint8_t* p = out;
  *p++ = fActionCode;
  cvl::PutWord(p, fTypeId, big);
  cvl::PutWord(p, fContextId, big);
  // size - 5 is the room left behind the header; total was checked against size, so the list fits.
  if (fPredicates)
    fPredicates->toByteArray(p, static_cast<uint16_t>(size - 5), transcoder);
  else
    cvl::PutWord(p, 0, big);
  return static_cast<uint16_t>(total);
}
