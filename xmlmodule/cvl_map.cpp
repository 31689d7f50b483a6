/*
 * Keeps the state of one running map instance: a node for each type in use, and names and markup
 * text in the encodings asked for. initialize picks a card slot and, on first use, builds the card
 * and has addType enter the tree under its root. setTranscoder turns an encoding name into a
 * column number, which getTypeName, getNamespace and getString take; all three go through
 * transcoded, which converts the column 0 text on first request and stores the result. The
 * transcoder list and the rows of the three text tables must stay equally wide, since one column
 * number indexes them all.
 */
#include "xmlmodule/cvl_map.h"

#include <cstring>
#include <memory>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "xmlmodule/core_engine_input_handler.h"
#include "xmlmodule/core_engine_output_handler.h"
#include "xmlmodule/core_engine_xsd_handler.h"
#include "xmlmodule/cvl_xml_exception.h"
#include "xmlmodule/module_status.h"
#include "xmlmodule/xml_kinds.h"

using namespace xercesc;

namespace {

// Markup strings in the module's own 16-bit form, without terminator unless stated.
const char16_t* const kMarkup[MARKUP_ROWS] = {
    u"&", u"<", u">", u"`", u"'", u"\"", u"\n", u"\r", u" ", u"/", u":", u"=", u"?",
    u"\n",  // row 13: line feed and one zero unit (4 bytes), see below
    u"</", u"<?xml ", u"=\"", u"\">", u"xml", u" xmlns", u" xmlns:", u"xsi", u"xsi:type=\"",
    u"xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"", u" xsi:"};

// Encoding names of character-set codes 12 .. 239 (ICU converter names); empty: none.
const char16_t* const kEncodingTable[] = {
    u"UTF-8",        u"UTF-16LE",     u"UTF-16BE",     u"UTF-32LE",     u"UTF-32BE",     u"ISO-8859-1",
    u"ISO-8859-2",   u"ISO-8859-3",   u"ISO-8859-4",   u"ISO-8859-5",   u"ISO-8859-6",   u"ISO-8859-7",
    u"ISO-8859-8",   u"ISO-8859-9",   u"ISO-8859-10",  u"ISO-8859-13",  u"ISO-8859-14",  u"ISO-8859-15",
    u"windows-1250", u"windows-1251", u"windows-1252", u"windows-1253", u"windows-1254", u"windows-1255",
    u"windows-1256", u"windows-1257", u"windows-1258", u"ibm-037",      u"ibm-273",      u"ibm-277",
    u"ibm-278",      u"ibm-280",      u"ibm-284",      u"ibm-285",      u"ibm-297",      u"ibm-500",
    u"ibm-871",      u"ibm-1047",     u"ibm-1140",     u"ibm-1141",     u"ibm-1142",     u"ibm-1143",
    u"ibm-1144",     u"ibm-1145",     u"ibm-1146",     u"ibm-1147",     u"ibm-1148",     u"ibm-1149",
    u"KOI8-R",       u"KOI8-U",       u"Shift_JIS",    u"EUC-JP",       u"ISO-2022-JP",  u"GB2312",
    u"GBK",          u"GB18030",      u"Big5",         u"EUC-KR",       u"ISO-2022-KR",  u"TIS-620",
    u"US-ASCII",
};
// The table holds 61 names, so it covers codes 12 to 72: code 14 is row 2, UTF-16BE, and code 73
// has no row. A name added at the end extends the range, while one inserted earlier shifts the
// codes after it.
constexpr unsigned kEncodingTableFirst = 12;
constexpr unsigned kEncodingTableRows = sizeof kEncodingTable / sizeof kEncodingTable[0];

const EngineTypeRecord* TypeRecord(const InstanceSet* instance, uint16_t index) {
  if (!instance || !instance->mapData || !instance->mapData->typeTable) return nullptr;
  if (index >= instance->mapData->typeCount) return nullptr;
  return &instance->mapData->typeTable[index];
}

// depth counts the steps down from the type first asked about. A path without repeats has at most
// typeCount types, so a greater depth proves a loop. The 0 it gives is no answer to the level
// above, which goes on to its next member.
uint8_t CharSetOf(const InstanceSet* instance, uint16_t t, unsigned depth) {
  const EngineTypeRecord* r = TypeRecord(instance, t);
  // A type whose members lead back to itself has no character set of its own on that path.
  if (!r || depth > instance->mapData->typeCount) return 0;
  if (r->charSetFlags & LVX_TYPE_NO_CHARSET) return 0;
  // Without the members flag the type's own code counts, and a zero code falls back to the map's
  // default. With the flag, the first member in component order that yields a non-zero code
  // decides for the whole type.
  if (!(r->charSetFlags & LVX_TYPE_CHARSET_FROM_MEMBERS))
    return r->charSet ? r->charSet : instance->mapData->defaultCharSet;
  if (!instance->componentTable) return 0;
  for (uint32_t i = 0; i < r->componentCount; ++i) {
    uint32_t member = instance->componentTable[r->firstComponent + i].typeIndex;
    // Cutting a wider index to 16 bits would name another type: 0x10005 would be read as type 5.
    if (member > 0xFFFF) continue;
    if (uint8_t c = CharSetOf(instance, static_cast<uint16_t>(member), depth + 1)) return c;
  }
  return 0;
}

}  // namespace

CvlMap::CvlMap(InstanceSet* instance)
    : fInstance(instance),
      fCurrentCard(nullptr),
      fCards(nullptr),
      fCardCount(0),
      fTypes(nullptr),
      fTypeCount(0),
      fHandlers{nullptr, nullptr, nullptr},
      fNamespacePool(nullptr) {
  if (instance && instance->mapData) {
    fCardCount = instance->mapData->cardCount;
    fTypeCount = instance->mapData->typeCount;
  }
  fCards = new CvlCard*[fCardCount ? fCardCount : 1]();
  fTypes = new CvlType*[fTypeCount ? fTypeCount : 1]();
  // Two fixed columns and one set aside per card: a map with 3 cards starts with 5.
  const size_t columns = static_cast<size_t>(fCardCount) + 2;
  fTranscoders.assign(columns, nullptr);
  fTypeNames.assign(fTypeCount, std::vector<CvlString*>(columns, nullptr));
  fNamespaces.assign(kInitialNamespaceRows, std::vector<CvlString*>(columns, nullptr));
  fStrings.assign(MARKUP_ROWS, std::vector<CvlString*>(columns, nullptr));
  // A destructor does not run for an object whose constructor threw, so the members are freed by
  // hand before the exception goes on.
  try {
    fTranscoders[1] = new CvlTranscoder(nullptr);
    fNamespacePool = new XMLStringPool(kNamespacePoolBuckets);
    setStringMap();
  } catch (...) {
    release();
    throw;
  }
}

CvlMap::~CvlMap() { release(); }

void CvlMap::release() {
  for (CoreEngineHandler*& h : fHandlers) {
    delete h;
    h = nullptr;
  }
  for (uint16_t i = 0; fCards && i < fCardCount; ++i) delete fCards[i];
  delete[] fCards;
  fCards = nullptr;
  // Nodes are deleted by index and not by walking the children, because one node can be listed
  // under several parents.
  for (uint16_t i = 0; fTypes && i < fTypeCount; ++i) delete fTypes[i];
  delete[] fTypes;
  fTypes = nullptr;
  for (auto* table : {&fTypeNames, &fNamespaces, &fStrings}) {
    for (auto& row : *table)
      for (CvlString* s : row) delete s;
    table->clear();
  }
  for (CvlTranscoder* t : fTranscoders) delete t;
  fTranscoders.clear();
  delete fNamespacePool;
  fNamespacePool = nullptr;
}

CoreEngineHandler* CvlMap::getCoreEngineHandler(tagExitParamStruct* exit, uint8_t kind) {
  if (kind > 2) return nullptr;
  if (!fHandlers[kind]) {
    CoreEngineHandler* h = nullptr;
    switch (kind) {
      case 0: h = new CoreEngineXSDHandler(exit, this); break;
      case 1: h = new CoreEngineInputHandler(exit, this); break;
      default: h = new CoreEngineOutputHandler(exit, this); break;
    }
    // Stored before initialize runs, so the map owns the handler even if that call throws, and the
    // next request for this kind initialises the same object again.
    fHandlers[kind] = h;
    if (exit && exit->pParserInfo) static_cast<tagExtParserInfo*>(exit->pParserInfo)->currentHandler = h;
  }
  fHandlers[kind]->initialize(exit);
  return fHandlers[kind];
}

void CvlMap::initialize(tagExtParserInfo* info) {
  if (!info) throw CvlXMLException("no parser info", cvl::CODE_BAD_PARAMETERS);
  fInstance = static_cast<InstanceSet*>(info->instance);
  if (!fInstance) throw CvlXMLException("no map instance", cvl::CODE_BAD_PARAMETERS);
  // The current card number counts from 1: base 0 and card 3 give slot 2. The alternate number
  // below is added without taking one off. A result below zero wraps, for example to 65535 for
  // base 0 and card 0, and the range test then refuses it.
  uint16_t slot = static_cast<uint16_t>(fInstance->cardBaseNumber + fInstance->currentCardNumber - 1);
  if ((fInstance->cardSlotFlags & LVX_INSTANCE_ALT_CARD_SLOT) && fInstance->dataStateRecord &&
      fInstance->altStateRecord &&
      fInstance->dataStateRecord->cardNumber != fInstance->altStateRecord->cardNumber)
    slot = static_cast<uint16_t>(fInstance->cardBaseNumber + fInstance->altStateRecord->cardNumber);
  if (slot >= fCardCount || !fInstance->cardTable)
    throw CvlXMLException("card slot beyond the map's card table", cvl::CODE_TYPE_ERRORS);
  if (fCards[slot]) {
    fCurrentCard = fCards[slot];
    return;
  }
  const uint16_t rootIndex = fInstance->cardTable[slot].rootType;
  if (rootIndex >= fTypeCount) throw CvlXMLException("root type beyond the map's type table", cvl::CODE_TYPE_ERRORS);

  // Build the card and its tree completely, or leave no trace of the attempt: a card that
  // failed (a missing name entry, an index beyond the tables) fails again on its next use.
  std::vector<bool> had(fTypeCount);
  // Cards share the type table, so the nodes present before this attempt are noted. On failure
  // only the nodes made since then are deleted, and trees of earlier cards keep theirs.
  for (uint16_t i = 0; i < fTypeCount; ++i) had[i] = fTypes[i] != nullptr;
  auto card = std::make_unique<CvlCard>(this);
  card->fCardNumber = slot;
  CvlCard* previous = fCurrentCard;
  try {
    // The root may already be in the table as part of another card's tree and is then used as it
    // stands. A fresh root belongs to the unique_ptr until addType takes it, so a throw from
    // either initialize call still frees it.
    CvlType* root = fTypes[rootIndex];
    std::unique_ptr<CvlType> fresh;
    if (!root) {
      fresh = std::make_unique<CvlType>(this);
      fresh->fIndex = rootIndex;
      fresh->initialize(nullptr);
      root = fresh.get();
    }
    card->fRootType = root;
    fCurrentCard = card.get();
    fCurrentCard->initialize(info);
    // For a root already in the table addType finds the same pointer and returns at once. A fresh
    // one passes to the table, which from then on owns it.
    addType(fresh ? fresh.release() : root, true);
  } catch (...) {
    for (uint16_t i = 0; i < fTypeCount; ++i)
      if (!had[i] && fTypes[i]) {
        delete fTypes[i];
        fTypes[i] = nullptr;
      }
    fCurrentCard = previous;
    throw;
  }
  fCards[slot] = card.release();
}

void CvlMap::addType(CvlType* type, bool recurse) {
  if (!type || type->fIndex >= fTypeCount) return;
  if (fTypes[type->fIndex]) {
    if (fTypes[type->fIndex] != type) delete type;  // an index has one node; a duplicate is dropped
    return;
  }
  // Entered before its members are looked at, which ends the recursion for types that contain each
  // other: if 4 has member 6 and 6 has member 4, the second meeting with 4 finds its node and only
  // links it.
  fTypes[type->fIndex] = type;
  const EngineTypeRecord* r = TypeRecord(fInstance, type->fIndex);
  if (!r || !(r->memberFlags & LVX_TYPE_HAS_MEMBERS)) return;
  const bool chained = (type->fFlags & cvl::TYPE_CHAINED_MEMBERS) != 0;
  const uint32_t count = chained ? r->chainCount : r->componentCount;
  if (count > 0) type->fFlags |= cvl::TYPE_HAS_MEMBERS;

  // For type 3 with firstChained 7, nextLink 9 in record 3 and nextLink 12 in record 9, the
  // members are 7, 9 and 12. The links are followed from type 3 itself, not from type 7.
  uint16_t link = type->fIndex;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t member = 0;
    if (chained) {
      if (i == 0) {
        member = r->firstChained;
      } else {
        // The i-th type along the next links from the type itself; a 0 link ends the walk.
        if (link != 0) {
          const EngineTypeRecord* lr = TypeRecord(fInstance, link);
          if (!lr) throw CvlXMLException("chained member beyond the map's type table", cvl::CODE_TYPE_ERRORS);
          link = lr->nextLink;
        }
        member = link;
      }
    } else {
      if (!fInstance->componentTable) throw CvlXMLException("no component table", cvl::CODE_TYPE_ERRORS);
      member = fInstance->componentTable[static_cast<uint32_t>(r->firstComponent) + i].typeIndex;
    }
    if (member >= fTypeCount) throw CvlXMLException("member type beyond the map's type table", cvl::CODE_TYPE_ERRORS);
    const uint16_t index = static_cast<uint16_t>(member);
    // A type used in several places has one node. Its initialize is not run again, so it stays set
    // up for the parent that reached it first.
    if (CvlType* existing = fTypes[index]) {
      type->children()->addElement(existing);
      continue;
    }
    auto node = std::make_unique<CvlType>(this);
    node->fIndex = index;
    node->initialize(type);
    CvlType* m = node.get();
    type->children()->addElement(m);
    if (recurse) {
      addType(node.release(), true);
    } else {
      fTypes[index] = node.release();  // entered, its own members left for later
    }
  }
}

