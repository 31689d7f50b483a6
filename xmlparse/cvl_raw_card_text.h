// CvlRawCardText: every byte of the card the parser has read, kept as it came from the engine, and
// the small lexer that finds markup in those bytes. Xerces-C reports where the reader stands after
// a tag (a byte count from the first character, not counting a byte-order mark); the exact spans
// of the tag, its name and its attribute values are read back from these bytes. The lexer knows
// the width and byte order of the document's code units, and maps single-byte encodings whose
// markup characters are not ASCII (EBCDIC pages) through a table made with the transcoder.
#pragma once

#include <cstdint>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

class CvlRawCardText {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  struct Attribute {
    uint32_t nameStart, nameEnd;    // byte positions of the qualified name
    uint32_t valueStart, valueEnd;  // first byte of the value, position of the closing quote
  };

  CvlRawCardText();

  void append(const uint8_t* bytes, uint32_t count);
  const uint8_t* data() const { return fBytes.data(); }
  uint32_t size() const { return static_cast<uint32_t>(fBytes.size()); }

  // Width, byte order and byte-order mark from the first bytes, as the reader's probe finds them.
  void detect();
  // Refines the single-byte table from the reader's encoding name (null: keeps the probe's).
  void setEncoding(const XMLCh* encodingName);
  uint32_t bomLength() const { return fBom; }
  int unitSize() const { return fUnit; }

  // The character at byte position pos (the unit's value; single-byte units through the table).
  uint32_t charAt(uint32_t pos) const;
  // Position of the last '<' that begins a unit before end, or kNone.
  uint32_t lastLessThan(uint32_t end) const;
  // Position just past the name that starts at pos (stops at white space, '>', '/', '=' or end).
  uint32_t nameEnd(uint32_t pos, uint32_t end) const;
  // The attributes of the start tag whose name ends at from and whose '>' ends before end.
  void attributes(uint32_t from, uint32_t end, std::vector<Attribute>& out) const;
  // Position of the first "&name;" at or after from (name in 16-bit units), or kNone.
  uint32_t findReference(uint32_t from, const XMLCh* name) const;
  // The text between two positions as 8-bit characters (each unit mapped; others as '?').
  void narrow(uint32_t from, uint32_t to, std::vector<char>& out) const;

 private:
  static bool isSpace(uint32_t c) { return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D || c == 0x85; }
  std::vector<uint8_t> fBytes;
  uint32_t fBom;
  int fUnit;
  bool fBigEndian;
  uint16_t fTable[256];  // single-byte units
};
