// CvlData: the pending text run of the instance mapper: the type the text belongs to, its pieces
// in arrival order (already in the card's column) and whether one of them starts with a markup
// character that a reference stood for. The pieces lie end to end in one buffer that is kept from
// run to run, so text costs no allocation once the buffer has grown to the longest run.
#pragma once

#include <cstdint>
#include <memory>

class CvlMap;

class CvlData {
 public:
  CvlData();
  ~CvlData();
  CvlData(const CvlData&) = delete;
  CvlData& operator=(const CvlData&) = delete;

  // Room for a piece of up to room bytes after the run; valid until the next call.
  uint8_t* reserve(uint32_t room);
  // Adds the piece of length bytes written at reserve(); column is the card's text column.
  void commit(uint32_t length, CvlMap* map, int column) {
    const uint8_t* piece = fBuffer.get() + fLength;
    ++fPieceCount;
    fNewestLength = length;
    fLength += length;
    if (fHasReference || !length || !piece[0] || !map) return;
    if (startsLikeReference(piece[0], map, column)) fHasReference = true;
  }
  // Copies a piece in and adds it.
  void push(const void* bytes, uint32_t length, CvlMap* map, int column);
  bool empty() const { return fPieceCount == 0; }
  uint32_t pieceCount() const { return fPieceCount; }
  uint32_t newestLength() const { return fNewestLength; }
  // The whole text of the run (fLength bytes), pieces in arrival order.
  const uint8_t* text() const { return fBuffer.get(); }
  void clear() {
    fPieceCount = 0;
    fNewestLength = 0;
    fTypeIndex = 0;
    fLength = 0;
    fHasReference = false;
  }

  uint16_t fTypeIndex;
  uint32_t fLength;  // total bytes of the pieces
  bool fHasReference;

 private:
  // Whether a piece starting with this byte may stand for a markup character of the column.
  bool startsLikeReference(uint8_t first, CvlMap* map, int column) {
    if (map != fMarkupMap || column != fMarkupColumn) learnMarkup(map, column);
    return fMarkupFirst[first];
  }
  void learnMarkup(CvlMap* map, int column);

  std::unique_ptr<uint8_t[]> fBuffer;
  uint32_t fCapacity;
  uint32_t fPieceCount;
  uint32_t fNewestLength;
  // First bytes of the map's markup strings in one column, found once per map and column.
  CvlMap* fMarkupMap;
  int fMarkupColumn;
  bool fMarkupFirst[256];
};
