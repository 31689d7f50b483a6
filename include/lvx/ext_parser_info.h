/* tagExtParserInfo: the engine's parser-info block of an XML card, reached through pParserInfo of the
 * exit block. The object and card-data callbacks live in the embedded validation block
 * (pi->validation.beginObjectFn, ...); each takes &pi->context first. Words the module never touches
 * are the engine's. Stated field order in natural x86_64 layout. */
#ifndef LVX_EXT_PARSER_INFO_H
#define LVX_EXT_PARSER_INFO_H

#include <stdint.h>
#include "lvx/layout_check.h"
#include "lvx/external_validation_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Spare bytes the engine leaves after the schema-location text. */
#define LVX_SCHEMA_LOCATION_SPARE 256

typedef struct tagExtParserInfo {
  void* currentHandler;                 /* i386 0: written by the module */
  void* instance;                       /* i386 4: the engine's InstanceSet; registry key */
  uintptr_t context[2];                 /* i386 8: engine's context; its ADDRESS is every callback's 1st arg */
  uint32_t baseOffset;                  /* i386 16: position of the card's first byte */
  uint32_t dwEngine20;                  /* i386 20 */
  uint32_t dwEngine24;                  /* i386 24 */
  tagExternalValidationInfo validation; /* i386 28..139 */
  uintptr_t adwEngine140[3];            /* i386 140..151 */
  uint16_t itemType;                    /* i386 152 */
  uint16_t wEngine154;                  /* i386 154 */
  char* startBuffer;                    /* i386 156 */
  char* endBuffer;                      /* i386 160 */
  uint8_t* itemData;                    /* i386 164 */
  uint8_t* dataBuffer;                  /* i386 168: null = no escaping wanted */
  int32_t* startLength;                 /* i386 172 */
  int32_t* endLength;                   /* i386 176: null = no end markup wanted */
  uint32_t* itemDataLength;             /* i386 180 */
  uint32_t* dataLength;                 /* i386 184: the module adds to it */
  uintptr_t dwEngine188;                /* i386 188 */
  char* schemaLocation;                 /* i386 192: "namespace blank path" */
  uint16_t wEngine196;                  /* i386 196 */
  int16_t applySchemaSetting;           /* i386 198 */
} tagExtParserInfo;

LVX_ASSERT_SIZE(tagExtParserInfo, 392);
LVX_ASSERT_OFFSET(tagExtParserInfo, instance, 8);
LVX_ASSERT_OFFSET(tagExtParserInfo, context, 16);
LVX_ASSERT_OFFSET(tagExtParserInfo, baseOffset, 32);
LVX_ASSERT_OFFSET(tagExtParserInfo, validation, 48);
LVX_ASSERT_OFFSET(tagExtParserInfo, itemType, 296);
LVX_ASSERT_OFFSET(tagExtParserInfo, startBuffer, 304);
LVX_ASSERT_OFFSET(tagExtParserInfo, dataLength, 360);
LVX_ASSERT_OFFSET(tagExtParserInfo, schemaLocation, 376);
LVX_ASSERT_OFFSET(tagExtParserInfo, applySchemaSetting, 386);

#ifdef __cplusplus
}
#endif

#endif
