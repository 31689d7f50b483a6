#include "xmlparse/cvl_xml_scanner.h"

#include <cstdlib>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/XMLEntityDecl.hpp>
#include <xercesc/framework/XMLErrorCodes.hpp>
#include <xercesc/internal/ReaderMgr.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/util/Janitor.hpp>
#include <xercesc/util/RuntimeException.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLChar.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/DTD/DTDElementDecl.hpp>
#include <xercesc/validators/DTD/DTDGrammar.hpp>
#include <xercesc/validators/common/GrammarResolver.hpp>

#include "xmlparse/cvl_sax_parser.h"
#include "xmlparse/cvl_xml_document_handler_impl.h"
#include "xmlparse/cvl_xml_verification_handler.h"

using namespace xercesc;

namespace {

uint32_t MaxDepthSetting() {
  const char* v = getenv("LVX_XML_MAX_DEPTH");
  if (!v || !*v) return CvlXMLScanner::kDefaultMaxDepth;
  char* end = nullptr;
  unsigned long n = strtoul(v, &end, 10);
  return end && !*end && n > 0 && n <= 0xFFFFFFFFul ? static_cast<uint32_t>(n) : CvlXMLScanner::kDefaultMaxDepth;
}

// Whether Xerces-C's scanner validates the document now (its scheme "auto" turns validation on
// once a grammar is found); the flag is its own, read as a class derived from it may.
const bool kNotValidating = false;

struct ScannerValidation : XMLScanner {
  static const bool* of(const XMLScanner& scanner) { return &(scanner.*(&ScannerValidation::fValidate)); }
};

}  // namespace

CvlXMLScanner::CvlXMLScanner(CvlSAXParser* parser, CvlXMLDocumentHandlerImpl* docHandlerImpl)
    : fParser(parser),
      fDocHandlerImpl(docHandlerImpl),
      fNoAttributes(1, false),
      fDocCursor(0),
      fRefStart(0),
      fRefEnd(0),
      fEntityDepth(0),
      fDepth(0),
      fMaxDepth(MaxDepthSetting()),
      fEmptyEnd(0),
      fPendingEmpty(false),
      fRootEnded(false),
      fExternalSubsetWanted(false),
      fPlainDocument(false),
      fAsciiTags(false),
      fReadingCardDtd(false),
      fValidating(parser ? ScannerValidation::of(parser->xercesScanner()) : &kNotValidating) {}

CvlXMLScanner::~CvlXMLScanner() = default;

void CvlXMLScanner::processDocTypeDecl(const std::string& location) {
  XMLScanner& scanner = fParser->xercesScanner();
  DTDGrammar* grammar = static_cast<DTDGrammar*>(fParser->grammars()->getGrammar(XMLUni::fgDTDEntityString));
  if (!grammar) return;
  MemoryManager* mm = scanner.getMemoryManager();
  DocTypeHandler* docTypeHandler = scanner.getDocTypeHandler();
  if (docTypeHandler) docTypeHandler->resetDocType();

  // The root declaration of a DOCTYPE that names no element: any content. The grammar keeps it,
  // as Xerces-C 3.2 keeps the root declaration of a DOCTYPE (it records no root id; the root's
  // name is checked only against a DOCTYPE's, and this one has none).
  DTDElementDecl* root = new (mm) DTDElementDecl(XMLUni::fgZeroLenString, scanner.getEmptyNamespaceId(),
                                                 DTDElementDecl::Any, mm);
  root->setCreateReason(XMLElementDecl::AsRootElem);
  root->setExternalElemDeclaration(true);
  try {
    grammar->putElemDecl(root);
  } catch (...) {
    delete root;
    throw;
  }

  fDtdBuffers.reset(new XMLBufferMgr(mm));
  fDtdScanner.reset(new DTDScanner(grammar, docTypeHandler, mm, mm));
  ReaderMgr* readers = const_cast<ReaderMgr*>(scanner.getReaderMgr());
  fDtdScanner->setScannerInfo(&scanner, readers, fDtdBuffers.get());
  scanner.setHasNoDTD(false);

  XMLCh* systemId = XMLString::transcode(location.c_str(), mm);
  ArrayJanitor<XMLCh> janId(systemId, mm);
  if (docTypeHandler) docTypeHandler->doctypeDecl(*root, XMLUni::fgZeroLenString, systemId, false, true);

  // A local file is the card's own DTD and is read directly; anything else (a URL) goes to the
  // card's entity resolver, which refuses it with a warning and an empty text.
  InputSource* source = nullptr;
  const std::string path = CvlCardEntityResolver::localPath(location, std::string(), ".");
  if (!path.empty()) {
    XMLCh* file = XMLString::transcode(path.c_str(), mm);
    ArrayJanitor<XMLCh> janFile(file, mm);
    source = new (mm) LocalFileInputSource(file, mm);
  } else {
    XMLResourceIdentifier id(XMLResourceIdentifier::ExternalEntity, systemId, nullptr, XMLUni::fgZeroLenString);
    source = fParser->resolver()->resolveEntity(&id);
  }
  if (!source) ThrowXMLwithMemMgr1(RuntimeException, XMLExcepts::Gen_CouldNotOpenDTD, systemId, mm);
  Janitor<InputSource> janSource(source);
  XMLReader* reader = readers->createReader(*source, false, XMLReader::RefFrom_NonLiteral, XMLReader::Type_General,
                                            XMLReader::Source_External, scanner.getCalculateSrcOfs());
  if (!reader) ThrowXMLwithMemMgr1(RuntimeException, XMLExcepts::Gen_CouldNotOpenDTD, source->getSystemId(), mm);

  static const XMLCh kDTD[] = {chLatin_D, chLatin_T, chLatin_D, chNull};
  fDtdEntity.reset(new (mm) DTDEntityDecl(kDTD, false, mm));
  fDtdEntity->setSystemId(systemId);
  fDtdEntity->setIsExternal(true);
  reader->setThrowAtEnd(true);
  readers->pushReader(reader, fDtdEntity.get());
  fReadingCardDtd = true;
  try {
    fDtdScanner->scanExtSubsetDecl(false, true);
  } catch (...) {
    fReadingCardDtd = false;
    throw;
  }
  fReadingCardDtd = false;
  // The document's references count from its first byte.
  fParser->countReferencesFrom(fRaw.bomLength());
}

