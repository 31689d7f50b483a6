/*
 * Fills type nodes from the engine's compiled records and converts type descriptions between XML
 * text and a stored byte form. At run time initialize looks up the record of fIndex and, depending
 * on its XML kind, hashes a name or hands a stored form to fromByteArray, which passes name and
 * namespace on to the map. At design time fromXMLString collects attribute texts in the node and
 * toByteArray writes them out and releases them. Nodes refer to their map, parent and children
 * without owning them.
 */
#include "xmlmodule/cvl_type.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/util/XMLString.hpp>

#include "lvx/xml_name_hash.h"
#include "xmlmodule/cvl_form_reader.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_string.h"
#include "xmlmodule/cvl_xml_exception.h"
#include "xmlmodule/module_status.h"
#include "xmlmodule/xml_kinds.h"

using namespace xercesc;

namespace {

const uint16_t* Units(const XMLCh* s) { return reinterpret_cast<const uint16_t*>(s); }

// Entry n (1-based) of a pool; null for number 0 or a pool without a base.
const uint8_t* PoolEntry(const uint8_t* base, uint16_t shift, uint16_t number) {
  if (!base || number == 0) return nullptr;
  // Entries are 1 << shift bytes apart: number 3 with shift 5 starts at byte 64.
  return base + (static_cast<size_t>(number - 1) << shift);
}

const EngineTypeRecord* TypeRecord(const InstanceSet* instance, uint16_t index) {
  if (!instance || !instance->mapData || !instance->mapData->typeTable) return nullptr;
  if (index >= instance->mapData->typeCount) return nullptr;
  return &instance->mapData->typeTable[index];
}

void Put16(uint8_t*& p, uint16_t v, bool big) {
  p[0] = static_cast<uint8_t>(big ? v >> 8 : v);
  p[1] = static_cast<uint8_t>(big ? v : v >> 8);
  p += 2;
}

void Put32(uint8_t*& p, uint32_t v, bool big) {
  // For 0x01020304 the big-endian shifts 24, 16, 8, 0 give the bytes 01 02 03 04; little-endian
  // gives 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (big ? 24 - 8 * i : 8 * i));
  p += 4;
}

// Byte length of a text in the byte form: units with the terminator, 0 for none or empty.
uint16_t FormLength(const XMLCh* text) {
  XMLSize_t n = text ? XMLString::stringLen(text) : 0;
  // The text "ab" takes (2 + 1) * 2 = 6 bytes; an empty text takes none, not even a terminator.
  return n ? static_cast<uint16_t>((n + 1) * 2) : 0;
}

// Writes one text of the byte form: its units as in memory, or through the transcoder into
// exactly length bytes.
void PutText(uint8_t*& p, const XMLCh* text, uint16_t length, XMLTranscoder* transcoder) {
  if (!length) return;
  if (transcoder) {
    // Zeroed first, because the transcoder may produce fewer than length bytes and the form must
    // not carry stale buffer contents.
    memset(p, 0, length);
    XMLSize_t eaten = 0;
    transcoder->transcodeTo(text, length / 2, p, length, eaten, XMLTranscoder::UnRep_RepChar);
  } else {
    memcpy(p, text, length);
  }
  p += length;
}

void Release(XMLCh*& text) {
  if (text) XMLString::release(&text);
  text = nullptr;
}

}  // namespace

CvlType::CvlType() : CvlType(nullptr) {}

CvlType::CvlType(CvlMap* map)
    : fIndex(0),
      fLevel(0),
      fOccurrenceCount(0),
      fFlags(0),
      fNameHash(0),
      fXmlKind(0),
      fSchemaName(nullptr),
      fNamespace(0),
      fNamespaceText(nullptr),
      fSchemaType(nullptr),
      fParent(nullptr),
      fMap(map),
      fChildren(nullptr) {}

// Popping first moves records still open above fTop, the range that the stack's destructor frees;
// without it they would leak.
CvlType::~CvlType() {
  while (!fOccurrences.empty()) fOccurrences.pop();
  if (fChildren) {
    fChildren->removeAllElements();
    delete fChildren;
  }
  Release(fSchemaName);
  Release(fNamespaceText);
  Release(fSchemaType);
}

RefVectorOf<CvlType>* CvlType::children() {
  // The false argument makes the vector non-adopting, so deleting it leaves the child nodes alive.
  if (!fChildren) fChildren = new RefVectorOf<CvlType>(16, false);
  return fChildren;
}

int CvlType::hash(const char* text) { return static_cast<int>(lvx_xml_hash8(text, nullptr)); }
int CvlType::hash(const XMLCh* text) { return static_cast<int>(lvx_xml_hash16(Units(text), nullptr)); }
int CvlType::hash2(const char* name, const char* ns) { return static_cast<int>(lvx_xml_hash8(name, ns)); }
int CvlType::hash2(const XMLCh* name, const XMLCh* ns) {
  return static_cast<int>(lvx_xml_hash16(Units(name), Units(ns)));
}

