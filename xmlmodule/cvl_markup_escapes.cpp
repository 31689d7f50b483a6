/*
 * Replaces the five characters reserved by markup with entity references in text that is already
 * encoded. prepare must succeed first: it encodes the characters and references once for a column,
 * and format then compares the value unit by unit with them. In encodings where a matching byte
 * may belong to another character, format hands over to formatByCharacter, which decodes, escapes
 * and encodes again.
 */
#include "xmlmodule/cvl_markup_escapes.h"

#include "xmlmodule/cvl_transcoder.h"

#include <cstring>
#include <memory>
#include <vector>

#include <xercesc/util/XMLString.hpp>

using namespace xercesc;

namespace {

// The prefix must be given in upper case, as only the name is folded. A name shorter than the
// prefix fails at its terminating zero.
bool StartsWith(const XMLCh* name, const char16_t* prefix) {
  for (; *prefix; ++prefix, ++name) {
    XMLCh c = *name;
    if (c >= u'a' && c <= u'z') c = static_cast<XMLCh>(c - u'a' + u'A');
    if (c != *prefix) return false;
  }
  return true;
}

// An unrepresentable character throws and a partly converted text gives an empty string; prepare
// turns both into false. The longest text, &quot;, needs 24 bytes at four bytes per character,
// well within the buffer.
std::string Encode(XMLTranscoder* transcoder, const char16_t* text) {
  const XMLSize_t n = std::char_traits<char16_t>::length(text);
  uint8_t out[64];
  XMLSize_t eaten = 0;
  const XMLSize_t made = transcoder->transcodeTo(reinterpret_cast<const XMLCh*>(text), n, out, sizeof out, eaten,
                                                 XMLTranscoder::UnRep_Throw);
  return eaten == n ? std::string(reinterpret_cast<char*>(out), made) : std::string();
}

}  // namespace

unsigned CvlMarkupEscapes::unitWidth(const XMLCh* name) {
  if (!name) return 1;
  if (StartsWith(name, u"UTF-16") || StartsWith(name, u"UTF16") || StartsWith(name, u"UCS-2")) return 2;
  if (StartsWith(name, u"UTF-32") || StartsWith(name, u"UTF32") || StartsWith(name, u"UCS-4") ||
      StartsWith(name, u"UCS4"))
    return 4;
  return 1;
}

bool CvlMarkupEscapes::prepare(XMLTranscoder* transcoder, const XMLCh* encodingName) {
  fReady = false;
  if (!transcoder) return false;
  fWidth = unitWidth(encodingName);
  fEncodingName = encodingName ? std::u16string(encodingName) : std::u16string(u"UTF-8");
  fBytesAreCharacters = fWidth > 1 || StartsWith(fEncodingName.c_str(), u"UTF-8") || StartsWith(fEncodingName.c_str(), u"UTF8");
  // The order of these two arrays is shared: the index that special returns for a character
  // selects its reference in fEscape.
  static const char16_t* const kSpecial[5] = {u"&", u"'", u"\"", u">", u"<"};
  static const char16_t* const kEscape[5] = {u"&amp;", u"&apos;", u"&quot;", u"&gt;", u"&lt;"};
  try {
    for (int i = 0; i < 5; ++i) {
      fSpecial[i] = Encode(transcoder, kSpecial[i]);
      fEscape[i] = Encode(transcoder, kEscape[i]);
      // A byte-order mark some transcoders put first is no part of the character.
      if (fSpecial[i].size() > fWidth) fSpecial[i] = fSpecial[i].substr(fSpecial[i].size() - fWidth);
      // special compares exactly fWidth bytes, so a character that does not fill one code unit
      // cannot be searched for.
      if (fSpecial[i].size() != fWidth || fEscape[i].empty()) return false;
    }
  } catch (...) {
    return false;
  }
  fReady = true;
  return true;
}

