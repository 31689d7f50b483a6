/*
 * Copies bytes into a new buffer; length 0 still allocates one zeroed byte.
 */
#include "xmlmodule/cvl_string.h"

#include <cstring>

CvlString* CvlString::copyOf(const void* bytes, uint32_t length) {
  uint8_t* data = new uint8_t[length ? length : 1]();
  if (length) memcpy(data, bytes, length);
  return new CvlString(data, length);
}