const char* CvlType::getXmlName(const InstanceSet* instance, uint16_t index, size_t* length) {
  // Preset to unbounded; only an XML-name entry that is found replaces it below.
  if (length) *length = SIZE_MAX;
  const EngineTypeRecord* r = TypeRecord(instance, index);
  if (!r) return nullptr;
  const CompiledMapData* d = instance->mapData;
  if (r->xmlNameNumber != 0) {
    const uint8_t* e = PoolEntry(d->xmlNamePool, d->xmlNameShift, r->xmlNameNumber);
    if (!e) return nullptr;
    if (length) {
      // The entry's +0 word is the length of what it holds at +4; the entry's size bounds both.
      const size_t room = d->xmlNameShift < 2 || d->xmlNameShift >= 8 * sizeof(size_t)
                              ? 0
                              : (size_t{1} << d->xmlNameShift) - 4;
      *length = std::min<size_t>(static_cast<size_t>(e[0] | (e[1] << 8)), room);
    }
    return reinterpret_cast<const char*>(e + 4);
  }
  // A byte-form kind has no fallback: the type-name pool holds plain names, which must not be
  // parsed as a form.
  if (r->xmlKind & cvl::XML_BYTE_FORM_BIT) return nullptr;
  const uint8_t* e = PoolEntry(d->typeNamePool, d->typeNameShift, r->nameNumber);
  return e ? reinterpret_cast<const char*>(e + 6) : nullptr;
}

// Needs fMap and fIndex set beforehand, since the record is found through them. The kind decides
// where the hash comes from: the type name alone, a stored form, or the XML name with its
// namespace.
void CvlType::initialize(CvlType* parent) {
  const InstanceSet* instance = fMap ? fMap->fInstance : nullptr;
  const EngineTypeRecord* r = TypeRecord(instance, fIndex);
  if (!r) throw CvlXMLException(static_cast<int16_t>(0));
  const CompiledMapData* d = instance->mapData;
  fXmlKind = r->xmlKind;
  // Tested before the byte-form bit, so kinds 0 to 2 use the engine's type name and no namespace.
  if (fXmlKind <= 2) {
    if (r->memberFlags & LVX_TYPE_CHAINED_MEMBERS) fFlags |= cvl::TYPE_CHAINED_MEMBERS;
    const uint8_t* e = PoolEntry(d->typeNamePool, d->typeNameShift, r->nameNumber);
    if (!e) throw CvlXMLException(static_cast<int16_t>(0));
    fNameHash = static_cast<uint32_t>(hash(reinterpret_cast<const char*>(e + 6)));
  } else if (fXmlKind & cvl::XML_BYTE_FORM_BIT) {
    size_t length = 0;
    const char* form = getXmlName(instance, fIndex, &length);
    std::string why;
    // The reader's cause is put in the exception text together with the type index. A null form
    // counts as success and leaves hash and flags as they were.
    if (!fromByteArray(reinterpret_cast<const uint8_t*>(form), length, &why))
      throw CvlXMLException(("stored form of type " + std::to_string(fIndex) + " refused: " + why).c_str(),
                            cvl::CODE_TYPE_ERRORS);
  } else {
    const char* name = getXmlName(instance, fIndex);
    if (!name) throw CvlXMLException(static_cast<int16_t>(0));
    // Namespace number 0: the type is in no namespace.
    const char* ns = nullptr;
    if (r->namespaceNumber != 0) {
      const uint8_t* e = PoolEntry(d->namespacePool, d->namespaceShift, r->namespaceNumber);
      if (!e) throw CvlXMLException(static_cast<int16_t>(0));
      ns = reinterpret_cast<const char*>(e + 4);
    }
    fNameHash = static_cast<uint32_t>(hash2(name, ns));
  }
  // Set last, so a throw above leaves the former parent in place.
  fParent = parent;
}

CvlString* CvlType::getName(int column) { return fMap ? fMap->getTypeName(fIndex, column) : nullptr; }

CvlString* CvlType::getNamespace(int column) { return fMap ? fMap->getNamespace(fNamespace, column) : nullptr; }

CvlString* CvlType::getPrefix() {
  // Prefixes are kept by the card, so there is none to find while no card is current.
  if (!fMap || !fMap->fCurrentCard) return nullptr;
  return fMap->fCurrentCard->getPrefix(fNamespace);
}

