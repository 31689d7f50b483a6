// CvlRawCardText: the bytes of the card the parser has read, kept as they came from the engine, and
// the small lexer that finds markup in those bytes. Xerces-C reports where the reader stands after
// a tag (a byte count from the first character, not counting a byte-order mark); the exact spans
// of the tag, its name and its attribute values are read back from these bytes. The lexer knows
// the width and byte order of the document's code units, and maps single-byte encodings whose
// markup characters are not ASCII (EBCDIC pages) through a table made with the transcoder.
//
// Positions are card positions from the first byte. The bytes before a position that no later
// lookup goes back to can be let go (discardBefore), so a long card is not held twice: only the
// stretch from the newest tag to what the reader has read ahead stays.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

class CvlEntityExpansion;

class CvlRawCardText {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  struct Attribute {
    uint32_t nameStart, nameEnd;    // byte positions of the qualified name
    uint32_t valueStart, valueEnd;  // first byte of the value, position of the closing quote
  };

  CvlRawCardText();

  // Adds bytes the parser has been given (and counts the references in them, when asked to).
  void append(const uint8_t* bytes, uint32_t count);
  void countReferencesWith(CvlEntityExpansion* expansion) { fExpansion = expansion; }
  // Room for what a card of cardSize bytes keeps at most at once (all of a small card; about two
  // discard steps of a large one), so that appending never moves the kept bytes to grow.
  void expect(uint32_t cardSize) {
    const uint32_t most = 2 * kDiscardStep + kReadAhead;
    fBytes.reserve(cardSize < most ? cardSize : most);
  }
  // Position just past the last byte read.
  uint32_t size() const { return fOrigin + static_cast<uint32_t>(fBytes.size()); }
  // Lets the bytes before pos go; later lookups must not reach back before it (they see no
  // character there). Bytes go in large steps, so this is cheap to call at every tag.
  void discardBefore(uint32_t pos) {
    if (pos >= fDiscardAt) compact(pos);
  }

  // Width, byte order and byte-order mark from the first bytes, as the reader's probe finds them.
  void detect();
  // Refines the single-byte table from the reader's encoding name (null: keeps the probe's).
  void setEncoding(const XMLCh* encodingName);
  uint32_t bomLength() const { return fBom; }
  int unitSize() const { return fUnit; }

