/* tagExternalDataServiceHandler: the data-service callback block. Filled by a calling service for
 * input/output traversals, built by the XML module for the engine's output traversal. Stated field
 * order in natural x86_64 layout. */
#ifndef LVX_DATA_SERVICE_HANDLER_H
#define LVX_DATA_SERVICE_HANDLER_H

#include <stdint.h>
#include "lvx/layout_check.h"
#include "lvx/exit_param.h"
#include "lvx/xds_item_information.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tagExternalDataServiceHandler;

typedef int (*LvxXdsTraverseInputFn)(struct tagExternalDataServiceHandler* block);
typedef int (*LvxXdsEventFn)(struct tagExternalDataServiceHandler* block, tagXDSItemInformation* item);
typedef int (*LvxXdsCharactersFn)(struct tagExternalDataServiceHandler* block, tagXDSItemInformation* item,
                                  char* data, int length, int flag);

typedef struct tagExternalDataServiceHandler {
  void* instance;                     /* i386 0: the engine's map-instance record */
  tagExitParamStruct* exitParams;     /* i386 4: the card's exit block */
  void* userContext;                  /* i386 8: the service's own context */
  LvxXdsTraverseInputFn traverseInputFn; /* i386 12 */
  LvxXdsEventFn startDocumentFn;      /* i386 16 */
  LvxXdsEventFn endDocumentFn;        /* i386 20 */
  LvxXdsEventFn startPrologFn;        /* i386 24 */
  LvxXdsEventFn endPrologFn;          /* i386 28 */
  LvxXdsEventFn startElementFn;       /* i386 32 */
  LvxXdsEventFn endElementFn;         /* i386 36 */
  LvxXdsCharactersFn docCharactersFn; /* i386 40 */
} tagExternalDataServiceHandler;

/* The input use keeps only the first four fields (instance, exitParams, userContext, traverseInputFn). */
#define LVX_XDS_INPUT_BLOCK_SIZE 32u

LVX_ASSERT_SIZE(tagExternalDataServiceHandler, 88);
LVX_ASSERT_OFFSET(tagExternalDataServiceHandler, exitParams, 8);
LVX_ASSERT_OFFSET(tagExternalDataServiceHandler, userContext, 16);
LVX_ASSERT_OFFSET(tagExternalDataServiceHandler, traverseInputFn, 24);
LVX_ASSERT_OFFSET(tagExternalDataServiceHandler, startDocumentFn, 32);
LVX_ASSERT_OFFSET(tagExternalDataServiceHandler, endElementFn, 72);
LVX_ASSERT_OFFSET(tagExternalDataServiceHandler, docCharactersFn, 80);

#ifdef __cplusplus
}
#endif

#endif
