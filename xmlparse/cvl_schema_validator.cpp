/*
 * Answers the scanner's validation calls in one of two ways: through the inherited schema
 * validation, or through a DTD validator held inside. setGrammar records which one is in use from
 * the type of the grammar it is given, and the other overrides read that flag, so a change of
 * grammar in mid-document redirects the calls that follow. On the schema path checkContent
 * prepares an empty nillable element before the inherited check runs. reset puts the object back
 * on the schema path.
 */
#include "xmlparse/cvl_schema_validator.h"

#include "xmlparse/cvl_sax_parser.h"

#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/validators/common/Grammar.hpp>
#include <xercesc/validators/schema/ComplexTypeInfo.hpp>
#include <xercesc/validators/schema/SchemaElementDecl.hpp>
#include <xercesc/validators/schema/SchemaSymbols.hpp>

using namespace xercesc;

CvlSchemaValidator::CvlSchemaValidator(XMLErrorReporter* errReporter, MemoryManager* manager)
    : SchemaValidator(errReporter, manager) {}

CvlSchemaValidator::~CvlSchemaValidator() = default;

DTDValidator& CvlSchemaValidator::dtd() {
  if (!fDtd) {
    // Made on first need (most cards never leave their schema grammars), linked as the scanner
    // linked this one; its reports go where the scanner's go.
    fDtd = std::make_unique<DTDValidator>();
    XMLScanner* scanner = getScanner();
    fDtd->setScannerInfo(scanner, getReaderMgr(), getBufMgr());
    if (scanner) fDtd->setErrorReporter(scanner->getErrorReporter());
  }
  return *fDtd;
}

bool CvlSchemaValidator::checkContent(XMLElementDecl* const elemDecl, QName** const children, XMLSize_t childCount,
                                      XMLSize_t* indexFailingChild) {
  // Comes before the choice of validator, so an element checked by the DTD side settles identity
  // checking as well.
  if (fParser && fParser->identityUnsettled()) fParser->settleIdentityChecking();
  if (fDtdInUse) return dtd().checkContent(elemDecl, children, childCount, indexFailingChild);
  // Elements with children are the common case: they need no look at the declaration.
  auto* decl = childCount == 0 && elemDecl && elemDecl->getObjectType() == XMLElementDecl::Schema
                   ? static_cast<SchemaElementDecl*>(elemDecl)
                   : nullptr;
  // An empty element declared as a nillable integer has no children and a null or empty value, so
  // it is marked nil; with the text 12 it goes to the inherited check unchanged.
  if (decl && (decl->getMiscFlags() & SchemaSymbols::XSD_NILLABLE) && !decl->getDefaultValue()) {
    const ComplexTypeInfo* type = getCurrentTypeInfo();
    // The type in force for the element goes first; the declaration's own model serves when there
    // is none.
    const int model = type ? type->getContentType() : decl->getModelType();
    const XMLCh* value = getNormalizedValue();
    if ((model == SchemaElementDecl::Simple || model == SchemaElementDecl::Any) && (!value || !*value)) {
      // Xerces-C validates the empty text against the simple type. Marking the element nil makes
      // its own check accept empty content without a default, and validate nothing else.
      setNillable(true);
    }
  }
  return SchemaValidator::checkContent(elemDecl, children, childCount, indexFailingChild);
}

void CvlSchemaValidator::faultInAttr(XMLAttr& toFill, const XMLAttDef& attDef) const {
  // Being const, this cannot call dtd() to make the validator, so it tests the pointer too;
  // setGrammar makes it whenever it raises the flag.
  if (fDtdInUse && fDtd)
    fDtd->faultInAttr(toFill, attDef);
  else
    SchemaValidator::faultInAttr(toFill, attDef);
}

void CvlSchemaValidator::preContentValidation(bool reuseGrammar, bool validateDefAttr) {
  if (fDtdInUse)
    dtd().preContentValidation(reuseGrammar, validateDefAttr);
  else
    SchemaValidator::preContentValidation(reuseGrammar, validateDefAttr);
}

void CvlSchemaValidator::postParseValidation() {
  if (fDtdInUse)
    dtd().postParseValidation();
  else
    SchemaValidator::postParseValidation();
}

void CvlSchemaValidator::reset() {
  SchemaValidator::reset();
  fDtdAnswered = true;
  if (fDtd) fDtd->reset();
  fDtdInUse = false;
}

void CvlSchemaValidator::validateAttrValue(const XMLAttDef* attDef, const XMLCh* const attrValue, bool preValidation,
                                           const XMLElementDecl* elemDecl) {
  if (fDtdInUse)
    dtd().validateAttrValue(attDef, attrValue, preValidation, elemDecl);
  else
    SchemaValidator::validateAttrValue(attDef, attrValue, preValidation, elemDecl);
}

void CvlSchemaValidator::validateElement(const XMLElementDecl* elemDef) {
  if (fDtdInUse)
    dtd().validateElement(elemDef);
  else
    SchemaValidator::validateElement(elemDef);
}

Grammar* CvlSchemaValidator::getGrammar() const {
  return fDtdInUse && fDtd ? fDtd->getGrammar() : SchemaValidator::getGrammar();
}

void CvlSchemaValidator::setGrammar(Grammar* aGrammar) {
  // A null grammar counts as the schema side. The first DTD grammar makes the DTD validator,
  // through dtd() below.
  fDtdInUse = aGrammar && aGrammar->getGrammarType() == Grammar::DTDGrammarType;
  if (fDtdInUse)
    dtd().setGrammar(aGrammar);
  else
    SchemaValidator::setGrammar(aGrammar);
}
