// An instance mapper that records, at every start and end tag, the offsets the scanner left in
// its fields (and the attribute records' value offsets) instead of mapping the document, so the
// scanner's offsets can be checked on their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <xercesc/framework/XMLAttr.hpp>

#include "tests/xmlparse/card_harness.h"
#include "xmlmodule/core_engine_xsd_handler.h"
#include "xmlmodule/cvl_map.h"
#include "xmlparse/cvl_xml_attr.h"
#include "xmlparse/cvl_xml_document_handler_impl.h"

namespace lvx::testing {

struct TagRecord {
  char kind;  // 'S' start tag, 'E' end tag
  uint32_t tagStart, attrStart, contentStart, endTagStart, endTagEnd;
  std::vector<std::pair<uint32_t, uint32_t>> values;  // attribute value offsets
};

class RecordingMapper : public CvlXMLDocumentHandlerImpl {
 public:
  using CvlXMLDocumentHandlerImpl::CvlXMLDocumentHandlerImpl;
  void startDocument() override {}
  void endDocument() override {}
  void docCharacters(const XMLCh* const, const XMLSize_t, const bool) override {}
  void startElement(const xercesc::XMLElementDecl&, const unsigned int, const XMLCh* const,
                    const xercesc::RefVectorOf<xercesc::XMLAttr>& attrs, const XMLSize_t count, const bool,
                    const bool) override {
    TagRecord r{'S', fTagStart, fAttrStart, fContentStart, 0, 0, {}};
    for (XMLSize_t i = 0; i < count; ++i) {
      auto* a = static_cast<const CvlXMLAttr*>(attrs.elementAt(i));
      r.values.emplace_back(a->fValueStart, a->fValueEnd);
    }
    tags.push_back(r);
  }
  void endElement(const xercesc::XMLElementDecl&, const unsigned int, const bool, const XMLCh* const) override {
    tags.push_back(TagRecord{'E', 0, 0, 0, fEndTagStart, fEndTagEnd, {}});
  }
  std::vector<TagRecord> tags;
};

// Parses data as the card of a one-element tree and returns what the scanner recorded, with the
// exit block's outcome.
struct ScanResult {
  std::vector<TagRecord> tags;
  int rc;
  std::string message, detail;
  int32_t unitSize;
  uint32_t xmlDeclEnd;
};

inline ScanResult Scan(const std::string& data, uint32_t base = 0, uint32_t chunk = 0) {
  CardHarness h("type element r xml=r\n");
  tagExitParamStruct* exit = h.Card(data, 0, base);
  h.chunk = chunk;
  CvlMap map(h.instance());
  auto* handler = static_cast<CoreEngineXSDHandler*>(map.getCoreEngineHandler(exit, 0));
  RecordingMapper mapper(handler);
  handler->fDocumentHandler = &mapper;
  mapper.parse();
  handler->fDocumentHandler = nullptr;
  ScanResult r{mapper.tags, exit->lRC, exit->szMessage,
               exit->pOutData ? std::string(static_cast<char*>(exit->pOutData), exit->dwOutLen) : std::string(),
               mapper.fUnitSize, mapper.fXmlDeclEnd};
  free(exit->pOutData);
  exit->pOutData = nullptr;
  return r;
}

}  // namespace lvx::testing
