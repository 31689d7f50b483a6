/*
 * Runs the engine's output traversal with a block of forwarding callbacks and passes each event on
 * to whichever service is bound. Binding fills either fService (C callbacks) or fJava, and a
 * forwarder prefers the C callback and falls back to javaEvent. During a traversal the block's
 * userContext points at the handler; it is exchanged for the service's own context around each C
 * call. Element events for a C service pass a filter on the engine's item kind, and fDeclaredLevel
 * links the start that carried namespace declarations with its end. A service has to be bound
 * before traverseOutput for its events to arrive.
 */
#include "xmlmodule/core_engine_output_handler.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lvx/cardinfo.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_markup_escapes.h"
#include "xmlmodule/exit_handles.h"

using namespace cvl;

namespace {

// Holds only while userContext is the handler, which traverseOutput sets and WithServiceContext
// restores.
CoreEngineOutputHandler* Handler(tagExternalDataServiceHandler* block) {
  return static_cast<CoreEngineOutputHandler*>(block->userContext);
}

// The service sees its own context only while its callback runs.
template <class Call>
int WithServiceContext(tagExternalDataServiceHandler* block, CoreEngineOutputHandler* h, Call call) {
  block->userContext = h->fService.userContext;
  const int rc = call();
  // The next event's forwarder casts userContext back to the handler, so it must be restored here;
  // whatever the service stored in the field during its call is dropped.
  block->userContext = h;
  return rc;
}

// Fn selects the slot of fService to test and call, E the event number the Java route receives
// when that slot is null.
template <LvxXdsEventFn tagExternalDataServiceHandler::*Fn, XdsOutputEvent E>
int Forward(tagExternalDataServiceHandler* block, tagXDSItemInformation* item) {
  CoreEngineOutputHandler* h = Handler(block);
  if (LvxXdsEventFn fn = h->fService.*Fn) return WithServiceContext(block, h, [&] { return fn(block, item); });
  return h->javaEvent(E, item);
}

// The callback test comes before the kind filter, so a Java service gets element events of every
// kind; only the C path is filtered.
int ForwardStartElement(tagExternalDataServiceHandler* block, tagXDSItemInformation* item) {
  CoreEngineOutputHandler* h = Handler(block);
  if (!h->fService.startElementFn) return h->javaEvent(XDS_START_ELEMENT, item);
  return h->forwardStartElement(block, item);
}

int ForwardEndElement(tagExternalDataServiceHandler* block, tagXDSItemInformation* item) {
  CoreEngineOutputHandler* h = Handler(block);
  if (!h->fService.endElementFn) return h->javaEvent(XDS_END_ELEMENT, item);
  return h->forwardEndElement(block, item);
}

// Character data is not filtered by item kind, unlike element events.
int ForwardCharacters(tagExternalDataServiceHandler* block, tagXDSItemInformation* item, char* data, int length,
                      int flag) {
  CoreEngineOutputHandler* h = Handler(block);
  if (LvxXdsCharactersFn fn = h->fService.docCharactersFn)
    return WithServiceContext(block, h, [&] { return fn(block, item, data, length, flag); });
  return h->javaEvent(XDS_CHARACTERS, item, data, length, flag);
}

// Kinds of the engine's current item whose element events reach the C service unchanged, and
// the element kinds that also carry declarations.
bool PassedOn(uint16_t k) {
  // Kinds 3 and 259 are absent because IsElement covers them and the callers test both. A kind in
  // neither set never reaches the C service.
  switch (k) {
    case 0: case 1: case 2: case 4: case 14: case 39: case 40: case 258: case 260: case 270: case 295: case 296:
      return true;
    default:
      return false;
  }
}
bool IsElement(uint16_t k) { return k == 3 || k == 259; }

// Bytes of a cached text without its encoded terminator (whole zero code units at its end).
std::string Bytes(const CvlString* s, unsigned width) {
  if (!s || !s->fData) return std::string();
  // Cuts a partial unit first so the loop compares whole units: width 2 and length 7 start at 6.
  // The bytes 41 00 00 00 then shrink to 41 00, where trimming byte by byte would also lose the
  // second byte of "A".
  uint32_t n = s->fLength - s->fLength % width;
  while (n >= width) {
    bool zero = true;
    for (unsigned i = 0; i < width; ++i) zero = zero && s->fData[n - width + i] == 0;
    if (!zero) break;
    n -= width;
  }
  return std::string(reinterpret_cast<const char*>(s->fData), n);
}

}  // namespace