uint32_t CvlXMLScanner::rawPosition() const {
  if (fPlainDocument) return fDocCursor;
  return fRaw.bomLength() + static_cast<uint32_t>(fParser ? fParser->getSrcOffset() : 0);
}

void CvlXMLScanner::startDocument() {
  fDocCursor = 0;
  fEntityDepth = fDepth = 0;
  fPendingEmpty = fRootEnded = false;
  fOpenNames.clear();
  fRaw.detect();
  fAsciiTags = fPlainDocument && fRaw.asciiMarkup();
  fDocCursor = fRaw.bomLength();
  // The DTD step: only for a validating parse of a document without a DOCTYPE (its own DOCTYPE
  // decides otherwise), and only when the card asks for it. It runs before the prolog is read
  // (Xerces-C reports nothing between the prolog and the root's start tag), which the document's
  // first bytes, looked at before the parse, make equivalent.
  if (fDocHandlerImpl && fDocHandlerImpl->fExternalDtdMode == 2 && fExternalSubsetWanted &&
      fParser->getValidationScheme() == SAXParser::Val_Always)
    processDocTypeDecl(fDocHandlerImpl->fLocation);
  if (fDocHandlerImpl) {
    fDocHandlerImpl->fUnitSize = fRaw.unitSize();
    fDocHandlerImpl->startDocument();
  }
}

void CvlXMLScanner::XMLDecl(const XMLCh* const versionStr, const XMLCh* const encodingStr,
                            const XMLCh* const standaloneStr, const XMLCh* const actualEncodingStr) {
  fRaw.setEncoding(actualEncodingStr);
  fAsciiTags = fPlainDocument && fRaw.asciiMarkup();
  fDocCursor = fPlainDocument ? fRaw.declarationEnd() : rawPosition();
  if (fDocHandlerImpl) fDocHandlerImpl->XMLDecl(versionStr, encodingStr, standaloneStr, actualEncodingStr);
}

