#include "xmlmodule/cvl_markup_escapes.h"

#include <cstring>

#include <xercesc/util/XMLString.hpp>

using namespace xercesc;

namespace {

bool StartsWith(const XMLCh* name, const char16_t* prefix) {
  for (; *prefix; ++prefix, ++name) {
    XMLCh c = *name;
    if (c >= u'a' && c <= u'z') c = static_cast<XMLCh>(c - u'a' + u'A');
    if (c != *prefix) return false;
  }
  return true;
}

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
  static const char16_t* const kSpecial[5] = {u"&", u"'", u"\"", u">", u"<"};
  static const char16_t* const kEscape[5] = {u"&amp;", u"&apos;", u"&quot;", u"&gt;", u"&lt;"};
  try {
    for (int i = 0; i < 5; ++i) {
      fSpecial[i] = Encode(transcoder, kSpecial[i]);
      fEscape[i] = Encode(transcoder, kEscape[i]);
      // A byte-order mark some transcoders put first is no part of the character.
      if (fSpecial[i].size() > fWidth) fSpecial[i] = fSpecial[i].substr(fSpecial[i].size() - fWidth);
      if (fSpecial[i].size() != fWidth || fEscape[i].empty()) return false;
    }
  } catch (...) {
    return false;
  }
  fReady = true;
  return true;
}

bool CvlMarkupEscapes::format(const uint8_t* value, uint32_t length, uint8_t* out, uint32_t* outLength) const {
  if (!fReady || !value || !out || !outLength) return false;
  auto special = [&](uint32_t at) -> int {
    for (int i = 0; i < 5; ++i)
      if (memcmp(value + at, fSpecial[i].data(), fWidth) == 0) return i;
    return -1;
  };
  const uint32_t whole = length - length % fWidth;
  bool any = false;
  for (uint32_t at = 0; at < whole && !any; at += fWidth) any = special(at) >= 0;
  if (!any) return false;
  uint8_t* p = out + *outLength;
  for (uint32_t at = 0; at < length; at += fWidth) {
    const int i = at < whole ? special(at) : -1;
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
