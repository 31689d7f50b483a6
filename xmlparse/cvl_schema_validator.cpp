#include "xmlparse/cvl_schema_validator.h"

#include "xmlparse/cvl_sax_parser.h"

#include <xercesc/validators/schema/ComplexTypeInfo.hpp>
#include <xercesc/validators/schema/SchemaElementDecl.hpp>
#include <xercesc/validators/schema/SchemaSymbols.hpp>

using namespace xercesc;

CvlSchemaValidator::CvlSchemaValidator(XMLErrorReporter* errReporter, MemoryManager* manager)
    : SchemaValidator(errReporter, manager) {}

CvlSchemaValidator::~CvlSchemaValidator() = default;

bool CvlSchemaValidator::checkContent(XMLElementDecl* const elemDecl, QName** const children, XMLSize_t childCount,
                                      XMLSize_t* indexFailingChild) {
  if (fParser && fParser->identityUnsettled()) fParser->settleIdentityChecking();
  // Elements with children are the common case: they need no look at the declaration.
  auto* decl = childCount == 0 && elemDecl && elemDecl->getObjectType() == XMLElementDecl::Schema
                   ? static_cast<SchemaElementDecl*>(elemDecl)
                   : nullptr;
  if (decl && (decl->getMiscFlags() & SchemaSymbols::XSD_NILLABLE) && !decl->getDefaultValue()) {
    const ComplexTypeInfo* type = getCurrentTypeInfo();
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
