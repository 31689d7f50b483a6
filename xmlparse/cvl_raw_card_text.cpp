#include "xmlparse/cvl_raw_card_text.h"

#include "xmlparse/cvl_entity_expansion.h"

#include <cstring>
#include <memory>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

using namespace xercesc;

namespace {

// The invariant markup characters of the EBCDIC pages: what the probe assumes until the
// declaration names the page.
void EbcdicInvariants(uint16_t* table) {
  for (int b = 0; b < 256; ++b) table[b] = 0xFFFF;
  const struct { uint8_t byte; uint16_t c; } map[] = {
      {0x40, ' '}, {0x05, '\t'}, {0x25, '\n'}, {0x15, 0x85}, {0x0D, '\r'}, {0x4C, '<'}, {0x6E, '>'},
      {0x61, '/'}, {0x7E, '='}, {0x7F, '"'}, {0x7D, '\''}, {0x6F, '?'}, {0x50, '&'}, {0x5E, ';'},
      {0x7A, ':'}, {0x4B, '.'}, {0x60, '-'}, {0x6D, '_'}};
  for (const auto& m : map) table[m.byte] = m.c;
}

}  // namespace

CvlRawCardText::CvlRawCardText()
    : fOrigin(0),
      fDiscardAt(kDiscardStep),
      fBom(0),
      fUnit(1),
      fBigEndian(false),
      fUtf8(false),
      fExpansion(nullptr),
      fLessThanByte(-1),
      fAsciiMarkup(false) {
  for (int b = 0; b < 256; ++b) fTable[b] = static_cast<uint16_t>(b < 0x80 ? b : 0xFFFF);
  classify();
}

void CvlRawCardText::classify() {
  fLessThanByte = -1;
  int lessThans = 0;
  for (int b = 0; b < 256; ++b) {
    const uint32_t c = fTable[b];
    fSpace[b] = isSpace(c);
    fNameStop[b] = isSpace(c) || c == '>' || c == '/' || c == '=' || (fUtf8 && (b == 0xC2 || b == 0xE2));
    if (c == '<') {
      fLessThanByte = b;
      ++lessThans;
    }
  }
  if (lessThans != 1) fLessThanByte = -1;
  // A byte from 0x80 up may stand for white space (ISO-8859-1's NEL): the lexers read white
  // space through fSpace.
  fAsciiMarkup = fUnit == 1;
  for (int b = 0; b < 256 && fAsciiMarkup; ++b)
    fAsciiMarkup = fTable[b] == (b < 0x80 ? b : 0xFFFF) || (b >= 0x80 && isSpace(fTable[b]));
}

void CvlRawCardText::append(const uint8_t* bytes, uint32_t count) {
  if (!count) return;
  fBytes.insert(fBytes.end(), bytes, bytes + count);
  if (fExpansion) fExpansion->arrived(*this);
}

void CvlRawCardText::compact(uint32_t pos) {
  const uint32_t drop = pos - fOrigin;
  // Only when what goes is at least what stays: every byte is moved a bounded number of times.
  if (drop > fBytes.size() || drop < fBytes.size() - drop) return;
  fBytes.erase(fBytes.begin(), fBytes.begin() + drop);
  fOrigin = pos;
  fDiscardAt = pos > 0xFFFFFFFFu - kDiscardStep ? 0xFFFFFFFFu : pos + kDiscardStep;
}

void CvlRawCardText::detect() {
  // Called before anything is let go: fBytes starts at the card's first byte.
  const uint8_t* b = fBytes.data();
  const size_t n = fOrigin ? 0 : fBytes.size();
  auto starts = [&](std::initializer_list<uint8_t> s) {
    if (n < s.size()) return false;
    size_t i = 0;
    for (uint8_t c : s)
      if (b[i++] != c) return false;
    return true;
  };
  fBom = 0;
  fUnit = 1;
  fBigEndian = false;
  fUtf8 = false;
  if (starts({0x00, 0x00, 0xFE, 0xFF})) {
    fBom = 4, fUnit = 4, fBigEndian = true;
  } else if (starts({0xFF, 0xFE, 0x00, 0x00})) {
    fBom = 4, fUnit = 4;
  } else if (starts({0xFE, 0xFF})) {
    fBom = 2, fUnit = 2, fBigEndian = true;
  } else if (starts({0xFF, 0xFE})) {
    fBom = 2, fUnit = 2;
  } else if (starts({0xEF, 0xBB, 0xBF})) {
    fBom = 3;
  } else if (starts({0x00, 0x00, 0x00, 0x3C})) {
    fUnit = 4, fBigEndian = true;
  } else if (starts({0x3C, 0x00, 0x00, 0x00})) {
    fUnit = 4;
  } else if (starts({0x00, 0x3C, 0x00, 0x3F})) {
    fUnit = 2, fBigEndian = true;
  } else if (starts({0x3C, 0x00, 0x3F, 0x00})) {
    fUnit = 2;
  } else if (starts({0x4C, 0x6F, 0xA7, 0x94})) {
    EbcdicInvariants(fTable);
  }
  // Single-byte units are UTF-8 until the declaration names another encoding.
  fUtf8 = fUnit == 1 && fTable['<'] == '<';
  classify();
}

