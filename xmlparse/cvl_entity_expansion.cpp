/*
 * Charges each entity reference found in the card's bytes against a budget, using growth figures
 * worked out beforehand. The declare calls fill fEntities and must come before start, because
 * start turns that map into the fAddedBy table and later lookups use only the table. start counts
 * the bytes already held, and arrived carries on from fPos as more come in, with readReference
 * turning bytes into a name. Once the sum passes the budget the callback runs and counting stops
 * until the next start.
 */
#include "xmlparse/cvl_entity_expansion.h"

#include <cstring>

#include <xercesc/util/XMLString.hpp>

#include "xmlparse/cvl_raw_card_text.h"

namespace {

constexpr uint64_t kMost = uint64_t(1) << 50;  // more than any budget

// Applied after each addition, so entities that double at every level of nesting stop at 2^50
// instead of wrapping round 64 bits.
uint64_t Capped(uint64_t n) { return n > kMost ? kMost : n; }

// Characters that end a name before its ';' (a '&' that starts no reference).
bool EndsName(uint32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == '<' || c == '>' || c == '"' ||
         c == '\'' || c == '=' || c == '/';
}

void AppendUtf16(std::u16string& out, uint32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // Names must match the UTF-16 keys of fEntities, so U+1F600 becomes 0xF600 here and then the
    // pair D83D DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

}  // namespace

void CvlEntityExpansion::declare(const XMLCh* name, const XMLCh* text, XMLSize_t length) {
  if (!name) return;
  Entity e;
  if (text) e.text.assign(reinterpret_cast<const char16_t*>(text), length);
  // The first declaration holds, as in the parser.
  fEntities.emplace(reinterpret_cast<const char16_t*>(name), std::move(e));
}

void CvlEntityExpansion::declareExternal(const XMLCh* name, uint64_t size) {
  if (!name) return;
  Entity e;
  e.external = true;
  e.size = size;
  fEntities.emplace(reinterpret_cast<const char16_t*>(name), std::move(e));
}

// Measures depth first and keeps the result in the entity, so a text shared by many others is
// scanned once. With a = "xx" and b = "&a;&a;y", b measures 2 + 2 + 1 = 5.
uint64_t CvlEntityExpansion::expandedLength(Entity& e) {
  if (e.state == 2) return e.length;
  if (e.external) {
    e.state = 2;
    return e.length = e.size;
  }
  // A reference back to an entity being measured is the parser's error (a recursive entity):
  // it adds nothing here.
  if (e.state == 1) return 0;
  e.state = 1;
  uint64_t length = 0;
  const std::u16string& t = e.text;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == u'&') {
      size_t j = i + 1;
      while (j < t.size() && t[j] != u';' && !EndsName(t[j])) ++j;
      if (j < t.size() && t[j] == u';' && j > i + 1) {
        auto it = fEntities.find(t.substr(i + 1, j - i - 1));
        if (it != fEntities.end()) {
          length = Capped(length + expandedLength(it->second));
          i = j + 1;
          continue;
        }
      }
    }
    // A reference to an undeclared name falls through to here and counts as plain characters, so
    // "&lt;" gives 4 when lt is not in fEntities.
    ++length;
    ++i;
  }
  e.state = 2;
  return e.length = Capped(length);
}

void CvlEntityExpansion::start(const CvlRawCardText& raw, uint32_t from, uint64_t budget,
                               std::function<void()> onExceeded) {
  fAddedBy.clear();
  fLargest = 0;
  fLongestName = 0;
  // Measured lengths are dropped because an entity declared since the last start can change the
  // length of others that refer to it.
  for (auto& [name, e] : fEntities) e.state = 0;
  for (auto& [name, e] : fEntities) {
    const uint64_t length = expandedLength(e);
    // The reference's own characters, with '&' and ';', are replaced by the text: "&big;" with
    // 1000 characters adds 995. Entities that add nothing stay out of the table, and addedBy gives
    // 0 for them.
    const uint64_t own = name.size() + 2;
    if (length <= own) continue;
    fAddedBy.emplace(name, length - own);
    if (length - own > fLargest) fLargest = length - own;
    if (name.size() > fLongestName) fLongestName = name.size();
  }
  fBudget = budget;
  fAdded = 0;
  fPos = from;
  fExceeded = false;
  fOnExceeded = std::move(onExceeded);
  // Nothing that can add much: nothing to count.
  fActive = !fAddedBy.empty();
  if (fActive) arrived(raw);
}

