// CvlXMLDocumentHandlerImpl: the instance mapper. It runs the validating parse of one XML input
// card (parser set-up from the card's settings, input through the engine's pull callbacks) and
// maps the document's elements, attributes, text and XML declaration onto the card's type tree:
// it finds the member type of each name by hash, keeps the engine objects of the open types in
// step with the nesting, and opens and closes them through the XML card handler, which reads the
// byte offsets the offset-recording scanner left in this object's fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <xercesc/framework/XMLDocumentHandler.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/RefVectorOf.hpp>

#include "xmlparse/cvl_data.h"
#include "xmlparse/cvl_type_stack.h"
#include "xmlparse/cvl_xml_reader_client.h"

class CoreEngineXSDHandler;
class CvlMap;
class CvlType;
class CvlXMLAttr;
class CvlXMLLogger;
class CvlXMLVerificationHandler;

class CvlXMLDocumentHandlerImpl : public xercesc::XMLDocumentHandler, public CvlXMLReaderClient {
 public:
  explicit CvlXMLDocumentHandlerImpl(CoreEngineXSDHandler* handler);
  ~CvlXMLDocumentHandlerImpl() override;
  CvlXMLDocumentHandlerImpl(const CvlXMLDocumentHandlerImpl&) = delete;
  CvlXMLDocumentHandlerImpl& operator=(const CvlXMLDocumentHandlerImpl&) = delete;

  // The whole validation of the current card; the outcome is in the exit block.
  void parse();

