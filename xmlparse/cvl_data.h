// CvlData: the pending text run of the instance mapper: the type the text belongs to, its pieces
// in arrival order (already in the card's column) and whether one of them starts with a markup
// character that a reference stood for.
#pragma once

#include <cstdint>
#include <vector>

class CvlMap;
class CvlString;

class CvlData {
 public:
  CvlData();
  ~CvlData();
  CvlData(const CvlData&) = delete;
  CvlData& operator=(const CvlData&) = delete;

  // Takes ownership of piece; column is the card's text column.
  void push(CvlString* piece, CvlMap* map, int column);
  // The newest piece, or null; the caller then owns it.
  CvlString* pop();
  CvlString* newest() const { return fPieces.empty() ? nullptr : fPieces.back(); }
  // The whole text of the run, pieces in arrival order.
  void join(std::vector<uint8_t>& out) const;
  void clear();

  uint16_t fTypeIndex;
  uint32_t fLength;  // total bytes of the pieces
  bool fHasReference;
  std::vector<CvlString*> fPieces;
};
