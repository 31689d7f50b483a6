#include "xmlmodule/core_engine_xsd_handler.h"

#include "xmlmodule/cvl_map.h"
#include "xmlmodule/module_status.h"
#include "xmlmodule/xml_kinds.h"

CoreEngineXSDHandler::CoreEngineXSDHandler(tagExitParamStruct* exit, CvlMap* map) : CoreEngineHandler(exit, map), fDocumentHandler(nullptr) {}

CoreEngineXSDHandler::~CoreEngineXSDHandler() = default;

void CoreEngineXSDHandler::initialize(tagExitParamStruct* exit) {
  CoreEngineHandler::initialize(exit);
  fMap->initialize(fParserInfo);
}

// Output markup is written by the XML output road; until then nothing is written and every
// length stays as the engine preset it.
void CoreEngineXSDHandler::handleGroupStart() {}
void CoreEngineXSDHandler::handleItemData() {}
int CoreEngineXSDHandler::handleGroupEnd() {
  CvlType* t = fParserInfo ? fMap->getType(fParserInfo->itemType) : nullptr;
  return t && fMap->fCurrentCard ? t->fXmlKind : 0;
}
void CoreEngineXSDHandler::getXmlSyntax() {}