  // The character at byte position pos (the unit's value; single-byte units through the table).
  uint32_t charAt(uint32_t pos) const {
    if (pos < fOrigin || pos - fOrigin + static_cast<uint32_t>(fUnit) > fBytes.size()) return 0xFFFFFFFFu;
    const uint8_t* p = fBytes.data() + (pos - fOrigin);
    switch (fUnit) {
      case 1:
        return fTable[p[0]];
      case 2:
        return fBigEndian ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]);
      default:
        return fBigEndian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                          : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    }
  }
  // Position of the last '<' that begins a unit before end, or kNone. Single-byte text with one
  // byte for '<' (the usual case, twice per element) is searched here, without a division.
  uint32_t lastLessThan(uint32_t end) const {
    if (fUnit != 1 || fLessThanByte < 0) return lastLessThanUnits(end);
    if (end > size()) end = size();
    const uint32_t first = fOrigin > fBom ? fOrigin : fBom;
    if (end <= first) return kNone;
    const uint8_t* b = fBytes.data();
    const void* hit = memrchr(b + (first - fOrigin), fLessThanByte, end - first);
    return hit ? fOrigin + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - b) : kNone;
  }
  // Position just past the name that starts at pos (stops at white space, '>', '/', '=' or end).
  uint32_t nameEnd(uint32_t pos, uint32_t end) const;
  // The attributes of the start tag whose name ends at from and whose '>' ends before end.
  void attributes(uint32_t from, uint32_t end, std::vector<Attribute>& out) const;
  // Both for the start tag whose '<' is at tag: its attributes into out, and the end of its name
  // returned; in one pass over the tag when its bytes are at hand.
  uint32_t startTag(uint32_t tag, uint32_t end, std::vector<Attribute>& out) const;
  // startTag for a tag whose end is not known yet: end receives the position just past its '>'
  // (size() when the bytes at hand do not hold it), and empty whether the character two units
  // before end is a '/' (the tag is "/>"-closed).
  uint32_t startTagForward(uint32_t tag, std::vector<Attribute>& out, uint32_t& end, bool& empty) const {
    if (fUnit == 1 && tag >= fOrigin && tag < size()) {
      uint32_t close = kNone;
      const uint32_t name = lexStartTag(tag, size() - tag, out, &close, &empty);
      if (close != kNone) {
        end = close;
        return name;
      }
    }
    const uint32_t name = startTagForwardInUnits(tag, out, end);
    const uint32_t u = static_cast<uint32_t>(fUnit);
    empty = end >= 2 * u && charAt(end - 2 * u) == '/';
    return name;
  }
  // Whether the units are single bytes read as ASCII (every byte below 0x80 is itself, none
  // above stands for a markup character): then the lexers below may compare bytes directly.
  bool asciiMarkup() const { return fAsciiMarkup; }
  // Whether single-byte units are UTF-8 (the document's encoding, or no declaration).
  bool utf8() const { return fUtf8; }
  // For asciiMarkup() text, one forward pass over the start tag whose '<' is at tag, its bytes
  // the avail bytes at t (as nextAsciiTagAt gives them), with the steps of the start-tag lexer:
  // the end of its name into nameEnd, the spans of its attribute values into out (their count
  // into count), the position just past its '>' into end and whether it is "/>"-closed into
  // empty. False when the bytes at hand do not show the tag's end as that lexer reads it, or the
  // tag has more than max attributes: startTagForward decides then.
  __attribute__((always_inline)) bool lexAsciiStartTag(const uint8_t* t, uint32_t n, uint32_t tag, Attribute* out,
                                                       uint32_t max, uint32_t& count, uint32_t& nameEnd, uint32_t& end,
                                                       bool& empty) const {
    const bool* stop = fNameStop;
    const bool* space = fSpace;
    const auto skipName = [t, n, stop](uint32_t i) { return SkipName(t, n, stop, i); };
    uint32_t i = skipName(1);
    nameEnd = tag + i;
    uint32_t k = 0;
    for (;;) {
      while (i < n && space[t[i]]) ++i;
      if (i >= n) return false;
      const uint8_t c = t[i];
      if (c == '>') {
        end = tag + i + 1;
        empty = t[i - 1] == '/';
        count = k;
        return true;
      }
      if (c == '/') {
        if (i + 1 >= n || t[i + 1] != '>') return false;
        end = tag + i + 2;
        empty = true;
        count = k;
        return true;
      }
      const uint32_t from = i;
      i = skipName(i);
      if (i == from) return false;
      while (i < n && space[t[i]]) ++i;
      if (i >= n || t[i] != '=') return false;
      ++i;
      while (i < n && space[t[i]]) ++i;
      if (i >= n) return false;
      const uint8_t quote = t[i];
      if (quote != '"' && quote != '\'') return false;
      ++i;
      const uint32_t value = i;
      while (i < n && t[i] != quote) ++i;
      if (i >= n || k == max) return false;
      out[k].valueStart = tag + value;
      out[k].valueEnd = tag + i;
      ++k;
      ++i;
    }
  }
  // Reading forward, for a document whose every tag is in the card's own bytes (no DOCTYPE, so
  // no entity but the predefined ones): the position of the first '<' at or after from that
  // begins a start or end tag, past comments, processing instructions and CDATA sections; kNone
  // when the bytes at hand hold none.
  uint32_t nextTag(uint32_t from) const {
    // The usual case, twice per element: ASCII markup and the next tag right at from.
    if (fUnit == 1 && fLessThanByte == '<') return nextAsciiTag(from);
    return nextTagAfterText(from);
  }
  // nextTag for asciiMarkup() text, with the tag's bytes: their first (null, and tag kNone, when
  // there is no tag in the bytes at hand) and their count to the end of what was read into avail.
  __attribute__((always_inline)) const uint8_t* nextAsciiTagAt(uint32_t from, uint32_t& tag, uint32_t& avail) const {
    const uint32_t held = static_cast<uint32_t>(fBytes.size());
    if (from >= fOrigin && from - fOrigin + 1 < held) {
      const uint8_t* p = fBytes.data() + (from - fOrigin);
      const uint32_t n = held - (from - fOrigin);
      if (p[0] == '<' && p[1] != '?' && p[1] != '!') {
        tag = from;
        avail = n;
        return p;
      }
      const uint8_t* lt = firstLessThan(p, n);
      const uint32_t at = lt ? static_cast<uint32_t>(lt - p) : n;
      if (at + 1 >= n) {
        tag = kNone;
        return nullptr;
      }
      if (lt[1] != '?' && lt[1] != '!') {
        tag = from + at;
        avail = n - at;
        return lt;
      }
      from += at;
    }
    tag = nextTagAfterText(from);
    return bytesFrom(tag, avail);
  }
  // nextTag for asciiMarkup() text.
  uint32_t nextAsciiTag(uint32_t from) const {
    uint32_t tag, avail = 0;
    nextAsciiTagAt(from, tag, avail);
    return tag;
  }
  // The bytes from pos to the end of what was read (their count into avail), or null when pos is
  // not among them.
  const uint8_t* bytesFrom(uint32_t pos, uint32_t& avail) const {
    const uint32_t held = static_cast<uint32_t>(fBytes.size());
    if (pos < fOrigin || pos - fOrigin >= held) return nullptr;
    avail = held - (pos - fOrigin);
    return fBytes.data() + (pos - fOrigin);
  }
  // nextTag where the tag is not at from (text comes first).
  uint32_t nextTagAfterText(uint32_t from) const;
  // Position just past the '>' that closes the tag whose '<' is at tag (quoted values may hold
  // a '>'), or kNone when it is not in the bytes at hand.
  uint32_t tagEnd(uint32_t tag) const;
  // For the end tag whose '<' is at tag: the position just past its '>' (size() when the bytes
  // at hand do not hold it), and in nameEnd the position just past its name.
  uint32_t endTag(uint32_t tag, uint32_t& nameEnd) const;
  // Whether the end tag at tag is "</" name ">" with the name name units long (as its start
  // tag's was): then nameEnd is just past the name. Single-byte ASCII markup only.
  bool endTagOfLength(uint32_t tag, uint32_t name, uint32_t& nameEnd) const {
    if (fUnit != 1 || fLessThanByte != '<' || tag < fOrigin || tag - fOrigin + name + 2 > fBytes.size()) return false;
    if (fBytes[tag - fOrigin + name + 1] != '>') return false;
    nameEnd = tag + name + 1;
    return true;
  }
  // Position just past the "?>" of the XML declaration that starts at the first character.
  uint32_t declarationEnd() const;
  // Position of the first "&name;" at or after from (name in 16-bit units) that is not inside a
  // comment, processing instruction or CDATA section, or kNone.
  uint32_t findReference(uint32_t from, const XMLCh* name) const;
  // The text between two positions as 8-bit characters (each unit mapped; others as '?').
  void narrow(uint32_t from, uint32_t to, std::vector<char>& out) const;

  // White space inside markup: XML 1.0's four, and the line ends of XML 1.1, NEL and LINE
  // SEPARATOR (no name or markup character of either version, so a 1.0 document loses nothing).
  static bool isSpace(uint32_t c) {
    return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D || c == 0x85 || c == 0x2028;
  }

 private:
  static constexpr uint32_t kDiscardStep = 256 * 1024;
  // What the reader may have read beyond the newest tag (two of its 48 KiB blocks and more).
  static constexpr uint32_t kReadAhead = 128 * 1024;
  uint32_t lastLessThanUnits(uint32_t end) const;
  // startTagForward where the tag's bytes are not read through the byte tables: its end first,
  // then startTag.
  uint32_t startTagForwardInUnits(uint32_t tag, std::vector<Attribute>& out, uint32_t& end) const;
  // The single-byte start-tag lexer over n bytes from tag; with close, also where the tag ends
  // (left alone when the lexer stops before the tag's '>').
  // With close: also whether the character before the tag's end is a '/' into empty.
  uint32_t lexStartTag(uint32_t tag, uint32_t n, std::vector<Attribute>& out, uint32_t* close, bool* empty) const;
  // The first '<' byte of the n bytes at p, or null: sixteen bytes a step where SSE2 is there.
  static const uint8_t* firstLessThan(const uint8_t* p, uint32_t n) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<');
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), lt));
      if (hits) return p + i + __builtin_ctz(static_cast<unsigned>(hits));
    }
    for (; i < n; ++i)
      if (p[i] == '<') return p + i;
    return nullptr;