uint64_t CvlEntityExpansion::addedBy(const std::u16string& name) {
  auto it = fAddedBy.find(name);
  return it == fAddedBy.end() ? 0 : it->second;
}

uint32_t CvlEntityExpansion::readReference(const CvlRawCardText& raw, uint32_t pos, std::u16string& name) const {
  name.clear();
  const uint32_t u = static_cast<uint32_t>(raw.unitSize());
  const uint32_t end = raw.size();
  // A name in the bytes takes at most four bytes a unit (UTF-8).
  const uint32_t most = static_cast<uint32_t>(fLongestName) * 4 * u + u;
  bool readable = true;
  for (uint32_t p = pos + u, units = 0;; ++units) {
    if (p + u > end) return 0;
    if (p - pos > most) return kNotAName;
    if (u == 1) {
      uint32_t avail = 0;
      const uint8_t* b = raw.bytesFrom(p, avail);
      if (!b) return kNotAName;
      if (*b < 0x80 && raw.asciiMarkup()) {
        if (*b == ';') return units && readable ? p + 1 : units ? kUnreadable : kNotAName;
        if (EndsName(*b)) return kNotAName;
        name += static_cast<char16_t>(*b);
        ++p;
      } else if (raw.utf8() && *b >= 0xC2 && *b <= 0xF4) {
        const uint32_t len = *b >= 0xF0 ? 4 : *b >= 0xE0 ? 3 : 2;
        // The character is cut off by the end of the bytes at hand, so the caller has to wait and
        // read the whole reference again.
        if (avail < len) return 0;
        uint32_t cp = *b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (uint32_t k = 1; k < len; ++k) cp = cp << 6 | (b[k] & 0x3F);
        AppendUtf16(name, cp);
        p += len;
      } else {
        // Through the byte table (EBCDIC pages), or a byte of a character the table does not
        // know: the name is not plain.
        const uint32_t c = raw.charAt(p);
        if (c == ';') return units ? kUnreadable : kNotAName;
        if (c < 0x80 && EndsName(c)) return kNotAName;
        if (c < 0x80)
          name += static_cast<char16_t>(c);
        else
          readable = false;
        ++p;
      }
      // Longer than any name in fAddedBy, so it can add nothing, and a stray '&' does not hold up
      // counting until a ';' turns up.
      if (name.size() > fLongestName) return kNotAName;
      continue;
    }
    const uint32_t c = raw.charAt(p);
    if (c == ';') return units ? p + u : kNotAName;
    if (EndsName(c)) return kNotAName;
    AppendUtf16(name, c);
    if (name.size() > fLongestName) return kNotAName;
    p += u;
  }
}

void CvlEntityExpansion::arrived(const CvlRawCardText& raw) {
  if (!fActive || fExceeded) return;
  const uint32_t u = static_cast<uint32_t>(raw.unitSize());
  const uint32_t end = raw.size();
  std::u16string name;
  uint32_t pos = fPos;
  // A unit that is only partly there stays uncounted until the next call.
  while (pos + u <= end) {
    // The next '&': a byte search where the units are ASCII bytes.
    if (u == 1 && raw.asciiMarkup()) {
      uint32_t avail = 0;
      const uint8_t* b = raw.bytesFrom(pos, avail);
      const void* hit = b ? memchr(b, '&', avail) : nullptr;
      if (!hit) {
        pos = end;
        break;
      }
      pos += static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - b);
    } else if (raw.charAt(pos) != '&') {
      pos += u;
      continue;
    }
    const uint32_t past = readReference(raw, pos, name);
    // pos stays on the '&', so the next call reads the name again from its start.
    if (past == 0) break;  // the reference goes on in bytes still to come
    if (past == kNotAName) {
      // Only the '&' is passed, since another may follow directly: in "&&a;" the second one starts
      // the reference.
      pos += u;
      continue;
    }
    if (past == kUnreadable) {
      fAdded += fLargest;
      pos += u;
    } else {
      fAdded += addedBy(name);
      pos = past;
    }
    if (fAdded > fBudget) {
      // Set before the callback, so a call to arrived from inside it returns at once and the
      // callback is not repeated.
      fExceeded = true;
      fPos = end;
      if (fOnExceeded) fOnExceeded();
      return;
    }
  }
  fPos = pos;
}
