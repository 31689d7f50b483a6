// CvlString: a byte buffer with its length, owned by the string. The map's caches hold texts in
// this form: column 0 as 16-bit units, other columns transcoded into the column's encoding.
#pragma once

#include <cstdint>

class CvlString {
 public:
  // Takes ownership of data (allocated with new[]).
  CvlString(uint8_t* data, uint32_t length) : fData(data), fLength(length) {}
  ~CvlString() { delete[] fData; }
  CvlString(const CvlString&) = delete;
  CvlString& operator=(const CvlString&) = delete;

  // A string holding a copy of length bytes.
  static CvlString* copyOf(const void* bytes, uint32_t length);

  uint8_t* fData;
  uint32_t fLength;  // bytes
};
