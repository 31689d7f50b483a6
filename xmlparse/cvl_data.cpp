/*
 * Grows the buffer that holds the text run and works out which first bytes can begin a markup
 * string in the card's column. That table is rebuilt whenever the map or column differs from the
 * last one used.
 */
#include "xmlparse/cvl_data.h"

#include <cstring>

#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_string.h"

CvlData::CvlData()
    : fTypeIndex(0),
      fLength(0),
      fHasReference(false),
      fCapacity(0),
      fPieceCount(0),
      fNewestLength(0),
      fMarkupMap(nullptr),
      fMarkupColumn(-1),
      fMarkupFirst() {}

CvlData::~CvlData() = default;

uint8_t* CvlData::reserve(uint32_t room) {
  const uint64_t need = static_cast<uint64_t>(fLength) + room;
  if (need > fCapacity) {
    // Doubling keeps repeated appends cheap: a first need of 300 gives 512.
    uint64_t capacity = fCapacity ? fCapacity : 256;
    while (capacity < need) capacity *= 2;
    if (capacity > 0xFFFFFFFFu) capacity = need;
    std::unique_ptr<uint8_t[]> larger(new uint8_t[capacity]);
    // Only committed bytes move; a piece written but not yet committed is lost.
    if (fLength) memcpy(larger.get(), fBuffer.get(), fLength);
    fBuffer = std::move(larger);
    fCapacity = static_cast<uint32_t>(capacity);
  }
  return fBuffer.get() + fLength;
}

void CvlData::learnMarkup(CvlMap* map, int column) {
  // Bytes marked for the previous map or column must not remain set.
  memset(fMarkupFirst, 0, sizeof fMarkupFirst);
  for (int row = MARKUP_AMP; row <= MARKUP_QUOT; ++row) {
    CvlString* s = map->getString(row, column);
    if (s && s->fLength) fMarkupFirst[s->fData[0]] = true;
  }
  fMarkupMap = map;
  fMarkupColumn = column;
}

void CvlData::push(const void* bytes, uint32_t length, CvlMap* map, int column) {
  // May free the old buffer, so bytes must not point into this run's own text.
  uint8_t* to = reserve(length);
  if (length) memcpy(to, bytes, length);
  commit(length, map, column);
}
