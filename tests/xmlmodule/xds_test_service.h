/* A data service written in C, as a host's service would be: its traversal pushes a scripted
 * document through the XML module's exported procedures, and its output callbacks record every
 * event they receive. */
#ifndef LVX_TESTS_XDS_TEST_SERVICE_H
#define LVX_TESTS_XDS_TEST_SERVICE_H

#include "lvx/data_service_handler.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One pushed event: 'S' start of document, 'E' end of document, '<' start of element, '>' end
 * of element, 'c' character data (data, length). */
typedef struct XdsTestEvent {
  char kind;
  const char* name;
  const char* ns;
  const char* data;
  int length;
} XdsTestEvent;

typedef struct XdsTestService {
  /* The module's procedures, resolved by the caller. */
  int (*startDocument)(tagExitParamStruct*);
  void (*endDocument)(tagExitParamStruct*);
  int (*startElement)(tagExitParamStruct*, const char*, const char*);
  int (*endElement)(tagExitParamStruct*, const char*, const char*);
  int (*docCharacters)(tagExitParamStruct*, const char*, int);
  const XdsTestEvent* events;
  int count;
  int results[64]; /* each event's answer (end of document: 0) */
  /* What the output callbacks received, one line each. */
  char log[8192];
  int stopAt; /* the output callback of this event number answers -1 (0: none) */
  int seen;
  int traversalAnswer; /* what the input traversal procedure answers */
} XdsTestService;

/* The traversal procedure for the input block: pushes the events of block->userContext. */
int XdsTestTraverseInput(tagExternalDataServiceHandler* block);
/* Fills the output callbacks of a block with the recording ones. */
void XdsTestSetOutputCallbacks(tagExternalDataServiceHandler* block, XdsTestService* service);

#ifdef __cplusplus
}
#endif

#endif