void CvlRawCardText::setEncoding(const XMLCh* encodingName) {
  if (fUnit != 1 || !encodingName || !*encodingName || !XMLPlatformUtils::fgTransService) return;
  XMLTransService::Codes result;
  std::unique_ptr<XMLTranscoder> t(
      XMLPlatformUtils::fgTransService->makeNewTranscoderFor(encodingName, result, 16, XMLPlatformUtils::fgMemoryManager));
  if (!t) return;
  // The one character that count bytes stand for, or 0xFFFF.
  auto character = [&](const uint8_t* bytes, XMLSize_t count) -> uint16_t {
    XMLCh out[4];
    unsigned char sizes[4];
    XMLSize_t eaten = 0;
    try {
      XMLSize_t got = t->transcodeFrom(bytes, count, out, 4, eaten, sizes);
      return got == 1 && eaten == count ? out[0] : 0xFFFF;
    } catch (...) {
      return 0xFFFF;
    }
  };
  auto one = [&](uint8_t byte) { return character(&byte, 1); };
  if (one(0x3C) == '<' && one(0x3E) == '>') {
    // ASCII-compatible: markup bytes are themselves; bytes of 0x80 and more may be parts of
    // multi-byte characters and stand for no markup, only for white space where a byte alone is
    // NEL (ISO-8859-1); in UTF-8, NEL and LINE SEPARATOR take two and three bytes.
    // (A byte that is no character alone costs the transcoder an exception: only 0x85 is asked.)
    for (int b = 0; b < 256; ++b) fTable[b] = static_cast<uint16_t>(b < 0x80 ? b : 0xFFFF);
    static const uint8_t kNel[] = {0xC2, 0x85}, kLineSeparator[] = {0xE2, 0x80, 0xA8};
    fUtf8 = character(kNel, 2) == 0x85 && character(kLineSeparator, 3) == 0x2028;
    if (!fUtf8 && one(0x85) == 0x85) fTable[0x85] = 0x85;
    classify();
    return;
  }
  fUtf8 = false;
  for (int b = 0; b < 256; ++b) fTable[b] = one(static_cast<uint8_t>(b));
  classify();
}

uint32_t CvlRawCardText::lastLessThanUnits(uint32_t end) const {
  const uint32_t u = static_cast<uint32_t>(fUnit);
  if (end > size()) end = size();
  // Units are aligned on the byte-order mark.
  if (end < fBom + u) return kNone;
  uint32_t pos = end - ((end - fBom) % u) - u;
  // No character before what was let go (nor before the mark).
  const uint32_t first = fOrigin > fBom ? fOrigin : fBom;
  if (pos < first) return kNone;
  if (u == 1) {
    const uint8_t* b = fBytes.data();
    if (fLessThanByte >= 0) {
      const void* hit = memrchr(b + (first - fOrigin), fLessThanByte, pos - first + 1);
      return hit ? fOrigin + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - b) : kNone;
    }
    for (;;) {
      if (fTable[b[pos - fOrigin]] == '<') return pos;
      if (pos == first) return kNone;
      --pos;
    }
  }
  for (;;) {
    if (charAt(pos) == '<') return pos;
    if (pos < first + u) return kNone;
    pos -= u;
  }
}

uint32_t CvlRawCardText::spaceAt(uint32_t pos, uint32_t end) const {
  const uint32_t u = static_cast<uint32_t>(fUnit);
  if (u == 1 && pos >= fOrigin && pos < end && pos < size()) {
    const uint32_t stop = end < size() ? end : size();
    return spaceBytes(fBytes.data() + (pos - fOrigin), 0, stop - pos);
  }
  return pos + u <= end && isSpace(charAt(pos)) ? u : 0;
}

