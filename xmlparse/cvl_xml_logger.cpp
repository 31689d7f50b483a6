/*
 * Builds one XML run log out of the work of several short-lived logger objects. The constructor
 * opens the file and writes the start of a Card element, log calls add entries to it, and the
 * destructor ends it through finalize. Text passes through one shared list, fStrings: push appends
 * a piece, and flushStringStack writes the list to the file and empties it. Without an open file
 * the same calls still run, but their text is dropped. Since push adds text as it stands, outside
 * text has to go through escaped first.
 */
#include "xmlparse/cvl_xml_logger.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include <xercesc/util/XMLString.hpp>

#include "lvx/instance_set.h"
#include "xmlmodule/cvl_action_log.h"
#include "xmlmodule/cvl_card.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_string.h"
#include "xmlmodule/cvl_tx.h"
#include "xmlmodule/cvl_type.h"
#include "xmlmodule/xml_kinds.h"

using namespace xercesc;

namespace {

const char kProductVersion[] = "lvx XML parser module 1.0";
const char kShortVersion[] = "1.0";
const char kNotice[] = "*Parser run log of the lvx XML parser module";

// A null pointer gives an empty string. transcode converts to the local code page, not necessarily
// UTF-8, and its buffer belongs to the caller, so it is copied and then released.
std::string Narrow(const XMLCh* text) {
  if (!text) return std::string();
  char* s = XMLString::transcode(text);
  std::string out = s ? s : "";
  XMLString::release(&s);
  return out;
}

// The event actions of the model below write their entries through these, registered when the
// module loads (the model cannot include the run log, which sits above it).
const CvlActionLog kActionLog = {&CvlXMLLogger::logEvaluatePredicates, &CvlXMLLogger::logBeginObject,
                                 &CvlXMLLogger::logEndObject, &CvlXMLLogger::logSetActualContent};
// The constructor runs during static initialization. The four functions in the table have empty
// bodies in the header, so calls through them write nothing.
struct RegisterActionLog {
  RegisterActionLog() { cvl::SetActionLog(&kActionLog); }
} gRegisterActionLog;

}  // namespace

CvlXMLLogger::CvlXMLLogger(CvlMap* map, uint32_t inputSize, uint32_t baseOffset) : fMap(map), fFile(nullptr) {
  initialize(inputSize, baseOffset);
}

// An exception leaving a destructor would end the program, so it is swallowed. If finalize threw
// before closing the file, fFile is still set and is closed here; otherwise finalize has nulled
// it.
CvlXMLLogger::~CvlXMLLogger() {
  try {
    finalize();
  } catch (...) {
  }
  if (fFile) fclose(fFile);
}

