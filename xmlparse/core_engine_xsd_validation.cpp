// The validation side of the XML card handler: the validating parse of an input card and the
// begin- and end-object calls on the engine for every type occurrence the instance mapper reports,
// with byte offsets chosen by the type's XML kind.
#include <memory>

#include "lvx/ext_parser_info.h"
#include "xmlmodule/core_engine_xsd_handler.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_tx.h"
#include "xmlmodule/cvl_type.h"
#include "xmlmodule/xml_kinds.h"
#include "xmlparse/cvl_xml_document_handler_impl.h"
#include "xmlparse/cvl_xml_logger.h"

using namespace cvl;

void CoreEngineXSDHandler::validateInput() {
  std::unique_ptr<CvlXMLDocumentHandlerImpl> mapper(new CvlXMLDocumentHandlerImpl(this));
  fDocumentHandler = mapper.get();
  try {
    mapper->parse();
  } catch (...) {
    fDocumentHandler = nullptr;
    throw;
  }
  fDocumentHandler = nullptr;
}

namespace {

bool StartsAtTag(uint16_t kind) {
  return kind == XML_DOCUMENT || kind == XML_DOCUMENT2 || kind == XML_ELEMENT ||
         (kind >= XML_PCDATA && kind <= XML_COMPLEXCONTENT) || kind == XML_BODY ||
         (kind >= XML_GROUP && kind <= XML_SEQUENCE) || kind == XML_KIND_296;
}

}  // namespace

void CoreEngineXSDHandler::beginObject(unsigned short typeIndex) {
  CvlType* t = fMap ? fMap->getType(typeIndex) : nullptr;
  CvlXMLDocumentHandlerImpl* m = fDocumentHandler;
  if (!t || !m || !fParserInfo) return;
  const bool members = (t->fFlags & TYPE_HAS_MEMBERS) != 0;
  int present = 1;
  const uint16_t kind = t->fXmlKind;
  // Kinds that open no occurrence here report the one already open (if any).
  CvlTx* tx;
  if (StartsAtTag(kind)) {
    tx = t->fOccurrences.emplace(members ? m->fTagStart : m->fContentStart, 0, 0);
  } else if (kind == XML_ATTRIBUTE || kind == XML_ENCODING) {
    tx = members ? t->fOccurrences.emplace(m->fTagStart, 0, 0) : t->fOccurrences.top();
  } else if (kind == XML_WILDCARD) {
    tx = t->fOccurrences.emplace(m->fTagStart, 0, 0);
  } else if (kind == XML_FLOATING) {
    tx = members ? t->fOccurrences.top() : t->fOccurrences.emplace(m->fContentStart, 0, 0);
    present = 0;
  } else {
    tx = t->fOccurrences.top();
  }
  const int32_t start = tx ? static_cast<int32_t>(tx->fStart) : -1;
  const uint32_t id = fParserInfo->validation.beginObjectFn
                          ? fParserInfo->validation.beginObjectFn(&fParserInfo->context, t->fIndex, start, present)
                          : 0;
  if (tx) tx->fObjectId = id;
  t->fLevel = static_cast<uint16_t>(id >> 24);
  ++t->fOccurrenceCount;
}

void CoreEngineXSDHandler::endObject(unsigned short typeIndex) {
  CvlType* t = fMap ? fMap->getType(typeIndex) : nullptr;
  CvlXMLDocumentHandlerImpl* m = fDocumentHandler;
  if (!t || !m || !fParserInfo) return;
  const bool members = (t->fFlags & TYPE_HAS_MEMBERS) != 0;
  const uint16_t kind = t->fXmlKind;
  CvlTx* tx = t->fOccurrences.top();
  if (tx) {
    if (kind == XML_DOCUMENT || kind == XML_DOCUMENT2 || kind == XML_ATTRIBUTE || kind == XML_ENCODING) {
      if (members) tx->fEnd = m->fEndTagEnd;
    } else if (kind == XML_ELEMENT || (kind >= XML_PCDATA && kind <= XML_COMPLEXCONTENT) || kind == XML_BODY ||
               (kind >= XML_GROUP && kind <= XML_KIND_296)) {
      tx->fEnd = m->fEndTagStart;
    }
  }
  if (members && t->fChildren) {
    // A size of the vector's own type lets the compiler drop the per-member bounds check.
    xercesc::RefVectorOf<CvlType>& children = *t->fChildren;
    for (XMLSize_t i = 0, n = children.size(); i < n; ++i)
      if (CvlType* c = children.elementAt(i)) c->fOccurrenceCount = 0;
  }
  const uint32_t id = tx ? tx->fObjectId : static_cast<uint32_t>(-1);
  if (id == 0 && (kind == XML_CHOICE || kind == XML_SEQUENCE)) return;
  CvlXMLLogger::logObject(m->fLogger, t);
  const int32_t length = tx ? static_cast<int32_t>(tx->fEnd - tx->fStart) : 0;
  if (fParserInfo->validation.endObjectFn) fParserInfo->validation.endObjectFn(&fParserInfo->context, id, length, 1);
}

void* CoreEngineXSDHandler::setActualContent(const uint8_t* data, uint32_t length) {
  if (!fParserInfo || !fParserInfo->validation.setContentFn) return nullptr;
  return fParserInfo->validation.setContentFn(&fParserInfo->context, data, 0, length, 0, 0);
}

// Both steps are compiled into this one body.
[[gnu::flatten]] void CoreEngineXSDHandler::beginAndEndObject(unsigned short typeIndex) {
  beginObject(typeIndex);
  endObject(typeIndex);
}
