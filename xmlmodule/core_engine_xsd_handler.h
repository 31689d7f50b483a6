// CoreEngineXSDHandler: the kind-0 handler of XML cards: the validating parse of an input card
// and the markup of output items.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "xmlmodule/core_engine_handler.h"
#include "xmlmodule/cvl_markup_escapes.h"

class CvlCard;
class CvlType;

class CvlXMLDocumentHandlerImpl;

// Final: the instance mapper's calls per event bind directly, without the virtual dispatch.
class CoreEngineXSDHandler final : public CoreEngineHandler {
 public:
  CoreEngineXSDHandler(tagExitParamStruct* exit, CvlMap* map);
  ~CoreEngineXSDHandler() override;

  void initialize(tagExitParamStruct* exit) override;

  // Validates the current input card; the outcome lands in the exit block. The validation side
  // (validateInput, beginObject, endObject, setActualContent) is built with the parse, in
  // xmlparse/core_engine_xsd_validation.cpp.
  void validateInput();
  // Open and close the engine object of a type occurrence, with offsets chosen by its XML kind
  // from the running instance mapper.
  void beginObject(unsigned short typeIndex) override;
  void endObject(unsigned short typeIndex) override;
  // beginObject and endObject of an occurrence with nothing inside (an attribute's value), in one
  // call.
  void beginAndEndObject(unsigned short typeIndex);
  // Hands a value to the engine; returns the engine's content record.
  void* setActualContent(const uint8_t* data, uint32_t length);
  // Output markup of the current item or group (the parser info's itemType).
  void handleGroupStart();
  void handleItemData();
  int handleGroupEnd();
  void getXmlSyntax();

  // Output markup state (core_engine_xsd_markup.cpp). The owner is the type whose start tag
  // carried the card's namespace declarations, until its group ends (not a group of the same
  // type nested in it: fOwnerNesting counts those still open); all are reset per card.
  uint16_t fNamespaceOwner = 0;
  uint32_t fOwnerNesting = 0;
  bool fNewlinePending = false;
  CvlCard* fMarkupCard = nullptr;
  std::map<int, std::unique_ptr<CvlMarkupEscapes>> fEscapes;  // by transcoder column
  // The bytes of the XML declaration the card holds so far (column 1), from its start until its
  // end, where it is written again in the card's encoding when that encoding writes it otherwise.
  std::string fDeclaration;
  bool fInDeclaration = false;

 private:
  void resetMarkupForCard();
  void formatData(const uint8_t* value, const uint32_t* valueLength, uint8_t* out, uint32_t* outLength, int column);
  // Moves the engine's output position back by the length of ">" in the column (also off the
  // declaration's bytes while one is written).
  void moveOutputBack(int column);
  void moveOutputBackBy(uint32_t amount);
  // At the declaration's end: the declaration in the card's own column, with a byte-order mark
  // where the encoding needs one, when that differs from what the card holds.
  bool declarationRewritten(int column, std::string& bytes);

 public:
  CvlXMLDocumentHandlerImpl* fDocumentHandler;  // the running parse's instance mapper, or null
};