void CvlXMLLogger::initialize(uint32_t inputSize, uint32_t baseOffset) {
  const InstanceSet* inst = fMap ? fMap->fInstance : nullptr;
  if (!inst) return;
  const size_t baseLen = strnlen(inst->logBaseName, sizeof inst->logBaseName);
  // This default has 16 characters; it loses 4 below and becomes cvlParserLog_log.xml.
  fBaseName = baseLen ? std::string(inst->logBaseName, baseLen) : std::string("cvlParserLog.xml");
  const EngineStateRecord* state = inst->dataStateRecord;
  const size_t inLen = state ? strnlen(state->inputName, sizeof state->inputName) : 0;
  fInputName = inLen ? std::string(state->inputName, inLen) : std::string("Memory input");
  // The base name loses its extension (its last four characters; a shorter name is kept whole).
  fFileName = (fBaseName.size() > 4 ? fBaseName.substr(0, fBaseName.size() - 4) : fBaseName) + "_log.xml";

  const uint16_t current = inst->currentCardRecord ? inst->currentCardRecord->cardNumber : 0;
  // The card that opens the table truncates the file and writes the XML declaration and the root's
  // start tag. Any other card appends to what is there.
  const bool first = inst->cardTable && current == inst->cardTable[0].cardNumber;
  fFile = fopen(fFileName.c_str(), first ? "w+" : "a+");
  if (!fFile) return;
  if (first) {
    std::string notice = kNotice;
    // Overwrites the leading asterisk of the notice with a blank.
    notice[0] = ' ';
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[64];
    asctime_r(&tmv, stamp);
    // asctime_r ends its text with a newline, which must not end up in the attribute value.
    stamp[strcspn(stamp, "\n")] = '\0';
    push("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    push((std::string("<!-- ") + kProductVersion + "|" + kShortVersion + "|" + notice + " -->\n").c_str());
    push((std::string("<XMLRunLog version=\"1.1\" timeStamp=\"") + stamp + "\">\n").c_str());
  }
  std::string cardName;
  const CompiledMapData* d = inst->mapData;
  if (current != 0 && d && d->cardNamePool) {
    // Card numbers count from 1 and entries are 1 << cardNameShift bytes apart: with a shift of 6,
    // card 3 starts at (3 - 1) << 6 = 128. An entry holds a 16-bit length at byte 4 and its text
    // from byte 8.
    const uint8_t* e = d->cardNamePool + (static_cast<size_t>(current - 1) << d->cardNameShift);
    uint16_t len = 0;
    memcpy(&len, e + 4, 2);
    // The stored length is two more than the bytes taken, so 10 gives 8; the copy stops at 256
    // bytes. The resize below then cuts the name at its first zero byte.
    if (len >= 2) cardName.assign(reinterpret_cast<const char*>(e + 8), std::min<size_t>(len - 2u, 256u));
    cardName.resize(strnlen(cardName.c_str(), cardName.size()));
  }
  push((std::string("<Card Name=\"") + escaped(cardName, true) + "\">\n").c_str());
  push((std::string("<InputName size=\"") + std::to_string(inputSize) + "\" BaseOffset=\"" +
        std::to_string(baseOffset) + "\">")
           .c_str());
  push(escaped(fInputName).c_str());
  push("</InputName>\n");
  flushStringStack();
}

void CvlXMLLogger::finalize() {
  push("\n");
  push("</Card>");
  push("\n");
  flushStringStack();
  const InstanceSet* inst = fMap ? fMap->fInstance : nullptr;
  if (inst && inst->mapData && inst->cardTable && fMap->fCurrentCard) {
    // Finds the highest table index whose card is an input with xmlParsed set: if entries 0 and 2
    // qualify, last is 2. The root's end tag is written only when that equals the current card's
    // fCardNumber, so xmlParsed must be up to date before the logger is destroyed.
    uint16_t last = 0;
    for (uint16_t i = 0; i < inst->mapData->cardCount; ++i)
      if ((inst->cardTable[i].cardFlags & LVX_CARD_RECORD_INPUT) && inst->cardTable[i].xmlParsed != 0) last = i;
    if (last == fMap->fCurrentCard->fCardNumber) {
      push("</XMLRunLog>");
      flushStringStack();
    }
  }
  if (fFile) {
    fclose(fFile);
    fFile = nullptr;
  }
}

void CvlXMLLogger::push(int value) { fStrings.push_back(std::to_string(value)); }
void CvlXMLLogger::push(const char* text) { fStrings.emplace_back(text ? text : ""); }
void CvlXMLLogger::push(const XMLCh* text) { fStrings.push_back(Narrow(text)); }

// Joins the pieces into a single write and flushes at once, so finished entries have left the
// process's buffer if it stops later. The list is cleared even without a file, or it would keep
// growing.
void CvlXMLLogger::flushStringStack() {
  if (fFile) {
    size_t total = 0;
    for (const std::string& s : fStrings) total += s.size();
    if (total) {
      std::string joined;
      joined.reserve(total);
      for (const std::string& s : fStrings) joined += s;
      fwrite(joined.data(), 1, joined.size(), fFile);
      fflush(fFile);
    }
  }
  fStrings.clear();
}

// Variable arguments carry no types, so each must match its letter exactly. The format "sis" with
// "n=", 5 and ";" writes n=5; and anything pushed earlier goes out before it.
void CvlXMLLogger::log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  for (const char* f = format; f && *f; ++f) {
    if (*f == 'i')
      push(va_arg(ap, int));
    else if (*f == 's')
      push(va_arg(ap, const char*));
    else if (*f == 'x')
      push(va_arg(ap, const XMLCh*));
  }
  va_end(ap);
  flushStringStack();
}

