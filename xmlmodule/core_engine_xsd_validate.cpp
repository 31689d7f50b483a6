// The validating parse of an input card. The parse itself (scanner, validator, instance mapper)
// belongs in xmlparse/, which defines validateInput there and retires this file; until then a
// card that asks for validation gets the module's unexpected-parser-error code.
#include "xmlmodule/core_engine_xsd_handler.h"
#include "xmlmodule/module_status.h"

void CoreEngineXSDHandler::validateInput() { cvl::WriteStatus(fExitParams, cvl::CODE_UNEXPECTED); }
