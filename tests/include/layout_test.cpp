// The shared records seen from C++ must match what the C compiler laid out, and hold the stated
// sizes and offsets at run time too.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "all_headers.h"
#include "layout_c.h"

namespace {

// Builds the same key text as the macro in layout_c.c, but here the C++ compiler works out the
// offset.
#define ENTRY(T, f) {#T "." #f, offsetof(T, f)}

// A map keeps one entry per key while the C array keeps repeats, so a member listed twice on both
// sides would break the count check.
const std::map<std::string, size_t> kCppOffsets = {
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

// Equal counts together with every C name being found here mean that neither list covers a member
// the other lacks. The lookup is asserted, not just expected, because the iterator is dereferenced
// on the next line.
TEST(SharedLayout, CAndCppAgreeOnOffsets) {
  size_t n = 0;
  const LayoutEntry* entries = lvx_c_layout(&n);
  ASSERT_EQ(n, kCppOffsets.size());
  for (size_t i = 0; i < n; ++i) {
    auto it = kCppOffsets.find(entries[i].name);
    ASSERT_NE(it, kCppOffsets.end()) << entries[i].name;
    EXPECT_EQ(it->second, entries[i].offset) << entries[i].name;
  }
}

// The array order has to follow the case numbers of lvx_c_sizeof. A failure prints the index, so 3
// points to EXEOPTS.
TEST(SharedLayout, CAndCppAgreeOnSizes) {
  const size_t cpp[] = {sizeof(tagExitParamStruct), sizeof(IoCallbackTable), sizeof(CARDINFO), sizeof(EXEOPTS),
                        sizeof(MapLoadOptions),     sizeof(TriggerCombo),    sizeof(TriggerEvent),
                        sizeof(RmTriggerCallbacks), sizeof(RmManagerCallbacks), sizeof(tagExtParserInfo),
                        sizeof(tagExternalDataServiceHandler)};
  for (int i = 0; i < static_cast<int>(sizeof cpp / sizeof cpp[0]); ++i) EXPECT_EQ(cpp[i], lvx_c_sizeof(i)) << i;
}

// Two compilers can agree and still both have moved a member, so these records are pinned to
// literal numbers. pAliasCopies at 8068 leaves four bytes up to the end of CARDINFO at 8072, too
// few for an eight-byte pointer.
TEST(SharedLayout, ByteExactRecords) {
  EXPECT_EQ(sizeof(CARDINFO), 8072u);
  EXPECT_EQ(offsetof(CARDINFO, szSchemaLocation), 2432u);
  EXPECT_EQ(offsetof(CARDINFO, abRunBlock), 2089u);
  EXPECT_EQ(offsetof(CARDINFO, pAliasCopies), 8068u);
  EXPECT_EQ(sizeof(EXEOPTS), 1224u);
  EXPECT_EQ(offsetof(EXEOPTS, szAuditLocation), 160u);
  EXPECT_EQ(offsetof(EXEOPTS, wMapAdapterTrace), 1216u);
  EXPECT_EQ(sizeof(MapStatusRecord), 44u);
}

// Copies the whole table into 25 pointers and looks for the state pointer by position: slot 12 is
// byte offset 96. ResetIO in slot 22 is checked by its offset, 176.
TEST(SharedLayout, IoTableSlotsArePointerSized) {
  EXPECT_EQ(sizeof(IoCallbackTable), 25u * 8u);
  IoCallbackTable t;
  std::memset(&t, 0, sizeof t);
  int state = 0;
  t.pIoState = &state;
  void* slots[25];
  std::memcpy(slots, &t, sizeof slots);
  EXPECT_EQ(slots[12], &state);
  EXPECT_EQ(offsetof(IoCallbackTable, ResetIO), 22u * 8u);
}

// Crosses named members and raw offsets in both directions: two members are set by name and read
// by offset, and dwAuditData is written through offset 28 and read by name.
TEST(SharedLayout, ExeoptsAccessorsReadStatedOffsets) {
  EXEOPTS eo;
  std::memset(&eo, 0, sizeof eo);
  eo.bAuditOn = 1;
  eo.wPageSizeKiB = 4;
  lvxExeSetU32(&eo, 28, LVX_AUDIT_SIZE_WORDING | 1u);
  EXPECT_EQ(lvxExeU32(&eo, 20), 1u);
  EXPECT_EQ(lvxExeU16(&eo, 154), 4u);
  EXPECT_EQ(eo.dwAuditData, LVX_AUDIT_SIZE_WORDING | 1u);
}

// These members carry the dw prefix yet must be as wide as a pointer, or an address stored in them
// would be cut. The last check shows that the nested record sits inside its parent without any
// shift.
TEST(SharedLayout, PointerWordsHoldPointers) {
  EXPECT_EQ(sizeof(tagExitParamStruct{}.dwAdapterState1), sizeof(void*));
  EXPECT_EQ(sizeof(tagExitParamStruct{}.dwAdapterState2), sizeof(void*));
  EXPECT_EQ(sizeof(MapLoadOptions{}.dwCardCompanion), sizeof(void*));
  EXPECT_EQ(offsetof(tagExtParserInfo, validation) + offsetof(tagExternalValidationInfo, readFn),
            offsetof(tagExtParserInfo, validation.readFn));
}

}  // namespace
