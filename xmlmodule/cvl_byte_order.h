// Little-endian and big-endian 16-bit words of the stored byte forms. Forms are always read
// little-endian (cvl_form_reader.h); a form written for a big-endian reader (with a UTF-16BE
// transcoder) puts its words big-endian.
#pragma once

#include <cstdint>

namespace cvl {

inline void PutWord(uint8_t*& p, uint16_t v, bool big) {
  p[big ? 1 : 0] = static_cast<uint8_t>(v);
  p[big ? 0 : 1] = static_cast<uint8_t>(v >> 8);
  p += 2;
}

}  // namespace cvl
