// CoreEngineOutputHandler: the kind-2 handler: runs the engine's output traversal and forwards
// its events to a data service. On the C route, events are filtered by the kind of the engine's
// current item, and the first element with a prefix also receives the card's namespace
// declarations, each as an element of its own with the URI as its character data.
#pragma once

#include <cstdint>

#include "lvx/data_service_handler.h"
#include "platform/qpi/qpi.h"
#include "xmlmodule/core_engine_handler.h"
#include "xmlmodule/java_route.h"

class CoreEngineOutputHandler : public CoreEngineHandler {
 public:
  CoreEngineOutputHandler(tagExitParamStruct* exit, CvlMap* map);
  ~CoreEngineOutputHandler() override;

  // Also hands the exit block's handle out to the output card's adapter (property 330) the
  // first time the handler serves that block for that card.
  void initialize(tagExitParamStruct* exit) override;
  // Binds a C service (its context and seven event callbacks; its traversal slot is not kept).
  // 0 on success. A Java route bound before is dropped.
  int initialize(tagExternalDataServiceHandler* service);
  // Binds a Java service (the handler owns the route); the C callbacks bound before are dropped,
  // so every event goes to the Java service.
  void bindJava(cvl::JavaOutputRoute* route);
  // Runs the engine's output traversal with the forwarding block; returns the engine's result.
  int traverseOutput();
  // The output card object, its adapter and the adapter's input stream (property 320) of the
  // current card: 0, or the first non-zero platform status (the objects found so far are kept).
  int findCardObjects();

  // Events reaching a service without a C callback for them: the Java service's answer, 0 when
  // none is bound.
  int javaEvent(cvl::XdsOutputEvent event, const tagXDSItemInformation* item, const char* data = nullptr,
                int length = 0, int flag = 0);

  // Forwards a start or end of element with the C callbacks, filtered by the item's kind.
  int forwardStartElement(tagExternalDataServiceHandler* block, tagXDSItemInformation* item);
  int forwardEndElement(tagExternalDataServiceHandler* block, tagXDSItemInformation* item);

  tagExternalDataServiceHandler fService;  // the service's callbacks as bound
  QPIOBJECT fCardObject;
  QPIOBJECT fAdapterObject;
  QPIOBJECT fStreamObject;
  uint16_t fDeclaredLevel;  // output level of the element that got the declarations; 0 none
  cvl::JavaOutputRoute* fJava;  // the bound Java service, or null

 private:
  // The 1-based number of the current card among the map's output cards.
  uint32_t outputCardNumber() const;
  void publishHandle();
  const tagExitParamStruct* fPublishedExit;  // block and card whose handle was last handed out
  uint16_t fPublishedSlot;
};
