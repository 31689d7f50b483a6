// CoreEngineXSDHandler: the kind-0 handler of XML cards: the validating parse of an input card
// and the markup of output items.
#pragma once

#include <map>
#include <memory>

#include "xmlmodule/core_engine_handler.h"
#include "xmlmodule/cvl_markup_escapes.h"

class CvlCard;
class CvlType;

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

  // Output markup state (core_engine_xsd_markup.cpp). The owner is the type whose start tag
  // carried the card's namespace declarations, until its group ends; both are reset per card.
  uint16_t fNamespaceOwner = 0;
  bool fNewlinePending = false;
  CvlCard* fMarkupCard = nullptr;
  std::map<int, std::unique_ptr<CvlMarkupEscapes>> fEscapes;  // by transcoder column

 private:
  void resetMarkupForCard();
  void formatData(const uint8_t* value, const uint32_t* valueLength, uint8_t* out, uint32_t* outLength, int column);
  void moveOutputBack(int column);
};
