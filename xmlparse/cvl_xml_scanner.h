// CvlXMLScanner: the offset-recording side of a card's parse. Xerces-C 3.2 builds its own scanner
// inside the SAX parser and offers no public way to replace it, so this class stands between that
// scanner and the instance mapper as the document handler of that scanner. At every start and
// end tag it finds the tag in the raw card bytes (reading forward from the last tag in a plain
// document, else back from the reader's byte position, the parser's source offset, which counts
// no byte-order mark), reads the exact spans of the tag, its name and its attribute values,
// writes them into the instance mapper's offset fields and then passes the event on, with
// attribute records that carry their value offsets.
//
// Elements that come from an entity's replacement text have no bytes of their own in the card:
// they, and their attributes, get the span of the "&name;" reference that produced them.
//
// A card that names a DTD for documents without a DOCTYPE has that DTD read as the document's
// external subset when the document starts (processDocTypeDecl), before its first markup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/framework/XMLBufferMgr.hpp>
#include <xercesc/framework/XMLDocumentHandler.hpp>
#include <xercesc/internal/ReaderMgr.hpp>
#include <xercesc/util/RefVectorOf.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>
#include <xercesc/validators/DTD/DTDScanner.hpp>

#include "xmlparse/cvl_raw_card_text.h"
#include "xmlparse/cvl_xml_attr.h"

class CvlSAXParser;
class CvlXMLDocumentHandlerImpl;

class CvlXMLScanner : public xercesc::XMLDocumentHandler {
 public:
  // The default limit of element nesting; LVX_XML_MAX_DEPTH overrides it.
  static constexpr uint32_t kDefaultMaxDepth = 10000;

  CvlXMLScanner(CvlSAXParser* parser, CvlXMLDocumentHandlerImpl* docHandlerImpl);
  ~CvlXMLScanner() override;
  CvlXMLScanner(const CvlXMLScanner&) = delete;
  CvlXMLScanner& operator=(const CvlXMLScanner&) = delete;

