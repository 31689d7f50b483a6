// XML kinds of the engine's type records (fXmlKind) and the flag bits of a type node (fFlags).
#pragma once

#include <cstdint>

namespace cvl {

// Kinds 0..2 are plain (non-XML) types. Bit 0x100 marks a kind whose XML-name entry holds the
// type's stored byte form.
enum XmlKind : uint16_t {
  XML_BYTE_FORM_BIT = 0x100,
  XML_DOCUMENT = 257,
  XML_DOCUMENT2 = 258,
  XML_ELEMENT = 259,
  XML_ATTRIBUTE = 260,
  XML_PCDATA = 261,
  XML_COMPLEXTYPE = 262,
  XML_SIMPLECONTENT = 263,
  XML_COMPLEXCONTENT = 264,
  XML_BODY = 269,
  XML_XMLDECL = 270,
  XML_GROUP = 288,
  XML_GROUP_REF = 289,
  XML_ALL = 290,
  XML_CHOICE = 291,
  XML_SEQUENCE = 292,
  XML_FLOATING = 293,
  XML_ENCODING = 294,
  XML_WILDCARD = 295,
  XML_KIND_296 = 296,
};

enum TypeFlag : uint16_t {
  TYPE_HAS_MEMBERS = 0x0001,
  TYPE_STORED_0002 = 0x0002,
  TYPE_STORED_0004 = 0x0004,
  TYPE_MIXED = 0x0008,
  TYPE_ABSTRACT = 0x0010,
  TYPE_RECURSIVE = 0x0020,
  TYPE_BY_XSI_TYPE = 0x0040,
  TYPE_FORM_QUALIFIED = 0x0080,
  TYPE_NILLABLE = 0x0100,
  TYPE_ERRORS_TOLERATED = 0x0200,  // stored: errors inside such a type do not stop the parse
  TYPE_SUBSTITUTION_GROUP = 0x0400,
  TYPE_CHAINED_MEMBERS = 0x0800,
  TYPE_STORED_1000 = 0x1000,
};

}  // namespace cvl