// Widens the transcoder list and the rows of all three tables together. Strings handed out earlier
// stay where they are, as the rows hold only pointers.
void CvlMap::addColumn() {
  fTranscoders.push_back(nullptr);
  for (auto* table : {&fTypeNames, &fNamespaces, &fStrings})
    for (auto& row : *table) row.push_back(nullptr);
}

int CvlMap::setTranscoder(const XMLCh* encodingName) {
  if (!encodingName || !*encodingName) return 1;
  const uint32_t h = static_cast<uint32_t>(CvlType::hash(encodingName));
  // Columns fill from the left without gaps, so the first empty one ends the search, and names are
  // compared by hash alone. With 3 cards, columns 2 to 4 are free at the start; a fourth new name
  // finds none and gets column 5.
  size_t column = 1;
  for (; column < fTranscoders.size() && fTranscoders[column]; ++column)
    if (fTranscoders[column]->fNameHash == h) return static_cast<int>(column);
  // Every column taken: the tables grow by one column.
  if (column == fTranscoders.size()) addColumn();
  fTranscoders[column] = new CvlTranscoder(encodingName);
  return static_cast<int>(column);
}

CvlString* CvlMap::transcoded(std::vector<CvlString*>& row, int column) {
  if (column < 0 || static_cast<size_t>(column) >= row.size()) return nullptr;
  if (row[column]) return row[column];
  CvlString* source = row[0];
  if (!source || column == 0) return source;
  CvlTranscoder* t = fTranscoders[column];
  // Nothing is stored in this case, so a later request tries again.
  if (!t || !t->fTranscoder) return nullptr;
  XMLSize_t n = source->fLength / 2;
  std::unique_ptr<XMLCh[]> units(new XMLCh[n + 1]());
  memcpy(units.get(), source->fData, n * 2);
  // Type names and namespace URIs carry their terminating zero unit: it is written as the
  // encoding's own terminator, after the text, never transcoded with it.
  const bool terminated = n > 0 && units[n - 1] == 0;
  // The line-end markup has 4 bytes, so n is 2 and its last unit is zero: n drops to 1, the line
  // feed alone is passed as text, and the flag asks for the terminator.
  if (terminated) --n;
  std::string bytes;
  t->encode(units.get(), n, terminated, bytes);
  uint8_t* out = new uint8_t[bytes.size() + 1]();
  memcpy(out, bytes.data(), bytes.size());
  const size_t made = bytes.size();
  row[column] = new CvlString(out, static_cast<uint32_t>(made));
  return row[column];
}