int CvlMarkupEscapes::special(const uint8_t* at) const {
  for (int i = 0; i < 5; ++i)
    if (memcmp(at, fSpecial[i].data(), fWidth) == 0) return i;
  return -1;
}

bool CvlMarkupEscapes::format(const uint8_t* value, uint32_t length, uint8_t* out, uint32_t* outLength) const {
  if (!fReady || !value || !out || !outLength) return false;
  // Only complete units are compared. With width 2 and length 7, whole is 6, and the last byte is
  // copied unchanged by the final round of the loop below.
  const uint32_t whole = length - length % fWidth;
  bool any = false;
  for (uint32_t at = 0; at < whole && !any; at += fWidth) any = special(value + at) >= 0;
  if (!any) return false;
  // A false result here has written nothing, so the unit-by-unit path can start at the same place
  // in out.
  if (!fBytesAreCharacters && formatByCharacter(value, length, out, outLength)) return true;
  // The room in out is not checked, so the caller has to provide for the growth: in UTF-8 a single
  // quotation mark becomes 6 bytes. The value a<b adds 1, 4 and 1 bytes, 6 in all.
  uint8_t* p = out + *outLength;
  for (uint32_t at = 0; at < length; at += fWidth) {
    const int i = at < whole ? special(value + at) : -1;
    if (i >= 0) {
      memcpy(p, fEscape[i].data(), fEscape[i].size());
      p += fEscape[i].size();
    } else {
      const uint32_t n = at + fWidth <= length ? fWidth : length - at;
      memcpy(p, value + at, n);
      p += n;
    }
  }
  *outLength += static_cast<uint32_t>(p - (out + *outLength));
  return true;
}

bool CvlMarkupEscapes::formatByCharacter(const uint8_t* value, uint32_t length, uint8_t* out,
                                         uint32_t* outLength) const {
  // A transcoder of its own: the value is read from the encoding's initial state, whatever the
  // column's transcoder read or wrote before, and written back from it.
  CvlTranscoder own(reinterpret_cast<const XMLCh*>(fEncodingName.c_str()));
  if (!own.fTranscoder) return false;
  std::vector<XMLCh> chars(length + 1);
  std::vector<unsigned char> sizes(length + 1);
  XMLSize_t read = 0, count = 0;
  try {
    while (read < length && count < chars.size()) {
      XMLSize_t eaten = 0;
      count += own.fTranscoder->transcodeFrom(value + read, length - read, chars.data() + count,
                                              chars.size() - count, eaten, sizes.data() + count);
      // Without progress the loop would never end. An incomplete character at the end of the value
      // stops it here, and the comparison of read with length then refuses the value.
      if (eaten == 0) break;
      read += eaten;
    }
  } catch (...) {
    return false;
  }
  if (read != length) return false;
  static const char16_t kReserved[5] = {u'&', u'\'', u'"', u'>', u'<'};
  static const char16_t* const kReference[5] = {u"&amp;", u"&apos;", u"&quot;", u"&gt;", u"&lt;"};
  std::u16string escaped;
  escaped.reserve(count + 16);
  // The test is on characters, not bytes. In ISO-2022-JP the hiragana letter U+3042 is stored as
  // 24 22, whose second byte equals a quotation mark, yet it arrives here as one unit and is left
  // alone.
  for (XMLSize_t k = 0; k < count; ++k) {
    int i = 0;
    while (i < 5 && chars[k] != kReserved[i]) ++i;
    if (i < 5)
      escaped += kReference[i];
    else
      escaped += static_cast<char16_t>(chars[k]);
  }
  // Encoded into a string of its own first, so a character that cannot be written back leaves out
  // and outLength untouched.
  std::string bytes;
  try {
    own.encode(reinterpret_cast<const XMLCh*>(escaped.data()), escaped.size(), false, bytes,
               XMLTranscoder::UnRep_Throw);
  } catch (...) {
    return false;
  }
  memcpy(out + *outLength, bytes.data(), bytes.size());
  *outLength += static_cast<uint32_t>(bytes.size());
  return true;
}
