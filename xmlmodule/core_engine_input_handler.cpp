/*
 * Turns document events from a service callback or a Java route into begin and end calls on the
 * engine, and copies character data to the card's stream and to a sliding memory window. Events
 * run from startDocument through nested elements and character data to endDocument. fTypeStack
 * holds the elements still open in the document, while fOpenObjects holds the root and the open
 * XML types, including intermediate ones that had no element event. fTotal counts the bytes taken
 * and supplies the object offsets. The exit block must be initialized before the service, whose
 * setup reads it.
 */
#include "xmlmodule/core_engine_input_handler.h"

#include <cstring>
#include <string>

#include "lvx/xml_name_hash.h"
#include "platform/qpi/allocator.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_tx.h"
#include "xmlmodule/cvl_type.h"
#include "xmlmodule/exit_handles.h"
#include "xmlmodule/xml_kinds.h"

namespace {

bool IsXmlType(const CvlType* t) { return (t->fXmlKind & cvl::XML_BYTE_FORM_BIT) != 0; }

constexpr uint8_t kEndOfData = 0x08;  // data-state bit: the card's data is complete

// UTF-8 to UTF-16 units; a surrogate written on its own (Java's modified UTF-8 writes a pair
// so) is taken as that unit. False for anything else that is not UTF-8.
bool Utf8Units(const char* text, std::u16string& out) {
  if (!text) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p;) {
    uint32_t c = *p++;
    int extra = 0;
    uint32_t least = 0;
    if (c >= 0xF0 && c < 0xF8) {
      extra = 3, least = 0x10000, c &= 0x07;
    } else if (c >= 0xE0 && c < 0xF0) {
      extra = 2, least = 0x800, c &= 0x0F;
    } else if (c >= 0xC0 && c < 0xE0) {
      extra = 1, least = 0x80, c &= 0x1F;
    } else if (c >= 0x80) {
      return false;
    }
    // The terminating zero is not a continuation byte either, so a sequence cut short fails here
    // before p can pass the end of the text.
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      c = (c << 6) | (*p & 0x3F);
    }
    // least refuses overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must reach.
    // E2 82 AC gives 0x20AC, above its least of 0x800, and is kept.
    if (c < least || c > 0x10FFFF) return false;
    if (c >= 0x10000) {
      // A code point above 0xFFFF becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
      // gives D83D and DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return true;
}

}  // namespace

CoreEngineInputHandler::CoreEngineInputHandler(tagExitParamStruct* exit, CvlMap* map)
    : CoreEngineHandler(exit, map),
      fTotal(0),
      fCardObject(nullptr),
      fAdapterObject(nullptr),
      fStreamObject(nullptr),
      fUnmatchedEnds(0),
      fJava(nullptr),
      fPublishedExit(nullptr),
      fPublishedSlot(0) {
  memset(&fInputBlock, 0, sizeof fInputBlock);
  fTypeStack.reserve(16);
  fOpenObjects.reserve(16);
  fMatchPath.reserve(8);
}

// The handler owns the Java route from bindJava on, until it is replaced or the handler goes.
CoreEngineInputHandler::~CoreEngineInputHandler() { delete fJava; }

void CoreEngineInputHandler::initialize(tagExitParamStruct* exit) {
  CoreEngineHandler::initialize(exit);
  // The map must be initialized before publishing, because publishHandle reads the current card
  // from it.
  fMap->initialize(fParserInfo);
  publishHandle();
}

void CoreEngineInputHandler::publishHandle() {
  const uint16_t slot = fMap->fCurrentCard ? fMap->fCurrentCard->fCardNumber : 0;
  // The handle is published again only when the exit block or the card slot has changed since the
  // last time.
  if (!fExitParams || (fExitParams == fPublishedExit && slot == fPublishedSlot)) return;
  QPIOBJECT card = nullptr, adapter = nullptr;
  void* map = fExitParams->pMapObject;
  // Card slots count from 0 but the map object's cards from 1, so slot 2 asks for card 3. If the
  // lookup fails, the handle is still published with whatever adapter holds, which starts as null.
  if (map && qpiMapGetInputCardObject(map, slot + 1u, &card) == 0) qpiCardGetAdapterObject(card, &adapter);
  cvl::PublishExitHandle(fExitParams, fMap->fInstance, adapter);
  fPublishedExit = fExitParams;
  fPublishedSlot = slot;
}