const RefVectorOf<XMLAttr>& CvlXMLScanner::recordStartTag(const XMLElementDecl& elemDecl,
                                                          const RefVectorOf<XMLAttr>& attrList, XMLSize_t attrCount,
                                                          bool& rawEmpty) {
  CvlXMLDocumentHandlerImpl* m = fDocHandlerImpl;
  const uint32_t b = m->fBaseOffset;
  const uint32_t u = static_cast<uint32_t>(fRaw.unitSize());
  fRawAttrs.clear();
  rawEmpty = false;
  if (fEntityDepth) {
    m->fTagStart = m->fAttrStart = m->fContentStart = b + fRefStart;
    return fillAttributes(elemDecl, attrList, attrCount, nullptr, 0);
  }
  uint32_t end = 0, tag = 0, nameEnd = 0;
  if (fPlainDocument) {
    // The parser has read the whole tag, so its bytes are at hand.
    tag = fRaw.nextTag(fDocCursor);
    if (tag == CvlRawCardText::kNone) tag = fDocCursor;
    nameEnd = fRaw.startTagForward(tag, fRawAttrs, end, rawEmpty);
    fOpenNames.push_back(nameEnd - tag);
  } else {
    end = rawPosition();
    tag = fRaw.lastLessThan(end);
    if (tag == CvlRawCardText::kNone) tag = fDocCursor;
    nameEnd = fRaw.startTag(tag, end, fRawAttrs);
    rawEmpty = end >= 2 * u && fRaw.charAt(end - 2 * u) == '/';
  }
  placeStartTag(tag, nameEnd, end, !fRawAttrs.empty(), rawEmpty, u);
  return fillAttributes(elemDecl, attrList, attrCount, fRawAttrs.data(), static_cast<uint32_t>(fRawAttrs.size()));
}

__attribute__((always_inline)) inline void CvlXMLScanner::placeStartTag(uint32_t tag, uint32_t nameEnd, uint32_t end,
                                                                       bool attributes, bool rawEmpty, uint32_t u) {
  CvlXMLDocumentHandlerImpl* m = fDocHandlerImpl;
  const uint32_t b = m->fBaseOffset;
  m->fTagStart = b + tag;
  m->fAttrStart = b + nameEnd + (attributes ? u : 0);
  m->fContentStart = b + (rawEmpty ? end - 2 * u : end);
  fDocCursor = end;
  fEmptyEnd = end;
  // Every later lookup starts at or after this tag.
  fRaw.discardBefore(tag);
}

__attribute__((always_inline)) inline const RefVectorOf<XMLAttr>& CvlXMLScanner::fillAttributes(const XMLElementDecl& elemDecl,
                                                                 const RefVectorOf<XMLAttr>& attrList,
                                                                 XMLSize_t attrCount,
                                                                 const CvlRawCardText::Attribute* spans,
                                                                 uint32_t spanCount) {
  // Attribute records with value offsets: the attributes written in the tag come first, in the
  // order of the tag; those supplied from defaults follow and get 0 and 0. Inside an entity's
  // text every written attribute gets the reference's span.
  if (!attrCount) return fNoAttributes;
  const uintptr_t d = reinterpret_cast<uintptr_t>(&elemDecl);
  std::unique_ptr<AttributeRecords>& slot = fAttrRecords[((d >> 6) ^ (d >> 12)) % kAttributeSlots];
  if (!slot) slot.reset(new AttributeRecords);
  AttributeRecords& set = *slot;
  while (set.records.size() < attrCount) {
    set.records.emplace_back(new CvlXMLAttr());
    set.view.addElement(set.records.back().get());
  }
  const std::unique_ptr<CvlXMLAttr>* records = set.records.data();
  uint32_t raw = 0;
  for (XMLSize_t i = 0; i < attrCount; ++i) {
    const XMLAttr* a = attrList.elementAt(i);
    CvlXMLAttr* r = records[i].get();
    // A record keeps its name when the attribute's is the same. The value stays where the
    // parser has it: the record names the parser's attribute.
    if (r->getURIId() == a->getURIId() && XMLString::equals(r->getName(), a->getName()) &&
        XMLString::equals(r->getPrefix(), a->getPrefix())) {
      r->setType(a->getType());
    } else {
      r->set(a->getURIId(), a->getName(), a->getPrefix(), XMLUni::fgZeroLenString, a->getType());
      r->fNameSeen = CvlXMLAttr::kNameUnseen;
    }
    r->fSource = a;
    const bool specified = a->getSpecified();
    r->setSpecified(specified);
    r->fValueStart = r->fValueEnd = 0;
    if (specified) {
      if (fEntityDepth) {
        r->fValueStart = fRefStart;
        r->fValueEnd = fRefEnd;
      } else if (raw < spanCount) {
        r->fValueStart = spans[raw].valueStart;
        r->fValueEnd = spans[raw].valueEnd;
        ++raw;
      }
    }
  }
  return set.view;
}

