/*
 * Turns the events of a Xerces-C parse into begin and end calls for objects of the engine's type
 * tree. parse() reads the first block, chooses a validator, sets up the parser and runs it; the
 * event methods then do the mapping. fTypeStack holds the types matched to open elements, while
 * fOpenObjects also holds the groups and choices begun between them. A search leaves its route in
 * fMatchPath, and openPathTo begins what that route adds to the open objects. Text gathers in
 * fPendingText until another type receives text or an element starts or ends.
 */
#include "xmlparse/cvl_xml_document_handler_impl.h"

#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUTF8Transcoder.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "lvx/instance_set.h"
#include "xmlmodule/core_engine_xsd_handler.h"
#include "xmlmodule/cvl_card.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_string.h"
#include "xmlmodule/cvl_transcoder.h"
#include "xmlmodule/cvl_tx.h"
#include "xmlmodule/cvl_type.h"
#include "xmlmodule/cvl_xml_exception.h"
#include "xmlmodule/module_status.h"
#include "xmlmodule/xml_kinds.h"
#include "xmlparse/cvl_mem_buf_input_source.h"
#include "xmlparse/cvl_parse_memory.h"
#include "xmlparse/cvl_raw_card_text.h"
#include "xmlparse/cvl_sax_parser.h"
#include "xmlparse/cvl_schema_validator.h"
#include "xmlparse/cvl_xml_attr.h"
#include "xmlparse/cvl_xml_logger.h"
#include "xmlparse/cvl_xml_verification_handler.h"

using namespace xercesc;

namespace {

CvlType* Top(const CvlTypeStack* s) { return s->peek(); }
CvlType* At(const CvlTypeStack* s, XMLSize_t i) { return s->elementAt(i); }

const XMLCh kAnyElem[] = {'a', 'n', 'y', 'E', 'l', 'e', 'm', 0};
const XMLCh kType[] = {'t', 'y', 'p', 'e', 0};

// The name hash of the any-element member and of xsi:type.
const uint32_t gXSDAnyElementHashCode = static_cast<uint32_t>(CvlType::hash2(kAnyElem, SchemaSymbols::fgURI_SCHEMAFORSCHEMA));
const uint32_t gXSITypeHashCode = static_cast<uint32_t>(CvlType::hash2(kType, SchemaSymbols::fgURI_XSI));

// A slot of a small table of remembered answers for a pointer and a number.
size_t Slot(const void* p, uint32_t n, size_t slots) {
  // The number is folded into both halves of the key, and the index comes from the upper half of
  // the product, where the lower bits have been mixed in. Two keys can share a slot, so a caller
  // compares the stored key before it uses the answer.
  const uint64_t k = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) ^ (static_cast<uint64_t>(n) << 32 | n)) *
                     0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(k >> 32) % slots;
}

// Bytes read ahead to see whether the document carries a DOCTYPE.
constexpr uint32_t kFirstBlockSize = 65536;

// What the document's first bytes show of its prolog: a DOCTYPE, and whether markup other than
// comments, processing instructions and declarations (the root element) follows.
struct PrologProbe {
  bool docType = false;
  bool root = false;
  // A plain document: XML 1.0 in UTF-8, US-ASCII, ISO-8859-1 or units of 2 or 4 bytes (encodings
  // in which no byte of a character can pass for markup), whose first bytes show the root's
  // start tag after nothing but the declaration, comments and processing instructions (no
  // DOCTYPE: no entity other than the predefined ones, every tag in the card's bytes).
  bool plain = false;
};

// Ignores case for the ASCII letters alone, whatever the locale. The last test needs both names to
// end together, so utf-8 equals UTF-8 but UTF-8 does not equal UTF-81.
bool SameName(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return *a == *b;
}

// The value of a pseudo-attribute of the XML declaration's text, or empty.
std::string DeclValue(const std::string& decl, const char* name) {
  const size_t n = strlen(name);
  for (size_t at = decl.find(name); at != std::string::npos; at = decl.find(name, at + 1)) {
    // The name must follow a blank, so a hit in the middle of a longer word is passed over and the
    // search goes on one character later.
    if (at == 0 || (decl[at - 1] != ' ' && decl[at - 1] != '\t' && decl[at - 1] != '\r' && decl[at - 1] != '\n')) continue;
    size_t i = at + n;
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n')) ++i;
    if (i >= decl.size() || decl[i] != '=') continue;
    ++i;
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n')) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) continue;
    const size_t close = decl.find(decl[i], i + 1);
    // A value without its closing quote gives the same empty answer as a missing one.
    if (close == std::string::npos) return std::string();
    return decl.substr(i + 1, close - i - 1);
  }
  return std::string();
}

// Reads the prolog strictly from its first character and says no as soon as something is
// unexpected or runs past the bytes at hand. A no costs only speed, since parse then has the
// reader calculate source offsets.
bool ProbePlain(const CvlRawCardText& probe, const uint8_t* bytes, uint32_t count) {
  const uint32_t u = static_cast<uint32_t>(probe.unitSize());
  const uint32_t bom = probe.bomLength();
  if (u == 1 && count >= bom + 4 && bytes[bom] == 0x4C && bytes[bom + 1] == 0x6F) return false;
  // Past the end this gives a value that equals no character, so the comparisons below fail there
  // without a length test of their own. Positions are byte offsets and move by the unit size.
  auto at = [&](uint32_t pos) { return pos + u <= count ? probe.charAt(pos) : 0xFFFFFFFFu; };
  auto startsWith = [&](uint32_t pos, const char* text) {
    for (; *text; ++text, pos += u)
      if (at(pos) != static_cast<uint8_t>(*text)) return false;
    return true;
  };
  auto find = [&](uint32_t pos, const char* text) {
    for (; pos + u <= count; pos += u)
      if (startsWith(pos, text)) return pos;
    return CvlRawCardText::kNone;
  };
  uint32_t pos = bom;
  // The blank after the opening is part of the test: a processing instruction whose name merely
  // begins with xml, such as xml-stylesheet, is left to the loop below.
  if (startsWith(pos, "<?xml") && (at(pos + 5 * u) == ' ' || at(pos + 5 * u) == '\t' || at(pos + 5 * u) == '\r' ||
                                   at(pos + 5 * u) == '\n')) {
    const uint32_t close = find(pos, "?>");
    if (close == CvlRawCardText::kNone) return false;
    std::vector<char> text;
    probe.narrow(pos, close, text);
    const std::string decl(text.data());
    if (DeclValue(decl, "version") != "1.0") return false;
    const std::string encoding = DeclValue(decl, "encoding");
    // The name matters for one-byte units alone; with units of 2 or 4 bytes the width is already
    // known from the bytes. A declaration without an encoding passes, as UTF-8 is the XML default.
    if (u == 1 && !encoding.empty()) {
      const char* name = encoding.c_str();
      const bool utf8 = SameName(name, "UTF-8") || SameName(name, "UTF8");
      const bool oneByte = SameName(name, "US-ASCII") || SameName(name, "ASCII") || SameName(name, "ISO-8859-1") ||
                           SameName(name, "ISO8859-1") || SameName(name, "LATIN1");
      // A byte order mark contradicts the name of a one-byte encoding, so that pair is not plain.
      if (!utf8 && (!oneByte || bom != 0)) return false;
    }
    pos = close + 2 * u;
  }
  // A round consumes one blank, comment or processing instruction. A DOCTYPE fits none of these
  // and ends in the last branch, as does a block that stops right after an opening bracket.
  for (;;) {
    const uint32_t c = at(pos);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      pos += u;
    } else if (startsWith(pos, "<!--")) {
      // The search for the end starts behind the four opening characters, so the opening dashes
      // cannot be taken for the closing ones.
      const uint32_t close = find(pos + 4 * u, "-->");
      if (close == CvlRawCardText::kNone) return false;
      pos = close + 3 * u;
    } else if (startsWith(pos, "<?")) {
      const uint32_t close = find(pos + 2 * u, "?>");
      if (close == CvlRawCardText::kNone) return false;
      pos = close + 2 * u;
    } else if (c == '<' && at(pos + u) != '!' && at(pos + u) != 0xFFFFFFFFu) {
      return true;
    } else {
      return false;
    }
  }
}

