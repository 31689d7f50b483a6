/*
 * Prepares the XML card handler for an exit block; the markup reset comes last because it compares
 * against the map's current card.
 */
#include "xmlmodule/core_engine_xsd_handler.h"

#include "xmlmodule/cvl_map.h"
#include "xmlmodule/module_status.h"
#include "xmlmodule/xml_kinds.h"

CoreEngineXSDHandler::CoreEngineXSDHandler(tagExitParamStruct* exit, CvlMap* map) : CoreEngineHandler(exit, map), fDocumentHandler(nullptr) {}

CoreEngineXSDHandler::~CoreEngineXSDHandler() = default;

void CoreEngineXSDHandler::initialize(tagExitParamStruct* exit) {
  CoreEngineHandler::initialize(exit);
  fMap->initialize(fParserInfo);
  resetMarkupForCard();
}
