/*
 * Keeps an ordered array of owned predicates and tests, loads or writes them as one list. Both
 * loaders, fromNodeList and read, empty the list and then append through add, so a reload replaces
 * what was there. In the byte form a 16-bit count comes first and the predicates' own forms follow
 * in array order.
 */
#include "xmlmodule/cvl_predicate_list.h"

#include <xercesc/dom/DOMNode.hpp>

#include "xmlmodule/cvl_byte_order.h"
#include "xmlmodule/cvl_form_reader.h"
#include "xmlmodule/cvl_predicate.h"

using namespace xercesc;

CvlPredicateList::CvlPredicateList() : fCount(0), fPredicates(nullptr) {}

CvlPredicateList::~CvlPredicateList() { clear(); }

void CvlPredicateList::clear() {
  for (uint16_t i = 0; i < fCount; ++i) delete fPredicates[i];
  delete[] fPredicates;
  fPredicates = nullptr;
  fCount = 0;
}

void CvlPredicateList::add(CvlPredicate* predicate) {
  // A refused predicate is deleted here, since ownership passed with the call; the limit keeps the
  // 16-bit fCount from wrapping to 0.
  if (!predicate || fCount == UINT16_MAX) {
    delete predicate;
    return;
  }
  CvlPredicate** grown = new CvlPredicate*[fCount + 1];
  for (uint16_t i = 0; i < fCount; ++i) grown[i] = fPredicates[i];
  grown[fCount] = predicate;
  delete[] fPredicates;
  fPredicates = grown;
  ++fCount;
}

int CvlPredicateList::evaluate(CoreEngineHandler* handler) const {
  // A false predicate does not end the loop: the later ones are still evaluated, and the result
  // stays 0.
  int all = 1;
  for (uint16_t i = 0; i < fCount; ++i)
    if (!fPredicates[i]->evaluate(handler)) all = 0;
  return all;
}

void CvlPredicateList::fromNodeList(const DOMNodeList* nodes) {
  clear();
  if (!nodes) return;
  for (XMLSize_t i = 0; i < nodes->getLength(); ++i) {
    const DOMNode* node = nodes->item(i);
    if (!node || node->getNodeType() != DOMNode::ELEMENT_NODE) continue;
    CvlPredicate* p = new CvlPredicate();
    p->fromNode(node);
    add(p);
  }
}

uint16_t CvlPredicateList::fromByteArray(const uint8_t* form, size_t size, std::string* error) {
  return cvl::ReadForm(*this, form, size, error);
}

bool CvlPredicateList::read(cvl::CvlFormReader& in) {
  clear();
  uint16_t count = 0;
  // Every predicate takes at least 6 bytes: a count the rest cannot hold is refused before
  // anything is made of it.
  if (!in.word(count, "predicate count") || !in.fits(count, 6, "predicate count")) return false;
  for (uint16_t i = 0; i < count; ++i) {
    CvlPredicate* predicate = new CvlPredicate();
    // Added before it is read, so that clear() also frees a predicate whose read failed.
    add(predicate);
    if (!predicate->read(in)) {
      clear();
      return false;
    }
  }
  return true;
}

uint32_t CvlPredicateList::formLength() const {
  uint32_t n = 2;
  for (uint16_t i = 0; i < fCount; ++i) n += fPredicates[i]->formLength();
  return n;
}

uint16_t CvlPredicateList::toByteArray(uint8_t* out, uint16_t size, XMLTranscoder* transcoder) const {
  const uint32_t total = formLength();
  // The whole length is checked first, so a list that does not fit leaves out untouched.
  if (!out || total > size) return 0;
  uint8_t* p = out;
  cvl::PutWord(p, fCount, transcoder != nullptr);
  for (uint16_t i = 0; i < fCount; ++i)
    p += fPredicates[i]->toByteArray(p, static_cast<uint16_t>(size - (p - out)), transcoder);
  return static_cast<uint16_t>(total);
}
