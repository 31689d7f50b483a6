/*
 * Plays both ends of a data service around one XdsTestService, reached through the block's
 * userContext. For input, a traversal procedure replays the scripted events through function
 * pointers the caller has filled in, storing each answer. For output, the recording callbacks each
 * add a line to the log and then take their return value from a shared counter. The log must start
 * as a terminated string and the counter at zero.
 */
#include "tests/xmlmodule/xds_test_service.h"

#include <stdio.h>
#include <string.h>

int XdsTestTraverseInput(tagExternalDataServiceHandler* block) {
  XdsTestService* s = (XdsTestService*)block->userContext;
  tagExitParamStruct* exit = block->exitParams;
  int i;
  /* The bound of 64 matches the size of results; later events are not pushed. */
  for (i = 0; i < s->count && i < 64; ++i) {
    const XdsTestEvent* e = &s->events[i];
    int rc = 0;
    switch (e->kind) {
      case 'S': rc = s->startDocument(exit); break;
      case 'E': s->endDocument(exit); break;
      case '<': rc = s->startElement(exit, e->name, e->ns); break;
      case '>': rc = s->endElement(exit, e->name, e->ns); break;
      case 'c': rc = s->docCharacters(exit, e->data, e->length); break;
      default: rc = -99; break;
    }
    /* A failing answer is stored but does not end the loop, so the events after it are still
       pushed. */
    s->results[i] = rc;
  }
  return s->traversalAnswer;
}

static void Append(XdsTestService* s, const char* line) {
  size_t used = strlen(s->log);
  /* The 2 covers the line end and the terminator. With 8000 bytes used, a 189-character line fits
     and a 190-character one is dropped whole. */
  if (used + strlen(line) + 2 < sizeof s->log) {
    strcat(s->log, line);
    strcat(s->log, "\n");
  }
}

static int Answer(XdsTestService* s) {
  s->seen++;
  /* With stopAt 3, the third callback of whatever kind gets -1 and later ones get 0 again. */
  return s->stopAt && s->seen == s->stopAt ? -1 : 0;
}

static void Item(XdsTestService* s, const char* event, const tagXDSItemInformation* item) {
  char line[512];
  if (item)
    snprintf(line, sizeof line, "%s %s%s%s%s%s attr=%d complex=%d level=%d iteration=%d", event,
             item->typePrefix[0] ? item->typePrefix : "", item->typePrefix[0] ? ":" : "",
             item->typeName ? item->typeName : "", item->typeUri ? " uri=" : "", item->typeUri ? item->typeUri : "",
             item->isAttribute, item->isComplex, item->level, item->iteration);
  else
    snprintf(line, sizeof line, "%s", event);
  Append(s, line);
}

static int StartDocument(tagExternalDataServiceHandler* b, tagXDSItemInformation* item) {
  XdsTestService* s = (XdsTestService*)b->userContext;
  Item(s, "startDocument", item);
  return Answer(s);
}
static int EndDocument(tagExternalDataServiceHandler* b, tagXDSItemInformation* item) {
  XdsTestService* s = (XdsTestService*)b->userContext;
  Item(s, "endDocument", item);
  return Answer(s);
}
static int StartElement(tagExternalDataServiceHandler* b, tagXDSItemInformation* item) {
  XdsTestService* s = (XdsTestService*)b->userContext;
  Item(s, "startElement", item);
  return Answer(s);
}
static int EndElement(tagExternalDataServiceHandler* b, tagXDSItemInformation* item) {
  XdsTestService* s = (XdsTestService*)b->userContext;
  Item(s, "endElement", item);
  return Answer(s);
}
static int Characters(tagExternalDataServiceHandler* b, tagXDSItemInformation* item, char* data, int length,
                      int flag) {
  XdsTestService* s = (XdsTestService*)b->userContext;
  char line[600];
  (void)item;
  /* The precision keeps the read within length, so data needs no terminator. A length of 500 or
     more is logged as empty text. */
  snprintf(line, sizeof line, "characters %.*s flag=%d", length > 0 && length < 500 ? length : 0, data ? data : "",
           flag);
  Append(s, line);
  return Answer(s);
}

void XdsTestSetOutputCallbacks(tagExternalDataServiceHandler* block, XdsTestService* service) {
  block->userContext = service;
  block->startDocumentFn = StartDocument;
  block->endDocumentFn = EndDocument;
  block->startElementFn = StartElement;
  block->endElementFn = EndElement;
  block->docCharactersFn = Characters;
}
