#include "xmlparse/cvl_sax_parser.h"

using namespace xercesc;

CvlSAXParser::CvlSAXParser(XMLValidator* valToAdopt, MemoryManager* manager, XMLGrammarPool* gramPool,
                           CvlXMLDocumentHandlerImpl* handler)
    : SAXParser(valToAdopt, manager, gramPool),
      fDocHandlerImpl(handler),
      fOffsetScanner(this, handler),
      fResolver(handler) {
  installAdvDocHandler(&fOffsetScanner);
  fSecurity.setEntityExpansionLimit(kEntityExpansionLimit);
  setSecurityManager(&fSecurity);
  // Nothing is fetched by Xerces-C itself (its build would follow http URLs): every entity,
  // DTD and schema document goes through the card's resolver.
  setDisableDefaultEntityResolution(true);
  setXMLEntityResolver(&fResolver);
}

CvlSAXParser::~CvlSAXParser() = default;
