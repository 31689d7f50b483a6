// CoreEngineOutputHandler: the kind-2 handler: runs the engine's output traversal and forwards
// its events to a data service. On the C route, events are filtered by the kind of the engine's
// current item, and the first element with a prefix also receives the card's namespace
// declarations, each as an element of its own with the URI as its character data.
#pragma once

#include <cstdint>

#include "lvx/data_service_handler.h"
#include "xmlmodule/core_engine_handler.h"

class CoreEngineOutputHandler : public CoreEngineHandler {
 public:
  CoreEngineOutputHandler(tagExitParamStruct* exit, CvlMap* map);
  ~CoreEngineOutputHandler() override;

  void initialize(tagExitParamStruct* exit) override;
  // Binds a C service (its context and seven event callbacks; its traversal slot is not kept).
  // 0 on success.
  int initialize(tagExternalDataServiceHandler* service);
  // Runs the engine's output traversal with the forwarding block; returns the engine's result.
  int traverseOutput();

  // Events reaching a service without a C callback for them. No Java service is bound to this
  // route yet: they answer 0.
  int javaEvent(int event);

  // Forwards a start or end of element with the C callbacks, filtered by the item's kind.
  int forwardStartElement(tagExternalDataServiceHandler* block, tagXDSItemInformation* item);
  int forwardEndElement(tagExternalDataServiceHandler* block, tagXDSItemInformation* item);

  tagExternalDataServiceHandler fService;  // the service's callbacks as bound
  uint16_t fDeclaredLevel;  // output level of the element that got the declarations; 0 none
};
