// CvlXMLAttr: an attribute as the instance mapper receives it, with the byte offsets of its value
// in the card data (first byte of the value, closing quote; the card's base offset not added).
// Both are 0 for an attribute supplied from a default.
//
// The offset scanner does not copy each value into its records: a record it fills names the
// parser's own attribute, whose value holds while the start-tag event lasts. Read the value
// through value(), which is that attribute's value or, for a record that names none, its own.
#pragma once

#include <cstdint>

#include <xercesc/framework/XMLAttr.hpp>

class CvlXMLAttr : public xercesc::XMLAttr {
 public:
  explicit CvlXMLAttr(xercesc::MemoryManager* manager = xercesc::XMLPlatformUtils::fgMemoryManager)
      : XMLAttr(manager), fValueStart(0), fValueEnd(0) {}
  CvlXMLAttr(unsigned int uriId, const XMLCh* name, const XMLCh* prefix, const XMLCh* value,
             xercesc::XMLAttDef::AttTypes type = xercesc::XMLAttDef::CData, bool specified = true,
             xercesc::MemoryManager* manager = xercesc::XMLPlatformUtils::fgMemoryManager,
             xercesc::DatatypeValidator* datatypeValidator = nullptr, bool isSchema = false)
      : XMLAttr(uriId, name, prefix, value, type, specified, manager, datatypeValidator, isSchema),
        fValueStart(0),
        fValueEnd(0) {}
  CvlXMLAttr(unsigned int uriId, const XMLCh* rawName, const XMLCh* value,
             xercesc::XMLAttDef::AttTypes type = xercesc::XMLAttDef::CData, bool specified = true,
             xercesc::MemoryManager* manager = xercesc::XMLPlatformUtils::fgMemoryManager,
             xercesc::DatatypeValidator* datatypeValidator = nullptr, bool isSchema = false)
      : XMLAttr(uriId, rawName, value, type, specified, manager, datatypeValidator, isSchema),
        fValueStart(0),
        fValueEnd(0) {}

  const XMLCh* value() const { return fSource ? fSource->getValue() : getValue(); }

  uint32_t fValueStart;
  uint32_t fValueEnd;
  // The parser's attribute whose value this record stands for, during its start-tag event.
  const xercesc::XMLAttr* fSource = nullptr;
  // What the instance mapper found of the name (and namespace), kept while they stay: whoever
  // gives the record another name sets fNameSeen back to kNameUnseen.
  enum : uint8_t { kNameUnseen, kNameSkipped, kNameMapped };
  mutable uint8_t fNameSeen = kNameUnseen;
  mutable uint32_t fNameHash = 0;  // for kNameMapped
};