// Walks from map to card to adapter to input stream, stopping at the first nonzero return code and
// passing it on. docCharacters writes to the stream found here.
int CoreEngineInputHandler::findCardObjects() {
  void* map = fExitParams ? fExitParams->pMapObject : nullptr;
  const uint32_t number = fMap->fCurrentCard ? fMap->fCurrentCard->fCardNumber + 1u : 1u;
  if (int rc = qpiMapGetInputCardObject(map, number, &fCardObject)) return rc;
  if (int rc = qpiCardGetAdapterObject(fCardObject, &fAdapterObject)) return rc;
  return qpiPropertyGetObject(fAdapterObject, QPI_PROP_INPUT_STREAM, 0, &fStreamObject);
}

int CoreEngineInputHandler::initialize(tagExternalDataServiceHandler* service) {
  // Binding a service drops an earlier Java route, so a null service leaves no source and
  // traverseInput returns -1.
  delete fJava;
  fJava = nullptr;
  fInputBlock.instance = fParserInfo ? fParserInfo->instance : nullptr;
  fInputBlock.exitParams = fExitParams;
  fInputBlock.userContext = service ? service->userContext : nullptr;
  fInputBlock.traverseInputFn = service ? service->traverseInputFn : nullptr;
  return findCardObjects();
}

void CoreEngineInputHandler::bindJava(cvl::JavaInputRoute* route) {
  // traverseInput prefers the callback over the Java route, so the callback has to be cleared for
  // the route to be used.
  fInputBlock.userContext = nullptr;
  fInputBlock.traverseInputFn = nullptr;
  // Binding the same route again must not delete it.
  if (route != fJava) delete fJava;
  fJava = route;
}

int CoreEngineInputHandler::traverseInput() {
  // The exit block may have been replaced by a later initialize, so the input block is refreshed
  // before each run.
  fInputBlock.exitParams = fExitParams;
  resetTraversal();
  int rc = -1;
  if (fInputBlock.traverseInputFn) {
    rc = fInputBlock.traverseInputFn(&fInputBlock);
  } else if (fJava) {
    cvl::PublishExitHandle(fExitParams, fMap->fInstance, fAdapterObject);
    rc = fJava->traverseInput();
  }
  // A source that stopped midway leaves types open; their occurrences are removed here so that
  // they do not stay on the shared type nodes.
  if (!fTypeStack.empty() || !fOpenObjects.empty() || !fPushed.empty()) resetTraversal();
  return rc;
}

void CoreEngineInputHandler::resetTraversal() {
  // Only the occurrences this handler pushed: the type nodes are the map's, shared by its cards.
  while (!fPushed.empty()) {
    fPushed.back()->fOccurrences.pop();
    fPushed.pop_back();
  }
  fTypeStack.clear();
  fOpenObjects.clear();
  fMatchPath.clear();
  fTotal = 0;
  for (uint16_t i = 0; i < fMap->fTypeCount; ++i)
    if (CvlType* t = fMap->fTypes[i]) t->fOccurrenceCount = 0;
}

void CoreEngineInputHandler::pushOccurrence(CvlType* t) { fPushed.push_back(t); }

