// CvlSAXParser: the parser of one XML input card: Xerces-C's SAX parser with the offset-recording
// scanner installed as the document handler of Xerces-C's scanner (the offset scanner passes
// every event on to the instance mapper), a security manager that bounds the number of entity
// expansions and a count that bounds the characters they add, and an entity resolver that reads
// nothing but what the card names.
#pragma once

#include <string>

#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "xmlparse/cvl_card_entity_resolver.h"
#include "xmlparse/cvl_entity_expansion.h"
#include "xmlparse/cvl_xml_scanner.h"

class CvlXMLDocumentHandlerImpl;

class CvlSAXParser : public xercesc::SAXParser {
 public:
  // Entities a document may expand in all; a "billion laughs" document stops at this.
  static constexpr XMLSize_t kEntityExpansionLimit = 100000;

  CvlSAXParser(xercesc::XMLValidator* valToAdopt, xercesc::MemoryManager* manager, xercesc::XMLGrammarPool* gramPool,
               CvlXMLDocumentHandlerImpl* handler);
  ~CvlSAXParser();
  CvlSAXParser(const CvlSAXParser&) = delete;
  CvlSAXParser& operator=(const CvlSAXParser&) = delete;

  CvlXMLScanner* scanner() { return &fOffsetScanner; }
  CvlCardEntityResolver* resolver() { return &fResolver; }
  // Xerces-C's own scanner behind this parser (the DTD step of a card drives it directly) and
  // the grammars it validates with.
  xercesc::XMLScanner& xercesScanner() { return const_cast<xercesc::XMLScanner&>(getScanner()); }
  xercesc::GrammarResolver* grammars() const { return getGrammarResolver(); }

  // Identity constraints (key, keyref, unique) cost Xerces-C a step at every tag even where no
  // grammar declares one. Checking is on whenever a schema document may have been read since the
  // last look (the card's resolver says so as it reads one, before any element it applies to is
  // checked), and is switched off at the next look when no grammar loaded declares any.
  void schemaMayHaveLoaded();
  bool identityUnsettled() const { return fIdentityUnsettled; }
  void settleIdentityChecking();

  // The DTD's entity declarations and its end: from there on the references of the document
  // are counted against the bound on what they may add (CvlEntityExpansion).
  void doctypeDecl(const xercesc::DTDElementDecl& elemDecl, const XMLCh* const publicId, const XMLCh* const systemId,
                   const bool hasIntSubset, const bool hasExtSubset) override;
  void startIntSubset() override;
  void endIntSubset() override;
  // The references in an attribute list's default values are expanded as it is read: before each
  // one (when an entity was declared since the last look) the internal subset's references are
  // counted against the bound too.
  void startAttList(const xercesc::DTDElementDecl& elemDecl) override;
  void endExtSubset() override;
  void entityDecl(const xercesc::DTDEntityDecl& entityDecl, const bool isPEDecl, const bool isIgnored) override;
  void notationDecl(const xercesc::XMLNotationDecl& notDecl, const bool isIgnored) override;
  // Starts counting the references from position from of the card's bytes (the end of the
  // document's DTD; the first byte when the card's DTD is its external subset).
  void countReferencesFrom(uint32_t from);

  CvlXMLDocumentHandlerImpl* fDocHandlerImpl;

 private:
  CvlXMLScanner fOffsetScanner;
  CvlCardEntityResolver fResolver;
  xercesc::SecurityManager fSecurity;
  CvlEntityExpansion fExpansion;
  uint32_t fReferencesFrom;
  uint32_t fSubsetFrom;      // where the document's internal subset starts
  bool fInInternalSubset;
  bool fEntitiesDeclared;    // an entity was declared since the subset's references were counted
  bool fIdentityUnsettled;
};