#else
    return static_cast<const uint8_t*>(memchr(p, '<', n));
#endif
  }
  void compact(uint32_t pos);
  // Past the name in t[i..n) that stop ends: four bytes a step while four are at hand, one bound
  // test for the four. Start tags are lexed once per element.
  __attribute__((always_inline)) static uint32_t SkipName(const uint8_t* t, uint32_t n, const bool* stop,
                                                          uint32_t i) {
    for (; i + 4 <= n; i += 4) {
      if (stop[t[i]]) return i;
      if (stop[t[i + 1]]) return i + 1;
      if (stop[t[i + 2]]) return i + 2;
      if (stop[t[i + 3]]) return i + 3;
    }
    while (i < n && !stop[t[i]]) ++i;
    return i;
  }
  // Fills fNameStop, fSpace and fLessThanByte from fTable (and fUtf8).
  void classify();
  // Bytes of the white space character at t[i] of n single-byte units: one, two or three (NEL
  // and LINE SEPARATOR in UTF-8), 0 for none.
  uint32_t spaceBytes(const uint8_t* t, uint32_t i, uint32_t n) const {
    if (fSpace[t[i]]) return 1;
    if (!fUtf8) return 0;
    if (t[i] == 0xC2) return i + 1 < n && t[i + 1] == 0x85 ? 2 : 0;
    if (t[i] == 0xE2) return i + 2 < n && t[i + 1] == 0x80 && t[i + 2] == 0xA8 ? 3 : 0;
    return 0;
  }
  uint32_t skipSpaces(const uint8_t* t, uint32_t i, uint32_t n) const {
    for (uint32_t w; i < n && (w = spaceBytes(t, i, n)) != 0;) i += w;
    return i;
  }
  // SkipName to the end of the name: in UTF-8, fNameStop also holds the first bytes of NEL and
  // LINE SEPARATOR, which begin name characters too.
  uint32_t skipNameExactly(const uint8_t* t, uint32_t n, uint32_t i) const {
    for (;;) {
      i = SkipName(t, n, fNameStop, i);
      if (i >= n || !fUtf8 || fSpace[t[i]] || (t[i] != 0xC2 && t[i] != 0xE2) || spaceBytes(t, i, n)) return i;
      ++i;
    }
  }
  // The white space character at pos, in bytes (0 for none); end bounds what may be read.
  uint32_t spaceAt(uint32_t pos, uint32_t end) const;
  std::vector<uint8_t> fBytes;
  uint32_t fOrigin;  // card position of fBytes[0]
  uint32_t fDiscardAt;  // the first position whose discardBefore lets bytes go (one step past fOrigin)
  uint32_t fBom;
  int fUnit;
  bool fBigEndian;
  uint16_t fTable[256];  // single-byte units
  bool fNameStop[256];   // single-byte units that end a name (white space, '>', '/', '='), or may
                         // (the first bytes of NEL and LINE SEPARATOR in UTF-8)
  bool fUtf8;            // single-byte units read as UTF-8 (NEL and LINE SEPARATOR take two and
                         // three bytes)
  CvlEntityExpansion* fExpansion;  // counts the references in what arrives (not owned)
  bool fSpace[256];      // single-byte units that are white space
  int fLessThanByte;     // the one single-byte unit that is '<', or -1 when there are several
  bool fAsciiMarkup;     // see asciiMarkup()
};