// whole says that the block holds the entire document. parse passes true when fewer than 65536
// bytes came, so a document of exactly that size counts as possibly going on.
PrologProbe ProbeProlog(const uint8_t* bytes, uint32_t count, bool whole) {
  CvlRawCardText probe;
  probe.append(bytes, count);
  probe.detect();
  const uint32_t u = static_cast<uint32_t>(probe.unitSize());
  static const char kDoctype[] = "<!DOCTYPE";
  PrologProbe seen;
  seen.plain = ProbePlain(probe, bytes, count);
  // The bound leaves room for the character after the bracket, which is read further down to tell
  // a root element from other markup.
  for (uint32_t pos = probe.bomLength(); pos + 2 * u <= count; pos += u) {
    if (probe.charAt(pos) != '<') continue;
    // Starts at 1 because the bracket has matched; reaching 9 means the whole word was found.
    uint32_t i = 1;
    while (i < 9 && pos + i * u < count && probe.charAt(pos + i * u) == static_cast<uint32_t>(kDoctype[i])) ++i;
    if (i == 9) {
      seen.docType = true;
      return seen;
    }
    // The root element's start ends the prolog.
    const uint32_t next = probe.charAt(pos + u);
    if (next != '!' && next != '?') {
      seen.root = true;
      return seen;
    }
  }
  // A prolog longer than the bytes looked at may still be followed by the root.
  seen.root = !whole;
  return seen;
}

}  // namespace

// The handler is borrowed. The stacks, the text buffer and the verification handler are made here
// and freed by the destructor, while the parser belongs to a run of parse().
CvlXMLDocumentHandlerImpl::CvlXMLDocumentHandlerImpl(CoreEngineXSDHandler* handler)
    : fBaseOffset(0),
      fDataSize(0),
      fUnitSize(1),
      fXmlDeclEnd(0),
      fTagStart(0),
      fContentStart(0),
      fAttrStart(0),
      fEndTagStart(0),
      fEndTagEnd(0),
      fExternalDtdMode(0),
      fHandler(handler),
      fParser(nullptr),
      fVerificationHandler(nullptr),
      fLogger(nullptr),
      fPendingText(new CvlData()),
      fTypeStack(new CvlTypeStack(16)),
      fOpenObjects(new CvlTypeStack(16)),
      fMatchPath(new CvlTypeStack(8)),
      fLastContent(nullptr),
      fWildcardHash(0),
      fTrailingScan(false),
      fDeclAttributes(false),
      fMatchPaths(),
      fAttributeMembers(),
      fElementHashes(),
      fAsciiSafeTranscoder(nullptr),
      fOtherTranscoder(nullptr) {
  fVerificationHandler = new CvlXMLVerificationHandler(this);
}

CvlXMLDocumentHandlerImpl::~CvlXMLDocumentHandlerImpl() {
  delete fVerificationHandler;
  delete fTypeStack;
  delete fOpenObjects;
  delete fMatchPath;
  delete fPendingText;
  // readerDidRead normally frees the logger and sets the pointer to null; this covers one that was
  // left behind.
  delete fLogger;
}

// parse checks this map and its current card before any event can arrive, which is why the element
// and text events use both without a test.
CvlMap* CvlXMLDocumentHandlerImpl::map() const { return fHandler ? fHandler->fMap : nullptr; }

// ---------------------------------------------------------------------------------------------
// Parse set-up

void CvlXMLDocumentHandlerImpl::parse() {
  tagExitParamStruct* exit = fHandler ? fHandler->fExitParams : nullptr;
  tagExtParserInfo* info = fHandler ? fHandler->fParserInfo : nullptr;
  // Everything Xerces-C allocates for this parse comes from here; it outlives the parser.
  CvlParseMemory memory;
  // Declared outside the try block so the source is still there while readerDidRead runs and the
  // parser is deleted.
  std::unique_ptr<CvlMemBufInputSource> source;
  // Owned here until the input source takes it. The pointer is then set to null, so the delete
  // after the catch clauses frees the block only when set-up stopped earlier.
  uint8_t* firstBlock = nullptr;
  // A failure in here ends in one traceError call: with the exception's own code for
  // CvlXMLException, with the memory code, or with the general code for anything else.
  try {
    if (!exit || !exit->pContext) throw CvlXMLException("Invalid Exit parameter.", cvl::CODE_BAD_PARAMETERS);
    tagExternalValidationInfo* v = info ? &info->validation : nullptr;
    if (!v || !v->readFn || !v->seekFn || !v->tellFn || !info->instance || !map() || !map()->fCurrentCard)
      throw CvlXMLException("Invalid Metadata parameter.", cvl::CODE_BAD_PARAMETERS);
    void* context = &info->context;
    fBaseOffset = info->baseOffset;
    // A position short of the end marks where the document starts: at 100 with the end at 500 the
    // code returns to 100 and counts 400 bytes. A position already at the end sends the reading to
    // the base offset instead.
    const int32_t p = v->tellFn(context);
    const int32_t end = v->seekFn(context, 0, 2);
    fDataSize = static_cast<uint32_t>(end);
    if (end != 0 && end == p) {
      v->seekFn(context, static_cast<int32_t>(fBaseOffset), 0);
    } else {
      v->seekFn(context, p, 0);
      fDataSize = static_cast<uint32_t>(end - p);
    }
    exit->pOutData = nullptr;
    exit->dwOutLen = 0;

    // The document's first bytes decide the validator: the schema validator of the module cannot
    // validate a document with a DOCTYPE (Xerces-C refuses DTDs with a validator it did not make).
    firstBlock = new uint8_t[kFirstBlockSize];
    uint32_t firstCount = 0;
    // The read function may deliver less than asked, so the loop goes on until the block is full.
    // Zero ends it, and so does a count larger than the room offered, which is not added.
    while (firstCount < kFirstBlockSize) {
      const uint32_t got = v->readFn(context, firstBlock + firstCount, kFirstBlockSize - firstCount);
      if (got == 0 || got > kFirstBlockSize - firstCount) break;
      firstCount += got;
    }
    const CARDINFO* card = static_cast<InstanceSet*>(info->instance)->cardInfos
                               ? &static_cast<InstanceSet*>(info->instance)->cardInfos[map()->fCurrentCard->fCardNumber]
                               : nullptr;
    // Schema use is off only when the setting applies and the card's bValidation is 4, the value
    // setParserFeatures also takes as no validation. Without card information it stays on.
    const bool schema = !(info->applySchemaSetting == 1 && card && card->bValidation == 4);
    std::string cardText;
    // The location is a field of fixed size; strnlen stops at its end when no terminator is found.
    if (card) cardText.assign(card->szSchemaLocation, strnlen(card->szSchemaLocation, sizeof card->szSchemaLocation));
    std::string path;
    // The same function with the same arguments serves setParserFeatures later, so the choice of
    // validator and the location given to the parser rest on one path.
    const bool located = !locationBuffer(cardText.c_str(), info->schemaLocation, exit->pszMapPath, &path).empty();
    const PrologProbe prolog = ProbeProlog(firstBlock, firstCount, firstCount < kFirstBlockSize);
    const bool docType = prolog.docType;
    try {
      // Only a schema card gets it: with a validator of its own making Xerces-C refuses every
      // document it would validate by a DTD, with or without a DOCTYPE.
      CvlSchemaValidator* validator = nullptr;
      if (schema && located && !docType && !namesDtd(path))
        validator = new CvlSchemaValidator(nullptr, &memory);
      fParser = new CvlSAXParser(validator, &memory, nullptr, this);
      // The parser is constructed with the validator, so the link back can be made only now.
      if (validator) validator->setParser(fParser);
      // A document with a DOCTYPE of its own, or without a root element (reported as empty),
      // reads no DTD of the card first.
      fParser->scanner()->setExternalSubsetWanted(!docType && prolog.root);
    } catch (const OutOfMemoryException&) {
      // OutOfMemoryException is not derived from XMLException and needs its own clause. Running
      // out of memory while the parser is made is reported as a parser failure; later in the parse
      // it gets the memory code.
      throw CvlXMLException("out of memory", cvl::CODE_SAX_PARSER);
    } catch (const XMLException&) {
      throw CvlXMLException("parser", cvl::CODE_SAX_PARSER);
    }
    // Comes before the choice of the plain way of reading below, which depends on the
    // fExternalDtdMode set in here.
    setParserFeatures();
    readerWillRead(fParser);
    source.reset(new CvlMemBufInputSource(firstBlock, firstCount, "inputBuf", true, v, context));
    firstBlock = nullptr;
    // The raw text must be attached before the parse starts: byte offsets and the XML declaration
    // are taken from the bytes kept there.
    source->keepBytesIn(&fParser->scanner()->raw());
    fParser->scanner()->raw().expect(fDataSize);
    // A plain document's tags are found reading forward through the card's bytes; any other
    // needs the reader's source offsets, which cost a pass over every character.
    const bool plain = prolog.plain && fExternalDtdMode != 2;
    fParser->scanner()->setPlainDocument(plain);
    fParser->setCalculateSrcOfs(!plain);
    fParser->parse(*source);
    InstanceSet* inst = static_cast<InstanceSet*>(info->instance);
    if (inst->cardStatus == 0 && inst->dataStateRecord) inst->dataStateRecord->dataStateFlags |= LVX_DATA_STATE_COMPLETE;
  } catch (const CvlXMLException& x) {
    CvlXMLVerificationHandler::traceError(fHandler, x.getCode());
  } catch (const OutOfMemoryException&) {
    CvlXMLVerificationHandler::traceError(fHandler, cvl::CODE_NO_MEMORY);
  } catch (...) {
    CvlXMLVerificationHandler::traceError(fHandler, cvl::CODE_UNEXPECTED);
  }
  delete[] firstBlock;
  // Runs after a failed parse too, with a null parser when set-up ended before one was made. Its
  // own try block lets the deletion of the parser follow even when this step throws.
  try {
    readerDidRead(fParser);
  } catch (...) {
    CvlXMLVerificationHandler::traceError(fHandler, cvl::CODE_UNEXPECTED);
  }
  delete fParser;
  fParser = nullptr;
}

