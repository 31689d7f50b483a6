#include "xmlmodule/core_engine_input_handler.h"

#include <cstring>

#include "xmlmodule/cvl_map.h"

CoreEngineInputHandler::CoreEngineInputHandler(tagExitParamStruct* exit, CvlMap* map) : CoreEngineHandler(exit, map) {
  memset(&fInputBlock, 0, sizeof fInputBlock);
}

CoreEngineInputHandler::~CoreEngineInputHandler() = default;

void CoreEngineInputHandler::initialize(tagExitParamStruct* exit) {
  CoreEngineHandler::initialize(exit);
  fMap->initialize(fParserInfo);
}

int CoreEngineInputHandler::initialize(tagExternalDataServiceHandler* service) {
  fInputBlock.instance = fParserInfo ? fParserInfo->instance : nullptr;
  fInputBlock.exitParams = fExitParams;
  fInputBlock.userContext = service ? service->userContext : nullptr;
  fInputBlock.traverseInputFn = service ? service->traverseInputFn : nullptr;
  return 0;
}

int CoreEngineInputHandler::traverseInput() {
  if (!fInputBlock.traverseInputFn) return -1;
  return fInputBlock.traverseInputFn(&fInputBlock);
}

// The mapping of pushed events onto the card's type tree is built with the data-service input
// road; these accept the events of a card that has a root type.
int CoreEngineInputHandler::startDocument() {
  return fMap->fCurrentCard && fMap->fCurrentCard->fRootType ? 0 : -1;
}
void CoreEngineInputHandler::endDocument() {}
int CoreEngineInputHandler::startElement(const char*, const char*) { return 0; }
int CoreEngineInputHandler::endElement(const char*, const char*) { return 0; }
int CoreEngineInputHandler::docCharacters(const char*, int) { return 0; }
