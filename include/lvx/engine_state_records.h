/* Small engine records that the XML module reaches through the instance record: the data-state
 * record (flags and card number bytes, input name), the output-position record, and the content
 * record that the content callback returns. Pointer-free: stated offsets exactly. */
#ifndef LVX_ENGINE_STATE_RECORDS_H
#define LVX_ENGINE_STATE_RECORDS_H

#include <stdint.h>
#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LVX_DATA_STATE_COMPLETE 0x08u  /* dataStateFlags: the input data is complete */
#define LVX_INPUT_NAME_LEN 260

typedef struct EngineStateRecord {
  uint8_t abEngine0[1094];
  uint8_t dataStateFlags;  /* 1094 */
  uint8_t cardNumber;      /* 1095 */
  uint8_t abEngine1096[70];
  char inputName[LVX_INPUT_NAME_LEN]; /* 1166: the card's input name, NUL-terminated */
} EngineStateRecord;

typedef struct EngineOutputRecord {
  uint32_t dwEngine0;
  uint32_t position1;      /* 4: current output position */
  uint32_t dwEngine8;
  uint32_t position2;      /* 12: current output position */
} EngineOutputRecord;

/* What the content callback returns: the engine's record of one content value. */
typedef struct EngineContentRecord {
  uint32_t dwEngine0;
  uint32_t length;         /* 4: content length in bytes */
  uint8_t flags;           /* 8: bit 0 set by the module for text collected from several pieces */
  uint8_t abEngine9[3];
  uint8_t text[];          /* 12: the content bytes */
} EngineContentRecord;

LVX_ASSERT_OFFSET(EngineStateRecord, dataStateFlags, 1094);
LVX_ASSERT_OFFSET(EngineStateRecord, cardNumber, 1095);
LVX_ASSERT_OFFSET(EngineStateRecord, inputName, 1166);
LVX_ASSERT_SIZE(EngineOutputRecord, 16);
LVX_ASSERT_OFFSET(EngineOutputRecord, position2, 12);
LVX_ASSERT_OFFSET(EngineContentRecord, length, 4);
LVX_ASSERT_OFFSET(EngineContentRecord, flags, 8);
LVX_ASSERT_OFFSET(EngineContentRecord, text, 12);

#ifdef __cplusplus
}
#endif

#endif