  void docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override;
  void docComment(const XMLCh* const comment) override;
  void docPI(const XMLCh* const target, const XMLCh* const data) override;
  void endDocument() override;
  void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int uriId, const bool isRoot,
                  const XMLCh* const prefixName) override;
  void endEntityReference(const xercesc::XMLEntityDecl& entDecl) override;
  void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override;
  void resetDocument() override;
  void startDocument() override;
  void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int uriId, const XMLCh* const prefixName,
                    const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList, const XMLSize_t attrCount,
                    const bool isEmpty, const bool isRoot) override;
  void startEntityReference(const xercesc::XMLEntityDecl& entDecl) override;
  void XMLDecl(const XMLCh* const versionStr, const XMLCh* const encodingStr, const XMLCh* const standaloneStr,
               const XMLCh* const actualEncodingStr) override;

  // Byte position in the card data (from its first byte, byte-order mark included) where the
  // document's reader stands after the markup reported last.
  uint32_t rawPosition() const;
  CvlRawCardText& raw() { return fRaw; }
  bool rootEnded() const { return fRootEnded; }
  bool inEntity() const { return fEntityDepth != 0; }
  void setMaxDepth(uint32_t depth) { fMaxDepth = depth; }
  // Whether the document's first bytes show a root element and no DOCTYPE: only then can the
  // card's DTD be its external subset.
  void setExternalSubsetWanted(bool wanted) { fExternalSubsetWanted = wanted; }
  // A plain document (no DOCTYPE, no DTD of the card; see the mapper's prolog probe) has every
  // tag in the card's own bytes, one after the other: its tags are found by reading forward from
  // the last one, and the parser need not count source offsets. Set before the parse.
  void setPlainDocument(bool plain) {
    fPlainDocument = plain;
    fAsciiTags = plain && fRaw.asciiMarkup();
  }
  bool plainDocument() const { return fPlainDocument; }
  // The external subset read for a document without a DOCTYPE: the card's DTD (a local path or
  // a URL, which the card's entity resolver refuses), as if the document had begun with
  // <!DOCTYPE "" SYSTEM "location">. Throws Xerces-C's RuntimeException when the file cannot be
  // opened; the parse reports that as a fatal error.
  void processDocTypeDecl(const std::string& location);
  // Whether processDocTypeDecl is reading the card's DTD.
  bool readingCardDtd() const { return fReadingCardDtd; }

 private:
  // Both return the view of attribute records to hand to the mapper.
  const xercesc::RefVectorOf<xercesc::XMLAttr>& recordStartTag(const xercesc::XMLElementDecl& elemDecl,
                                                               const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                                                               XMLSize_t attrCount, bool& rawEmpty);
  const xercesc::RefVectorOf<xercesc::XMLAttr>& fillAttributes(const xercesc::XMLElementDecl& elemDecl,
                                                               const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                                                               XMLSize_t attrCount,
                                                               const CvlRawCardText::Attribute* spans,
                                                               uint32_t spanCount);
  // The mapper's offsets of a start tag found in the card's bytes (its '<' at tag, its name
  // ending at nameEnd, its '>' just before end, units of u bytes), and the cursor past it.
  void placeStartTag(uint32_t tag, uint32_t nameEnd, uint32_t end, bool attributes, bool rawEmpty, uint32_t u);
  void recordEndTag();
  // Records an end tag found where the open element's name says it is; false leaves it to
  // recordEndTag.
  bool endTagAsOpened();
  void recordEmptyEnd();
  // Whether the characters are all white space, as the reader of the current entity judges it.
  bool allSpaces(const XMLCh* chars, XMLSize_t length) const;

  CvlSAXParser* fParser;
  CvlXMLDocumentHandlerImpl* fDocHandlerImpl;
  CvlRawCardText fRaw;
  std::vector<CvlRawCardText::Attribute> fRawAttrs;
  // The value spans of a start tag lexed in one pass (a tag with more takes the general lexer).
  static constexpr uint32_t kTagSpans = 16;
  CvlRawCardText::Attribute fTagSpans[kTagSpans];
  // A plain document's open elements: how far each start tag's name ends from its '<'.
  std::vector<uint32_t> fOpenNames;
  // Attribute records, kept per element declaration (one set to a slot): elements of one
  // declaration mostly carry the same attributes in the same places, so a record mostly keeps
  // its name, and what the mapper found of it, from one element to the next. The view holds the
  // set's records in order and only grows: the mapper reads the first attrCount of them.
  struct AttributeRecords {
    std::vector<std::unique_ptr<CvlXMLAttr>> records;
    xercesc::RefVectorOf<xercesc::XMLAttr> view{4, false};
  };
  static constexpr size_t kAttributeSlots = 32;
  std::unique_ptr<AttributeRecords> fAttrRecords[kAttributeSlots];
  xercesc::RefVectorOf<xercesc::XMLAttr> fNoAttributes;
  uint32_t fDocCursor;   // raw position after the last markup read at document level
  uint32_t fRefStart, fRefEnd;
  uint32_t fEntityDepth;
  uint32_t fDepth;
  uint32_t fMaxDepth;
  uint32_t fEmptyEnd;    // raw position after the "/>" of the element whose end comes next
  bool fPendingEmpty;
  bool fRootEnded;
  bool fExternalSubsetWanted;
  bool fPlainDocument;
  bool fAsciiTags;  // a plain document in ASCII markup: the one-pass tag steps apply
  bool fReadingCardDtd;
  // Xerces-C's scanner's own flag: whether it validates the document now (its scheme "auto"
  // turns validation on once a grammar is found).
  const bool* fValidating;
  // What the DTD step hands to Xerces-C's reader stack lives until the next document: an error
  // report after a fault inside the DTD still looks at the entity of the reader it came from.
  std::unique_ptr<xercesc::XMLBufferMgr> fDtdBuffers;
  std::unique_ptr<xercesc::DTDScanner> fDtdScanner;
  std::unique_ptr<xercesc::DTDEntityDecl> fDtdEntity;
};