CoreEngineOutputHandler::CoreEngineOutputHandler(tagExitParamStruct* exit, CvlMap* map)
    : CoreEngineHandler(exit, map),
      fCardObject(nullptr),
      fAdapterObject(nullptr),
      fStreamObject(nullptr),
      fDeclaredLevel(0),
      fJava(nullptr),
      fPublishedExit(nullptr),
      fPublishedSlot(0) {
  // With every slot null and no route, each forwarded event is answered with 0 by javaEvent until
  // something is bound.
  memset(&fService, 0, sizeof fService);
}

CoreEngineOutputHandler::~CoreEngineOutputHandler() { delete fJava; }

void CoreEngineOutputHandler::initialize(tagExitParamStruct* exit) {
  CoreEngineHandler::initialize(exit);
  fMap->initialize(fParserInfo);
  // Runs last because it reads the map's current card and instance.
  publishHandle();
}

uint32_t CoreEngineOutputHandler::outputCardNumber() const {
  const uint16_t slot = fMap->fCurrentCard ? fMap->fCurrentCard->fCardNumber : 0;
  const InstanceSet* in = fMap->fInstance;
  uint32_t inputs = 0;
  if (in && in->cardInfos)
    for (uint16_t i = 0; i < fMap->fCardCount; ++i)
      if (in->cardInfos[i].bCardFlags & LVX_CARD_INPUT) ++inputs;
  // Relies on input cards taking the lowest slots. With two input cards, slot 2 is output card 1
  // and slot 3 is output card 2; a slot below the input count gives 1.
  return slot >= inputs ? slot - inputs + 1u : 1u;
}

void CoreEngineOutputHandler::publishHandle() {
  const uint16_t slot = fMap->fCurrentCard ? fMap->fCurrentCard->fCardNumber : 0;
  if (!fExitParams || (fExitParams == fPublishedExit && slot == fPublishedSlot)) return;
  QPIOBJECT card = nullptr, adapter = nullptr;
  void* map = fExitParams->pMapObject;
  // The adapter stays null when the card is not found, and the block and slot are remembered all
  // the same, so the lookup is not repeated for that pair.
  if (map && qpiMapGetOutputCardObject(map, outputCardNumber(), &card) == 0) qpiCardGetAdapterObject(card, &adapter);
  PublishExitHandle(fExitParams, fMap->fInstance, adapter);
  fPublishedExit = fExitParams;
  fPublishedSlot = slot;
}

int CoreEngineOutputHandler::findCardObjects() {
  void* map = fExitParams ? fExitParams->pMapObject : nullptr;
  // Each query needs the object the previous one found, so the order is fixed and a failure ends
  // the chain.
  if (int rc = qpiMapGetOutputCardObject(map, outputCardNumber(), &fCardObject)) return rc;
  if (int rc = qpiCardGetAdapterObject(fCardObject, &fAdapterObject)) return rc;
  return qpiPropertyGetObject(fAdapterObject, QPI_PROP_INPUT_STREAM, 0, &fStreamObject);
}

void CoreEngineOutputHandler::bindJava(JavaOutputRoute* route) {
  // The slots must be empty, since a forwarder takes a C callback before it looks at the Java
  // route.
  memset(&fService, 0, sizeof fService);
  fService.instance = fParserInfo ? fParserInfo->instance : nullptr;
  fService.exitParams = fExitParams;
  fService.userContext = this;
  // Binding the route already held must not free it.
  if (route != fJava) delete fJava;
  fJava = route;
}

int CoreEngineOutputHandler::initialize(tagExternalDataServiceHandler* service) {
  delete fJava;
  fJava = nullptr;
  memset(&fService, 0, sizeof fService);
  fService.instance = fParserInfo ? fParserInfo->instance : nullptr;
  fService.exitParams = fExitParams;
  if (service) {
    // Only the context and callbacks come from the service; instance and exit block are the
    // handler's own. A null service leaves all slots empty.
    fService.userContext = service->userContext;
    fService.startDocumentFn = service->startDocumentFn;
    fService.endDocumentFn = service->endDocumentFn;
    fService.startPrologFn = service->startPrologFn;
    fService.endPrologFn = service->endPrologFn;
    fService.startElementFn = service->startElementFn;
    fService.endElementFn = service->endElementFn;
    fService.docCharactersFn = service->docCharactersFn;
  }
  return 0;
}

