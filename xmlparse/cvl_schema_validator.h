// CvlSchemaValidator: Xerces-C's schema validator with one difference: an element declared
// nillable, without a default value, whose content is empty (no children, no text) is accepted
// without validating the empty text against its simple type. So an empty nillable integer or date
// element, without xsi:nil, is no datatype error.
//
// It is the only validator of its parse. Xerces-C's scanner switches to the document's DTD
// grammar (empty without a DOCTYPE) for an element of a namespace that has no schema grammar,
// such as the content a lax wildcard or anyType lets in, and refuses to go on with a validator
// that handles no DTD. So this one answers for both: while the DTD grammar is in use every step
// goes to a DTD validator of its own, with the same scanner and error reporting.
//
// At the end of each element it also lets its parser settle whether identity constraints need
// checking, once a schema may have come in (see CvlSAXParser::schemaMayHaveLoaded).
#pragma once

#include <memory>

#include <xercesc/validators/DTD/DTDValidator.hpp>
#include <xercesc/validators/schema/SchemaValidator.hpp>

class CvlSAXParser;

class CvlSchemaValidator : public xercesc::SchemaValidator {
 public:
  explicit CvlSchemaValidator(xercesc::XMLErrorReporter* errReporter = nullptr,
                              xercesc::MemoryManager* manager = xercesc::XMLPlatformUtils::fgMemoryManager);
  ~CvlSchemaValidator() override;

  bool checkContent(xercesc::XMLElementDecl* const elemDecl, xercesc::QName** const children, XMLSize_t childCount,
                    XMLSize_t* indexFailingChild) override;
  void faultInAttr(xercesc::XMLAttr& toFill, const xercesc::XMLAttDef& attDef) const override;
  void preContentValidation(bool reuseGrammar, bool validateDefAttr = false) override;
  void postParseValidation() override;
  void reset() override;
  void validateAttrValue(const xercesc::XMLAttDef* attDef, const XMLCh* const attrValue, bool preValidation = false,
                         const xercesc::XMLElementDecl* elemDecl = nullptr) override;
  void validateElement(const xercesc::XMLElementDecl* elemDef) override;
  xercesc::Grammar* getGrammar() const override;
  void setGrammar(xercesc::Grammar* aGrammar) override;
  // Xerces-C's scanner asks at the start of a parse, before it resets the validator, and sets
  // one up as a schema validator (its grammars, its settings) only when it handles no DTD: the
  // answer is no until that reset, and yes for the rest of the parse, where the scanner asks
  // again before it switches to the DTD grammar. A validator serves one parse.
  bool handlesDTD() const override { return fDtdAnswered; }

  // The parser this validator checks for (not owned; may be null).
  void setParser(CvlSAXParser* parser) { fParser = parser; }

 private:
  xercesc::DTDValidator& dtd();

  CvlSAXParser* fParser = nullptr;
  std::unique_ptr<xercesc::DTDValidator> fDtd;
  bool fDtdInUse = false;
  bool fDtdAnswered = false;
};
