// CoreEngineInputHandler: the kind-1 handler: a data service pushes document events and the
// handler turns them into engine objects.
#pragma once

#include "lvx/data_service_handler.h"
#include "xmlmodule/core_engine_handler.h"

class CoreEngineInputHandler : public CoreEngineHandler {
 public:
  CoreEngineInputHandler(tagExitParamStruct* exit, CvlMap* map);
  ~CoreEngineInputHandler() override;

  void initialize(tagExitParamStruct* exit) override;
  // Binds a C service: keeps its context and traversal procedure. 0 on success.
  int initialize(tagExternalDataServiceHandler* service);
  // Asks the service to push the input document's events (on this thread). 0 on success.
  int traverseInput();

  int startDocument();
  void endDocument();
  int startElement(const char* name, const char* namespaceUri);
  int endElement(const char* name, const char* namespaceUri);
  int docCharacters(const char* data, int length);

  // The block handed to the service: instance, exit block, its context and traversal procedure.
  tagExternalDataServiceHandler fInputBlock;
};