bool CvlXMLDocumentHandlerImpl::namesDtd(const std::string& path) {
  static const char kSuffix[] = ".dtd";
  if (path.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = path[path.size() - 4 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

// A drive letter with a colon, two leading backslashes or a leading slash make a path absolute;
// null and empty count as relative. Reading p[1] is in bounds because p[0] is known not to be the
// terminator.
bool CvlXMLDocumentHandlerImpl::isRelativePath(const char* p) {
  if (!p || !*p) return true;
  if (p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return false;
  if (p[0] == '\\' && p[1] == '\\') return false;
  return p[0] != '/';
}

// Splits at the last slash, which goes to neither part: maps/in/a.map gives maps/in and a.map.
// Without a slash the directory is empty.
void CvlXMLDocumentHandlerImpl::splitDirectoryAndFile(const std::string& path, std::string& dir, std::string& file) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir.clear();
    file = path;
  } else {
    dir = path.substr(0, slash);
    file = path.substr(slash + 1);
  }
}

// Goes by the local name, so the prefix a document chose for the namespace makes no difference.
bool CvlXMLDocumentHandlerImpl::isAttributeAnXSDLHint(const XMLAttr* attr) {
  return attr && (XMLString::equals(attr->getName(), SchemaSymbols::fgXSI_SCHEMALOCATION) ||
                  XMLString::equals(attr->getName(), SchemaSymbols::fgXSI_NONAMESPACESCHEMALOCATION));
}

// The card's location wins over the parser's. With the parser location "urn:a a.xsd" and the map
// /m/x.map, path receives /m/a.xsd and the result is "urn:a /m/a.xsd". An empty result means that
// there is no location, which both callers test for.
std::string CvlXMLDocumentHandlerImpl::locationBuffer(const char* cardLocation, const char* parserLocation,
                                                      const char* mapPath, std::string* path) {
  std::string buffer, location;
  if (cardLocation && *cardLocation) {
    location = cardLocation;
  } else if (parserLocation) {
    const char* blank = strchr(parserLocation, ' ');
    // The text up to and including the first blank is kept apart, so that only the path behind it
    // is resolved. A blank with nothing after it leaves the whole text as the location.
    if (blank && blank[1]) {
      buffer.assign(parserLocation, static_cast<size_t>(blank - parserLocation) + 1);
      location = blank + 1;
    } else {
      location = parserLocation;
    }
  }
  if (location.empty()) {
    if (path) path->clear();
    return std::string();
  }
  std::string resolved;
  if (isRelativePath(location.c_str())) {
    std::string dir, file;
    splitDirectoryAndFile(mapPath ? mapPath : "", dir, file);
    // An empty directory adds nothing: the location stays relative to the working directory.
    if (!dir.empty()) {
      // Blanks separate namespace and path in a schema location, so one inside the directory is
      // written as %20: for the map /my maps/x.map the result begins with /my%20maps/.
      for (char c : dir) resolved += c == ' ' ? std::string("%20") : std::string(1, c);
      resolved += '/';
    }
  }
  resolved += location;
  if (path) *path = resolved;
  return buffer + resolved;
}

void CvlXMLDocumentHandlerImpl::setParserFeatures() {
  tagExtParserInfo* info = fHandler->fParserInfo;
  InstanceSet* inst = static_cast<InstanceSet*>(info->instance);
  CvlCard* card = map()->fCurrentCard;
  const CARDINFO* ci = inst->cardInfos ? &inst->cardInfos[card->fCardNumber] : nullptr;
  const bool validate = !(ci && ci->bValidation == 4);
  // Without this setting the parser keeps its own schema default, whereas the validation scheme
  // below is set either way.
  if (info->applySchemaSetting == 1) fParser->setDoSchema(validate);
  fParser->setDoNamespaces(true);
  fParser->setValidationSchemaFullChecking(false);

  std::string cardText;
  if (ci) cardText.assign(ci->szSchemaLocation, strnlen(ci->szSchemaLocation, sizeof ci->szSchemaLocation));
  std::string path;
  const std::string buffer =
      locationBuffer(cardText.c_str(), info->schemaLocation, fHandler->fExitParams->pszMapPath, &path);
  fLocation = path;
  fParser->resolver()->allowBeside(path);
  if (buffer.empty()) {
    // With no location to impose, Val_Auto leaves it to the document whether there is a grammar to
    // validate by; with a location the scheme below demands validation.
    fParser->setValidationScheme(validate ? SAXParser::Val_Auto : SAXParser::Val_Never);
    return;
  }
  fParser->setValidationScheme(validate ? SAXParser::Val_Always : SAXParser::Val_Never);
  if (namesDtd(path)) {
    // A DTD is no schema location: it becomes the external subset of a document that has no
    // DOCTYPE of its own (the scanner's DTD step); a document's own DOCTYPE goes first.
    fExternalDtdMode = 2;
    return;
  }
  // Xerces-C wants the location of the root's namespace as "namespace path".
  if (card->fRootType && card->fRootType->fNamespace) {
    if (CvlString* uri = map()->getNamespace(card->fRootType->fNamespace, 0)) {
      const XMLCh* units = reinterpret_cast<const XMLCh*>(uri->fData);
      // fLength counts bytes, so 12 bytes are 6 units. Zeros at the end are dropped because a
      // terminator between namespace and path would cut the path off.
      XMLSize_t n = uri->fLength / 2;
      while (n && units[n - 1] == 0) --n;
      std::vector<XMLCh> text(units, units + n);
      text.push_back(' ');
      XMLCh* p16 = XMLString::transcode(path.c_str());
      for (XMLCh* c = p16; c && *c; ++c) text.push_back(*c);
      XMLString::release(&p16);
      text.push_back(0);
      fParser->setExternalSchemaLocation(text.data());
      return;
    }
  }
  // A root without a namespace takes the path alone: the leading word of a parser-info location
  // names a namespace, and a no-namespace schema has none.
  fParser->setExternalNoNamespaceSchemaLocation(path.c_str());
}

void CvlXMLDocumentHandlerImpl::readerWillRead(CvlSAXParser* parser) {
  // A logger is made per parse. Without the log flag the pointer stays null, and the direct calls
  // test it first.
  delete fLogger;
  fLogger = nullptr;
  InstanceSet* inst = static_cast<InstanceSet*>(fHandler->fParserInfo->instance);
  if (inst->mapData && (inst->mapData->logFlags & LVX_MAP_LOG_PARSE)) fLogger = new CvlXMLLogger(map(), fDataSize, fBaseOffset);
  // The engine wants what follows the root element only when it asks for it.
  fTrailingScan = inst->currentDataRecord != 0;
  if (parser) parser->setValidationConstraintFatal(true);
  if (fLogger) fLogger->log("ss", "<!-- Building the object model. -->", "\n");
  fVerificationHandler->readerWillRead(parser);
}

void CvlXMLDocumentHandlerImpl::readerDidRead(CvlSAXParser* parser) {
  // Goes first, so that the messages, the return code and fHasErrors read below are as the
  // verification handler leaves them.
  fVerificationHandler->readerDidRead(parser);
  tagExitParamStruct* exit = fHandler->fExitParams;
  if (fLogger && exit) {
    const std::string message =
        CvlXMLLogger::escaped(std::string(exit->szMessage, strnlen(exit->szMessage, sizeof exit->szMessage)));
    fLogger->log("sss", "<StatusMessage>", message.c_str(), "</StatusMessage>\n<DetailedStatusMessage>\n");
    if (exit->dwOutLen && exit->pOutData) {
      // The detail quotes the document (names, values, system ids).
      const std::string detail =
          CvlXMLLogger::escaped(std::string(static_cast<const char*>(exit->pOutData), exit->dwOutLen));
      fLogger->log("s", detail.c_str());
    }
    fLogger->log("sis", "</DetailedStatusMessage>\n<ReturnCode>", static_cast<int>(exit->lRC), "</ReturnCode>");
  }
  InstanceSet* inst = fHandler->fParserInfo ? static_cast<InstanceSet*>(fHandler->fParserInfo->instance) : nullptr;
  if (inst && fVerificationHandler->fHasErrors) {
    const bool input = inst->currentCardRecord && (inst->currentCardRecord->cardFlags & LVX_CARD_RECORD_INPUT);
    // Either status is nonzero, which also keeps the complete flag from being set below.
    inst->cardStatus = input ? 8 : 14;
    if (inst->cardDataRecords) inst->cardDataRecords[0].status = ' ';
  }
  if (inst && inst->cardStatus == 0 && inst->dataStateRecord) inst->dataStateRecord->dataStateFlags |= LVX_DATA_STATE_COMPLETE;
  delete fLogger;
  fLogger = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Document events

uint32_t CvlXMLDocumentHandlerImpl::uriHash(const XMLCh* local, unsigned int uriId) const {
  // The attributes built for the XML declaration carry a made-up URI number that the parser does
  // not know; while fDeclAttributes is set they are hashed by name alone.
  const XMLCh* uri = fParser && !fDeclAttributes ? fParser->getURIText(uriId) : nullptr;
  return static_cast<uint32_t>(CvlType::hash2(local, uri));
}

uint32_t CvlXMLDocumentHandlerImpl::elementHash(const XMLElementDecl& decl, unsigned int uriId) {
  ElementHash& slot = fElementHashes[Slot(&decl, uriId, kElementHashSlots)];
  // The declaration's address and the URI number stand for the name. A mismatch recomputes the
  // hash and takes over the slot, so a collision costs time but gives no wrong answer.
  if (slot.decl != &decl || slot.uriId != uriId) {
    slot.hash = uriHash(decl.getBaseName(), uriId);
    slot.decl = &decl;
    slot.uriId = uriId;
  }
  return slot.hash;
}

void CvlXMLDocumentHandlerImpl::beginObject(CvlType* type) {
  if (!type) return;
  CvlXMLLogger::logBeginStartElement(fLogger, type);
  fHandler->beginObject(type->fIndex);
  CvlXMLLogger::logEndStartElement(fLogger, type);
}

// The occurrence is popped last, so it is still on the type while the engine call and the log
// entries are made.
void CvlXMLDocumentHandlerImpl::endObject(CvlType* type) {
  if (!type) return;
  CvlXMLLogger::logBeginEndElement(fLogger, type);
  fHandler->endObject(type->fIndex);
  CvlXMLLogger::logEndEndElement(fLogger, type);
  type->fOccurrences.pop();
}

// One engine call opens and closes the object. The caller must have put an occurrence on the type
// first, as processAttributes does, because this takes one off.
void CvlXMLDocumentHandlerImpl::beginAndEndObject(CvlType* type) {
  if (!type) return;
  CvlXMLLogger::logBeginStartElement(fLogger, type);
  CvlXMLLogger::logBeginEndElement(fLogger, type);
  fHandler->beginAndEndObject(type->fIndex);
  CvlXMLLogger::logEndStartElement(fLogger, type);
  CvlXMLLogger::logEndEndElement(fLogger, type);
  type->fOccurrences.pop();
}

void CvlXMLDocumentHandlerImpl::startDocument() {
  // Hashes left by a parse that broke off inside an element would otherwise be paired with the end
  // tags of this one.
  fOpenElementHashes.clear();
  CvlCard* card = map() ? map()->fCurrentCard : nullptr;
  CvlType* root = card ? card->fRootType : nullptr;
  if (!root) throw CvlXMLException("no root type", cvl::CODE_NO_TYPE);
  fTagStart = fContentStart = fAttrStart = fBaseOffset;
  // Both stacks start with the root, which gives the first element something to be matched below.
  fOpenObjects->push(root);
  fTypeStack->push(root);
  beginObject(root);
}

namespace {

// byIndex also counts another type object with the same index, which is how a repeated recursive
// type is recognized.
bool OnStack(const CvlTypeStack* stack, const CvlType* t, bool byIndex) {
  for (XMLSize_t i = stack->size(); i-- > 0;) {
    const CvlType* s = At(stack, i);
    if (s == t || (byIndex && s && s->fIndex == t->fIndex)) return true;
  }
  return false;
}

// The search stops this deep: a type tree with a cycle that no flag marks still ends.
constexpr XMLSize_t kMaxMatchDepth = 1024;

}  // namespace

// The caller puts the starting type on fMatchPath first. On success the path runs from there to
// the match, for instance order, choice, item; on failure it is left as it was at the call. Direct
// members are tried before any group is entered, so a near match wins over a deeper one.
CvlType* CvlXMLDocumentHandlerImpl::findMatchingType(CvlType* type, uint32_t hash) {
  if (!type || fMatchPath->size() > kMaxMatchDepth) return nullptr;
  const uint32_t n = type->childCount();
  for (uint32_t i = 0; i < n; ++i) {
    CvlType* m = type->childAt(i);
    if (!m) continue;
    // An element that heads a substitution group is not matched by its own name here; the second
    // loop searches below it.
    if (m->fXmlKind == cvl::XML_ELEMENT && (m->fFlags & cvl::TYPE_SUBSTITUTION_GROUP)) continue;
    if (m->fNameHash == hash) {
      fMatchPath->push(m);
      return m;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    CvlType* m = type->childAt(i);
    if (!m) continue;
    // A recursive type that is already on the path ends the search of this level, while a plain
    // repetition skips just the one member.
    if ((m->fFlags & cvl::TYPE_RECURSIVE) && OnStack(fMatchPath, m, true)) return nullptr;
    if (OnStack(fMatchPath, m, false)) continue;
    // Groups and choices have no tag of their own, so their members can appear directly here. An
    // ordinary element does have one, and what lies below it must not match at this level.
    if (m->fXmlKind != cvl::XML_ELEMENT ||
        (m->fFlags & (cvl::TYPE_ABSTRACT | cvl::TYPE_SUBSTITUTION_GROUP | cvl::TYPE_STORED_1000))) {
      fMatchPath->push(m);
      if (CvlType* r = findMatchingType(m, hash)) return r;
      fMatchPath->pop();
    }
  }
  return nullptr;
}

inline CvlXMLDocumentHandlerImpl::MatchPath& CvlXMLDocumentHandlerImpl::keptPath(const CvlType* c,
                                                                                 const XMLElementDecl& decl,
                                                                                 unsigned int uriId) {
  // The lower 32 bits of the declaration's address are mixed with the URI number, so different
  // keys can meet here; startElement compares all three parts of the key.
  return fMatchPaths[Slot(c, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&decl)) ^ uriId, kMatchSlots)];
}

CvlType* CvlXMLDocumentHandlerImpl::matchMember(CvlType* c, const XMLElementDecl& decl, unsigned int uriId,
                                                uint32_t hash) {
  MatchPath& kept = keptPath(c, decl, uriId);
  CvlType* m = findMatchingType(c, hash);
  const XMLSize_t n = fMatchPath->size();
  // Paths longer than kMatchPathKept are not stored and are searched for again at the next such
  // element. The slot is written only after a hit, so an unsuccessful search leaves the earlier
  // entry in place.
  if (m && n <= kMatchPathKept && At(fMatchPath, n - 1) == m) {
    for (XMLSize_t i = 0; i < n; ++i) kept.path[i] = At(fMatchPath, i);
    kept.from = c;
    kept.decl = &decl;
    kept.uriId = uriId;
    kept.hash = hash;
    kept.length = static_cast<uint32_t>(n);
  }
  return m;
}

// Walks from the innermost open object outwards, so the first type that is also on the path is the
// deepest one shared and the fewest objects need closing. Null means that nothing is shared.
CvlType* CvlXMLDocumentHandlerImpl::findFirstCommonAncestor(CvlType* const* path, size_t n) const {
  CvlType* const* open = fOpenObjects->data();
  for (XMLSize_t i = fOpenObjects->size(); i-- > 0;) {
    CvlType* t = open[i];
    for (size_t j = n; j-- > 0;)
      if (path[j] == t) return t;
  }
  return nullptr;
}

inline void CvlXMLDocumentHandlerImpl::openPathTo(CvlType* const* path, size_t n, CvlType* match, bool nonRecursiveOnly) {
  // The frequent case: the parent on the path is the innermost open object, so there is nothing to
  // close and only the match to begin.
  CvlType* below = n >= 2 ? path[n - 2] : nullptr;
  if (below && !fOpenObjects->empty() && below == Top(fOpenObjects)) {
    fOpenObjects->push(match);
    beginObject(match);
    return;
  }
  openPathBelow(path, n, nonRecursiveOnly);
}

void CvlXMLDocumentHandlerImpl::openPathBelow(CvlType* const* path, size_t n, bool nonRecursiveOnly) {
  // The innermost open object is where the search started (an element's first member below a
  // group): it is the common ancestor.
  CvlType* ancestor = !fOpenObjects->empty() && Top(fOpenObjects) == path[0] ? path[0] : findFirstCommonAncestor(path, n);
  if (!ancestor) throw CvlXMLException("no common ancestor", cvl::CODE_NO_TYPE);
  if (!nonRecursiveOnly && !fOpenObjects->empty() && (Top(fOpenObjects)->fFlags & cvl::TYPE_RECURSIVE)) {
    // Below a recursive type nothing is closed, since the same type may be open at an outer level
    // too. The types that follow the first recursive one on the path are begun on top of what is
    // open.
    size_t first = 0;
    while (first < n && !(path[first]->fFlags & cvl::TYPE_RECURSIVE)) ++first;
    for (size_t i = first + 1; i < n; ++i) {
      CvlType* t = path[i];
      fOpenObjects->push(t);
      beginObject(t);
    }
    return;
  }
  while (!fOpenObjects->empty() && Top(fOpenObjects) != ancestor) endObject(fOpenObjects->pop());
  // The ancestor is known to be on the path, so this loop ends. With order and choiceA open and
  // the path order, choiceB, item, choiceA has been ended above, the index stops at 0, and choiceB
  // and item are begun.
  size_t at = n;
  while (path[--at] != ancestor) {
  }
  for (size_t i = at + 1; i < n; ++i) {
    CvlType* t = path[i];
    fOpenObjects->push(t);
    beginObject(t);
  }
}

CvlType* CvlXMLDocumentHandlerImpl::searchMember(const XMLElementDecl& elemDecl, unsigned int uriId, CvlType* c,
                                                 bool isRoot) {
  // The element's end comes with the same declaration and namespace: its hash is kept for it.
  const uint32_t h = elementHash(elemDecl, uriId);
  // Pushed before any return below, because endElement takes one hash off per end tag, also for
  // elements that led to no member.
  fOpenElementHashes.push_back(h);
  if (!c) throw CvlXMLException("no open type", cvl::CODE_NO_TYPE);
  // While a wildcard is the open type its content is not mapped, and null tells startElement to do
  // nothing more.
  if (c->fXmlKind == cvl::XML_WILDCARD) return nullptr;
  fMatchPath->removeAllElements();
  fMatchPath->push(c);
  // The document element of the card's root type: startDocument opened its object.
  if (isRoot && h == c->fNameHash && c->fLevel == 0) return nullptr;
  CvlType* m = matchMember(c, elemDecl, uriId, h);
  if (m && (m->fFlags & cvl::TYPE_STORED_0004)) fWildcardHash = m->fNameHash;
  if (!m) {
    fMatchPath->removeAllElements();
    fMatchPath->push(c);
    m = findMatchingType(c, gXSDAnyElementHashCode);
    if (!m) throw CvlXMLException("no type for the element", cvl::CODE_NO_TYPE);
    // A wildcard member opens its own occurrence at the tag; any other gets one here.
    if (m->fXmlKind != cvl::XML_WILDCARD) m->fOccurrences.emplace(fTagStart, 0, 0);
    // The hash of the enclosing type is kept, not that of the element: the end tag with this hash
    // is what closes the wildcard in endElement.
    fWildcardHash = c->fNameHash;
  }
  return m;
}

// Called for an abstract element m, whose real type is named by the document. Without xsi:type
// nothing further is opened and the attributes are not processed.
void CvlXMLDocumentHandlerImpl::openByXsiType(CvlType* m, unsigned int uriId, const RefVectorOf<XMLAttr>& attrList,
                                              XMLSize_t attrCount) {
  const CvlXMLAttr* xsiType = nullptr;
  for (XMLSize_t i = 0; i < attrCount; ++i) {
    const XMLAttr* a = attrList.elementAt(i);
    if (uriHash(a->getName(), a->getURIId()) == gXSITypeHashCode) {
      xsiType = static_cast<const CvlXMLAttr*>(a);
      break;
    }
  }
  if (!xsiType) return;
  // The type's name is the local part of the value, in the element's namespace.
  const XMLCh* value = xsiType->value();
  const int colon = XMLString::indexOf(value, chColon);
  // For the value po:Book the hash is made from Book. The prefix is not looked up.
  const uint32_t x = uriHash(colon >= 0 ? value + colon + 1 : value, uriId);
  fMatchPath->removeAllElements();
  fMatchPath->push(m);
  CvlType* s = findMatchingType(m, x);
  if (!s) throw CvlXMLException("no type for xsi:type", cvl::CODE_NO_TYPE);
  s->fFlags |= cvl::TYPE_BY_XSI_TYPE;
  // s is begun as an object, but m stays on top of the type stack, so endElement ends s on its way
  // down to m. The last argument turns off the special treatment of recursive types.
  openPathTo(fMatchPath->data(), fMatchPath->size(), s, true);
  processAttributes(s, attrList, attrCount);
}

void CvlXMLDocumentHandlerImpl::startElement(const XMLElementDecl& elemDecl, const unsigned int uriId, const XMLCh* const,
                                             const RefVectorOf<XMLAttr>& attrList, const XMLSize_t attrCount, const bool,
                                             const bool isRoot) {
  CvlType* c = fTypeStack->empty() ? nullptr : Top(fTypeStack);
  CvlType* m;
  CvlType* const* path;
  size_t n;
  // The slot is merely a candidate here; the condition below decides whether it belongs to this
  // element. The document element skips it, because searchMember has a rule of its own for the
  // root.
  const MatchPath& kept = keptPath(c, elemDecl, uriId);
  if (c && !isRoot && kept.length && kept.from == c && kept.decl == &elemDecl && kept.uriId == uriId) {
    // Met before under the same open type: the member and the path to it are known.
    fOpenElementHashes.push_back(kept.hash);
    n = kept.length;
    path = kept.path;
    m = path[n - 1];
    if (m->fFlags & cvl::TYPE_STORED_0004) fWildcardHash = m->fNameHash;
  } else {
    m = searchMember(elemDecl, uriId, c, isRoot);
    if (!m) return;
    // This points into the storage of fMatchPath and holds until the next search. openPathTo is
    // done with it before openByXsiType starts one.
    path = fMatchPath->data();
    n = fMatchPath->size();
  }
  // A type with members takes its start behind the element name: at the first attribute, or at the
  // content when there is none.
  if (m->fFlags & cvl::TYPE_HAS_MEMBERS) fTagStart = attrCount ? fAttrStart : fContentStart;
  // Text collected for another type is dealt with before the stacks change, while the objects it
  // belongs to are still open.
  if (m->fIndex != fPendingText->fTypeIndex) processMixedContent();
  fTypeStack->push(m);
  openPathTo(path, n, m, false);
  if (m->fFlags & cvl::TYPE_ABSTRACT) {
    openByXsiType(m, uriId, attrList, attrCount);
    return;
  }
  if (attrCount) processAttributes(m, attrList, attrCount);
}

// Only hits are remembered. A hash without a member is looked up again each time, and the null
// result is left to the caller to judge.
CvlType* CvlXMLDocumentHandlerImpl::attributeMember(CvlType* top, uint32_t hash) {
  AttributeMember& kept = fAttributeMembers[Slot(top, hash, kAttributeSlots)];
  if (kept.match && kept.from == top && kept.hash == hash) return kept.match;
  CvlType* t = fHandler->findMatchingType(top, hash);
  if (t) kept = AttributeMember{top, hash, t};
  return t;
}

// Its steps are compiled into this one body (it runs for every element with attributes).
[[gnu::flatten]] void CvlXMLDocumentHandlerImpl::processAttributes(CvlType*, const RefVectorOf<XMLAttr>& attrs, XMLSize_t count) {
  static const XMLCh kXmlns[] = {'x', 'm', 'l', 'n', 's', 0};
  // Each attribute's object opens and closes above the same type.
  CvlType* const top = fTypeStack->empty() ? nullptr : Top(fTypeStack);
  for (XMLSize_t i = 0; i < count; ++i) {
    const CvlXMLAttr* a = static_cast<const CvlXMLAttr*>(attrs.elementAt(i));
    // The result of the name tests stays in the record, so a record that keeps its name from one
    // element to the next skips both the comparisons and the hashing.
    if (a->fNameSeen == CvlXMLAttr::kNameUnseen) {
      // Namespace declarations and schema location hints are no members; the rest is looked up
      // by the hash of name and namespace.
      if (XMLString::equals(a->getPrefix(), kXmlns) || XMLString::equals(a->getName(), kXmlns) ||
          isAttributeAnXSDLHint(a)) {
        a->fNameSeen = CvlXMLAttr::kNameSkipped;
      } else {
        a->fNameHash = uriHash(a->getName(), a->getURIId());
        a->fNameSeen = CvlXMLAttr::kNameMapped;
      }
    }
    // Equal offsets mean a value taken from a default, where both are 0, or an empty one, whose
    // closing quote stands where its first byte would be. Neither yields an object.
    if (a->fNameSeen == CvlXMLAttr::kNameSkipped || a->fValueStart == a->fValueEnd) continue;
    CvlType* t = attributeMember(top, a->fNameHash);
    if (!t) {
      // xsi:type and xsi:nil steer the parse, xml:base, xml:lang and xml:space the processing of
      // the document; a type tree lists them only when its schema declares them.
      const XMLCh* uri = !fDeclAttributes && fParser ? fParser->getURIText(a->getURIId()) : nullptr;
      // For the attributes of the XML declaration the URI is null and equals neither name, so one
      // of those without a type is an error like any other.
      if (XMLString::equals(uri, SchemaSymbols::fgURI_XSI) || XMLString::equals(uri, XMLUni::fgXMLURIName)) continue;
      throw CvlXMLException("no type for the attribute", cvl::CODE_NO_ATTRIBUTE_TYPE);
    }
    // The attribute's type is not put on the type stack: nothing reads the stack while its object
    // opens and closes (the stack serves the element events and the parser's error reports).
    t->fOccurrences.emplace(a->fValueStart, a->fValueEnd, 0);
    beginAndEndObject(t);
  }
}

void CvlXMLDocumentHandlerImpl::XMLDecl(const XMLCh* const versionStr, const XMLCh* const encodingStr,
                                        const XMLCh* const standaloneStr, const XMLCh* const actualEncodingStr) {
  CvlXMLScanner* scanner = fParser ? fParser->scanner() : nullptr;
  if (scanner) fUnitSize = scanner->raw().unitSize();
  CvlCard* card = map()->fCurrentCard;
  // The encoding named in the declaration has priority; the one the parser actually uses fills in
  // when none is named.
  card->createTranscoder(encodingStr && *encodingStr ? encodingStr : actualEncodingStr);
  CvlType* top = fTypeStack->empty() ? nullptr : Top(fTypeStack);
  CvlType* prolog = fHandler->findMatchingType(top, static_cast<uint32_t>(CvlType::hash2("prolog", nullptr)));
  const uint32_t declEnd = scanner ? scanner->rawPosition() : 0;
  fXmlDeclEnd = declEnd + fBaseOffset;
  // A type tree need not have a prolog member. The unit size, the transcoder and the end of the
  // declaration are set by now and serve the rest of the parse regardless.
  if (!prolog) return;
  prolog->fOccurrences.emplace(fBaseOffset, fXmlDeclEnd, 0);
  // processAttributes looks for members below the top of the type stack, hence the push.
  // fOpenObjects is left alone, because the prolog is ended in this same method.
  fTypeStack->push(prolog);
  beginObject(prolog);
  if (scanner) {
    // The declaration's own bytes (kept by the input source: the engine's window may have moved).
    const CvlRawCardText& raw = scanner->raw();
    std::vector<char> text;
    raw.narrow(raw.bomLength(), declEnd, text);
    const uint32_t u = static_cast<uint32_t>(raw.unitSize());
    static const XMLCh kVersion[] = {'v', 'e', 'r', 's', 'i', 'o', 'n', 0};
    static const XMLCh kEncoding[] = {'e', 'n', 'c', 'o', 'd', 'i', 'n', 'g', 0};
    static const XMLCh kStandalone[] = {'s', 't', 'a', 'n', 'd', 'a', 'l', 'o', 'n', 'e', 0};
    const XMLCh* names[3] = {kVersion, kEncoding, kStandalone};
    const XMLCh* values[3] = {versionStr, encodingStr, standaloneStr};
    std::vector<std::unique_ptr<CvlXMLAttr>> owned;
    // The list does not own its elements; the vector above it does, and keeps them until the
    // attributes have been processed.
    RefVectorOf<XMLAttr> list(3, false);
    for (int i = 0; i < 3; ++i) {
      if (!values[i] || !*values[i]) continue;
      char* value8 = XMLString::transcode(values[i]);
      const char* hit = value8 ? strstr(text.data(), value8) : nullptr;
      auto a = std::make_unique<CvlXMLAttr>(0u, names[i], XMLUni::fgZeroLenString, values[i]);
      if (hit) {
        // The hit is an index in characters and is scaled to bytes. In a declaration that begins
        // with version="1.0" after one blank, the value starts at character 15: bytes 15 to 18 in
        // UTF-8 without a mark, 32 to 38 in UTF-16 with a mark of 2 bytes. A value that is not
        // found keeps both offsets 0 and is skipped.
        a->fValueStart = raw.bomLength() + static_cast<uint32_t>(hit - text.data()) * u;
        a->fValueEnd = a->fValueStart + static_cast<uint32_t>(strlen(value8)) * u;
      }
      XMLString::release(&value8);
      list.addElement(a.get());
      owned.push_back(std::move(a));
    }
    if (list.size()) {
      // Cleared on both ways out, since a flag left set would make later names hash without their
      // namespace.
      fDeclAttributes = true;
      try {
        processAttributes(prolog, list, list.size());
      } catch (...) {
        fDeclAttributes = false;
        throw;
      }
      fDeclAttributes = false;
    }
  }
  endObject(prolog);
  fTypeStack->pop();
}

void CvlXMLDocumentHandlerImpl::docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool) {
  CvlType* t = fTypeStack->empty() ? nullptr : Top(fTypeStack);
  if (!t) throw CvlXMLException("text without an open type", cvl::CODE_NO_TYPE);
  // A run of text may arrive in several calls. They add to one buffer as long as the type stays
  // the same; a change of type has the earlier text dealt with first.
  if (t->fIndex != fPendingText->fTypeIndex) {
    processMixedContent();
    fPendingText->fTypeIndex = t->fIndex;
  }
  CvlCard* card = map()->fCurrentCard;
  const int column = card->textColumn();
  CvlTranscoder* tc = column > 0 && column < map()->columnCount() ? map()->fTranscoders[static_cast<size_t>(column)] : nullptr;
  // Column 0, or a column without a transcoder, keeps the text as it came: two bytes per unit.
  if (column == 0 || !tc || !tc->fTranscoder) {
    fPendingText->push(chars, static_cast<uint32_t>(length * 2), map(), column);
    return;
  }
  // Reserves four bytes per unit and four more, so 10 units get 44. The loops below write at most
  // one byte per unit.
  const XMLSize_t room = length * 4 + 4;
  uint8_t* out = fPendingText->reserve(static_cast<uint32_t>(room));
  // The dynamic cast is done once per transcoder met; the two remembered pointers answer for it in
  // later calls.
  if (tc->fTranscoder != fAsciiSafeTranscoder && tc->fTranscoder != fOtherTranscoder) {
    if (dynamic_cast<XMLUTF8Transcoder*>(tc->fTranscoder))
      fAsciiSafeTranscoder = tc->fTranscoder;
    else
      fOtherTranscoder = tc->fTranscoder;
  }
  if (tc->fTranscoder == fAsciiSafeTranscoder) {
    // UTF-8 writes characters below 0x80 as themselves: most text needs no call of the transcoder.
    XMLSize_t i = 0;
#if defined(__SSE2__)
    // Eight units at a time: all below 0x80, packed to their low bytes.
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (; i + 8 <= length; i += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), _mm_setzero_si128())) != 0xFFFF) break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
    }
