/* EngineTypeRecord: one 88-byte record of the engine's compiled type table (indexed by type index),
 * and EngineComponentRecord: one 16-byte record of the engine's component table (a type's members).
 * Pointer-free, so both keep their stated sizes and offsets exactly. Bytes not named are the
 * engine's own. */
#ifndef LVX_ENGINE_TYPE_RECORD_H
#define LVX_ENGINE_TYPE_RECORD_H

#include <stdint.h>
#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* memberFlags (+31) bits. */
#define LVX_TYPE_HAS_MEMBERS 0x02u    /* the type lists members */
#define LVX_TYPE_CHAINED_MEMBERS 0x80u /* members are a chain of next links, not components */
/* charSetFlags (+30) bits. */
#define LVX_TYPE_NO_CHARSET 0x80u     /* the type has no character set */
#define LVX_TYPE_CHARSET_FROM_MEMBERS 0x04u

typedef struct EngineTypeRecord {
  uint16_t nameNumber;       /* 0: entry of the type-name pool (text at +6 of the entry) */
  uint8_t abEngine2[6];
  uint16_t nextLink;         /* 8: next type of a chain, 0 = end */
  uint16_t chainCount;       /* 10: number of chained members */
  uint16_t firstChained;     /* 12: first chained member */
  uint8_t abEngine14[16];
  uint8_t charSetFlags;      /* 30 */
  uint8_t memberFlags;       /* 31 */
  uint8_t bEngine32;
  uint8_t charSet;           /* 33: character-set code, 0 = the map's default */
  uint8_t abEngine34[6];
  uint16_t xmlKind;          /* 40: 0..2 plain types; 257.. XML kinds; bit 0x100 set */
  uint8_t abEngine42[12];
  uint16_t firstComponent;   /* 54: first record in the component table */
  uint16_t componentCount;   /* 56 */
  uint8_t abEngine58[16];
  uint16_t xmlNameNumber;    /* 74: entry of the XML-name pool (text or byte form at +4), 0 = none */
  uint16_t namespaceNumber;  /* 76: entry of the namespace pool (text at +4), 0 = none */
  uint8_t abEngine78[10];
} EngineTypeRecord;

typedef struct EngineComponentRecord {
  uint32_t typeIndex;        /* 0: the member's type index */
  uint32_t dwEngine4;
  uint32_t dwEngine8;
  uint32_t closesChoice;     /* 12: 1 when ending this member closes its enclosing choice */
} EngineComponentRecord;

LVX_ASSERT_SIZE(EngineTypeRecord, 88);
LVX_ASSERT_OFFSET(EngineTypeRecord, nextLink, 8);
LVX_ASSERT_OFFSET(EngineTypeRecord, chainCount, 10);
LVX_ASSERT_OFFSET(EngineTypeRecord, firstChained, 12);
LVX_ASSERT_OFFSET(EngineTypeRecord, charSetFlags, 30);
LVX_ASSERT_OFFSET(EngineTypeRecord, memberFlags, 31);
LVX_ASSERT_OFFSET(EngineTypeRecord, charSet, 33);
LVX_ASSERT_OFFSET(EngineTypeRecord, xmlKind, 40);
LVX_ASSERT_OFFSET(EngineTypeRecord, firstComponent, 54);
LVX_ASSERT_OFFSET(EngineTypeRecord, componentCount, 56);
LVX_ASSERT_OFFSET(EngineTypeRecord, xmlNameNumber, 74);
LVX_ASSERT_OFFSET(EngineTypeRecord, namespaceNumber, 76);
LVX_ASSERT_SIZE(EngineComponentRecord, 16);
LVX_ASSERT_OFFSET(EngineComponentRecord, closesChoice, 12);

#ifdef __cplusplus
}
#endif

#endif