void CvlType::fromXMLString(const XMLCh* text, XercesDOMParser* parser) {
  if (!text || !parser) return;
  try {
    const XMLSize_t bytes = XMLString::stringLen(text) * sizeof(XMLCh);
    // The source reads the caller's text in place (false: not adopted), so the text must stay
    // alive until the parse is done. The byte count leaves out the terminator.
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(text), bytes, "XML_TYPE", false);
    static const XMLCh kUtf16[] = u"UTF-16";
    // The text is 16-bit in memory whatever its XML declaration may say, so the encoding is set
    // explicitly.
    source.setEncoding(kUtf16);
    parser->parse(source);
    DOMDocument* doc = parser->getDocument();
    DOMElement* root = doc ? doc->getDocumentElement() : nullptr;
    if (!root || !root->getAttributes() || root->getAttributes()->getLength() == 0) return;
    auto value = [root](const char16_t* name) -> const XMLCh* {
      const DOMAttr* a = root->getAttributeNode(name);
      const XMLCh* v = a ? a->getValue() : nullptr;
      // An empty attribute counts as absent, so the field it would fill keeps its value.
      return v && *v ? v : nullptr;
    };
    auto copyTo = [&value](const char16_t* name, XMLCh*& field) {
      if (const XMLCh* v = value(name)) {
        Release(field);
        // A copy is needed because the attribute's value belongs to the parser's document, which
        // can be released before the node.
        field = XMLString::replicate(v);
      }
    };
    copyTo(u"schemaName", fSchemaName);
    copyTo(u"namespace", fNamespaceText);
    copyTo(u"schemaType", fSchemaType);
    // The hash comes ready-made from the description and is not computed from schemaName. It is
    // parsed as signed: "-1" is stored as 0xFFFFFFFF.
    if (const XMLCh* v = value(u"key")) fNameHash = static_cast<uint32_t>(XMLString::parseInt(v));
    static const struct {
      const char16_t* name;
      uint16_t flag;
    } kFlags[] = {{u"mixed", cvl::TYPE_MIXED},          {u"abstract", cvl::TYPE_ABSTRACT},
                  {u"recursive", cvl::TYPE_RECURSIVE},  {u"formQualified", cvl::TYPE_FORM_QUALIFIED},
                  {u"nillable", cvl::TYPE_NILLABLE},    {u"substitutionGroup", cvl::TYPE_SUBSTITUTION_GROUP}};
    for (const auto& f : kFlags) {
      const XMLCh* v = value(f.name);
      // Flags are only ever added here; "false", "1" or a missing attribute leaves the bit as it
      // was.
      if (v && XMLString::equals(v, u"true")) fFlags |= f.flag;
    }
  } catch (...) {
    // A description that does not parse leaves the node as it was.
  }
}

uint16_t CvlType::toByteArray(uint8_t* buffer, uint16_t size, XMLTranscoder* bigEndian) {
  const uint16_t nameLen = FormLength(fSchemaName);
  const uint16_t nsLen = FormLength(fNamespaceText);
  const uint16_t typeLen = FormLength(fSchemaType);
  // The fixed 12 bytes are three length words (6), the hash (4) and the flags (2). A node with
  // only the schema name "ab" therefore takes 12 + 6 = 18 bytes.
  const uint32_t total = 12u + nameLen + nsLen + typeLen;
  // Checked before anything is written or released, so after a refusal the texts are still there
  // for another call with a larger buffer.
  if (!buffer || total > size) return 0;
  const bool big = bigEndian != nullptr;
  uint8_t* p = buffer;
  Put16(p, nameLen, big);
  PutText(p, fSchemaName, nameLen, bigEndian);
  // Once released, the text is gone from the node: a second call would write length 0 for it.
  Release(fSchemaName);
  Put16(p, nsLen, big);
  PutText(p, fNamespaceText, nsLen, bigEndian);
  Release(fNamespaceText);
  Put16(p, typeLen, big);
  PutText(p, fSchemaType, typeLen, bigEndian);
  Release(fSchemaType);
  Put32(p, fNameHash, big);
  Put16(p, fFlags, big);
  return static_cast<uint16_t>(total);
}

bool CvlType::fromByteArray(const uint8_t* form, size_t size, std::string* error) {
  if (!form) return true;
  // Every length is checked before the map is told anything, so a refused form leaves no trace.
  cvl::CvlFormReader in(form, size);
  uint16_t nameLen = 0, nsLen = 0, typeLen = 0;
  uint32_t nameHash = 0;
  uint16_t flags = 0;
  const uint8_t* name = nullptr;
  const uint8_t* ns = nullptr;
  // The order of the terms is the order of the fields in the form, and the chain stops at the
  // first one that fails, whose cause the reader then holds. The schema type is checked and
  // stepped over but not kept.
  const bool whole = in.word(nameLen, "name length") && (name = in.bytes(nameLen, "name")) != nullptr &&
                     in.word(nsLen, "namespace length") && (ns = in.bytes(nsLen, "namespace")) != nullptr &&
                     in.word(typeLen, "schema type length") && in.bytes(typeLen, "schema type") != nullptr &&
                     in.dword(nameHash, "name hash") && in.word(flags, "flags");
  if (!whole) {
    if (error) *error = in.error();
    return false;
  }
  // Without a map the name and namespace have nowhere to go, and just the hash and flags are taken
  // over.
  if (nameLen && fMap) fMap->setTypeName(fIndex, CvlString::copyOf(name, nameLen));
  if (nsLen && fMap) fNamespace = fMap->addNamespace(CvlString::copyOf(ns, nsLen));
  fNameHash = nameHash;
  // Replaces the flags as a whole, unlike fromXMLString, which adds bits to them.
  fFlags = flags;
  return true;
}