uint32_t CvlRawCardText::nameEnd(uint32_t pos, uint32_t end) const {
  const uint32_t u = static_cast<uint32_t>(fUnit);
  if (u == 1 && pos >= fOrigin) {
    const uint32_t stop = end < size() ? end : size();
    if (pos < stop) pos += skipNameExactly(fBytes.data() + (pos - fOrigin), stop - pos, 0);
    if (pos < stop || pos >= end) return pos;
    // Past what was read: the general loop gives the same answer.
  }
  while (pos + u <= end) {
    uint32_t c = charAt(pos);
    if (spaceAt(pos, end) || c == '>' || c == '/' || c == '=') break;
    pos += u;
  }
  return pos;
}

namespace {

// The attribute lexer over any way of reading a character at a position (charAt, or a direct
// table lookup when all the bytes are at hand), and of measuring the white space there.
template <class At, class Space>
void ScanAttributes(const At& at, const Space& space, uint32_t u, uint32_t from, uint32_t end,
                    std::vector<CvlRawCardText::Attribute>& out) {
  uint32_t pos = from;
  auto skipSpaces = [&] {
    for (uint32_t w; pos + u <= end && (w = space(pos)) != 0;) pos += w;
  };
  auto nameEnd = [&](uint32_t p) {
    while (p + u <= end) {
      uint32_t c = at(p);
      if (space(p) || c == '>' || c == '/' || c == '=') break;
      p += u;
    }
    return p;
  };
  for (;;) {
    skipSpaces();
    if (pos + u > end) return;
    uint32_t c = at(pos);
    if (c == '>' || c == '/') return;
    CvlRawCardText::Attribute a{};
    a.nameStart = pos;
    a.nameEnd = nameEnd(pos);
    if (a.nameEnd == pos) return;  // not a name: the parser reports what is wrong
    pos = a.nameEnd;
    skipSpaces();
    if (pos + u > end || at(pos) != '=') return;
    pos += u;
    skipSpaces();
    if (pos + u > end) return;
    const uint32_t quote = at(pos);
    if (quote != '"' && quote != '\'') return;
    a.valueStart = pos + u;
    pos = a.valueStart;
    while (pos + u <= end && at(pos) != quote) pos += u;
    if (pos + u > end) return;
    a.valueEnd = pos;
    pos += u;
    out.push_back(a);
  }
}

}  // namespace

void CvlRawCardText::attributes(uint32_t from, uint32_t end, std::vector<Attribute>& out) const {
  out.clear();
  const uint32_t u = static_cast<uint32_t>(fUnit);
  if (u == 1 && from >= fOrigin && end <= size()) {
    // Every byte of the tag is at hand: read them through the table directly.
    const uint8_t* b = fBytes.data();
    const uint32_t origin = fOrigin;
    const uint16_t* table = fTable;
    ScanAttributes([=](uint32_t pos) -> uint32_t { return table[b[pos - origin]]; },
                   [=, this](uint32_t pos) { return spaceBytes(b + (pos - origin), 0, end - pos); }, 1, from, end, out);
    return;
  }
  ScanAttributes([this](uint32_t pos) { return charAt(pos); }, [this, end](uint32_t pos) { return spaceAt(pos, end); }, u,
                 from, end, out);
}

uint32_t CvlRawCardText::startTag(uint32_t tag, uint32_t end, std::vector<Attribute>& out) const {
  const uint32_t u = static_cast<uint32_t>(fUnit);
  if (u != 1 || tag < fOrigin || end > size()) {
    const uint32_t name = nameEnd(tag + u, end);
    attributes(name, end, out);
    return name;
  }
  return lexStartTag(tag, end > tag ? end - tag : 0, out, nullptr, nullptr);
}

uint32_t CvlRawCardText::startTagForwardInUnits(uint32_t tag, std::vector<Attribute>& out, uint32_t& end) const {
  end = tagEnd(tag);
  if (end == kNone) end = size();
  return startTag(tag, end, out);
}

