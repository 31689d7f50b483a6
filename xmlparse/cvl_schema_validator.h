// CvlSchemaValidator: Xerces-C's schema validator with one difference: an element declared
// nillable, without a default value, whose content is empty (no children, no text) is accepted
// without validating the empty text against its simple type. So an empty nillable integer or date
// element, without xsi:nil, is no datatype error.
//
// At the end of each element it also lets its parser settle whether identity constraints need
// checking, once a schema may have come in (see CvlSAXParser::schemaMayHaveLoaded).
#pragma once

#include <xercesc/validators/schema/SchemaValidator.hpp>

class CvlSAXParser;

class CvlSchemaValidator : public xercesc::SchemaValidator {
 public:
  explicit CvlSchemaValidator(xercesc::XMLErrorReporter* errReporter = nullptr,
                              xercesc::MemoryManager* manager = xercesc::XMLPlatformUtils::fgMemoryManager);
  ~CvlSchemaValidator() override;

  bool checkContent(xercesc::XMLElementDecl* const elemDecl, xercesc::QName** const children, XMLSize_t childCount,
                    XMLSize_t* indexFailingChild) override;

  // The parser this validator checks for (not owned; may be null).
  void setParser(CvlSAXParser* parser) { fParser = parser; }

 private:
  CvlSAXParser* fParser = nullptr;
};