void CvlXMLScanner::recordEmptyEnd() {
  CvlXMLDocumentHandlerImpl* m = fDocHandlerImpl;
  const uint32_t u = static_cast<uint32_t>(fRaw.unitSize());
  m->fEndTagStart = m->fBaseOffset + fEmptyEnd - 2 * u;
  m->fEndTagEnd = m->fBaseOffset + fEmptyEnd;
}

void CvlXMLScanner::recordEndTag() {
  CvlXMLDocumentHandlerImpl* m = fDocHandlerImpl;
  const uint32_t b = m->fBaseOffset;
  if (fEntityDepth) {
    m->fEndTagStart = m->fEndTagEnd = b + fRefEnd;
    return;
  }
  const uint32_t u = static_cast<uint32_t>(fRaw.unitSize());
  uint32_t end = 0, tag = 0, nameEnd = 0;
  if (fPlainDocument) {
    tag = fRaw.nextTag(fDocCursor);
    if (tag == CvlRawCardText::kNone) tag = fDocCursor;
    // The end tag repeats the start tag's name, in as many bytes: its name ends one unit (the
    // '/') further from its '<'.
    const uint32_t name = fOpenNames.empty() ? 0 : fOpenNames.back();
    if (name && fRaw.endTagOfLength(tag, name, nameEnd)) {
      // "</name>": the end is just past the '>' that follows the name.
      m->fEndTagStart = b + tag;
      m->fEndTagEnd = b + nameEnd + 1;
      fDocCursor = nameEnd + 1;
      fRaw.discardBefore(tag);
      return;
    }
    if (name && fRaw.charAt(tag + u + name) == '>') {
      nameEnd = tag + u + name;
      end = nameEnd + u;
    } else {
      end = fRaw.endTag(tag, nameEnd);
    }
  } else {
    end = rawPosition();
    tag = fRaw.lastLessThan(end);
    if (tag == CvlRawCardText::kNone) tag = fDocCursor;
    nameEnd = fRaw.nameEnd(tag + 2 * u, end);
  }
  m->fEndTagStart = b + tag;
  // Just past the '>' when it follows the name directly; else the blank after the name.
  m->fEndTagEnd = b + nameEnd + (fRaw.charAt(nameEnd) == '>' ? u : 0);
  fDocCursor = end;
  fRaw.discardBefore(tag);
}

void CvlXMLScanner::startElement(const XMLElementDecl& elemDecl, const unsigned int uriId, const XMLCh* const prefixName,
                                 const RefVectorOf<XMLAttr>& attrList, const XMLSize_t attrCount, const bool isEmpty,
                                 const bool isRoot) {
  if (!fDocHandlerImpl) return;
  if (++fDepth > fMaxDepth) {
    // Xerces-C keeps its element stack on the heap; the limit keeps a hostile document from
    // growing it (and the mapper's stacks) without bound.
    if (fDocHandlerImpl->fVerificationHandler) {
      char text[96];
      snprintf(text, sizeof text, "SAXParseException, Fatal error: elements nested deeper than %u levels", fMaxDepth);
      fDocHandlerImpl->fVerificationHandler->fExceptions->push(new CvlXMLException(text, -1));
    }
    throw XMLErrs::ExpectedEndOfTagX;
  }
  bool rawEmpty = false;
  uint32_t tag = 0, avail = 0, nameEnd = 0, end = 0, spans = 0;
  const uint8_t* bytes = nullptr;
  const RefVectorOf<XMLAttr>* view = nullptr;
  if (fAsciiTags && !fEntityDepth && (bytes = fRaw.nextAsciiTagAt(fDocCursor, tag, avail)) &&
      fRaw.lexAsciiStartTag(bytes, avail, tag, fTagSpans, kTagSpans, spans, nameEnd, end, rawEmpty)) {
    // The usual start tag, lexed in one pass where it stands.
    fOpenNames.push_back(nameEnd - tag);
    placeStartTag(tag, nameEnd, end, spans != 0, rawEmpty, 1);
    view = attrCount ? &fillAttributes(elemDecl, attrList, attrCount, fTagSpans, spans) : &fNoAttributes;
  } else {
    view = &recordStartTag(elemDecl, attrList, attrCount, rawEmpty);
  }
  fPendingEmpty = rawEmpty || isEmpty;
  fDocHandlerImpl->startElement(elemDecl, uriId, prefixName, *view, attrCount, false, isRoot);
  if (isEmpty) {
    // Without namespaces Xerces-C sends no end event for an empty element: give the mapper one.
    if (!fOpenNames.empty()) fOpenNames.pop_back();
    --fDepth;
    fPendingEmpty = false;
    recordEmptyEnd();
    fDocHandlerImpl->endElement(elemDecl, uriId, isRoot, prefixName);
    if (isRoot) fRootEnded = true;
  }
}

