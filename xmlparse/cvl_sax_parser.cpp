#include "xmlparse/cvl_sax_parser.h"

#include <xercesc/internal/XMLScanner.hpp>

using namespace xercesc;

CvlSAXParser::CvlSAXParser(XMLValidator* valToAdopt, MemoryManager* manager, XMLGrammarPool* gramPool,
                           CvlXMLDocumentHandlerImpl* handler)
    : SAXParser(valToAdopt, manager, gramPool),
      fDocHandlerImpl(handler),
      fOffsetScanner(this, handler),
      fResolver(handler) {
  // The offset-recording scanner takes the document events straight from Xerces-C's scanner:
  // the SAX parser's own handler (which would only pass them on, the parser having no SAX
  // document handler) is left out of the path of every event.
  xercesScanner().setDocHandler(&fOffsetScanner);
  fSecurity.setEntityExpansionLimit(kEntityExpansionLimit);
  setSecurityManager(&fSecurity);
  // Nothing is fetched by Xerces-C itself (its build would follow http URLs): every entity,
  // DTD and schema document goes through the card's resolver.
  setDisableDefaultEntityResolution(true);
  setXMLEntityResolver(&fResolver);
}

CvlSAXParser::~CvlSAXParser() = default;
