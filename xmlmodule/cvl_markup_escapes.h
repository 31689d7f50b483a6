// CvlMarkupEscapes: the escaping of output values in one transcoder column: the encoded form of
// the five characters that markup reserves and of their entity references. Values are scanned by
// the code unit of the column's encoding (one byte, or two for UTF-16, four for UCS-4), so the
// byte of a reserved character inside another character is never taken for it. In byte
// encodings other than UTF-8 (multi-byte and stateful ones such as Shift_JIS, ISO-2022-JP or
// EBCDIC pages with shifts) a value holding a reserved byte is read as characters, escaped, and
// written again: a byte inside another character is never taken for a reserved one.
#pragma once

#include <cstdint>
#include <string>

#include <xercesc/util/TransService.hpp>

class CvlMarkupEscapes {
 public:
  // Width of a code unit of the named encoding: 2 for UTF-16, 4 for UTF-32 / UCS-4, else 1.
  static unsigned unitWidth(const XMLCh* encodingName);

  // Encodes the reserved characters and their references with the column's transcoder; false
  // (and nothing is escaped) when the transcoder cannot write them.
  bool prepare(xercesc::XMLTranscoder* transcoder, const XMLCh* encodingName);

  // Appends the escaped value to out and adds its length to outLength, when the value holds a
  // reserved character; otherwise writes nothing and returns false.
  bool format(const uint8_t* value, uint32_t length, uint8_t* out, uint32_t* outLength) const;

  unsigned fWidth = 1;
  bool fBytesAreCharacters = true;  // UTF-8 and wide encodings: a reserved unit is the character
  std::u16string fEncodingName;
  bool fReady = false;
  std::string fSpecial[5];  // "&", "'", '"', ">", "<" in the column's encoding, first code unit
  std::string fEscape[5];   // "&amp;", "&apos;", "&quot;", "&gt;", "&lt;"

 private:
  // The character path of format: false (nothing written) when the value cannot be read.
  bool formatByCharacter(const uint8_t* value, uint32_t length, uint8_t* out, uint32_t* outLength) const;
  int special(const uint8_t* at) const;
};