CvlString* CvlMap::getTypeName(uint16_t typeIndex, int column) {
  return typeIndex < fTypeNames.size() ? transcoded(fTypeNames[typeIndex], column) : nullptr;
}

CvlString* CvlMap::getNamespace(uint32_t namespaceId, int column) {
  return namespaceId < fNamespaces.size() ? transcoded(fNamespaces[namespaceId], column) : nullptr;
}

CvlString* CvlMap::getString(int row, int column) {
  return row >= 0 && row < MARKUP_ROWS ? transcoded(fStrings[row], column) : nullptr;
}

void CvlMap::setStringMap() {
  for (int row = 0; row < MARKUP_ROWS; ++row) {
    // Rows already filled are kept, so a repeated call changes nothing.
    if (fStrings[row][0]) continue;
    const XMLSize_t units = XMLString::stringLen(kMarkup[row]);
    uint32_t bytes = static_cast<uint32_t>(units * 2);
    if (row == MARKUP_LINE_END) bytes += 2;  // the line feed and one zero unit
    // The buffer is zeroed and one unit longer than the recorded length. For the line-end row 2
    // bytes are copied and the length is 4, so its counted zero unit comes from the zeroing.
    uint8_t* data = new uint8_t[bytes + 2]();
    memcpy(data, kMarkup[row], units * 2);
    fStrings[row][0] = new CvlString(data, bytes);
  }
}

