/* MapLoadOptions: the engine's options block of a map load or run, also the run settings of every
 * map the run driver runs (one record under one name); the tail of every MAPSTORUN.
 * Stated field order in natural x86_64 layout; the i386 offsets are noted per field. */
#ifndef LVX_MAP_LOAD_OPTIONS_H
#define LVX_MAP_LOAD_OPTIONS_H

#include <stdint.h>
#include "lvx/layout_check.h"
#include "lvx/cardinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* byTraceFlags */
#define LVX_TRACE_INPUT 0x1u
#define LVX_TRACE_OUTPUT 0x2u
#define LVX_TRACE_SUMMARY 0x4u
/* byValidationIgnore */
#define LVX_VAL_RESTRICT1 0x1u
#define LVX_VAL_IGNORE_SIZE 0x2u
#define LVX_VAL_IGNORE_PRESENTATION 0x4u
#define LVX_VAL_RESTRICT2 0x8u

typedef struct MapLoadOptions {
  CARDINFO* lpCards;               /* i386 0: the run's card array (the run owns it) */
  union {                          /* i386 4: work-file prefix; null = work space in memory */
    char* pszWorkPrefix;
    uintptr_t dwCardCompanion;
  };
  const char* pszTracePath;        /* i386 8: trace path ("qiv" when a watch's map is loaded) */
  const char* pszHfnPath;          /* i386 12: the ".hfn" path */
  uint32_t dwTraceFrom;            /* i386 16: input trace range start */
  uint32_t dwTraceTo;              /* i386 20: input trace range end */
  uint32_t dwPageSize;             /* i386 24: bytes */
  uint32_t nCards;                 /* i386 28: readers take the low 16 bits */
  int32_t hEngineAudit;            /* i386 32: I/O-layer handle of the audit log, -1 none */
  uint16_t wPageCount;             /* i386 36 */
  uint16_t wTraceInCard;           /* i386 38: 0 none */
  uint16_t wTraceOutCard;          /* i386 40: 0 all */
  uint16_t wValidationStop;        /* i386 42: 1 = stop on the first validation error */
  uint16_t wCentury;               /* i386 44: sliding century, 0 off */
  uint8_t byTraceFlags;            /* i386 46 */
  uint8_t byValidationIgnore;      /* i386 47 */
  uint8_t bySizeValidation;        /* i386 48: 1 = "TooLongTooShort" wording */
  uint8_t abReserved49[3];
  uint32_t dwProfileInfo;          /* i386 52 */
} MapLoadOptions;

LVX_ASSERT_SIZE(MapLoadOptions, 72);
LVX_ASSERT_OFFSET(MapLoadOptions, lpCards, 0);
LVX_ASSERT_OFFSET(MapLoadOptions, pszWorkPrefix, 8);
LVX_ASSERT_OFFSET(MapLoadOptions, dwCardCompanion, 8);
LVX_ASSERT_OFFSET(MapLoadOptions, pszTracePath, 16);
LVX_ASSERT_OFFSET(MapLoadOptions, pszHfnPath, 24);
LVX_ASSERT_OFFSET(MapLoadOptions, dwTraceFrom, 32);
LVX_ASSERT_OFFSET(MapLoadOptions, dwTraceTo, 36);
LVX_ASSERT_OFFSET(MapLoadOptions, dwPageSize, 40);
LVX_ASSERT_OFFSET(MapLoadOptions, nCards, 44);
LVX_ASSERT_OFFSET(MapLoadOptions, hEngineAudit, 48);
LVX_ASSERT_OFFSET(MapLoadOptions, wPageCount, 52);
LVX_ASSERT_OFFSET(MapLoadOptions, wTraceInCard, 54);
LVX_ASSERT_OFFSET(MapLoadOptions, wTraceOutCard, 56);
LVX_ASSERT_OFFSET(MapLoadOptions, wValidationStop, 58);
LVX_ASSERT_OFFSET(MapLoadOptions, wCentury, 60);
LVX_ASSERT_OFFSET(MapLoadOptions, byTraceFlags, 62);
LVX_ASSERT_OFFSET(MapLoadOptions, byValidationIgnore, 63);
LVX_ASSERT_OFFSET(MapLoadOptions, bySizeValidation, 64);
LVX_ASSERT_OFFSET(MapLoadOptions, dwProfileInfo, 68);

#ifdef __cplusplus
}
#endif

#endif
