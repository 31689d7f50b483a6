// UTF-8 forms of code points and of Xerces-C's UTF-16 texts, for the places that hand schema
// names, entity paths and character references on as bytes. Header-only: the engine and the XML
// module are separate libraries.
#pragma once

#include <cstdint>
#include <string>

namespace lvxunicode {

// Appends the UTF-8 form of code point c; false (nothing appended) above U+10FFFF.
inline bool AppendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    return false;
  }
  return true;
}

// A zero-terminated UTF-16 text as UTF-8; a surrogate pair becomes its code point, an unpaired
// surrogate is written as its own three-byte form.
inline std::string Utf8FromUtf16(const char16_t* s) {
  std::string out;
  if (!s) return out;
  for (; *s; ++s) {
    uint32_t c = *s;
    if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    }
    AppendUtf8(c, out);
  }
  return out;
}

}  // namespace lvxunicode