void CvlMap::setTypeName(uint16_t typeIndex, CvlString* text) {
  if (typeIndex >= fTypeNames.size()) {
    delete text;
    return;
  }
  // Only the 16-bit text is replaced. Columns already made from the old text keep it, so a name
  // has to be set before it is first requested in another column.
  delete fTypeNames[typeIndex][0];
  fTypeNames[typeIndex][0] = text;
}

uint32_t CvlMap::addNamespace(CvlString* uri) {
  // The pool takes a terminated 16-bit text: copy the units and add the terminator.
  const uint32_t n = uri->fLength / 2;
  std::unique_ptr<XMLCh[]> text(new XMLCh[n + 1]());
  memcpy(text.get(), uri->fData, n * 2);
  const uint32_t id = fNamespacePool->addOrFind(text.get());
  // The first 32 rows serve ids up to 31; id 32 grows the table to 33. New rows take the present
  // column count, which may have grown since the map was made.
  if (id >= fNamespaces.size())
    fNamespaces.resize(static_cast<size_t>(id) + 1, std::vector<CvlString*>(fTranscoders.size(), nullptr));
  // A URI seen before yields its existing id and the passed string is deleted, so the caller must
  // not use uri after the call.
  if (!fNamespaces[id][0])
    fNamespaces[id][0] = uri;
  else
    delete uri;
  return id;
}

