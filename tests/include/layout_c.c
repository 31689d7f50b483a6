/* Compiles every shared header as C11 (their static asserts run here) and reports offsets to the
 * C++ test, so that both languages are seen to agree on each layout. */
#include "all_headers.h"
#include "layout_c.h"

/* Stringizing joins type and member into one key, such as "CARDINFO.szSchemaLocation". The C++
   test looks offsets up by this text, so both files must spell type and member alike. */
#define ENTRY(T, f) {#T "." #f, offsetof(T, f)}

/* Holds the same members as kCppOffsets in layout_test.cpp; an addition on one side alone fails
   the count check there. Order is free, since the lookup goes by name. */
static const struct LayoutEntry kEntries[] = {
    ENTRY(tagExitParamStruct, pContext),
    ENTRY(tagExitParamStruct, lRC),
    ENTRY(tagExitParamStruct, szDataFile),
    ENTRY(tagExitParamStruct, pParserInfo),
    ENTRY(tagExitParamStruct, dwAdapterState2),
    ENTRY(tagExitParamStruct, pszMapPath),
    ENTRY(tagExitParamStruct, dwAdapterResult),
    ENTRY(IoCallbackTable, pIoState),
    ENTRY(IoCallbackTable, GetStringFromResource),
    ENTRY(CARDINFO, abRunBlock),
    ENTRY(CARDINFO, szSchemaLocation),
    ENTRY(CARDINFO, pAliasCopies),
    ENTRY(EXEOPTS, szWorkDir),
    ENTRY(EXEOPTS, wMapAdapterTrace),
    ENTRY(MapLoadOptions, dwCardCompanion),
    ENTRY(MapLoadOptions, hEngineAudit),
    ENTRY(TriggerCombo, pszWildText),
    ENTRY(TriggerCombo, wCard),
    ENTRY(TriggerEvent, pCombos),
    ENTRY(RmTriggerCallbacks, pfnMapStatus),
    ENTRY(tagExtParserInfo, validation),
    ENTRY(tagExtParserInfo, schemaLocation),
    ENTRY(tagExternalValidationInfo, tellFn),
    ENTRY(tagExternalDataServiceHandler, docCharactersFn),
    ENTRY(tagXDSItemInformation, typePrefix),
    ENTRY(InstanceSet, mapData),
    ENTRY(InstanceSet, cardInfos),
    ENTRY(InstanceSet, inputBuffer),
    ENTRY(InstanceSet, windowEnd),
    ENTRY(InstanceSet, cardSlotFlags),
    ENTRY(CompiledMapData, typeTable),
    ENTRY(CompiledMapData, namespaceShift),
    ENTRY(EngineTypeRecord, namespaceNumber),
    ENTRY(EngineCardRecord, cardFlags),
    ENTRY(EchoItem, wCardNo),
    ENTRY(EchoDescriptor, wCount),
};

/* Hands out the static table itself, so the caller frees nothing. count is written without a check
   and must not be null. */
const struct LayoutEntry* lvx_c_layout(size_t* count) {
  *count = sizeof kEntries / sizeof kEntries[0];
  return kEntries;
}

/* The case numbers are positions in the cpp array of CAndCppAgreeOnSizes: 2 is CARDINFO in both. A
   type put in the middle shifts the ones after it on both sides. */
size_t lvx_c_sizeof(int which) {
  switch (which) {
    case 0: return sizeof(tagExitParamStruct);
    case 1: return sizeof(IoCallbackTable);
    case 2: return sizeof(CARDINFO);
    case 3: return sizeof(EXEOPTS);
    case 4: return sizeof(MapLoadOptions);
    case 5: return sizeof(TriggerCombo);
    case 6: return sizeof(TriggerEvent);
    case 7: return sizeof(RmTriggerCallbacks);
    case 8: return sizeof(RmManagerCallbacks);
    case 9: return sizeof(tagExtParserInfo);
    case 10: return sizeof(tagExternalDataServiceHandler);
    /* sizeof is never 0 in C++, so an index without a case here fails the test's comparison. */
    default: return 0;
  }
}
