#include "xmlparse/cvl_sax_parser.h"

#include "xmlparse/cvl_xml_document_handler_impl.h"
#include "xmlparse/cvl_xml_verification_handler.h"
#include "xmlmodule/cvl_xml_exception.h"

#include <cstdio>

#include <xercesc/framework/XMLErrorCodes.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>
#include <xercesc/validators/common/GrammarResolver.hpp>
#include <xercesc/validators/schema/ComplexTypeInfo.hpp>
#include <xercesc/validators/schema/SchemaElementDecl.hpp>
#include <xercesc/validators/schema/SchemaGrammar.hpp>

using namespace xercesc;

CvlSAXParser::CvlSAXParser(XMLValidator* valToAdopt, MemoryManager* manager, XMLGrammarPool* gramPool,
                           CvlXMLDocumentHandlerImpl* handler)
    : SAXParser(valToAdopt, manager, gramPool),
      fDocHandlerImpl(handler),
      fOffsetScanner(this, handler),
      fResolver(handler),
      fReferencesFrom(0),
      fSubsetFrom(0),
      fInInternalSubset(false),
      fEntitiesDeclared(false),
      fIdentityUnsettled(false) {
  // The offset-recording scanner takes the document events straight from Xerces-C's scanner:
  // the SAX parser's own handler (which would only pass them on, the parser having no SAX
  // document handler) is left out of the path of every event.
  xercesScanner().setDocHandler(&fOffsetScanner);
  // The DTD's events come here (the SAX parser takes them only for a DTD handler, and has none).
  xercesScanner().setDocTypeHandler(this);
  fSecurity.setEntityExpansionLimit(kEntityExpansionLimit);
  setSecurityManager(&fSecurity);
  // Nothing is fetched by Xerces-C itself (its build would follow http URLs): every entity,
  // DTD and schema document goes through the card's resolver.
  setDisableDefaultEntityResolution(true);
  setXMLEntityResolver(&fResolver);
}

CvlSAXParser::~CvlSAXParser() { fOffsetScanner.raw().countReferencesWith(nullptr); }

void CvlSAXParser::doctypeDecl(const DTDElementDecl& elemDecl, const XMLCh* const publicId, const XMLCh* const systemId,
                               const bool hasIntSubset, const bool hasExtSubset) {
  SAXParser::doctypeDecl(elemDecl, publicId, systemId, hasIntSubset, hasExtSubset);
  fReferencesFrom = fOffsetScanner.rawPosition();
}

void CvlSAXParser::startIntSubset() {
  SAXParser::startIntSubset();
  fSubsetFrom = fOffsetScanner.rawPosition();
  fInInternalSubset = true;
}

void CvlSAXParser::startAttList(const DTDElementDecl& elemDecl) {
  SAXParser::startAttList(elemDecl);
  // (Counted from the subset's start: an attribute list that a parameter entity's text holds
  // has its references there. References in entity values count too, an upper bound.)
  if (fInInternalSubset && fEntitiesDeclared) {
    fEntitiesDeclared = false;
    countReferencesFrom(fSubsetFrom);
  }
}

void CvlSAXParser::endIntSubset() {
  SAXParser::endIntSubset();
  fInInternalSubset = false;
  // The document's reader stands at the subset's ']'.
  fReferencesFrom = fOffsetScanner.rawPosition();
  countReferencesFrom(fReferencesFrom);
}

void CvlSAXParser::endExtSubset() {
  SAXParser::endExtSubset();
  // The card's DTD as the external subset starts the count itself, when it has been read.
  if (!fOffsetScanner.readingCardDtd()) countReferencesFrom(fReferencesFrom);
}

void CvlSAXParser::notationDecl(const XMLNotationDecl&, const bool) {}

void CvlSAXParser::entityDecl(const DTDEntityDecl& entityDecl, const bool isPEDecl, const bool isIgnored) {
  // (No DTD handler to tell of unparsed entities.)
  if (isPEDecl || isIgnored || entityDecl.isUnparsed()) return;
  fEntitiesDeclared = true;
  if (entityDecl.isExternal())
    fExpansion.declareExternal(entityDecl.getName(), fResolver.entitySize(entityDecl.getSystemId(), entityDecl.getBaseURI()));
  else
    fExpansion.declare(entityDecl.getName(), entityDecl.getValue(), entityDecl.getValueLen());
}

void CvlSAXParser::countReferencesFrom(uint32_t from) {
  CvlRawCardText& raw = fOffsetScanner.raw();
  const uint64_t budget = CvlEntityExpansion::budgetFor(fDocHandlerImpl ? fDocHandlerImpl->fDataSize : raw.size());
  raw.countReferencesWith(&fExpansion);
  fExpansion.start(raw, from, budget, [this, budget] {
    if (fDocHandlerImpl && fDocHandlerImpl->fVerificationHandler) {
      char text[200];
      snprintf(text, sizeof text,
               "SAXParseException, Fatal error: the document's entity references add more than %llu characters "
               "(four times the card and 256 KiB)",
               static_cast<unsigned long long>(budget));
      fDocHandlerImpl->fVerificationHandler->fExceptions->push(new CvlXMLException(text, -1));
      fDocHandlerImpl->fVerificationHandler->fHasErrors = true;
    }
    // Ends the scan as a fatal error does (Xerces-C's scanner stops at a thrown error code).
    throw XMLErrs::ExpectedEndOfTagX;
  });
}

namespace {

// Whether a schema grammar declares an identity constraint on any element: the element
// declarations of every scope, and the members of every complex type (a named group's elements
// copied into another type's scope are listed there).
bool DeclaresIdentityConstraints(const SchemaGrammar& grammar, MemoryManager* mm) {
  RefHash3KeysIdPoolEnumerator<SchemaElementDecl> decls = grammar.getElemEnumerator();
  while (decls.hasMoreElements())
    if (decls.nextElement().getIdentityConstraintCount()) return true;
  if (RefHashTableOf<ComplexTypeInfo>* types = grammar.getComplexTypeRegistry()) {
    RefHashTableOfEnumerator<ComplexTypeInfo> e(types, false, mm);
    while (e.hasMoreElements()) {
      const ComplexTypeInfo& type = e.nextElement();
      for (XMLSize_t i = 0; i < type.elementCount(); ++i)
        if (type.elementAt(i) && type.elementAt(i)->getIdentityConstraintCount()) return true;
    }
  }
  return false;
}

bool AnyDeclaresIdentityConstraints(RefHashTableOfEnumerator<Grammar> grammars, MemoryManager* mm) {
  while (grammars.hasMoreElements()) {
    const Grammar& g = grammars.nextElement();
    if (g.getGrammarType() == Grammar::SchemaGrammarType &&
        DeclaresIdentityConstraints(static_cast<const SchemaGrammar&>(g), mm))
      return true;
  }
  return false;
}

}  // namespace

void CvlSAXParser::schemaMayHaveLoaded() {
  fIdentityUnsettled = true;
  xercesScanner().setIdentityConstraintChecking(true);
}

void CvlSAXParser::settleIdentityChecking() {
  fIdentityUnsettled = false;
  GrammarResolver* resolver = grammars();
  if (!resolver) return;
  MemoryManager* mm = xercesScanner().getMemoryManager();
  const bool any = AnyDeclaresIdentityConstraints(resolver->getGrammarEnumerator(), mm) ||
                   AnyDeclaresIdentityConstraints(resolver->getReferencedGrammarEnumerator(), mm);
  xercesScanner().setIdentityConstraintChecking(any);
}
