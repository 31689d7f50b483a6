// CvlPredicate: one guard of an event action, a comparison of a decimal value with a property of
// one type of the handler's map (its occurrence count, its parent's index, or whether any member
// occurs). Read from a DOM node or the stored byte form, written back to the byte form.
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

class CvlPredicate {
 public:
  // Argument types and conditions the evaluation knows.
  enum : uint8_t { ARG_OCCURRENCE = 5, ARG_PARENT_INDEX = 6, ARG_ANY_MEMBER = 7 };
  enum : uint8_t { COND_EQUAL = 1, COND_BELOW = 2, COND_ABOVE = 3, COND_DIFFERENT = 4 };

  CvlPredicate();
  ~CvlPredicate();
  CvlPredicate(const CvlPredicate&) = delete;
  CvlPredicate& operator=(const CvlPredicate&) = delete;

  // Non-zero when the predicate holds for the handler's type fTypeId.
  int evaluate(CoreEngineHandler* handler) const;

  // The attributes "typeID", "argumentType", "condition"; the value of the first child node.
  void fromNode(const xercesc::DOMNode* node);
  // Reads the little-endian form within size bytes; returns the bytes consumed, or 0 when the
  // form is refused (truncated, a count or length running past size): the object is then left
  // empty and *error, when given, names the cause.
  uint16_t fromByteArray(const uint8_t* form, size_t size, std::string* error = nullptr);
  // Reads one record at the reader's place; false (the reader holds the cause) when refused.
  bool read(cvl::CvlFormReader& in);
  // Returns the bytes written, or 0 (nothing written) when the form does not fit in size bytes.
  uint16_t toByteArray(uint8_t* out, uint16_t size, xercesc::XMLTranscoder* transcoder) const;
  // Bytes of the form: 6 and the value's bytes with its terminator (none when empty).
  uint32_t formLength() const;

  void setValue(const XMLCh* value);

  uint16_t fTypeId;
  uint8_t fArgumentType;
  uint8_t fCondition;
  XMLCh* fValue;  // owned; null when none
};