#endif
    // Takes over where the wider loop stopped and works alone where SSE2 is absent. Of 13 plain
    // characters the first loop takes 8, this one 4 and the next the last one.
    for (; i + 4 <= length; i += 4) {
      uint64_t four;
      memcpy(&four, chars + i, 8);
      // The mask covers the upper nine bits of the four units at once; any bit set there means a
      // character of 0x80 or above.
      if (four & 0xFF80FF80FF80FF80ull) break;
      out[i] = static_cast<uint8_t>(chars[i]);
      out[i + 1] = static_cast<uint8_t>(chars[i + 1]);
      out[i + 2] = static_cast<uint8_t>(chars[i + 2]);
      out[i + 3] = static_cast<uint8_t>(chars[i + 3]);
    }
    while (i < length && chars[i] < 0x80) {
      out[i] = static_cast<uint8_t>(chars[i]);
      ++i;
    }
    if (i == length) {
      fPendingText->commit(static_cast<uint32_t>(length), map(), column);
      return;
    }
  }
  // Starts again from the first character and overwrites what the loops above have written, so a
  // character beyond ASCII needs no joining of two partial results.
  XMLSize_t eaten = 0;
  XMLSize_t made = tc->fTranscoder->transcodeTo(chars, length, out, room, eaten, XMLTranscoder::UnRep_RepChar);
  fPendingText->commit(static_cast<uint32_t>(made), map(), column);
}

