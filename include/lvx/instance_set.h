/* InstanceSet: the engine's record of one running map instance, as far as the XML module reads or
 * writes it. Its address is the key of the module's registry (through the parser info's instance).
 * Stated field order in natural x86_64 layout; the engine's own bytes between the named fields
 * keep their 32-bit widths. */
#ifndef LVX_INSTANCE_SET_H
#define LVX_INSTANCE_SET_H

#include <stdint.h>
#include "lvx/layout_check.h"
#include "lvx/cardinfo.h"
#include "lvx/compiled_map_data.h"
#include "lvx/engine_card_record.h"
#include "lvx/engine_state_records.h"
#include "lvx/engine_type_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* cardSlotFlags (+7982) bit 7: the card slot comes from the second state record's card number. */
#define LVX_INSTANCE_ALT_CARD_SLOT 0x80u
#define LVX_LOG_BASE_NAME_LEN 260

typedef struct InstanceSet {
  uint8_t abEngine0[1028];
  CompiledMapData* mapData;               /* i386 1028 */
  uint8_t abEngine1032[4];
  EngineCardRecord* cardTable;            /* i386 1036: by card slot */
  EngineCardRecord* currentCardRecord;    /* i386 1040 */
  uint8_t abEngine1044[4];
  EngineComponentRecord* componentTable;  /* i386 1048 */
  uint8_t abEngine1052[4];
  EngineStateRecord* dataStateRecord;     /* i386 1056 */
  EngineStateRecord* altStateRecord;      /* i386 1060 */
  uint8_t abEngine1064[16];
  CARDINFO* cardInfos;                    /* i386 1080: the map's card records, card order */
  uint8_t abEngine1084[8];
  EngineOutputRecord* outputRecord;       /* i386 1092: null = outputPosition holds the position */
  uint8_t abEngine1096[20];
  EngineCardDataRecord* cardDataRecords;  /* i386 1116 */
  uint8_t abEngine1120[116];
  uint32_t inputBufferSize;               /* i386 1236 */
  uint8_t abEngine1240[172];
  uint16_t outputItemLevel;               /* i386 1412 */
  uint8_t abEngine1414[38];
  uint16_t outputItemKind;                /* i386 1452 */
  uint8_t abEngine1454[114];
  uint16_t cardStatus;                    /* i386 1568: 8 / 14 after a failed input / output card */
  uint8_t abEngine1570[38];
  uint8_t* inputBuffer;                   /* i386 1608: card data of the current input card */
  EngineStateRecord* traversalStateRecord; /* i386 1612 */
  uint8_t abEngine1616[8];
  uint32_t windowStart;                   /* i386 1624: card position of inputBuffer[0] */
  uint32_t windowEnd;                     /* i386 1628: card position past the usable end; 0 until set */
  uint8_t abEngine1632[44];
  uint16_t currentDataRecord;             /* i386 1676: index in cardDataRecords */
  uint8_t abEngine1678[114];
  uint32_t outputPosition;                /* i386 1792 */
  uint8_t abEngine1796[4];
  uint32_t outputPositionCopy1;           /* i386 1800 */
  uint32_t outputPositionCopy2;           /* i386 1804 */
  uint8_t abEngine1808[5412];
  uint16_t cardBaseNumber;                /* i386 7220 */
  uint8_t abEngine7222[6];
  uint16_t currentCardNumber;             /* i386 7228 */
  uint8_t abEngine7230[142];
  char logBaseName[LVX_LOG_BASE_NAME_LEN]; /* i386 7372: base name of the parser run log, or empty */
  uint8_t abEngine7632[350];
  uint8_t cardSlotFlags;                  /* i386 7982 */
  uint8_t abEngine7983[1];
} InstanceSet;

LVX_ASSERT_OFFSET(InstanceSet, mapData, 1032);
LVX_ASSERT_OFFSET(InstanceSet, cardTable, 1048);
LVX_ASSERT_OFFSET(InstanceSet, currentCardRecord, 1056);
LVX_ASSERT_OFFSET(InstanceSet, componentTable, 1072);
LVX_ASSERT_OFFSET(InstanceSet, dataStateRecord, 1088);
LVX_ASSERT_OFFSET(InstanceSet, altStateRecord, 1096);
LVX_ASSERT_OFFSET(InstanceSet, cardInfos, 1120);
LVX_ASSERT_OFFSET(InstanceSet, outputRecord, 1136);
LVX_ASSERT_OFFSET(InstanceSet, cardDataRecords, 1168);
LVX_ASSERT_OFFSET(InstanceSet, inputBufferSize, 1292);
LVX_ASSERT_OFFSET(InstanceSet, outputItemLevel, 1468);
LVX_ASSERT_OFFSET(InstanceSet, outputItemKind, 1508);
LVX_ASSERT_OFFSET(InstanceSet, cardStatus, 1624);
LVX_ASSERT_OFFSET(InstanceSet, inputBuffer, 1664);
LVX_ASSERT_OFFSET(InstanceSet, traversalStateRecord, 1672);
LVX_ASSERT_OFFSET(InstanceSet, windowStart, 1688);
LVX_ASSERT_OFFSET(InstanceSet, windowEnd, 1692);
LVX_ASSERT_OFFSET(InstanceSet, currentDataRecord, 1740);
LVX_ASSERT_OFFSET(InstanceSet, outputPosition, 1856);
LVX_ASSERT_OFFSET(InstanceSet, outputPositionCopy1, 1864);
LVX_ASSERT_OFFSET(InstanceSet, outputPositionCopy2, 1868);
LVX_ASSERT_OFFSET(InstanceSet, cardBaseNumber, 7284);
LVX_ASSERT_OFFSET(InstanceSet, currentCardNumber, 7292);
LVX_ASSERT_OFFSET(InstanceSet, logBaseName, 7436);
LVX_ASSERT_OFFSET(InstanceSet, cardSlotFlags, 8046);
LVX_ASSERT_SIZE(InstanceSet, 8048);

#ifdef __cplusplus
}
#endif

#endif
