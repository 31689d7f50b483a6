/* tagExternalValidationInfo: the engine's validation callback block, embedded in tagExtParserInfo
 * (field validation). It holds the object callbacks (begin, content, end, output traversal,
 * namespace list) and the card-data callbacks (read, seek, tell). Every callback takes the address
 * of the parser info's context field first. Words the module never touches are the engine's
 * (reserved, pointer-sized). Stated field order in natural x86_64 layout. */
#ifndef LVX_EXTERNAL_VALIDATION_INFO_H
#define LVX_EXTERNAL_VALIDATION_INFO_H

#include <stdint.h>
#include "lvx/layout_check.h"
#include "lvx/data_service_handler.h"

#ifdef __cplusplus
extern "C" {
#endif

/* (context, typeIndex, startOffset or -1, present 1/0) -> object id; bits 24..31 are the level. */
typedef uint32_t (*LvxBeginObjectFn)(void* context, uint16_t typeIndex, int32_t startOffset, int32_t present);
/* (context, data, 0, length, 0, 0) -> the engine's content record. */
typedef void* (*LvxSetContentFn)(void* context, const uint8_t* data, int32_t zero1, uint32_t length, int32_t zero2,
                                 int32_t zero3);
/* (context, objectId, length or -1, 1); result not used. */
typedef int32_t (*LvxEndObjectFn)(void* context, uint32_t objectId, int32_t length, int32_t one);
/* Walks the output card and calls the block's event callbacks. */
typedef int (*LvxTraverseOutputFn)(tagExternalDataServiceHandler* block);
/* (context, engine card descriptor, buffer, 16390) fills buffer with the card's namespace list. */
typedef int32_t (*LvxNamespaceListFn)(void* context, void* cardDescriptor, char* buffer, int32_t size);
/* (context, destination, count) -> bytes read. */
typedef uint32_t (*LvxValidationReadFn)(void* context, uint8_t* destination, uint32_t count);
/* (context, offset, whence 0 start / 2 end) -> new position. */
typedef int32_t (*LvxValidationSeekFn)(void* context, int32_t offset, int whence);
/* (context) -> current position. */
typedef int32_t (*LvxValidationTellFn)(void* context);

#define LVX_NAMESPACE_LIST_SIZE 16390

typedef struct tagExternalValidationInfo {
  uintptr_t adwEngine0[3];              /* i386 0..11 (parser info 28) */
  LvxBeginObjectFn beginObjectFn;       /* i386 12 (parser info 40) */
  LvxSetContentFn setContentFn;         /* i386 16 (44) */
  LvxEndObjectFn endObjectFn;           /* i386 20 (48) */
  LvxTraverseOutputFn traverseOutputFn; /* i386 24 (52) */
  uintptr_t adwEngine28[3];             /* i386 28..39 */
  LvxNamespaceListFn namespaceListFn;   /* i386 40 (68) */
  uintptr_t adwEngine44[14];            /* i386 44..99 */
  LvxValidationReadFn readFn;           /* i386 100 (128) */
  LvxValidationSeekFn seekFn;           /* i386 104 (132) */
  LvxValidationTellFn tellFn;           /* i386 108 (136) */
} tagExternalValidationInfo;

LVX_ASSERT_SIZE(tagExternalValidationInfo, 224);
LVX_ASSERT_OFFSET(tagExternalValidationInfo, beginObjectFn, 24);
LVX_ASSERT_OFFSET(tagExternalValidationInfo, setContentFn, 32);
LVX_ASSERT_OFFSET(tagExternalValidationInfo, endObjectFn, 40);
LVX_ASSERT_OFFSET(tagExternalValidationInfo, traverseOutputFn, 48);
LVX_ASSERT_OFFSET(tagExternalValidationInfo, namespaceListFn, 80);
LVX_ASSERT_OFFSET(tagExternalValidationInfo, readFn, 200);
LVX_ASSERT_OFFSET(tagExternalValidationInfo, seekFn, 208);
LVX_ASSERT_OFFSET(tagExternalValidationInfo, tellFn, 216);

#ifdef __cplusplus
}
#endif

#endif