uint32_t CvlRawCardText::lexStartTag(uint32_t tag, uint32_t n, std::vector<Attribute>& out, uint32_t* close,
                                     bool* empty) const {
  // The attribute lexer's steps over the tag's bytes, with white space and name ends from the
  // byte tables: start tags are lexed once per element.
  out.clear();
  const uint8_t* t = fBytes.data() + (tag - fOrigin);
  const auto skipName = [this, t, n](uint32_t i) { return skipNameExactly(t, n, i); };
  uint32_t i = skipName(1);
  const uint32_t name = tag + i;
  for (;;) {
    i = skipSpaces(t, i, n);
    if (i >= n) break;
    const uint32_t c = fTable[t[i]];
    if (c == '>' || c == '/') {
      // Where the tag ends: past its '>' (of "/>" for an empty element).
      if (close) {
        if (c == '>') {
          *close = tag + i + 1;
          *empty = fTable[t[i - 1]] == '/';
        } else if (i + 1 < n && fTable[t[i + 1]] == '>') {
          *close = tag + i + 2;
          *empty = true;
        }
      }
      break;
    }
    Attribute a{};
    a.nameStart = tag + i;
    const uint32_t from = i;
    i = skipName(i);
    if (i == from) break;  // not a name: the parser reports what is wrong
    a.nameEnd = tag + i;
    i = skipSpaces(t, i, n);
    if (i >= n || fTable[t[i]] != '=') break;
    ++i;
    i = skipSpaces(t, i, n);
    if (i >= n) break;
    const uint32_t quote = fTable[t[i]];
    if (quote != '"' && quote != '\'') break;
    ++i;
    a.valueStart = tag + i;
    while (i < n && fTable[t[i]] != quote) ++i;
    if (i >= n) break;
    a.valueEnd = tag + i;
    ++i;
    out.push_back(a);
  }
  return name;
}

