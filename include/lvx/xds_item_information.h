/* tagXDSItemInformation: the engine's description of one output item (group, element or attribute)
 * handed with every output event of a data-service traversal. The u8 fields keep 4-byte slots.
 * typePrefix is stored inline after the fixed part: allocate sizeof + strlen(prefix) + 1. */
#ifndef LVX_XDS_ITEM_INFORMATION_H
#define LVX_XDS_ITEM_INFORMATION_H

#include <stdint.h>
#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tagXDSItemInformation {
  uint8_t isComplex;     /* i386 0: non-zero for a group */
  uint8_t abPad1[3];
  uint8_t isAttribute;   /* i386 4: 1 attribute; 2 namespace-declaration item */
  uint8_t abPad5[3];
  uint8_t dataType;      /* i386 8 */
  uint8_t abPad9[3];
  int32_t iteration;     /* i386 12: occurrence number */
  int32_t level;         /* i386 16: nesting level */
  int32_t codePage;      /* i386 20 */
  const char* typeName;  /* i386 24: NUL-terminated */
  const char* typeUri;   /* i386 28: NUL-terminated, or null */
  char typePrefix[];     /* i386 32: NUL-terminated, inline; empty when none */
} tagXDSItemInformation;

LVX_ASSERT_SIZE(tagXDSItemInformation, 40);
LVX_ASSERT_OFFSET(tagXDSItemInformation, isAttribute, 4);
LVX_ASSERT_OFFSET(tagXDSItemInformation, dataType, 8);
LVX_ASSERT_OFFSET(tagXDSItemInformation, iteration, 12);
LVX_ASSERT_OFFSET(tagXDSItemInformation, level, 16);
LVX_ASSERT_OFFSET(tagXDSItemInformation, codePage, 20);
LVX_ASSERT_OFFSET(tagXDSItemInformation, typeName, 24);
LVX_ASSERT_OFFSET(tagXDSItemInformation, typeUri, 32);
LVX_ASSERT_OFFSET(tagXDSItemInformation, typePrefix, 40);

#ifdef __cplusplus
}
#endif

#endif
