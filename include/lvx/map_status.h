/* The engine's status procedure and its 44-byte status record. */
#ifndef LVX_MAP_STATUS_H
#define LVX_MAP_STATUS_H

#include <stdint.h>
#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Eleven u32 words, one record per run; exact bytes (it is copied between runs and hosts). */
#define LVX_MAP_STATUS_WORDS 11
typedef struct MapStatusRecord {
  uint32_t dwWord[LVX_MAP_STATUS_WORDS];
} MapStatusRecord;
LVX_ASSERT_SIZE(MapStatusRecord, 44);

/* Word indexes the engine fills (0-based). */
enum {
  LVX_MS_INPUT_OBJECTS = 1,
  LVX_MS_OUTPUT_OBJECTS = 3,
  LVX_MS_INPUT_OBJECTS2 = 4,
  LVX_MS_OUTPUT_OBJECTS2 = 5,
  LVX_MS_SPACING = 8,
  LVX_MS_PHASE = 9
};

/* status(IoState, text, record) -> 1 go on, 0 stop. The state is opaque to the engine. */
typedef int (*LvxMapStatusProc)(void* ioState, const char* text, uint32_t* record);

#ifdef __cplusplus
}
#endif

#endif
