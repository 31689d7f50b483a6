// Decimal attributes of the DOM descriptions of actions and predicates.
#pragma once

#include <cstdint>

#include <xercesc/dom/DOMNamedNodeMap.hpp>
#include <xercesc/dom/DOMNode.hpp>

namespace cvl {

// The decimal value of a text: optional sign, then digits; reading stops at the first other
// character; null or no digits give 0.
inline long DecimalValue(const XMLCh* text) {
  if (!text) return 0;
  const XMLCh* p = text;
  while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r') ++p;
  bool negative = false;
  if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
  long v = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    v = v * 10 + (*p - u'0');
    if (v > 0x7fffffffL) break;  // far beyond any field of these records
  }
  return negative ? -v : v;
}

// The named attribute of an element node as a decimal number; 0 when absent.
inline long DecimalAttribute(const xercesc::DOMNode* node, const char16_t* name) {
  const xercesc::DOMNamedNodeMap* attributes = node ? node->getAttributes() : nullptr;
  const xercesc::DOMNode* a = attributes ? attributes->getNamedItem(reinterpret_cast<const XMLCh*>(name)) : nullptr;
  return a ? DecimalValue(a->getNodeValue()) : 0;
}

}  // namespace cvl