__attribute__((always_inline)) inline bool CvlXMLScanner::endTagAsOpened() {
  // The usual end tag of a plain document: "</" and the start tag's name, in as many bytes, then
  // '>', at the next tag (the name ends one unit further from the '<' than the start tag's).
  if (!fAsciiTags || fOpenNames.empty()) return false;
  const uint32_t name = fOpenNames.back();
  uint32_t tag = 0, avail = 0;
  const uint8_t* p = fRaw.nextAsciiTagAt(fDocCursor, tag, avail);
  if (!p) return false;
  if (avail < name + 2 || p[name + 1] != '>') return false;
  CvlXMLDocumentHandlerImpl* m = fDocHandlerImpl;
  m->fEndTagStart = m->fBaseOffset + tag;
  m->fEndTagEnd = m->fBaseOffset + tag + name + 2;
  fDocCursor = tag + name + 2;
  fRaw.discardBefore(tag);
  return true;
}

void CvlXMLScanner::endElement(const XMLElementDecl& elemDecl, const unsigned int uriId, const bool isRoot,
                               const XMLCh* const prefixName) {
  if (!fDocHandlerImpl) return;
  if (fDepth) --fDepth;
  if (fEntityDepth) {
    recordEndTag();
  } else if (fPendingEmpty) {
    // With namespaces Xerces-C reports <e/> as a start and an end event; the end has no tag of
    // its own, the "/>" is both.
    recordEmptyEnd();
  } else if (!endTagAsOpened()) {
    recordEndTag();
  }
  fPendingEmpty = false;
  if (!fOpenNames.empty()) fOpenNames.pop_back();
  fDocHandlerImpl->endElement(elemDecl, uriId, isRoot, prefixName);
  if (isRoot) fRootEnded = true;
}

void CvlXMLScanner::startEntityReference(const XMLEntityDecl& entDecl) {
  if (fEntityDepth++ == 0) {
    const uint32_t u = static_cast<uint32_t>(fRaw.unitSize());
    const uint32_t at = fRaw.findReference(fDocCursor, entDecl.getName());
    if (at != CvlRawCardText::kNone) {
      fRefStart = at;
      fRefEnd = at + static_cast<uint32_t>(XMLString::stringLen(entDecl.getName()) + 2) * u;
      fDocCursor = fRefEnd;
    } else {
      fRefStart = fRefEnd = fDocCursor;
    }
  }
  if (fDocHandlerImpl) fDocHandlerImpl->startEntityReference(entDecl);
}

void CvlXMLScanner::endEntityReference(const XMLEntityDecl& entDecl) {
  if (fEntityDepth) --fEntityDepth;
  if (fDocHandlerImpl) fDocHandlerImpl->endEntityReference(entDecl);
}

void CvlXMLScanner::docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) {
  if (!fDocHandlerImpl) return;
  if (fRootEnded && !fDocHandlerImpl->fTrailingScan) return;
  // Without validation a run of character data that is all white space goes to nobody (while
  // validating, the grammar says where white space is content).
  if (!*fValidating && !cdataSection && allSpaces(chars, length)) return;
  fDocHandlerImpl->docCharacters(chars, length, cdataSection);
}

__attribute__((noinline)) bool CvlXMLScanner::allSpaces(const XMLCh* chars, XMLSize_t length) const {
  const XMLReader* reader = fParser->xercesScanner().getReaderMgr()->getCurrentReader();
  return reader ? reader->isAllSpaces(chars, length) : XMLChar1_0::isAllSpaces(chars, length);
}

void CvlXMLScanner::docComment(const XMLCh* const comment) {
  if (fDocHandlerImpl) fDocHandlerImpl->docComment(comment);
}

void CvlXMLScanner::docPI(const XMLCh* const target, const XMLCh* const data) {
  if (fDocHandlerImpl) fDocHandlerImpl->docPI(target, data);
}

void CvlXMLScanner::ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) {
  if (fDocHandlerImpl) fDocHandlerImpl->ignorableWhitespace(chars, length, cdataSection);
}

void CvlXMLScanner::endDocument() {
  if (fDocHandlerImpl) fDocHandlerImpl->endDocument();
}

void CvlXMLScanner::resetDocument() {
  if (fDocHandlerImpl) fDocHandlerImpl->resetDocument();
}
