// CvlCard: the module's state of one card of a running map: its slot, root type, transcoder
// column and the namespace prefixes its namespace list gives.
#pragma once

#include <cstdint>

#include <xercesc/util/XercesDefs.hpp>

#include "lvx/ext_parser_info.h"
#include "xmlmodule/cvl_array_of.h"
#include "xmlmodule/cvl_string.h"

class CvlMap;
class CvlType;

class CvlCard {
 public:
  explicit CvlCard(CvlMap* map);
  ~CvlCard();
  CvlCard(const CvlCard&) = delete;
  CvlCard& operator=(const CvlCard&) = delete;

  // Sets the column from the root type's encoding and, for an output card, reads its namespace list.
  void initialize(tagExtParserInfo* info);
  // fColumn becomes the map's column for the encoding name; returns it.
  int createTranscoder(const XMLCh* encodingName);
  // The encoding name of the root type (null: none).
  const XMLCh* getEncodingName() const;
  // Keeps the first prefix given for a namespace id: returns the prefix now held (a refused new
  // prefix is deleted).
  CvlString* setPrefix(uint32_t namespaceId, CvlString* prefix);
  CvlString* getPrefix(uint32_t namespaceId) const { return fPrefixes ? fPrefixes->elementAt(namespaceId) : nullptr; }
  // The column the card's text is produced in: 1 while fUseDefaultColumn is set, else fColumn.
  int textColumn() const { return fUseDefaultColumn ? 1 : fColumn; }

  uint16_t fCardNumber;
  int fUseDefaultColumn;
  CvlMap* fMap;
  CvlType* fRootType;
  int fColumn;
  CvlArrayOf<CvlString>* fPrefixes;  // by namespace id; owns its strings through the card
};