std::string CvlXMLLogger::escaped(const std::string& text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else if (c == '"' && attribute) {
        out += "&quot;";
      } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        out += '?';
      } else if (attribute && (c == '\t' || c == '\n' || c == '\r')) {
        // A parser turns raw tabs and line breaks in an attribute value into blanks; references
        // keep them.
        out += c == '\t' ? "&#9;" : c == '\n' ? "&#10;" : "&#13;";
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence of a character XML allows is kept; any other byte is no character.
    const size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // The length test keeps a sequence cut off by the end of the text from being read past it. The
    // bytes E2 82 AC give 2, then 0x82, then 0x20AC.
    bool ok = len && c < 0xF5 && i + len <= n;
    uint32_t cp = ok ? (len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past 0x10FFFF. Two-byte forms need no overlong
    // test, as their lead byte starts at 0xC2.
    ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      out += '?';
      // Only one byte is skipped, so decoding resumes at the very next one: E0 80 AF becomes three
      // question marks.
      ++i;
    }
  }
  return out;
}

// A null type or an unlisted kind gives an empty string, not null. The results are literals and
// must not be freed.
const char* CvlXMLLogger::getDocumentType(const CvlType* type) {
  switch (type ? type->fXmlKind : 0) {
    case 257: case 258: return "XML_DOCUMENT";
    case 259: return "XML_ELEMENT";
    case 260: return "XML_ATTRIBUTE";
    case 261: return "XML_PCDATA";
    case 262: return "XML_COMPLEXTYPE";
    case 263: return "XML_SIMPLECONTENT";
    case 264: return "XML_COMPLEXCONTENT";
    case 269: return "XML_BODY";
    case 270: return "XML_XMLDECL";
    case 288: return "XML_GROUP";
    case 289: return "XML_GROUP_REF";
    case 290: return "XML_ALL";
    case 291: return "XML_CHOICE";
    case 292: return "XML_SEQUENCE";
    case 293: return "XML_FLOATING";
    case 294: return "XML_ENCODING";
    default: return "";
  }
}

void CvlXMLLogger::log(CvlType* type) {
  if (!type) return;
  const CvlTx* tx = type->fOccurrences.top();
  std::string name;
  if (CvlString* s = type->getName(0)) {
    // fLength counts bytes, so 8 means 4 units. The copy adds the terminating zero that transcode
    // relies on.
    std::vector<XMLCh> units(reinterpret_cast<const XMLCh*>(s->fData), reinterpret_cast<const XMLCh*>(s->fData) + s->fLength / 2);
    units.push_back(0);
    name = Narrow(units.data());
  }
  // A type with no occurrence is logged with offset -1 and length 0; one from 120 to 150 gets 120
  // and 30.
  const int start = tx ? static_cast<int>(tx->fStart) : -1;
  const int length = tx ? static_cast<int>(tx->fEnd - tx->fStart) : 0;
  std::string text = "<TypeEntry>\n\t\t\t\t<TypeName>" + escaped(name) + "</TypeName>\n\t\t\t\t<Type>" + std::to_string(type->fIndex) +
                     "</Type>\n\t\t\t\t<ParentType>" + std::to_string(type->fParent ? type->fParent->fIndex : 0) +
                     "</ParentType>\n\t\t\t\t<Level>" + std::to_string(type->fLevel) + "</Level>\n\t\t\t\t<DocumentType>" +
                     getDocumentType(type) + "</DocumentType>\n\t\t\t\t<LogicalOffset>" + std::to_string(start) +
                     "</LogicalOffset>\n\t\t\t\t<LogicalLength>0</LogicalLength>\n\t\t\t\t<Length>" +
                     std::to_string(length) +
                     "</Length>\n\t\t\t\t<ObjectNumber>0</ObjectNumber>\n\t\t\t\t<Data></Data>\n\t\t\t</TypeEntry>\n";
  push(text.c_str());
  flushStringStack();
}

