/*
 * Decides whether an event action's guard holds by comparing a stored decimal text with the state
 * of one type node. The fields are filled by fromNode or by read; evaluate then looks the type up
 * in the handler's map at each call, so the result follows the current occurrence counts.
 * toByteArray writes the fields in the order in which read takes them.
 */
#include "xmlmodule/cvl_predicate.h"

#include <cstring>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "xmlmodule/core_engine_handler.h"
#include "xmlmodule/cvl_byte_order.h"
#include "xmlmodule/cvl_form_reader.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_node_attribute.h"
#include "xmlmodule/cvl_type.h"

using namespace xercesc;

namespace {

// Bytes of a value in the form: its 16-bit units with the terminator; 0 for none or empty.
uint32_t ValueLength(const XMLCh* value) {
  // The text 12 takes (2 + 1) * 2 = 6 bytes, which makes a form of 12 bytes with the fixed fields.
  const XMLSize_t n = value ? XMLString::stringLen(value) : 0;
  return n ? static_cast<uint32_t>((n + 1) * 2) : 0;
}

}  // namespace

CvlPredicate::CvlPredicate() : fTypeId(0), fArgumentType(0), fCondition(0), fValue(nullptr) {}

CvlPredicate::~CvlPredicate() { setValue(nullptr); }

void CvlPredicate::setValue(const XMLCh* value) {
  // The old text is freed before the new one is copied, so value must not point into fValue.
  if (fValue) XMLString::release(&fValue);
  fValue = value ? XMLString::replicate(value) : nullptr;
}

int CvlPredicate::evaluate(CoreEngineHandler* handler) const {
  // A guard the evaluation does not know counts as holding, so it does not block its action. The
  // same goes for an unsuited condition, such as COND_BELOW with ARG_PARENT_INDEX.
  if (fArgumentType < ARG_OCCURRENCE || fArgumentType > ARG_ANY_MEMBER) return 1;
  const bool known = fArgumentType == ARG_ANY_MEMBER ||
                     (fArgumentType == ARG_OCCURRENCE && fCondition >= COND_EQUAL && fCondition <= COND_ABOVE) ||
                     (fArgumentType == ARG_PARENT_INDEX && (fCondition == COND_EQUAL || fCondition == COND_DIFFERENT));
  if (!known) return 1;
  // A type the map does not hold has no property to compare: the guard does not hold.
  const CvlType* type = handler && handler->fMap ? handler->fMap->getType(fTypeId) : nullptr;
  if (!type) return 0;
  // A missing value compares as 0. With the text 2 and an occurrence count of 3, COND_ABOVE holds.
  const long value = cvl::DecimalValue(fValue);
  switch (fArgumentType) {
    case ARG_OCCURRENCE:
      if (fCondition == COND_EQUAL) return type->fOccurrenceCount == value;
      if (fCondition == COND_BELOW) return type->fOccurrenceCount < value;
      return type->fOccurrenceCount > value;
    case ARG_PARENT_INDEX:
      // A type without a parent fails both conditions, COND_DIFFERENT included.
      if (!type->fParent) return 0;
      return fCondition == COND_EQUAL ? type->fParent->fIndex == value : type->fParent->fIndex != value;
    // Only ARG_ANY_MEMBER gets here; condition and value play no part, and a type without children
    // gives 0.
    default:
      for (uint32_t i = 0; i < type->childCount(); ++i)
        if (type->childAt(i)->fOccurrenceCount != 0) return 1;
      return 0;
  }
}

void CvlPredicate::fromNode(const DOMNode* node) {
  if (!node) return;
  fTypeId = static_cast<uint16_t>(cvl::DecimalAttribute(node, u"typeID"));
  fArgumentType = static_cast<uint8_t>(cvl::DecimalAttribute(node, u"argumentType"));
  fCondition = static_cast<uint8_t>(cvl::DecimalAttribute(node, u"condition"));
  const DOMNode* first = node->getFirstChild();
  setValue(first ? first->getNodeValue() : nullptr);
}

uint16_t CvlPredicate::fromByteArray(const uint8_t* form, size_t size, std::string* error) {
  return cvl::ReadForm(*this, form, size, error);
}

bool CvlPredicate::read(cvl::CvlFormReader& in) {
  setValue(nullptr);
  uint16_t length = 0;
  if (!in.word(fTypeId, "predicate type id") || !in.byte(fArgumentType, "predicate argument type") ||
      !in.byte(fCondition, "predicate condition") || !in.word(length, "predicate value length"))
    return false;
  const uint8_t* value = in.bytes(length, "predicate value");
  if (!value) return false;
  if (length >= 2) {
    // The units as stored, terminated here whatever the form holds.
    const size_t units = length / 2;
    // Taken from the memory manager that XMLString::release uses by default, since setValue frees
    // the text that way.
    fValue = static_cast<XMLCh*>(XMLPlatformUtils::fgMemoryManager->allocate(units * sizeof(XMLCh)));
    // A length of 6 gives 3 units: two are copied and the third becomes the terminator in place of
    // the stored one. An odd last byte is ignored.
    memcpy(fValue, value, (units - 1) * 2);
    fValue[units - 1] = 0;
  }
  return true;
}

uint32_t CvlPredicate::formLength() const { return 6 + ValueLength(fValue); }

uint16_t CvlPredicate::toByteArray(uint8_t* out, uint16_t size, XMLTranscoder* transcoder) const {
  const uint32_t length = ValueLength(fValue);
  // Checked before the first write. As size has 16 bits, a form that passes also fits the casts of
  // its length below.
  if (!out || formLength() > size) return 0;
  const bool big = transcoder != nullptr;
  uint8_t* p = out;
  cvl::PutWord(p, fTypeId, big);
  *p++ = fArgumentType;
  *p++ = fCondition;
  cvl::PutWord(p, static_cast<uint16_t>(length), big);
  if (length && transcoder) {
    // The length field counts 16-bit units whatever the encoding. In a one-byte encoding the text
    // 12 and its terminator fill 3 of the 6 bytes, and the rest must be zero.
    memset(p, 0, length);
    XMLSize_t eaten = 0;
    transcoder->transcodeTo(fValue, length / 2, p, length, eaten, XMLTranscoder::UnRep_RepChar);
  } else if (length) {
    memcpy(p, fValue, length);
  }
  return static_cast<uint16_t>(formLength());
}
