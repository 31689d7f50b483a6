/*
 * Sets up one card: picks the transcoder column from the root type's encoding, then, for a card
 * not flagged as input, asks a callback for the namespace list and stores what it gives. Each URI
 * is registered with the map, and the id returned is the slot of its prefix in the card's own
 * array. The column must be set first, because the prefixes are encoded with its transcoder.
 */
#include "xmlmodule/cvl_card.h"

#include <cstring>
#include <string>
#include <vector>

#include <xercesc/util/XMLString.hpp>

#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_type.h"

using namespace xercesc;

namespace {

// Tokens of a namespace list: split at every "&" and every blank.
std::vector<std::string> Tokens(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text; *p; ++p) {
    if (*p == '&' || *p == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// A token holding ":" is a URI (http:, urn:, ...), never a prefix.
bool IsUri(const std::string& token) { return token.find(':') != std::string::npos; }

}  // namespace

CvlCard::CvlCard(CvlMap* map)
    : fCardNumber(0), fUseDefaultColumn(0), fMap(map), fRootType(nullptr), fColumn(0), fPrefixes(nullptr) {}

CvlCard::~CvlCard() {
  if (fPrefixes) {
    // The array does not own its elements, so they are freed here. It keeps no count of used
    // slots, hence the walk over the whole capacity, where empty slots are null.
    for (uint32_t i = 0; i < fPrefixes->capacity(); ++i) delete fPrefixes->elementAt(i);
    delete fPrefixes;
  }
}

int CvlCard::createTranscoder(const XMLCh* encodingName) {
  fColumn = fMap->setTranscoder(encodingName);
  return fColumn;
}

const XMLCh* CvlCard::getEncodingName() const {
  return fRootType ? CvlMap::getEncodingName(fMap->fInstance, fRootType->fIndex) : nullptr;
}

CvlString* CvlCard::setPrefix(uint32_t namespaceId, CvlString* prefix) {
  if (!fPrefixes) fPrefixes = new CvlArrayOf<CvlString>(16);
  if (CvlString* held = fPrefixes->elementAt(namespaceId)) {
    // The held pointer itself may be passed again; deleting it then would leave a freed string in
    // the array.
    if (held != prefix) delete prefix;
    return held;
  }
  fPrefixes->setElementAt(prefix, namespaceId);
  return prefix;
}

void CvlCard::initialize(tagExtParserInfo* info) {
  if (fRootType) createTranscoder(CvlMap::getEncodingName(fMap->fInstance, fRootType->fIndex));
  const InstanceSet* instance = fMap->fInstance;
  if (!instance || !instance->cardTable || !info || !info->validation.namespaceListFn) return;
  EngineCardRecord* record = &instance->cardTable[fCardNumber];
  if (record->cardFlags & LVX_CARD_RECORD_INPUT) return;

  std::vector<char> buffer(LVX_NAMESPACE_LIST_SIZE + 1, '\0');
  info->validation.namespaceListFn(&info->context, record, buffer.data(), LVX_NAMESPACE_LIST_SIZE);
  buffer[LVX_NAMESPACE_LIST_SIZE] = '\0';
  const std::vector<std::string> tokens = Tokens(buffer.data());

  // A URI takes the next token as its prefix unless that token holds a colon: "urn:a p&urn:b"
  // gives urn:a the prefix p and urn:b an empty one.
  for (size_t i = 0; i < tokens.size();) {
    const std::string& uri = tokens[i++];
    XMLCh* wide = XMLString::transcode(uri.c_str());
    const XMLSize_t n = XMLString::stringLen(wide);
    // The length is in bytes and covers the ending null: 5 characters give 12.
    CvlString* uriString = CvlString::copyOf(wide, static_cast<uint32_t>(2 * n + 2));
    XMLString::release(&wide);
    const uint32_t id = fMap->addNamespace(uriString);

    std::string prefixText;
    if (i < tokens.size() && !IsUri(tokens[i])) prefixText = tokens[i++];

    CvlString* prefix = nullptr;
    CvlTranscoder* t = fColumn > 0 && fColumn < fMap->columnCount() ? fMap->fTranscoders[fColumn] : nullptr;
    if (!prefixText.empty() && t && t->fTranscoder) {
      XMLCh* wp = XMLString::transcode(prefixText.c_str());
      std::string bytes;
      try {
        t->encode(wp, XMLString::stringLen(wp), false, bytes, XMLTranscoder::UnRep_RepChar);
      } catch (...) {
        // wp is a raw Xerces allocation, so it must be released before the exception passes on.
        XMLString::release(&wp);
        throw;
      }
      XMLString::release(&wp);
      prefix = CvlString::copyOf(bytes.data(), static_cast<uint32_t>(bytes.size()));
    } else if (!prefixText.empty()) {
      // No transcoder for the card's column: the prefix stays in the module's own 16-bit form.
      XMLCh* wp = XMLString::transcode(prefixText.c_str());
      prefix = CvlString::copyOf(wp, static_cast<uint32_t>(2 * XMLString::stringLen(wp)));
      XMLString::release(&wp);
    } else {
      // A zero-length string still fills the slot, so getPrefix tells a URI listed without a
      // prefix from an id never set, which yields null.
      prefix = new CvlString(new uint8_t[1](), 0);
    }
    setPrefix(id, prefix);
  }
}
