// Output markup of the XML card handler (start and end tags, namespace declarations, escaped
// values). Not written yet: nothing is written and every length stays as the engine preset it;
// a group's end answers its type's XML kind.
#include "xmlmodule/core_engine_xsd_handler.h"
#include "xmlmodule/cvl_map.h"

void CoreEngineXSDHandler::handleGroupStart() {}
void CoreEngineXSDHandler::handleItemData() {}
int CoreEngineXSDHandler::handleGroupEnd() {
  CvlType* t = fParserInfo ? fMap->getType(fParserInfo->itemType) : nullptr;
  return t && fMap->fCurrentCard ? t->fXmlKind : 0;
}
void CoreEngineXSDHandler::getXmlSyntax() {}
