/*
 * Holds actions in order, owns them, and passes each event on to all of them; every action decides
 * by its context id whether to act. The DOM and byte loaders both empty the list first and append
 * through add. In bytes the list is a count word followed by the actions back to back.
 */
#include "xmlmodule/cvl_action_list.h"

#include <xercesc/dom/DOMNode.hpp>

#include "xmlmodule/cvl_action.h"
#include "xmlmodule/cvl_byte_order.h"
#include "xmlmodule/cvl_form_reader.h"

using namespace xercesc;

CvlActionList::CvlActionList() : fCount(0), fActions(nullptr) {}

CvlActionList::~CvlActionList() { clear(); }

void CvlActionList::clear() {
  for (uint16_t i = 0; i < fCount; ++i) delete fActions[i];
  delete[] fActions;
  fActions = nullptr;
  fCount = 0;
}

// Ownership passes even on refusal: at 65535 actions, where fCount would wrap to 0, the new one is
// deleted.
void CvlActionList::add(CvlAction* action) {
  if (!action || fCount == UINT16_MAX) {
    delete action;
    return;
  }
  CvlAction** grown = new CvlAction*[fCount + 1];
  for (uint16_t i = 0; i < fCount; ++i) grown[i] = fActions[i];
  grown[fCount] = action;
  delete[] fActions;
  fActions = grown;
  ++fCount;
}

void CvlActionList::execute(CoreEngineHandler* handler, unsigned short contextId, CvlXMLLogger* logger) const {
  for (uint16_t i = 0; i < fCount; ++i) fActions[i]->execute(handler, contextId, logger);
}

void CvlActionList::fromNodeList(const DOMNodeList* nodes) {
  clear();
  if (!nodes) return;
  for (XMLSize_t i = 0; i < nodes->getLength(); ++i) {
    const DOMNode* node = nodes->item(i);
    if (!node || node->getNodeType() != DOMNode::ELEMENT_NODE) continue;
    CvlAction* a = new CvlAction();
    a->fromNode(node);
    add(a);
  }
}

uint16_t CvlActionList::fromByteArray(const uint8_t* form, size_t size, std::string* error) {
  return cvl::ReadForm(*this, form, size, error);
}

bool CvlActionList::read(cvl::CvlFormReader& in) {
  clear();
  uint16_t count = 0;
  // Every action takes at least 7 bytes.
  if (!in.word(count, "action count") || !in.fits(count, 7, "action count")) return false;
  for (uint16_t i = 0; i < count; ++i) {
    CvlAction* action = new CvlAction();
    // Added before it is read, so that clear frees it with the others when its record is refused.
    add(action);
    if (!action->read(in)) {
      clear();
      return false;
    }
  }
  return true;
}

uint32_t CvlActionList::formLength() const {
  // 32 bits keep a sum above 65535 from wrapping and so passing the size check in toByteArray.
  uint32_t n = 2;
  for (uint16_t i = 0; i < fCount; ++i) n += fActions[i]->formLength();
  return n;
}

uint16_t CvlActionList::toByteArray(uint8_t* out, uint16_t size, XMLTranscoder* transcoder) const {
  const uint32_t total = formLength();
  if (!out || total > size) return 0;
  uint8_t* p = out;
  cvl::PutWord(p, fCount, transcoder != nullptr);
  // With size 16 and two actions of 7 bytes, the first is offered 14 bytes and the second 7.
  for (uint16_t i = 0; i < fCount; ++i)
    p += fActions[i]->toByteArray(p, static_cast<uint16_t>(size - (p - out)), transcoder);
  return static_cast<uint16_t>(total);
}