void CvlRawCardText::narrow(uint32_t from, uint32_t to, std::vector<char>& out) const {
  out.clear();
  const uint32_t u = static_cast<uint32_t>(fUnit);
  for (uint32_t pos = from; pos + u <= to && pos + u <= size(); pos += u) {
    uint32_t c = charAt(pos);
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  out.push_back('\0');
}

namespace {

// The first position at or after from where the units of text (ASCII) begin, or kNone.
template <class At>
uint32_t FindUnits(const At& at, uint32_t u, uint32_t from, uint32_t end, const char* text, uint32_t length) {
  for (uint32_t pos = from; pos + length * u <= end; pos += u) {
    uint32_t i = 0;
    while (i < length && at(pos + i * u) == static_cast<uint8_t>(text[i])) ++i;
    if (i == length) return pos;
  }
  return CvlRawCardText::kNone;
}

}  // namespace

uint32_t CvlRawCardText::findReference(uint32_t from, const XMLCh* name) const {
  // From the last markup boundary: text, and comments, processing instructions and CDATA
  // sections, whose text may hold the same characters without being a reference.
  const uint32_t u = static_cast<uint32_t>(fUnit);
  const XMLSize_t len = XMLString::stringLen(name);
  const uint32_t n = size();
  auto at = [this](uint32_t pos) { return charAt(pos); };
  if (from < fBom) from = fBom;
  from += (u - (from - fBom) % u) % u;
  for (uint32_t pos = from; pos + (len + 2) * u <= n; pos += u) {
    const uint32_t c = charAt(pos);
    if (c == '<') {
      const uint32_t next = charAt(pos + u);
      uint32_t close = kNone, closeLength = 0;
      if (next == '?') {
        close = FindUnits(at, u, pos + 2 * u, n, "?>", 2), closeLength = 2;
      } else if (next == '!' && charAt(pos + 2 * u) == '-') {
        close = FindUnits(at, u, pos + 4 * u, n, "-->", 3), closeLength = 3;
      } else if (next == '!') {
        close = FindUnits(at, u, pos + 2 * u, n, "]]>", 3), closeLength = 3;
      } else {
        continue;
      }
      if (close == kNone) return kNone;
      pos = close + (closeLength - 1) * u;
      continue;
    }
    if (c != '&') continue;
    XMLSize_t i = 0;
    while (i < len && charAt(pos + static_cast<uint32_t>(i + 1) * u) == name[i]) ++i;
    if (i == len && charAt(pos + static_cast<uint32_t>(len + 1) * u) == ';') return pos;
  }
  return kNone;
}

uint32_t CvlRawCardText::nextTagAfterText(uint32_t from) const {
  const uint32_t u = static_cast<uint32_t>(fUnit);
  const uint32_t end = size();
  if (from < fOrigin) from = fOrigin;
  auto at = [this](uint32_t pos) { return charAt(pos); };
  if (u == 1 && fLessThanByte == '<') {
    // ASCII markup (twice per element): the byte after the '<' tells a tag from the rest.
    const uint8_t* b = fBytes.data();  // b[pos - fOrigin] is the byte at pos
    for (uint32_t pos = from; pos < end;) {
      uint32_t lt = pos;
      if (b[pos - fOrigin] != '<') {
        const void* hit = memchr(b + (pos - fOrigin), '<', end - pos);
        if (!hit) return kNone;
        lt = fOrigin + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - b);
      }
      if (lt + 1 >= end) return kNone;
      const uint8_t next = b[lt + 1 - fOrigin];
      if (next != '?' && next != '!') return lt;
      const bool comment = lt + 2 < end && b[lt + 2 - fOrigin] == '-';
      const uint32_t close = next == '?' ? FindUnits(at, 1, lt + 2, end, "?>", 2)
                             : comment   ? FindUnits(at, 1, lt + 4, end, "-->", 3)
                                         : FindUnits(at, 1, lt + 2, end, "]]>", 3);
      if (close == kNone) return kNone;
      pos = close + (next == '?' ? 2 : 3);
    }
    return kNone;
  }
  for (uint32_t pos = from;;) {
    uint32_t lt = kNone;
    if (u == 1 && fLessThanByte >= 0) {
      if (pos >= end) return kNone;
      const uint8_t* b = fBytes.data();
      const void* hit = memchr(b + (pos - fOrigin), fLessThanByte, end - pos);
      if (!hit) return kNone;
      lt = fOrigin + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - b);
    } else {
      lt = FindUnits(at, u, pos, end, "<", 1);
      if (lt == kNone) return kNone;
    }
    const uint32_t next = charAt(lt + u);
    if (next == '?') {
      const uint32_t close = FindUnits(at, u, lt + 2 * u, end, "?>", 2);
      if (close == kNone) return kNone;
      pos = close + 2 * u;
    } else if (next == '!') {
      const bool comment = charAt(lt + 2 * u) == '-';
      const uint32_t close = comment ? FindUnits(at, u, lt + 4 * u, end, "-->", 3) : FindUnits(at, u, lt + 2 * u, end, "]]>", 3);
      if (close == kNone) return kNone;
      pos = close + 3 * u;
    } else if (next == 0xFFFFFFFFu) {
      return kNone;
    } else {
      return lt;
    }
  }
}

uint32_t CvlRawCardText::tagEnd(uint32_t tag) const {
  const uint32_t u = static_cast<uint32_t>(fUnit);
  const uint32_t end = size();
  uint32_t quote = 0;
  for (uint32_t pos = tag + u; pos + u <= end; pos += u) {
    const uint32_t c = charAt(pos);
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return pos + u;
    }
  }
  return kNone;
}

uint32_t CvlRawCardText::endTag(uint32_t tag, uint32_t& nameEnd) const {
  const uint32_t u = static_cast<uint32_t>(fUnit);
  const uint32_t end = size();
  if (u == 1 && fLessThanByte == '<' && tag >= fOrigin && tag < end) {
    // ASCII markup: the name, then the first '>' (an end tag holds no quoted text).
    const uint8_t* t = fBytes.data() + (tag - fOrigin);
    const uint32_t n = end - tag;
    const uint32_t i = n > 2 ? skipNameExactly(t, n, 2) : n;
    nameEnd = tag + i;
    if (i < n && t[i] == '>') return tag + i + 1;
    const void* hit = i < n ? memchr(t + i, '>', n - i) : nullptr;
    return hit ? tag + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - t) + 1 : end;
  }
  uint32_t close = tagEnd(tag);
  if (close == kNone) close = end;
  nameEnd = this->nameEnd(tag + 2 * u, close);
  return close;
}

uint32_t CvlRawCardText::declarationEnd() const {
  const uint32_t u = static_cast<uint32_t>(fUnit);
  const uint32_t close = FindUnits([this](uint32_t pos) { return charAt(pos); }, u, fBom, size(), "?>", 2);
  return close == kNone ? fBom : close + 2 * u;
}