// The engine may return no record, and fLastContent is then null. Otherwise the text is copied in
// behind the record's header, with its length and flag set first.
void CvlXMLDocumentHandlerImpl::recordPendingContent() {
  const uint8_t* text = fPendingText->text();
  auto* record = static_cast<uint8_t*>(fHandler->setActualContent(text, fPendingText->fLength));
  fLastContent = record;
  if (record) {
    auto* r = reinterpret_cast<EngineContentRecord*>(record);
    r->flags |= 1;
    r->length = fPendingText->fLength;
    memcpy(record + offsetof(EngineContentRecord, text), text, fPendingText->fLength);
  }
}

// The pending text is judged by the type it was collected under, not by the one now on top of the
// stack. Unless that type is mixed, nothing is recorded here.
void CvlXMLDocumentHandlerImpl::processPendingMixedContent() {
  CvlType* t = map()->getType(fPendingText->fTypeIndex);
  if (t && (t->fFlags & cvl::TYPE_MIXED)) processDocCharacters();
}

inline void CvlXMLDocumentHandlerImpl::closeChoices(CvlType* t) {
  // The usual case leaves at once; the component records are consulted only with a choice on top.
  if (fOpenObjects->empty() || Top(fOpenObjects)->fXmlKind != cvl::XML_CHOICE) return;
  closeOpenChoices(t);
}

