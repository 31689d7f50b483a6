#include "xmlparse/cvl_data.h"

#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_string.h"

CvlData::CvlData() : fTypeIndex(0), fLength(0), fHasReference(false) { fPieces.reserve(8); }

CvlData::~CvlData() { clear(); }

void CvlData::push(CvlString* piece, CvlMap* map, int column) {
  if (!piece) return;
  fPieces.push_back(piece);
  fLength += piece->fLength;
  if (fHasReference) return;
  fHasReference = false;
  if (!piece->fLength || !piece->fData[0] || !map) return;
  for (int row = MARKUP_AMP; row <= MARKUP_QUOT; ++row) {
    CvlString* s = map->getString(row, column);
    if (s && s->fLength && s->fData[0] == piece->fData[0]) {
      fHasReference = true;
      return;
    }
  }
}

CvlString* CvlData::pop() {
  if (fPieces.empty()) return nullptr;
  CvlString* p = fPieces.back();
  fPieces.pop_back();
  fLength -= p->fLength;
  return p;
}

void CvlData::join(std::vector<uint8_t>& out) const {
  out.clear();
  out.reserve(fLength);
  for (const CvlString* p : fPieces) out.insert(out.end(), p->fData, p->fData + p->fLength);
}

void CvlData::clear() {
  for (CvlString* p : fPieces) delete p;
  fPieces.clear();
  fTypeIndex = 0;
  fLength = 0;
  fHasReference = false;
}