  void docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override;
  void docComment(const XMLCh* const) override {}
  void docPI(const XMLCh* const, const XMLCh* const) override {}
  void endDocument() override;
  void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int uriId, const bool isRoot,
                  const XMLCh* const prefixName) override;
  void endEntityReference(const xercesc::XMLEntityDecl&) override {}
  void ignorableWhitespace(const XMLCh* const, const XMLSize_t, const bool) override {}
  void resetDocument() override {}
  void startDocument() override;
  void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int uriId, const XMLCh* const prefixName,
                    const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList, const XMLSize_t attrCount,
                    const bool isEmpty, const bool isRoot) override;
  void startEntityReference(const xercesc::XMLEntityDecl&) override {}
  void XMLDecl(const XMLCh* const versionStr, const XMLCh* const encodingStr, const XMLCh* const standaloneStr,
               const XMLCh* const actualEncodingStr) override;

  void readerWillRead(CvlSAXParser* parser) override;
  void readerDidRead(CvlSAXParser* parser) override;

  void setParserFeatures();
  static bool isRelativePath(const char* p);
  static void splitDirectoryAndFile(const std::string& path, std::string& dir, std::string& file);
  static bool isAttributeAnXSDLHint(const xercesc::XMLAttr* attr);
  // A location names a DTD, not a schema, when its file name ends in ".dtd" (any case).
  static bool namesDtd(const std::string& path);
  // The location buffer of a card: its own location text, else the parser info's ("word path":
  // the buffer keeps the word and its blank), a relative path put behind the map's directory with
  // its blanks written as %20. path receives the location without the word.
  static std::string locationBuffer(const char* cardLocation, const char* parserLocation, const char* mapPath,
                                    std::string* path);

  CvlType* findMatchingType(CvlType* type, uint32_t hash);
  // The innermost open object that is on path (n types); null when none is.
  CvlType* findFirstCommonAncestor(CvlType* const* path, size_t n) const;
  void processAttributes(CvlType* type, const xercesc::RefVectorOf<xercesc::XMLAttr>& attrs, XMLSize_t count);
  // Hands a pending run that a reference split (its text is no longer the card's bytes) to the
  // engine as its type's content, and lets the run go; inline for the usual run of one piece.
  void processDocCharacters() {
    if (fPendingText->fHasReference && !fPendingText->empty() &&
        fPendingText->newestLength() != fPendingText->fLength)
      recordPendingContent();
    fPendingText->clear();
  }
  // Hands over a pending run of mixed content and lets any pending text go; inline for the usual
  // case of nothing pending (an empty run is in its cleared state already: every piece that sets
  // its type is added to it).
  void processMixedContent() {
    if (fPendingText->empty()) return;
    processPendingMixedContent();
    fPendingText->clear();
  }
  void beginObject(CvlType* type);
  void endObject(CvlType* type);
  // beginObject and endObject of an occurrence with nothing inside, in one call of the handler.
  void beginAndEndObject(CvlType* type);

  // Byte offsets (card offsets unless said otherwise), written by the scanner before each event.
  uint32_t fBaseOffset;
  uint32_t fDataSize;
  int32_t fUnitSize;
  uint32_t fXmlDeclEnd;
  uint32_t fTagStart;
  uint32_t fContentStart;
  uint32_t fAttrStart;
  uint32_t fEndTagStart;
  uint32_t fEndTagEnd;
  // 2: the card names a DTD, read as the external subset of a document without a DOCTYPE.
  uint16_t fExternalDtdMode;
  CoreEngineXSDHandler* fHandler;

  CvlSAXParser* fParser;
  CvlXMLVerificationHandler* fVerificationHandler;
  CvlXMLLogger* fLogger;
  CvlData* fPendingText;
  CvlTypeStack* fTypeStack;
  CvlTypeStack* fOpenObjects;
  CvlTypeStack* fMatchPath;
  void* fLastContent;
  uint32_t fWildcardHash;

  // Settings of the parse (from the card), kept for the entity resolver.
  std::string fLocation;      // the schema or DTD path the card names (after the map's directory)
  bool fTrailingScan;         // the engine wants what follows the root element scanned
  bool fDeclAttributes;       // processing the XML declaration's pseudo-attributes (no namespace)

 private:
  CvlMap* map() const;
  void processPendingMixedContent();
  void recordPendingContent();
  // Opens the objects of path (bottom first, n types, match last) that are not open yet.
  void openPathTo(CvlType* const* path, size_t n, CvlType* match, bool nonRecursiveOnly);
  // openPathTo when the type below the match is not the innermost open object (out of line).
  void openPathBelow(CvlType* const* path, size_t n, bool nonRecursiveOnly);
  // Closes the choices on top of the open objects that ended's end completes; the search is out
  // of line, for the usual case of no choice on top.
  void closeChoices(CvlType* ended);
  void closeOpenChoices(CvlType* ended);
  uint32_t uriHash(const XMLCh* local, unsigned int uriId) const;
  // uriHash of an element's name: Xerces-C keeps one declaration per element name for the whole
  // parse, so the hash is remembered per declaration and namespace.
  uint32_t elementHash(const xercesc::XMLElementDecl& decl, unsigned int uriId);

  // findMatchingType from c for an element's hash, with fMatchPath holding just c on entry;
  // leaves the same path. The answer depends on the type tree alone, so paths found are kept,
  // by the element's declaration and namespace (which give the hash).
  CvlType* matchMember(CvlType* c, const xercesc::XMLElementDecl& decl, unsigned int uriId, uint32_t hash);

  // startElement's search when no kept path answers: pushes the element's hash and leaves the
  // path to the member on fMatchPath; null when the element opens nothing (inside a wildcard, or
  // the document element of the root type).
  CvlType* searchMember(const xercesc::XMLElementDecl& decl, unsigned int uriId, CvlType* c, bool isRoot);
  // The type an xsi:type attribute names below the abstract element type m: its objects opened
  // and its attributes mapped (nothing when the element has no xsi:type).
  void openByXsiType(CvlType* m, unsigned int uriId, const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                     XMLSize_t attrCount);

  static constexpr size_t kMatchSlots = 64;
  static constexpr size_t kMatchPathKept = 8;
  struct MatchPath {
    CvlType* from;
    const xercesc::XMLElementDecl* decl;
    unsigned int uriId;
    uint32_t hash;
    uint32_t length;  // 0: nothing kept
    CvlType* path[kMatchPathKept];
  };
  // Two slots to a pair of (open type, declaration and namespace): two pairs that meet in one
  // pair of slots, as the heap's addresses happen to fall, both keep their paths.
  MatchPath fMatchPaths[kMatchSlots];
  uint8_t fMatchNewer[kMatchSlots / 2];  // the slot of each pair used last
  // The path kept for an element of this declaration and namespace under c; null when none.
  const MatchPath* keptPath(const CvlType* c, const xercesc::XMLElementDecl& decl, unsigned int uriId);
  // The slot to keep a new path for it in: its own, else an empty one, else the older.
  MatchPath& slotToKeep(const CvlType* c, const xercesc::XMLElementDecl& decl, unsigned int uriId);

  // The handler's member search for attributes, kept per (type, name hash) like the member paths.
  CvlType* attributeMember(CvlType* top, uint32_t hash);
  struct AttributeMember {
    CvlType* from;
    uint32_t hash;
    CvlType* match;  // null: nothing kept
  };
  static constexpr size_t kAttributeSlots = 64;
  AttributeMember fAttributeMembers[kAttributeSlots];

  struct ElementHash {
    const xercesc::XMLElementDecl* decl;
    unsigned int uriId;
    uint32_t hash;
  };
  static constexpr size_t kElementHashSlots = 64;
  ElementHash fElementHashes[kElementHashSlots];
  // The hashes of the open elements, innermost last.
  std::vector<uint32_t> fOpenElementHashes;
  // The text column's transcoder, once known to be Xerces-C's UTF-8 one (or known not to be).
  const xercesc::XMLTranscoder* fAsciiSafeTranscoder;
  const xercesc::XMLTranscoder* fOtherTranscoder;
};
