// CvlEntityExpansion: the bound on what a document's entity references add to it. Xerces-C's
// security manager counts expansions, not characters: one large entity referenced many times
// (in content or in an attribute value, which Xerces-C builds whole before anyone sees it) grows
// the parse's memory with the square of the card. So the characters every reference stands for
// are counted from the card's bytes as they arrive, before the parser reads them: each "&name;"
// of an entity the document's DTD declares adds the length of the entity's text, with the texts
// of the references inside it, less its own length. When the sum passes the budget (four times
// the card and 256 KiB) the parse fails.
//
// The count is an upper bound: a reference inside a comment, a processing instruction or a CDATA
// section counts too, and one whose name the card's bytes do not show plainly (not ASCII, and
// the encoding neither UTF-8 nor units of 16 or 32 bits) counts as the largest entity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include <xercesc/util/XercesDefs.hpp>

class CvlRawCardText;

class CvlEntityExpansion {
 public:
  // Characters the references of a card of cardSize bytes may add in all.
  static uint64_t budgetFor(uint64_t cardSize) { return 4 * cardSize + 256 * 1024; }

  // An internal general entity and its text, as declared (references to other entities in it
  // are still references).
  void declare(const XMLCh* name, const XMLCh* text, XMLSize_t length);
  // An external general entity whose file the parse would read (size in bytes; 0 when none).
  void declareExternal(const XMLCh* name, uint64_t size);
  // Counts, from position from on, the references in what raw holds, and from then on in what
  // arrives (arrived), against budget; onExceeded is called once the budget is passed.
  void start(const CvlRawCardText& raw, uint32_t from, uint64_t budget, std::function<void()> onExceeded);
  // The bytes raw holds beyond what was counted: called as they arrive.
  void arrived(const CvlRawCardText& raw);
  uint64_t added() const { return fAdded; }
  uint64_t budget() const { return fBudget; }

 private:
  struct Entity {
    std::u16string text;
    bool external = false;
    uint64_t size = 0;   // external: bytes of its file
    int state = 0;       // 0 not measured, 1 being measured, 2 measured
    uint64_t length = 0;  // characters of its expanded text
  };
  uint64_t expandedLength(Entity& e);
  // What a reference to the entity named name (of n units) adds; 0 when it names none.
  uint64_t addedBy(const std::u16string& name);
  // Reads the reference at pos: its name into name; the position past its ';' (0: the bytes at
  // hand end first; kNotAName: no reference of a declared entity starts there; kUnreadable: its
  // name is not plainly in the bytes).
  uint32_t readReference(const CvlRawCardText& raw, uint32_t pos, std::u16string& name) const;

  static constexpr uint32_t kNotAName = 0xFFFFFFFFu;
  static constexpr uint32_t kUnreadable = 0xFFFFFFFEu;
  std::unordered_map<std::u16string, Entity> fEntities;
  std::unordered_map<std::u16string, uint64_t> fAddedBy;  // of every entity that adds anything
  uint64_t fLargest = 0;   // the most one reference adds
  size_t fLongestName = 0;
  uint64_t fBudget = 0;
  uint64_t fAdded = 0;
  uint32_t fPos = 0;       // the first position not counted yet
  bool fActive = false;
  bool fExceeded = false;
  std::function<void()> fOnExceeded;
};
