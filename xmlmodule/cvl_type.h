// CvlType: one node of a card's type tree, one per engine type index and map. It carries what the
// module needs to match XML names against the tree (name hash, XML kind, flags), its members in
// the engine's order, and the stack of its open occurrences. At design time the same class reads
// the XML description of one type and writes its stored byte form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/RefVectorOf.hpp>
#include <xercesc/util/TransService.hpp>

#include "lvx/instance_set.h"
#include "xmlmodule/cvl_tx_stack.h"

class CvlMap;
class CvlString;

class CvlType {
 public:
  CvlType();
  explicit CvlType(CvlMap* map);
  ~CvlType();
  CvlType(const CvlType&) = delete;
  CvlType& operator=(const CvlType&) = delete;

  // Fills fXmlKind, fNameHash and fFlags from the engine's type record of fIndex and sets fParent.
  // Throws CvlXMLException (code 0) when a name or namespace entry the record names is missing.
  void initialize(CvlType* parent);

  // Where the XML name (or byte form) of type index lies in the engine's pools; null when none.
  // With length, the bytes the entry holds there for an XML-name entry (its stored length, no
  // more than the entry's room); unbounded (SIZE_MAX) for a type-name entry.
  static const char* getXmlName(const InstanceSet* instance, uint16_t index, size_t* length = nullptr);

  // The type's name / namespace URI in the encoding of a transcoder column; null when none.
  CvlString* getName(int column);
  CvlString* getNamespace(int column);
  // The prefix the map's current card holds for fNamespace; null when none.
  CvlString* getPrefix();

  // Name hashes (see cvl_type.cpp): 8-bit units count signed, 16-bit units unsigned.
  static int hash(const char* text);
  static int hash(const XMLCh* text);
  static int hash2(const char* name, const char* ns);
  static int hash2(const XMLCh* name, const XMLCh* ns);

  // Design time: reads one XML type description (zero-terminated 16-bit text). Parse failures
  // are swallowed; the node then keeps what it had.
  void fromXMLString(const XMLCh* text, xercesc::XercesDOMParser* parser);
  // Writes the stored byte form: little-endian without a transcoder, big-endian with one (a
  // UTF-16BE transcoder). Returns the length written, or 0 when it does not fit in size bytes.
  // Releases the three design-time texts.
  uint16_t toByteArray(uint8_t* buffer, uint16_t size, xercesc::XMLTranscoder* bigEndian);
  // Reads a little-endian byte form of size bytes; a null form does nothing. A form that is
  // truncated or whose lengths run past size is refused: false, nothing changed, and *error (when
  // given) names the cause.
  bool fromByteArray(const uint8_t* form, size_t size, std::string* error = nullptr);

  // Members in the engine's order (created empty on first use; not owning).
  xercesc::RefVectorOf<CvlType>* children();
  uint32_t childCount() const { return fChildren ? static_cast<uint32_t>(fChildren->size()) : 0; }
  CvlType* childAt(uint32_t i) const { return fChildren ? fChildren->elementAt(i) : nullptr; }

  uint16_t fIndex;
  uint16_t fLevel;            // bits 24..31 of the last object id begun for this type
  int16_t fOccurrenceCount;   // occurrences begun since the parent last ended
  uint16_t fFlags;            // cvl::TypeFlag bits
  uint32_t fNameHash;
  uint16_t fXmlKind;
  XMLCh* fSchemaName;         // design time only
  // The namespace: at run time the id in the map's namespace table (0 = none); at design time the
  // URI text is held in fNamespaceText (a 32-bit word cannot hold a pointer here).
  uint32_t fNamespace;
  XMLCh* fNamespaceText;      // design time only
  XMLCh* fSchemaType;         // design time only
  CvlType* fParent;           // node under which this node was first created; null for a root
  CvlMap* fMap;
  CvlTxStack fOccurrences;
  xercesc::RefVectorOf<CvlType>* fChildren;
};
