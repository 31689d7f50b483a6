// CoreEngineXSDHandler: the kind-0 handler of XML cards: the validating parse of an input card
// and the markup of output items.
#pragma once

#include "xmlmodule/core_engine_handler.h"

class CoreEngineXSDHandler : public CoreEngineHandler {
 public:
  CoreEngineXSDHandler(tagExitParamStruct* exit, CvlMap* map);
  ~CoreEngineXSDHandler() override;

  void initialize(tagExitParamStruct* exit) override;

  // Validates the current input card; the outcome lands in the exit block.
  void validateInput();
  // Output markup of the current item or group (the parser info's itemType).
  void handleGroupStart();
  void handleItemData();
  int handleGroupEnd();
  void getXmlSyntax();
};