// Its steps are compiled into this one body (it runs for every element).
[[gnu::flatten]] void CvlXMLDocumentHandlerImpl::endElement(const XMLElementDecl& elemDecl, const unsigned int uriId, const bool,
                                           const XMLCh* const) {
  uint32_t h = 0;
  // searchMember and startElement push one hash per start tag, so the matching one is on top. The
  // computation covers an end that finds the list empty.
  if (fOpenElementHashes.empty()) {
    h = elementHash(elemDecl, uriId);
  } else {
    h = fOpenElementHashes.back();
    fOpenElementHashes.pop_back();
  }
  CvlType* t = fTypeStack->empty() ? nullptr : Top(fTypeStack);
  if (!t) throw CvlXMLException("end without an open type", cvl::CODE_NO_TYPE);
  // The element itself was remembered as the holder of an any-element member. That member's path
  // is begun, the pending text is handled inside it, and the path is closed again in reverse.
  if ((t->fFlags & cvl::TYPE_STORED_0004) && fWildcardHash && h == fWildcardHash) {
    fMatchPath->removeAllElements();
    fMatchPath->push(t);
    if (findMatchingType(t, gXSDAnyElementHashCode)) {
      fTagStart = fContentStart;
      const XMLSize_t n = fMatchPath->size();
      // Entry 0 is the element, whose object is already open. The types below it are not pushed on
      // fOpenObjects, as they end a few lines further down.
      for (XMLSize_t i = 1; i < n; ++i) beginObject(At(fMatchPath, i));
      processMixedContent();
      for (XMLSize_t i = n; i-- > 1;) endObject(At(fMatchPath, i));
    }
  }
  if (t->fXmlKind == cvl::XML_WILDCARD) {
    // When order holds a wildcard, the end tags of the elements inside it differ from the
    // remembered hash of order and are ignored here. The end tag of order matches: the wildcard is
    // closed, and the code goes on to close order itself.
    if (h != fWildcardHash) return;
    if (!fOpenObjects->empty()) fOpenObjects->pop();
    fWildcardHash = 0;
    fTypeStack->pop();
    endObject(t);
    t = fTypeStack->empty() ? nullptr : Top(fTypeStack);
    if (!t) return;
  }
  // Text collected under this very type is its content; text of another type goes the way of mixed
  // content. Either is done before the objects are closed.
  if (t->fIndex == fPendingText->fTypeIndex)
    processDocCharacters();
  else
    processMixedContent();
  while (!fOpenObjects->empty() && Top(fOpenObjects) != t) endObject(fOpenObjects->pop());
  // The object leaves the stack here but is ended further down, so that a simple content member
  // can still be begun and ended inside it.
  if (!fOpenObjects->empty()) fOpenObjects->pop();
  fTypeStack->pop();
  if (t->fFlags & cvl::TYPE_STORED_0002) {
    CvlType* simple = nullptr;
    for (uint32_t i = 0; i < t->childCount(); ++i)
      if (t->childAt(i) && t->childAt(i)->fXmlKind == cvl::XML_SIMPLECONTENT) simple = t->childAt(i);
    if (simple) {
      beginObject(simple);
      endObject(simple);
    }
  }
  endObject(t);
  // Comes after the element has been ended and removed, because the test looks at the object that
  // is now on top.
  closeChoices(t);
}