int CoreEngineOutputHandler::traverseOutput() {
  if (!fParserInfo || !fParserInfo->validation.traverseOutputFn) return -1;
  tagExternalDataServiceHandler block;
  memset(&block, 0, sizeof block);
  // Values kept at binding time win; the current ones fill in when nothing was bound.
  block.instance = fService.instance ? fService.instance : fParserInfo->instance;
  block.exitParams = fService.exitParams ? fService.exitParams : fExitParams;
  block.userContext = this;
  block.startDocumentFn = &Forward<&tagExternalDataServiceHandler::startDocumentFn, XDS_START_DOCUMENT>;
  block.endDocumentFn = &Forward<&tagExternalDataServiceHandler::endDocumentFn, XDS_END_DOCUMENT>;
  block.startPrologFn = &Forward<&tagExternalDataServiceHandler::startPrologFn, XDS_START_PROLOG>;
  block.endPrologFn = &Forward<&tagExternalDataServiceHandler::endPrologFn, XDS_END_PROLOG>;
  block.startElementFn = &ForwardStartElement;
  block.endElementFn = &ForwardEndElement;
  block.docCharactersFn = &ForwardCharacters;
  return fParserInfo->validation.traverseOutputFn(&block);
}

int CoreEngineOutputHandler::javaEvent(XdsOutputEvent event, const tagXDSItemInformation* item, const char* data,
                                       int length, int flag) {
  return fJava ? fJava->event(event, item, data, length, flag) : 0;
}

// Sends the element itself first, then a start, character and end event for each declared
// namespace. The caller gets the answer to the element; answers to the declaration events are
// ignored.
int CoreEngineOutputHandler::forwardStartElement(tagExternalDataServiceHandler* block, tagXDSItemInformation* item) {
  const InstanceSet* in = fMap->fInstance;
  const uint16_t k = in ? in->outputItemKind : 0;
  if (!PassedOn(k) && !IsElement(k)) return 1;
  return WithServiceContext(block, this, [&] {
    int rc = fService.startElementFn(block, item);
    CvlCard* card = fMap->fCurrentCard;
    // A non-zero fDeclaredLevel means an enclosing element already carried the declarations, so
    // they are not sent again below it.
    if (!IsElement(k) || !item || !item->typePrefix[0] || fDeclaredLevel != 0 || !card || !card->fPrefixes) return rc;
    const int column = card->textColumn();
    CvlTranscoder* t = column > 0 && column < fMap->columnCount() ? fMap->fTranscoders[column] : nullptr;
    const unsigned width = CvlMarkupEscapes::unitWidth(t ? t->fEncodingName : nullptr);
    // One declaration item, its prefix empty; typeName is the prefix of the declared namespace.
    tagXDSItemInformation* d = static_cast<tagXDSItemInformation*>(calloc(1, sizeof(tagXDSItemInformation) + 1));
    // Without memory the element still counts as delivered, only without its declarations.
    if (!d) return rc;
    d->isAttribute = 2;
    d->dataType = 2;
    d->iteration = 1;
    // Declarations appear as children of the element, one level down.
    d->level = item->level + 1;
    d->codePage = item->codePage;
    for (uint32_t i = 0; i < card->fPrefixes->capacity(); ++i) {
      CvlString* p = card->fPrefixes->elementAt(i);
      // The slot number is also the namespace index, so gaps are skipped and not closed up.
      if (!p) continue;
      const std::string name = Bytes(p, width);
      std::string uri = Bytes(fMap->getNamespace(i, column), width);
      // The name and URI live for one pass of the loop, so a service must copy what it wants to
      // keep.
      d->typeName = name.c_str();
      d->typeUri = nullptr;
      fService.startElementFn(block, d);
      if (fService.docCharactersFn) fService.docCharactersFn(block, d, uri.data(), static_cast<int>(uri.size()), 0);
      fService.endElementFn ? fService.endElementFn(block, d) : 0;
    }
    free(d);
    fDeclaredLevel = in->outputItemLevel;
    return rc;
  });
}

int CoreEngineOutputHandler::forwardEndElement(tagExternalDataServiceHandler* block, tagXDSItemInformation* item) {
  const InstanceSet* in = fMap->fInstance;
  const uint16_t k = in ? in->outputItemKind : 0;
  if (!PassedOn(k) && !IsElement(k)) return 1;
  // Ends of deeper elements have another level and leave the mark alone. Once the declaring
  // element ends, the next prefixed element gets the declarations again.
  if (IsElement(k) && in && fDeclaredLevel == in->outputItemLevel) fDeclaredLevel = 0;
  return WithServiceContext(block, this, [&] { return fService.endElementFn(block, item); });
}
