/* The trigger event that the trigger table hands to the launcher's trigger callback, and its
 * entries (TriggerCombo). Stated field order in natural x86_64 layout. The table owns the memory
 * of an event, its entries and their texts until the callback returns. */
#ifndef LVX_TRIGGER_EVENT_H
#define LVX_TRIGGER_EVENT_H

#include <stdint.h>
#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* dwType of an event and of its entries: 0 a file trigger; above 99 an adapter event of that type. */
#define LVX_TRIGGER_FILE 0u
#define LVX_TRIGGER_ADAPTER_FIRST 100u

/* dwFileKind of an entry: what the table found when it looked at the arrived file. A table that
 * does not say leaves the word 0, and the receiver looks for itself. */
#define LVX_TRIGGER_KIND_UNKNOWN 0u
#define LVX_TRIGGER_KIND_REGULAR 1u /* a regular file */
#define LVX_TRIGGER_KIND_LINK 2u    /* a symbolic link */

typedef struct TriggerCombo {
  uint32_t dwType;          /* i386 0 */
  const char* pszName;      /* i386 4: the arrived file name (full path) or adapter text */
  uint32_t dwFileKind;      /* i386 8: LVX_TRIGGER_KIND_*, file triggers only */
  uint32_t dwReserved12;    /* i386 12 */
  char* pszWildText;        /* i386 16: text the wildcards of the trigger's name matched; may be null */
  uint32_t dwWildLen;       /* i386 20: its length */
  uint16_t wWatch;          /* i386 24: watch index */
  uint16_t wCard;           /* i386 26: input card index (0-based) */
  uint32_t dwReserved28;    /* i386 28 */
  uint32_t dwReserved32;    /* i386 32 */
} TriggerCombo;

typedef struct TriggerEvent {
  uint32_t dwSize;          /* i386 0: sizeof(TriggerEvent) */
  uint32_t dwCount;         /* i386 4: number of TriggerCombo entries */
  uint32_t dwType;          /* i386 8: event type, as dwType of the entries */
  uint32_t dwReserved12;    /* i386 12 */
  TriggerCombo* pCombos;    /* i386 16: the entries */
} TriggerEvent;

LVX_ASSERT_SIZE(TriggerCombo, 48);
LVX_ASSERT_OFFSET(TriggerCombo, dwType, 0);
LVX_ASSERT_OFFSET(TriggerCombo, pszName, 8);
LVX_ASSERT_OFFSET(TriggerCombo, dwFileKind, 16);
LVX_ASSERT_OFFSET(TriggerCombo, pszWildText, 24);
LVX_ASSERT_OFFSET(TriggerCombo, dwWildLen, 32);
LVX_ASSERT_OFFSET(TriggerCombo, wWatch, 36);
LVX_ASSERT_OFFSET(TriggerCombo, wCard, 38);
LVX_ASSERT_OFFSET(TriggerCombo, dwReserved32, 44);
LVX_ASSERT_SIZE(TriggerEvent, 24);
LVX_ASSERT_OFFSET(TriggerEvent, dwCount, 4);
LVX_ASSERT_OFFSET(TriggerEvent, pCombos, 16);

#ifdef __cplusplus
}
#endif

#endif