namespace {

// The component record of member in owner's list: the first whose type index is the member's,
// else the last of the range; null when the owner lists none.
const EngineComponentRecord* ComponentOf(const InstanceSet* inst, const CvlType* owner, const CvlType* member) {
  if (!inst || !inst->mapData || !inst->mapData->typeTable || !inst->componentTable || !owner || !member) return nullptr;
  // An index beyond the type table has no record to read, and null is returned as for an owner
  // without components.
  if (owner->fIndex >= inst->mapData->typeCount) return nullptr;
  const EngineTypeRecord& r = inst->mapData->typeTable[owner->fIndex];
  if (!r.componentCount) return nullptr;
  const EngineComponentRecord* first = inst->componentTable + r.firstComponent;
  for (uint16_t i = 0; i < r.componentCount; ++i)
    if ((first[i].typeIndex & 0xFFFF) == member->fIndex) return &first[i];
  return &first[r.componentCount - 1];
}

}  // namespace

void CvlXMLDocumentHandlerImpl::closeOpenChoices(CvlType* t) {
  const InstanceSet* inst = static_cast<const InstanceSet*>(fHandler->fParserInfo->instance);
  // Goes round again after a choice has been ended, because the one that enclosed it may now be on
  // top.
  while (!fOpenObjects->empty() && Top(fOpenObjects)->fXmlKind == cvl::XML_CHOICE) {
    CvlType* g = Top(fOpenObjects);
    CvlType* k = g;
    for (;;) {
      const EngineComponentRecord* rec = ComponentOf(inst, k, t);
      // t ends the choice when its component record says so. If not, the choice's own record in
      // its parent is asked, and without a closing mark there the choice is ended as well.
      if (rec && rec->closesChoice == 1) break;
      const XMLSize_t n = fOpenObjects->size();
      CvlType* p = n >= 2 ? At(fOpenObjects, n - 2) : nullptr;
      const EngineComponentRecord* up = ComponentOf(inst, p, k);
      if (!up || up->closesChoice != 1) break;
      // The choice stays open when its parent is no choice, or when the test would only repeat.
      if (!p || p->fXmlKind != cvl::XML_CHOICE || p == k) return;
      // Moves up one choice and asks again. The parent p is read from the same stack entry each
      // round, so the next round ends by a break or by the test of p against k.
      k = p;
    }
    endObject(fOpenObjects->pop());
    // An abstract type or substitution group directly around the ended choice is ended with it.
    if (!fOpenObjects->empty() &&
        (Top(fOpenObjects)->fFlags & (cvl::TYPE_ABSTRACT | cvl::TYPE_SUBSTITUTION_GROUP)))
      endObject(fOpenObjects->pop());
  }
}

void CvlXMLDocumentHandlerImpl::endDocument() {
  // The stack is already empty when the document element was the root type itself, since its end
  // tag closed it. Otherwise the root opened by startDocument is still there and is ended below,
  // after whatever is open above it.
  if (fTypeStack->empty()) return;
  CvlType* top = Top(fTypeStack);
  while (!fOpenObjects->empty() && Top(fOpenObjects) != top) endObject(fOpenObjects->pop());
  if (!fOpenObjects->empty()) fOpenObjects->pop();
  fTypeStack->pop();
  endObject(top);
}
