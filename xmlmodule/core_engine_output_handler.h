// CoreEngineOutputHandler: the kind-2 handler: runs the engine's output traversal and forwards
// its events to a data service.
#pragma once

#include "lvx/data_service_handler.h"
#include "xmlmodule/core_engine_handler.h"

class CoreEngineOutputHandler : public CoreEngineHandler {
 public:
  CoreEngineOutputHandler(tagExitParamStruct* exit, CvlMap* map);
  ~CoreEngineOutputHandler() override;

  void initialize(tagExitParamStruct* exit) override;
  // Binds a C service (its context and event callbacks). 0 on success.
  int initialize(tagExternalDataServiceHandler* service);
  // Runs the engine's output traversal; returns its result.
  int traverseOutput();

  tagExternalDataServiceHandler fService;  // the service's callbacks as bound
};
