#include "xmlparse/cvl_sax_parser.h"

#include <xercesc/internal/XMLScanner.hpp>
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
      fIdentityUnsettled(false) {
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
