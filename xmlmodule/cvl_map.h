// CvlMap: the XML module's state of one running map instance: its cards, the type nodes by type
// index, the transcoder columns with their caches of type names, namespace URIs and markup
// strings, the pool that numbers namespace URIs, and the instance's three engine handlers.
//
// Columns: column 0 holds texts as 16-bit units (no transcoder); column 1 is UTF-8 (made with the
// map); further columns are added per encoding in use. Every cached text is transcoded at most
// once per column. The tables grow when a map needs more columns or namespace ids than it
// started with; an index beyond the type or card table is refused, never read.
#pragma once

#include <cstdint>
#include <vector>

#include <xercesc/util/StringPool.hpp>

#include "lvx/exit_param.h"
#include "lvx/ext_parser_info.h"
#include "lvx/instance_set.h"
#include "xmlmodule/cvl_card.h"
#include "xmlmodule/cvl_string.h"
#include "xmlmodule/cvl_transcoder.h"
#include "xmlmodule/cvl_type.h"

class CoreEngineHandler;

// Rows of the markup string table.
enum CvlMarkupRow : int {
  MARKUP_AMP = 0, MARKUP_LT, MARKUP_GT, MARKUP_GRAVE, MARKUP_APOS, MARKUP_QUOT, MARKUP_LF, MARKUP_CR,
  MARKUP_BLANK, MARKUP_SLASH, MARKUP_COLON, MARKUP_EQUALS, MARKUP_QUESTION, MARKUP_LINE_END,
  MARKUP_END_TAG_OPEN, MARKUP_XML_DECL_OPEN, MARKUP_EQUALS_QUOT, MARKUP_QUOT_GT, MARKUP_XML,
  MARKUP_XMLNS, MARKUP_XMLNS_COLON, MARKUP_XSI, MARKUP_XSI_TYPE, MARKUP_XMLNS_XSI, MARKUP_BLANK_XSI,
  MARKUP_ROWS
};

class CvlMap {
 public:
  static constexpr uint32_t kInitialNamespaceRows = 32;
  static constexpr unsigned kNamespacePoolBuckets = 109;
  static constexpr unsigned kTranscoderBlockSize = 136;

  explicit CvlMap(InstanceSet* instance);
  ~CvlMap();
  CvlMap(const CvlMap&) = delete;
  CvlMap& operator=(const CvlMap&) = delete;

  // The handler of kind 0, 1 or 2, created on first request and initialised with exit on every
  // request; null (nothing initialised) for another kind.
  CoreEngineHandler* getCoreEngineHandler(tagExitParamStruct* exit, uint8_t kind);

  // Selects the current card and, on its first use, builds it and its type tree.
  void initialize(tagExtParserInfo* info);

  // Enters a node and, depth first in the engine's member order, the tree under it.
  void addType(CvlType* type, bool recurse);

  int setTranscoder(const XMLCh* encodingName);
  CvlString* getTypeName(uint16_t typeIndex, int column);
  CvlString* getNamespace(uint32_t namespaceId, int column);
  CvlString* getString(int row, int column);
  void setStringMap();

  // Column 0 entries (16-bit units): the map takes ownership of text; an existing entry of a type
  // name is replaced, a namespace entry is only filled when empty. Returns the namespace id.
  void setTypeName(uint16_t typeIndex, CvlString* text);
  uint32_t addNamespace(CvlString* uriWithTerminator);

  CvlType* getType(uint16_t typeIndex) const { return typeIndex < fTypeCount ? fTypes[typeIndex] : nullptr; }
  CvlCard* getCard(uint16_t slot) const { return slot < fCardCount ? fCards[slot] : nullptr; }
  CoreEngineHandler* getHandler(uint8_t kind) const { return kind < 3 ? fHandlers[kind] : nullptr; }
  int columnCount() const { return static_cast<int>(fTranscoders.size()); }
  uint32_t namespaceRows() const { return static_cast<uint32_t>(fNamespaces.size()); }

  static uint8_t getCharSet(const InstanceSet* instance, uint16_t typeIndex);
  // The encoding name of a type's character set (16-bit text), or null for none.
  static const XMLCh* getEncodingName(const InstanceSet* instance, uint16_t typeIndex);
  static const XMLCh* encodingNameOfCode(uint8_t code);

  InstanceSet* fInstance;
  CvlCard* fCurrentCard;
  CvlCard** fCards;
  uint16_t fCardCount;
  CvlType** fTypes;
  uint16_t fTypeCount;
  CoreEngineHandler* fHandlers[3];
  std::vector<CvlTranscoder*> fTranscoders;           // by column
  std::vector<std::vector<CvlString*>> fTypeNames;    // [type index][column]
  std::vector<std::vector<CvlString*>> fNamespaces;   // [namespace id][column]
  std::vector<std::vector<CvlString*>> fStrings;      // [markup row][column]
  xercesc::XMLStringPool* fNamespacePool;

 private:
  void release();
  CvlString* transcoded(std::vector<CvlString*>& row, int column);
  void addColumn();
};
