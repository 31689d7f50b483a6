// CvlFormReader: reads a stored byte form (little-endian words, byte runs) within the size its
// holder gives, so that a truncated or corrupted form is refused instead of read past its end.
// The first refusal is kept as a text naming what did not fit and where; later reads all fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cvl {

class CvlFormReader {
 public:
  CvlFormReader(const uint8_t* form, size_t size) : fData(form), fSize(form ? size : 0), fAt(0) {}

  bool byte(uint8_t& v, const char* what) {
    if (!need(1, what)) return false;
    v = fData[fAt++];
    return true;
  }

  bool word(uint16_t& v, const char* what) {
    if (!need(2, what)) return false;
    v = static_cast<uint16_t>(fData[fAt] | (fData[fAt + 1] << 8));
    fAt += 2;
    return true;
  }

  // The word at the reader's place, which stays where it is.
  bool peekWord(uint16_t& v, const char* what) {
    if (!word(v, what)) return false;
    fAt -= 2;
    return true;
  }

  bool dword(uint32_t& v, const char* what) {
    if (!need(4, what)) return false;
    v = static_cast<uint32_t>(fData[fAt]) | (static_cast<uint32_t>(fData[fAt + 1]) << 8) |
        (static_cast<uint32_t>(fData[fAt + 2]) << 16) | (static_cast<uint32_t>(fData[fAt + 3]) << 24);
    fAt += 4;
    return true;
  }

  // n bytes from here: where they start, null when they run past the end.
  const uint8_t* bytes(size_t n, const char* what) {
    if (!need(n, what)) return nullptr;
    const uint8_t* p = fData + fAt;
    fAt += n;
    return p;
  }

  // A count of records of at least minimum bytes each that the rest of the form must hold.
  bool fits(size_t count, size_t minimum, const char* what) {
    if (failed()) return false;
    if (count <= remaining() / minimum) return true;
    return refuse(std::string(what) + " of " + std::to_string(count) + " at byte " + std::to_string(fAt) +
                  " needs at least " + std::to_string(count * minimum) + " bytes, " + std::to_string(remaining()) +
                  " remain in a form of " + std::to_string(fSize));
  }

  bool refuse(std::string why) {
    if (fError.empty()) fError = std::move(why);
    return false;
  }

  bool failed() const { return !fError.empty(); }
  const std::string& error() const { return fError; }
  size_t offset() const { return fAt; }
  size_t remaining() const { return fSize - fAt; }

 private:
  bool need(size_t n, const char* what) {
    if (failed()) return false;
    if (n <= remaining()) return true;
    return refuse(std::string(what) + " (" + std::to_string(n) + " bytes at byte " + std::to_string(fAt) +
                  ") runs past the end of a form of " + std::to_string(fSize) + " bytes");
  }

  const uint8_t* fData;
  size_t fSize;
  size_t fAt;
  std::string fError;
};

// Reads one whole record with record.read: the bytes consumed, or 0 with *error (when given) set
// to the cause. A form is at most 65535 bytes long (its writers take a 16-bit size), so a holder's
// larger size is taken as 65535.
template <class Record>
uint16_t ReadForm(Record& record, const uint8_t* form, size_t size, std::string* error) {
  CvlFormReader in(form, size > 0xFFFF ? 0xFFFF : size);
  if (!form) in.refuse("no form");
  if (record.read(in)) return static_cast<uint16_t>(in.offset());
  if (error) *error = in.error();
  return 0;
}

}  // namespace cvl