void CoreEngineInputHandler::popOccurrence(CvlType* t) {
  t->fOccurrences.pop();
  // Searches from the back because the occurrence just popped is the type's most recent one.
  // Keeping fPushed in step lets resetTraversal pop each remaining occurrence exactly once.
  for (size_t i = fPushed.size(); i-- > 0;)
    if (fPushed[i] == t) {
      fPushed.erase(fPushed.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
}

void CoreEngineInputHandler::beginObject(unsigned short typeIndex) {
  CvlType* t = fMap->getType(typeIndex);
  if (!t || !fParserInfo || !fParserInfo->validation.beginObjectFn) return;
  // The occurrence starts and ends at the current byte count; endObject moves its end. Its object
  // id stays 0 until the engine returns one.
  CvlTx* tx = t->fOccurrences.emplace(fTotal, fTotal, 0);
  pushOccurrence(t);
  const uint32_t id = fParserInfo->validation.beginObjectFn(&fParserInfo->context, t->fIndex,
                                                            static_cast<int32_t>(fTotal), 1);
  tx->fObjectId = id;
  // The top byte of the object id is the level: id 0x03000012 gives level 3.
  t->fLevel = static_cast<uint16_t>(id >> 24);
  ++t->fOccurrenceCount;
}

void CoreEngineInputHandler::endObject(unsigned short typeIndex) {
  CvlType* t = fMap->getType(typeIndex);
  if (!t || !fParserInfo || !fParserInfo->validation.endObjectFn) return;
  CvlTx* tx = t->fOccurrences.top();
  if (tx) tx->fEnd = fTotal;
  // The engine gets the length, not the end offset: an object begun at byte 10 and ended at 25
  // reports 15. With no occurrence on the type, it gets id -1 and length 0.
  fParserInfo->validation.endObjectFn(&fParserInfo->context, tx ? tx->fObjectId : static_cast<uint32_t>(-1),
                                      tx ? static_cast<int32_t>(tx->fEnd - tx->fStart) : 0, 1);
  if (tx) popOccurrence(t);
  // Member counts are per occurrence of their parent, so they start again from 0 for the next one.
  if (t->fFlags & cvl::TYPE_HAS_MEMBERS)
    for (uint32_t i = 0; i < t->childCount(); ++i) t->childAt(i)->fOccurrenceCount = 0;
}

// Does the work of beginObject for a type that is not XML, but leaves the occurrence count alone.
// closePlain likewise leaves the members' counts alone.
void CoreEngineInputHandler::openPlain(CvlType* t) {
  if (!fParserInfo || !fParserInfo->validation.beginObjectFn) return;
  CvlTx* tx = t->fOccurrences.emplace(fTotal, fTotal, 0);
  pushOccurrence(t);
  tx->fObjectId = fParserInfo->validation.beginObjectFn(&fParserInfo->context, t->fIndex,
                                                        static_cast<int32_t>(fTotal), 1);
  t->fLevel = static_cast<uint16_t>(tx->fObjectId >> 24);
}

void CoreEngineInputHandler::closePlain(CvlType* t) {
  if (!fParserInfo || !fParserInfo->validation.endObjectFn) return;
  CvlTx* tx = t->fOccurrences.top();
  if (tx) tx->fEnd = fTotal;
  fParserInfo->validation.endObjectFn(&fParserInfo->context, tx ? tx->fObjectId : static_cast<uint32_t>(-1),
                                      tx ? static_cast<int32_t>(tx->fEnd - tx->fStart) : 0, 1);
  if (tx) popOccurrence(t);
}

// Searches in the same order as the base class but also records the route in fMatchPath. On
// success the entries stay, ending with the match; on failure each pushed entry is popped again.
// startElement needs the route to open the types in between.
CvlType* CoreEngineInputHandler::findMatchingType(CvlType* parent, unsigned int nameHash) {
  if (!parent) return nullptr;
  for (uint32_t i = 0; i < parent->childCount(); ++i) {
    CvlType* m = parent->childAt(i);
    fMatchPath.push_back(m);
    if (m->fNameHash == nameHash) return m;
    fMatchPath.pop_back();
  }
  for (uint32_t i = 0; i < parent->childCount(); ++i) {
    CvlType* m = parent->childAt(i);
    fMatchPath.push_back(m);
    if (CvlType* r = findMatchingType(m, parent, nameHash)) return r;
    fMatchPath.pop_back();
  }
  return nullptr;
}

CvlType* CoreEngineInputHandler::findMatchingType(CvlType* type, CvlType* origin, unsigned int nameHash) {
  if (!type || !origin || type->fIndex == origin->fIndex) return nullptr;
  for (uint32_t i = 0; i < type->childCount(); ++i) {
    CvlType* m = type->childAt(i);
    fMatchPath.push_back(m);
    if (m->fNameHash == nameHash) return m;
    // The members of a substitution group head are searched while the head is still on the path,
    // so a match found there has the head as an ancestor.
    if (m->fFlags & cvl::TYPE_SUBSTITUTION_GROUP)
      if (CvlType* r = findMatchingType(m, nameHash)) return r;
    fMatchPath.pop_back();
  }
  for (uint32_t i = 0; i < type->childCount(); ++i) {
    CvlType* m = type->childAt(i);
    fMatchPath.push_back(m);
    if (CvlType* r = findMatchingType(m, origin, nameHash)) return r;
    fMatchPath.pop_back();
  }
  return nullptr;
}

CvlType* CoreEngineInputHandler::findFirstCommonAncestor() {
  // Scans the path from its deep end, so the result is the deepest type on it that is already
  // open.
  for (size_t i = fMatchPath.size(); i-- > 0;) {
    CvlType* p = fMatchPath[i];
    for (size_t j = fOpenObjects.size(); j-- > 0;)
      if (fOpenObjects[j] == p) return p;
  }
  return nullptr;
}

// Ends the innermost objects first and leaves t open. If t is not in fOpenObjects, everything is
// ended.
void CoreEngineInputHandler::endObjectsAbove(CvlType* t) {
  while (!fOpenObjects.empty() && fOpenObjects.back() != t) {
    CvlType* o = fOpenObjects.back();
    fOpenObjects.pop_back();
    endObject(o->fIndex);
  }
}

int CoreEngineInputHandler::startDocument() {
  CvlType* root = fMap->fCurrentCard ? fMap->fCurrentCard->fRootType : nullptr;
  if (!root) return -1;
  // The root goes on both stacks whatever its kind, which is why endDocument also removes a plain
  // root from fOpenObjects.
  fOpenObjects.push_back(root);
  fTypeStack.push_back(root);
  if (IsXmlType(root))
    beginObject(root->fIndex);
  else
    openPlain(root);
  InstanceSet* instance = fMap->fInstance;
  if (instance && instance->traversalStateRecord) instance->traversalStateRecord->dataStateFlags = 0;
  return 0;
}

int CoreEngineInputHandler::startElement(const char* name, const char* namespaceUri) {
  if (!name || !*name || fTypeStack.empty()) return -1;
  CvlType* top = fTypeStack.back();
  // XML types keep the hash of their UTF-16 name; the name's own bytes (signed) are what plain
  // types and a name that is not UTF-8 can match.
  const uint32_t narrow = static_cast<uint32_t>(CvlType::hash2(name, namespaceUri));
  std::u16string wideName, wideUri;
  const bool utf8 = Utf8Units(name, wideName) && Utf8Units(namespaceUri, wideUri);
  const uint32_t wide = utf8 ? lvx_xml_hash16(reinterpret_cast<const uint16_t*>(wideName.c_str()),
                                              reinterpret_cast<const uint16_t*>(wideUri.c_str()))
                             : narrow;
  // startDocument has already opened the root, so the root's own start tag lands here and must not
  // open it twice.
  if (IsXmlType(top) && (top->fNameHash == wide || top->fNameHash == narrow)) return 0;
  CvlType* m = nullptr;
  for (const uint32_t h : {wide, narrow}) {
    // A failed search leaves top behind, so each attempt starts again with a path holding only
    // top.
    fMatchPath.clear();
    fMatchPath.push_back(top);
    m = findMatchingType(top, h);
    if (m || narrow == wide) break;
  }
  if (!m) return -1;
  fTypeStack.push_back(m);
  // Below the root, plain types go only on fTypeStack; fOpenObjects is for the XML types.
  if (!IsXmlType(m)) {
    openPlain(m);
    return 0;
  }
  const size_t depth = fMatchPath.size();  // m is on top
  CvlType* p = depth >= 2 ? fMatchPath[depth - 2] : nullptr;
  // Intermediate types stay open after a child element ends, so a sibling under the same one needs
  // only its own begin call.
  if (!fOpenObjects.empty() && p == fOpenObjects.back()) {
    fOpenObjects.push_back(m);
    beginObject(m->fIndex);
    return 0;
  }
  CvlType* a = findFirstCommonAncestor();
  if (!a) return -1;
  // Switches branches: with top and g1 open and a path of top, g2, m, the common ancestor is top,
  // so g1 is ended and then g2 and m are begun.
  endObjectsAbove(a);
  size_t i = 0;
  while (i < depth && fMatchPath[i] != a) ++i;
  for (++i; i < depth; ++i) {
    CvlType* t = fMatchPath[i];
    fOpenObjects.push_back(t);
    beginObject(t->fIndex);
  }
  return 0;
}

int CoreEngineInputHandler::endElement(const char*, const char*) {
  if (fTypeStack.empty()) {
    ++fUnmatchedEnds;
    return -1;
  }
  CvlType* top = fTypeStack.back();
  if (!IsXmlType(top)) {
    fTypeStack.pop_back();
    closePlain(top);
    return 0;
  }
  // Intermediate types left open under this element must end before the element itself does.
  endObjectsAbove(top);
  if (!fOpenObjects.empty()) fOpenObjects.pop_back();
  fTypeStack.pop_back();
  if ((top->fFlags & cvl::TYPE_STORED_0002) && (top->fFlags & cvl::TYPE_HAS_MEMBERS) && top->childCount()) {
    // The element's simple content: its last member of that kind, else its first member.
    CvlType* content = top->childAt(0);
    for (uint32_t i = top->childCount(); i-- > 0;)
      if (top->childAt(i)->fXmlKind == cvl::XML_SIMPLECONTENT) {
        content = top->childAt(i);
        break;
      }
    // Begun and ended at the same byte count, this member has length 0. It must come before the
    // element's own end so that it lies inside it.
    beginObject(content->fIndex);
    endObject(content->fIndex);
  }
  endObject(top->fIndex);
  return 0;
}

void CoreEngineInputHandler::endDocument() {
  // Closes only the type on top; a root already closed by its own end tag leaves the stack empty.
  // Anything deeper is cleared by the reset in traverseInput.
  if (!fTypeStack.empty()) {
    CvlType* top = fTypeStack.back();
    if (IsXmlType(top)) {
      endObjectsAbove(top);
      fTypeStack.pop_back();
      endObject(top->fIndex);
      if (!fOpenObjects.empty()) fOpenObjects.pop_back();
    } else {
      closePlain(top);
      fTypeStack.pop_back();
      if (!fOpenObjects.empty() && fOpenObjects.back() == top) fOpenObjects.pop_back();  // a plain root
    }
  }
  InstanceSet* instance = fMap->fInstance;
  if (instance) {
    // The size has to be stored before fTotal returns to 0 for the next document.
    if (instance->cardDataRecords) instance->cardDataRecords[instance->currentDataRecord].dataSize = fTotal;
    if (instance->dataStateRecord) instance->dataStateRecord->dataStateFlags |= kEndOfData;
  }
  fTotal = 0;
}

int CoreEngineInputHandler::docCharacters(const char* data, int length) {
  if (length < 0 || (length > 0 && !data)) return -1;
  const uint32_t n = static_cast<uint32_t>(length);
  InstanceSet* in = fMap->fInstance;
  if (!in) return -1;
  // Where the piece goes, worked out before anything changes: a refused piece leaves the
  // stream, the buffer, the window and the count as they were.
  uint64_t capacity = in->inputBufferSize;
  uint64_t grown = 0;
  // Growth goes in steps of half the buffer size: for 1000 bytes and a piece of 2600, grown runs
  // 1500, 2000, 2500, 3000.
  if (n > in->inputBufferSize) {
    const uint32_t size = in->inputBufferSize;
    const uint32_t step = size / 2 ? size / 2 : 1;  // a buffer of 0 or 1 bytes grows a byte a step
    grown = static_cast<uint64_t>(size) + step;
    while (grown < n) grown += step;
    if (grown > UINT32_MAX) return -1;
    capacity = grown;
  }
  // A window end of 0 counts as not yet set and stands for the whole buffer.
  const uint32_t windowEnd = in->windowEnd ? in->windowEnd : in->inputBufferSize;
  const bool shift = static_cast<uint64_t>(fTotal) + n > windowEnd;
  uint32_t newStart = in->windowStart, newEnd = windowEnd;
  uint64_t at = 0, clear = 0;
  // The window slides to begin at the new piece and keeps its length. With window 0 to 1000, 800
  // bytes taken and a piece of 300, it becomes 800 to 1800 and the piece goes to offset 0.
  if (shift) {
    newEnd = windowEnd + (fTotal - in->windowStart);
    newStart = fTotal;
    clear = newEnd > fTotal ? newEnd - fTotal : 0;
    if (clear > capacity) clear = capacity;
  } else {
    if (fTotal < in->windowStart) return -1;
    // Inside the window the piece follows the earlier data: with start 800 and 1100 bytes taken,
    // it goes to offset 300.
    at = fTotal - in->windowStart;
  }
  if (at + n > capacity) return -1;  // a window the buffer does not hold
  uint8_t* buffer = in->inputBuffer;
  if (grown) {
    void* block = UGlobalReAllocPtr(buffer, static_cast<size_t>(grown), 1);
    if (!block) return -1;
    buffer = static_cast<uint8_t*>(block);
    // Stored at once, because the reallocation may have moved the block and a failing stream write
    // below would otherwise leave the old pointer in the instance.
    in->inputBuffer = buffer;
  }
  // The stream is written before the window and count change, so a failed write does not advance
  // them.
  if (n && qpiStreamWrite(fStreamObject, data, n) != 0) return -1;
  if (!buffer) return n ? -1 : 0;
  in->windowEnd = newEnd;
  in->windowStart = newStart;
  // Clears the bytes of the previous window, so what lies beyond the new piece reads as zero.
  if (shift) memset(buffer, 0, static_cast<size_t>(clear));
  if (n) memcpy(buffer + at, data, n);
  fTotal += n;
  return 0;
}
