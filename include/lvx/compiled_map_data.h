/* CompiledMapData: the engine's compiled-data record of a map (reached through the instance
 * record's mapData): the type table, the name pools and the counts. Stated field order in natural
 * x86_64 layout; the engine's own bytes between the named fields keep their 32-bit widths.
 *
 * Pools: entry n (1-based) of a pool starts at base + ((n - 1) << shift). Entry layouts:
 *   type-name pool   +4 u16 text length with terminator, +6 8-bit text, zero-terminated
 *   XML-name pool    +0 u16 length, +4 8-bit text or the stored byte form of the type
 *   namespace pool   +0 u16 length, +4 8-bit text, zero-terminated
 *   card-name pool   +4 u16 length L, +8 name (L - 2 bytes) */
#ifndef LVX_COMPILED_MAP_DATA_H
#define LVX_COMPILED_MAP_DATA_H

#include <stdint.h>
#include "lvx/layout_check.h"
#include "lvx/engine_type_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* logFlags (+1512) bit 0: every XML input card writes the parser run log. */
#define LVX_MAP_LOG_PARSE 0x01u

typedef struct CompiledMapData {
  uint8_t abEngine0[32];
  EngineTypeRecord* typeTable;    /* i386 32 */
  uint8_t abEngine36[232];
  uint8_t* typeNamePool;          /* i386 268 */
  uint8_t abEngine272[16];
  uint16_t typeNameShift;         /* i386 288: log2 of the entry size */
  uint8_t abEngine290[98];
  uint8_t* cardNamePool;          /* i386 388 */
  uint8_t abEngine392[16];
  uint16_t cardNameShift;         /* i386 408 */
  uint8_t abEngine410[212];
  uint16_t cardCount;             /* i386 622 */
  uint16_t typeCount;             /* i386 624 */
  uint8_t abEngine626[884];
  uint8_t defaultCharSet;         /* i386 1510: character-set code of the map */
  uint8_t bEngine1511;
  uint8_t logFlags;               /* i386 1512 */
  uint8_t abEngine1513[3];
  uint8_t* xmlNamePool;           /* i386 1516 */
  uint8_t abEngine1520[16];
  uint16_t xmlNameShift;          /* i386 1536 */
  uint8_t abEngine1538[2];
  uint8_t* namespacePool;         /* i386 1540 */
  uint8_t abEngine1544[16];
  uint16_t namespaceShift;        /* i386 1560 */
  uint8_t abEngine1562[6];
} CompiledMapData;

LVX_ASSERT_OFFSET(CompiledMapData, typeTable, 32);
LVX_ASSERT_OFFSET(CompiledMapData, typeNamePool, 272);
LVX_ASSERT_OFFSET(CompiledMapData, typeNameShift, 296);
LVX_ASSERT_OFFSET(CompiledMapData, cardNamePool, 400);
LVX_ASSERT_OFFSET(CompiledMapData, cardNameShift, 424);
LVX_ASSERT_OFFSET(CompiledMapData, cardCount, 638);
LVX_ASSERT_OFFSET(CompiledMapData, typeCount, 640);
LVX_ASSERT_OFFSET(CompiledMapData, defaultCharSet, 1526);
LVX_ASSERT_OFFSET(CompiledMapData, logFlags, 1528);
LVX_ASSERT_OFFSET(CompiledMapData, xmlNamePool, 1536);
LVX_ASSERT_OFFSET(CompiledMapData, xmlNameShift, 1560);
LVX_ASSERT_OFFSET(CompiledMapData, namespacePool, 1568);
LVX_ASSERT_OFFSET(CompiledMapData, namespaceShift, 1592);
LVX_ASSERT_SIZE(CompiledMapData, 1600);

#ifdef __cplusplus
}
#endif

#endif
