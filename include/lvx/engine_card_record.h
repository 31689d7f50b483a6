/* EngineCardRecord: one 64-byte record of the engine's card table (by card slot), and
 * EngineCardDataRecord: one 84-byte per-card data record. Pointer-free: stated sizes and offsets
 * exactly. Bytes not named are the engine's own. */
#ifndef LVX_ENGINE_CARD_RECORD_H
#define LVX_ENGINE_CARD_RECORD_H

#include <stdint.h>
#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* cardFlags (+38) bit 0: an input card (it reads no namespace list). */
#define LVX_CARD_RECORD_INPUT 0x01u

typedef struct EngineCardRecord {
  uint16_t cardNumber;    /* 0: 1-based card number */
  uint16_t wEngine2;
  uint16_t rootType;      /* 4: root type index of the card */
  uint8_t abEngine6[10];
  uint16_t xmlParsed;     /* 16: non-zero for an input card the XML module parses */
  uint8_t abEngine18[20];
  uint8_t cardFlags;      /* 38 */
  uint8_t abEngine39[25];
} EngineCardRecord;

typedef struct EngineCardDataRecord {
  uint8_t abEngine0[24];
  uint8_t status;         /* 24: the card's data status character (blank, or 7 in a tolerated error) */
  uint8_t abEngine25[15];
  uint32_t dataSize;      /* 40: the card's data size in bytes */
  uint8_t abEngine44[40];
} EngineCardDataRecord;

LVX_ASSERT_SIZE(EngineCardRecord, 64);
LVX_ASSERT_OFFSET(EngineCardRecord, rootType, 4);
LVX_ASSERT_OFFSET(EngineCardRecord, xmlParsed, 16);
LVX_ASSERT_OFFSET(EngineCardRecord, cardFlags, 38);
LVX_ASSERT_SIZE(EngineCardDataRecord, 84);
LVX_ASSERT_OFFSET(EngineCardDataRecord, status, 24);
LVX_ASSERT_OFFSET(EngineCardDataRecord, dataSize, 40);

#ifdef __cplusplus
}
#endif

#endif
