#include "xmlmodule/core_engine_output_handler.h"

#include <cstring>

#include "xmlmodule/cvl_map.h"

CoreEngineOutputHandler::CoreEngineOutputHandler(tagExitParamStruct* exit, CvlMap* map)
    : CoreEngineHandler(exit, map) {
  memset(&fService, 0, sizeof fService);
}

CoreEngineOutputHandler::~CoreEngineOutputHandler() = default;

void CoreEngineOutputHandler::initialize(tagExitParamStruct* exit) {
  CoreEngineHandler::initialize(exit);
  fMap->initialize(fParserInfo);
}

int CoreEngineOutputHandler::initialize(tagExternalDataServiceHandler* service) {
  if (service)
    fService = *service;
  else
    memset(&fService, 0, sizeof fService);
  return 0;
}

// The engine walks the output card and calls the service's event callbacks directly; the
// forwarding that filters events by kind is built with the data-service output road.
int CoreEngineOutputHandler::traverseOutput() {
  if (!fParserInfo || !fParserInfo->validation.traverseOutputFn) return -1;
  tagExternalDataServiceHandler block = fService;
  block.instance = fParserInfo->instance;
  block.exitParams = fExitParams;
  block.traverseInputFn = nullptr;
  return fParserInfo->validation.traverseOutputFn(&block);
}