uint8_t CvlMap::getCharSet(const InstanceSet* instance, uint16_t typeIndex) { return CharSetOf(instance, typeIndex, 0); }

const XMLCh* CvlMap::encodingNameOfCode(uint8_t code) {
  // Different codes can share a name, such as 10 and 12 for UTF-8 or 3 and 14 for UTF-16BE, so a
  // name does not lead back to one code.
  switch (code) {
    case 0: return nullptr;
    case 1: return u"latin1";
    case 2: return u"ibm-1047_P100-1995,swaplfnl";
    case 3: return u"UTF-16BE";
    case 4: return u"EUC_JP";
    case 5: return u"SHIFT_JIS";
    case 6: return u"ibm-939_P120-1999";
    case 7: return u"MS_KANJI";
    case 8: return u"JIS";
    case 9: return u"UTF-16LE";
    case 10: return u"UTF-8";
    case 11: return u"latin1";
    default: break;
  }
  // Codes past the table (and its empty rows) name no encoding: the card then writes UTF-8.
  if (code >= kEncodingTableFirst && code - kEncodingTableFirst < kEncodingTableRows)
    return kEncodingTable[code - kEncodingTableFirst];
  return nullptr;
}

// Code 0, given for a type without a character set, comes out as a null name, which setTranscoder
// answers with column 1.
const XMLCh* CvlMap::getEncodingName(const InstanceSet* instance, uint16_t typeIndex) {
  return encodingNameOfCode(getCharSet(instance, typeIndex));
}
