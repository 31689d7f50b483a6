// Output markup of the XML card handler: start and end tags with namespace declarations, the
// attribute and XML-declaration syntax written over the ">" the engine already wrote, and
// escaped values, all in the card's output encoding.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/util/XMLString.hpp>

#include "xmlmodule/core_engine_xsd_handler.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_markup_escapes.h"
#include "xmlmodule/cvl_xml_exception.h"
#include "xmlmodule/module_status.h"
#include "xmlmodule/xml_kinds.h"

using namespace xercesc;

namespace {

const char16_t kXsiNamespace[] = u"http://www.w3.org/2001/XMLSchema-instance";
// Compared with a namespace's column 0 text, which is held in two-byte units.
const char16_t kXmlNamespace[] = u"http://www.w3.org/XML/1998/namespace";

// Writes pieces into one engine buffer. Each piece loses its trailing zero code units (the
// encoded terminator of cached texts); units are those of the column's encoding, so a character
// whose last byte is zero (UTF-16LE, UCS-4) is kept whole.
class Piece {
 public:
  // A null buffer makes a measuring run: add counts the bytes but copies none, which is how
  // moveOutputBack learns the length of ">".
  Piece(char* buffer, unsigned width) : fOut(buffer), fWidth(width) {}
  void add(const CvlString* s) {
    if (!s || !s->fData) return;
    // Rounds down to whole units before trimming: with width 4, a length of 10 becomes 8, and if
    // the second unit is all zero, 4 bytes remain.
    uint32_t n = s->fLength - s->fLength % fWidth;
    while (n >= fWidth && IsZero(s->fData + n - fWidth, fWidth)) n -= fWidth;
    if (fOut) memcpy(fOut + fLength, s->fData, n);
    fLength += n;
  }
  int32_t length() const { return static_cast<int32_t>(fLength); }

 private:
  static bool IsZero(const uint8_t* p, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      if (p[i]) return false;
    return true;
  }
  char* fOut;
  unsigned fWidth;
  uint32_t fLength = 0;
};

// What the card's namespace list holds for a type.
struct Prefix {
  bool entry = false;          // a prefix entry exists (possibly empty: the default namespace)
  CvlString* text = nullptr;   // in the card's column; empty for the default namespace
};

// What one callback needs to write its markup, filled in by Begin. The width must belong to the
// column, since Piece trims every text by it.
struct Markup {
  CvlMap* map;
  CvlCard* card;
  CvlType* type;
  int column;
  unsigned width;

  CvlString* row(int r) const { return map->getString(r, column); }
  CvlString* name() const { return map->getTypeName(type->fIndex, column); }

  // No entry results for an abstract or unqualified type, or for a namespace index beyond the
  // list. An entry with empty text is different: it writes no prefix but still makes ElementStart
  // declare the namespaces.
  Prefix prefixOf(const CvlType* t) const {
    Prefix p;
    if ((t->fFlags & cvl::TYPE_ABSTRACT) || !(t->fFlags & cvl::TYPE_FORM_QUALIFIED)) return p;
    if (!card->fPrefixes || t->fNamespace >= card->fPrefixes->capacity()) return p;
    p.text = card->fPrefixes->elementAt(t->fNamespace);
    p.entry = p.text != nullptr;
    return p;
  }
  // The prefix text (the card holds it in its own column's encoding); null when there is none
  // or it is empty.
  static CvlString* prefixText(const Prefix& p) { return p.entry && !IsEmpty(p.text) ? p.text : nullptr; }

  static bool IsEmpty(const CvlString* s) {
    if (!s || !s->fData) return true;
    // A cached text may consist of nothing but its terminator, so a non-zero length alone does not
    // mean there is text.
    for (uint32_t i = 0; i < s->fLength; ++i)
      if (s->fData[i]) return false;
    return true;
  }

  void declarations(Piece& out) {
    if (!card->fPrefixes) return;
    // The slot number serves as the namespace index too. A slot with prefix p and URI u gives
    // xmlns:p="u"; one with an empty prefix declares the default namespace; a null slot gives
    // nothing.
    for (uint32_t i = 0; i < card->fPrefixes->capacity(); ++i) {
      CvlString* p = card->fPrefixes->elementAt(i);
      if (!p) continue;
      if (!IsEmpty(p)) {
        out.add(row(MARKUP_XMLNS_COLON));
        out.add(p);
      } else {
        out.add(row(MARKUP_XMLNS));
      }
      out.add(row(MARKUP_EQUALS_QUOT));
      out.add(map->getNamespace(i, column));
      out.add(row(MARKUP_QUOT));
    }
  }
};

}  // namespace

void CoreEngineXSDHandler::resetMarkupForCard() {
  CvlCard* card = fMap ? fMap->fCurrentCard : nullptr;
  // A repeated call for the same card must keep the state, or an open owner would be forgotten and
  // its declarations written a second time.
  if (card == fMarkupCard) return;
  fMarkupCard = card;
  fNamespaceOwner = 0;
  fOwnerNesting = 0;
  fNewlinePending = false;
  fInDeclaration = false;
  fDeclaration.clear();
}

namespace {

// Markup in an encoding no transcoder writes would be dropped piece by piece: the card fails,
// naming the encoding.
void RequireTranscoder(const CvlTranscoder* t, const char* what) {
  if (t && t->fTranscoder) return;
  std::string name;
  // The name is UTF-16 while the message is bytes, so characters from 0x80 up turn into a question
  // mark.
  for (const XMLCh* c = t && t->fEncodingName ? t->fEncodingName : u"(none)"; *c; ++c)
    name += *c < 0x80 ? static_cast<char>(*c) : '?';
  const std::string text = "XML output: no transcoder for " + std::string(what) + " \"" + name + "\"";
  throw CvlXMLException(text.c_str(), cvl::CODE_TYPE_ERRORS);
}

// The bytes an engine buffer received, for the declaration's record.
void Record(CoreEngineXSDHandler& h, const char* buffer, int32_t length) {
  // Does nothing outside a declaration, so callers can record each piece without testing first.
  if (h.fInDeclaration && buffer && length > 0) h.fDeclaration.append(buffer, static_cast<size_t>(length));
}

// Gathers the current card, type, column and unit width. On false the callers write no lengths and
// no markup.
bool Begin(CoreEngineXSDHandler& h, Markup& m) {
  if (!h.fParserInfo || !h.fMap) return false;
  m.map = h.fMap;
  m.card = h.fMap->fCurrentCard;
  m.type = h.fMap->getType(h.fParserInfo->itemType);
  if (!m.card || !m.type) return false;
  m.column = m.card->textColumn();
  CvlTranscoder* t = m.column < m.map->columnCount() ? m.map->fTranscoders[m.column] : nullptr;
  // Column 0 needs no transcoder and has two-byte units; a higher column without one ends the card
  // with an exception before any markup is written.
  if (m.column > 0) RequireTranscoder(t, "the card's encoding");
  m.width = m.column == 0 ? 2 : CvlMarkupEscapes::unitWidth(t ? t->fEncodingName : nullptr);
  return true;
}

// The engine may leave out a length cell, so null is accepted.
void Store(int32_t* cell, int32_t value) {
  if (cell) *cell = value;
}

// "<" [prefix ":"] name [declarations] ">", with a line end first when one is pending.
int32_t ElementStart(CoreEngineXSDHandler& h, Markup& m, char* buffer, bool bookkeeping) {
  Piece out(buffer, m.width);
  // A line end owed by an earlier start tag or declaration is paid here, once it is known that
  // another tag follows.
  if (bookkeeping && h.fNewlinePending) out.add(m.row(MARKUP_LINE_END));
  out.add(m.row(MARKUP_LT));
  const Prefix p = m.prefixOf(m.type);
  if (CvlString* text = m.prefixText(p)) {
    out.add(text);
    out.add(m.row(MARKUP_COLON));
  }
  out.add(m.name());
  // With bookkeeping, only the first element that has a prefix entry carries the declarations and
  // becomes the owner. The test is on the entry, not its text, so an element in the default
  // namespace qualifies too.
  if (bookkeeping) {
    if (p.entry && h.fNamespaceOwner == 0) {
      h.fNamespaceOwner = m.type->fIndex;
      m.declarations(out);
    }
  } else if (m.type->fFlags & cvl::TYPE_FORM_QUALIFIED) {
    // Without bookkeeping the answer stands alone: each qualified element shows the declarations
    // and the owner is left as it is.
    m.declarations(out);
  }
  out.add(m.row(MARKUP_GT));
  return out.length();
}

// "</" [prefix ":"] name ">" [line end].
int32_t ElementEnd(Markup& m, char* buffer, bool lineEnd) {
  Piece out(buffer, m.width);
  out.add(m.row(MARKUP_END_TAG_OPEN));
  // Picks the prefix by the same rule as ElementStart, so that both tags carry the same name.
  if (CvlString* text = m.prefixText(m.prefixOf(m.type))) {
    out.add(text);
    out.add(m.row(MARKUP_COLON));
  }
  out.add(m.name());
  out.add(m.row(MARKUP_GT));
  if (lineEnd) out.add(m.row(MARKUP_LINE_END));
  return out.length();
}

bool SameText(const CvlString* s, const char16_t* text) {
  if (!s || !s->fData) return false;
  const size_t n = std::char_traits<char16_t>::length(text);
  // Guards the comparison below against reading past a shorter text.
  if (s->fLength < n * 2) return false;
  if (memcmp(s->fData, text, n * 2) != 0) return false;
  // Accepts the exact length or a zero unit right after the text. For "ab" that is 4 bytes, or
  // more with bytes 4 and 5 zero; "abc" fails because its third unit is not zero.
  return s->fLength == n * 2 || (s->fLength >= n * 2 + 2 && s->fData[n * 2] == 0 && s->fData[n * 2 + 1] == 0);
}

}  // namespace

void CoreEngineXSDHandler::moveOutputBack(int column) {
  CvlString* gt = fMap->getString(MARKUP_GT, column);
  CvlTranscoder* t = column > 0 && column < fMap->columnCount() ? fMap->fTranscoders[column] : nullptr;
  // The width depends on the encoding, so the step back does too: ">" is 1 byte in UTF-8 and 2 in
  // UTF-16.
  Piece measure(nullptr, column == 0 ? 2 : CvlMarkupEscapes::unitWidth(t ? t->fEncodingName : nullptr));
  measure.add(gt);
  const uint32_t amount = static_cast<uint32_t>(measure.length());
  moveOutputBackBy(amount);
  // Keeps the record in step with the card; handleGroupEnd later moves back by exactly the
  // record's size.
  if (fInDeclaration) fDeclaration.resize(fDeclaration.size() > amount ? fDeclaration.size() - amount : 0);
}

void CoreEngineXSDHandler::moveOutputBackBy(uint32_t amount) {
  InstanceSet* instance = fMap->fInstance;
  if (!instance || !amount) return;
  // The position lives either in the output record, as two values, or in the instance, as one
  // value with two copies. Those in use must move together.
  if (EngineOutputRecord* r = instance->outputRecord) {
    r->position1 -= amount;
    r->position2 -= amount;
  } else {
    instance->outputPosition -= amount;
    instance->outputPositionCopy1 = instance->outputPosition;
    instance->outputPositionCopy2 = instance->outputPosition;
  }
}

namespace {

// Encodings whose documents start with a byte-order mark: UTF-16 and UTF-32 without a named
// byte order.
bool NeedsByteOrderMark(const XMLCh* name) {
  if (!name || CvlMarkupEscapes::unitWidth(name) == 1) return false;
  size_t n = 0;
  while (name[n]) ++n;
  // A name this short cannot end in LE or BE.
  if (n < 2) return true;
  XMLCh a = name[n - 2], b = name[n - 1];
  // Folds lower case so that "utf-16le" counts as well. "UTF-16LE" names its byte order and gets
  // no mark; "UTF-16" ends in "16" and gets one.
  if (a >= u'a') a = static_cast<XMLCh>(a - 32);
  if (b >= u'a') b = static_cast<XMLCh>(b - 32);
  return !((a == u'L' || a == u'B') && b == u'E');
}

}  // namespace

bool CoreEngineXSDHandler::declarationRewritten(int column, std::string& bytes) {
  // Columns 0 and 1 are never rewritten, since the declaration was built in column 1.
  CvlTranscoder* t = column > 1 && column < fMap->columnCount() ? fMap->fTranscoders[column] : nullptr;
  if (!t || !t->fTranscoder || fDeclaration.empty()) return false;
  // The declaration is ASCII markup and ASCII values: read it back as text.
  std::u16string text;
  for (unsigned char c : fDeclaration) {
    // A byte outside ASCII cannot be widened to a character this way, so the declaration stays as
    // written and gets its ordinary end.
    if (c >= 0x80) return false;
    text += static_cast<char16_t>(c);
  }
  // The record has no end yet: handleGroupEnd took the last ">" off before calling.
  text += u"?>";
  std::string again;
  if (NeedsByteOrderMark(t->fEncodingName)) {
    const XMLCh mark[1] = {0xFEFF};
    // Encoded before the text, so that the mark becomes the card's first bytes.
    t->encode(mark, 1, false, again);
  }
  t->encode(reinterpret_cast<const XMLCh*>(text.data()), text.size(), false, again);
  // An encoding that writes ASCII unchanged, such as ISO-8859-1, produces the same bytes and needs
  // no rewrite.
  if (again == fDeclaration + "?>") return false;
  bytes = std::move(again);
  return true;
}

void CoreEngineXSDHandler::formatData(const uint8_t* value, const uint32_t* valueLength, uint8_t* out,
                                      uint32_t* outLength, int column) {
  if (!value || !valueLength || !out || !outLength) return;
  // One escape table per column, built at its first value and reused for later ones.
  std::unique_ptr<CvlMarkupEscapes>& e = fEscapes[column];
  if (!e) {
    e.reset(new CvlMarkupEscapes());
    CvlTranscoder* t = column > 0 && column < fMap->columnCount() ? fMap->fTranscoders[column] : nullptr;
    if (t) e->prepare(t->fTranscoder, t->fEncodingName);
  }
  e->format(value, *valueLength, out, outLength);
}

void CoreEngineXSDHandler::handleGroupStart() {
  Markup m{};
  if (!Begin(*this, m)) return;
  tagExtParserInfo* pi = fParserInfo;
  switch (m.type->fXmlKind) {
    case cvl::XML_ELEMENT:
      // Such a group writes no tag of its own, and handleGroupEnd skips the same two flags, so
      // starts and ends stay paired.
      if (m.type->fFlags & (cvl::TYPE_SUBSTITUTION_GROUP | cvl::TYPE_BY_XSI_TYPE)) {
        Store(pi->startLength, 0);
        return;
      }
      // A recursive type opened inside the owner's own group: its end must not release the owner.
      if (fNamespaceOwner != 0 && m.type->fIndex == fNamespaceOwner) ++fOwnerNesting;
      // Must follow the nesting count: ElementStart may make this very type the owner, and
      // counting afterwards would take the owner's own group for a nested one.
      Store(pi->startLength, ElementStart(*this, m, pi->startBuffer, true));
      // The line end is only noted, because an attribute that follows overwrites the ">" and needs
      // it to be the last thing written.
      fNewlinePending = true;
      return;
    case cvl::XML_XMLDECL: {
      Piece out(pi->startBuffer, m.width);
      out.add(m.row(MARKUP_XML_DECL_OPEN));
      Store(pi->startLength, out.length());
      // Stays set for the whole declaration; handleGroupEnd clears it after the final piece.
      m.card->fUseDefaultColumn = 1;
      fDeclaration.clear();
      // Must be set before Record, which ignores bytes while it is false.
      fInDeclaration = true;
      Record(*this, pi->startBuffer, out.length());
      return;
    }
    default:
      Store(pi->startLength, 0);
  }
}

void CoreEngineXSDHandler::handleItemData() {
  Markup m{};
  if (!Begin(*this, m)) return;
  tagExtParserInfo* pi = fParserInfo;
  const uint16_t kind = m.type->fXmlKind;
  if (kind == cvl::XML_ELEMENT || kind == cvl::XML_FLOATING) {
    if (m.type->fFlags & cvl::TYPE_SUBSTITUTION_GROUP) {
      Store(pi->startLength, 0);
      Store(pi->endLength, 0);
      return;
    }
    // A null buffer means the tag is not wanted: its length is 0, and neither the owner nor the
    // pending line end is touched by it.
    Store(pi->startLength, pi->startBuffer ? ElementStart(*this, m, pi->startBuffer, true) : 0);
    if (pi->dataBuffer) formatData(pi->itemData, pi->itemDataLength, pi->dataBuffer, pi->dataLength, m.column);
    Store(pi->endLength, pi->endBuffer ? ElementEnd(m, pi->endBuffer, true) : 0);
    // The end tag brought its own line end.
    fNewlinePending = false;
    return;
  }
  if (kind == cvl::XML_ATTRIBUTE || kind == cvl::XML_ENCODING) {
    // The output ends in the ">" of the start tag or of the attribute before. Stepping back over
    // it lets the attribute go inside: after <a>, an attribute b with value 1 continues from <a
    // with b="1" and a new ">".
    moveOutputBack(m.column);
    Piece start(pi->startBuffer, m.width);
    if (pi->startBuffer) {
      start.add(m.row(MARKUP_BLANK));
      if (kind == cvl::XML_ATTRIBUTE) {
        // Hashed once, on first use, and then compared with the type's name hash to recognize
        // xsi:type.
        static const uint32_t kXsiType = static_cast<uint32_t>(
            CvlType::hash2(reinterpret_cast<const XMLCh*>(u"type"), reinterpret_cast<const XMLCh*>(kXsiNamespace)));
        if (m.type->fNameHash == kXsiType) {
          const Prefix p = m.prefixOf(m.type);
          if (CvlString* text = m.prefixText(p)) {
            start.add(text);
            start.add(m.row(MARKUP_COLON));
          } else {
            start.add(m.row(MARKUP_XMLNS_XSI));
            start.add(m.row(MARKUP_BLANK_XSI));
          }
        }
        // XML itself binds the prefix xml to this namespace, so it needs no declaration.
        if (m.type->fNamespace && SameText(m.map->getNamespace(m.type->fNamespace, 0), kXmlNamespace)) {
          start.add(m.row(MARKUP_XML));
          start.add(m.row(MARKUP_COLON));
        }
      }
      start.add(m.name());
      start.add(m.row(MARKUP_EQUALS_QUOT));
    }
    Store(pi->startLength, start.length());
    Record(*this, pi->startBuffer, start.length());
    if (kind == cvl::XML_ENCODING && pi->itemData && pi->itemDataLength) {
      // The declared encoding names the card's encoding from here on.
      const uint32_t n = *pi->itemDataLength < 31 ? *pi->itemDataLength : 31;
      if (n) {
        // Room for 31 characters, with the last unit left zero as the terminator; a longer name is
        // cut to its first 31 bytes.
        XMLCh name[32] = {0};
        CvlTranscoder* utf8 = m.map->columnCount() > 1 ? m.map->fTranscoders[1] : nullptr;
        if (utf8 && utf8->fTranscoder) {
          unsigned char sizes[32];
          XMLSize_t eaten = 0;
          try {
            utf8->fTranscoder->transcodeFrom(pi->itemData, n, name, 31, eaten, sizes);
          } catch (...) {
            // A value that cannot be read leaves the name empty, and the card then keeps the
            // encoding it has.
            name[0] = 0;
          }
        }
        if (name[0]) {
          // An encoding that gets no transcoder fails the card here, with its name in the message.
          const int column = m.card->createTranscoder(name);
          RequireTranscoder(column < m.map->columnCount() ? m.map->fTranscoders[column] : nullptr,
                            "the encoding the XML declaration names,");
        }
      }
    }
    // Remembers where the escaped value will begin, so that only new bytes are recorded. If the
    // cell goes from 0 to 5 for UTF-8, those 5 bytes are taken; if it does not grow, the raw value
    // is recorded instead.
    const uint32_t escapedBefore = pi->dataLength ? *pi->dataLength : 0;
    if (pi->dataBuffer) formatData(pi->itemData, pi->itemDataLength, pi->dataBuffer, pi->dataLength, m.column);
    if (pi->dataBuffer && pi->dataLength && *pi->dataLength > escapedBefore)
      Record(*this, reinterpret_cast<const char*>(pi->dataBuffer) + escapedBefore,
             static_cast<int32_t>(*pi->dataLength - escapedBefore));
    else if (pi->itemData && pi->itemDataLength)
      Record(*this, reinterpret_cast<const char*>(pi->itemData), static_cast<int32_t>(*pi->itemDataLength));
    Piece end(pi->endBuffer, m.width);
    // Ends in ">" again, which the next attribute or the group's end will step back over.
    if (pi->endBuffer) end.add(m.row(MARKUP_QUOT_GT));
    Store(pi->endLength, end.length());
    Record(*this, pi->endBuffer, end.length());
    return;
  }
  Store(pi->startLength, 0);
  Store(pi->endLength, 0);
  // An element's text (its simple content or character data) goes between its tags with no
  // markup of its own, but escaped as an element's value is: a raw "<" or "&" would break the card.
  if ((kind == cvl::XML_SIMPLECONTENT || kind == cvl::XML_PCDATA) && pi->dataBuffer)
    formatData(pi->itemData, pi->itemDataLength, pi->dataBuffer, pi->dataLength, m.column);
  // Content now follows the start tag directly, so a line end before the next tag would become
  // part of it.
  fNewlinePending = false;
}

int CoreEngineXSDHandler::handleGroupEnd() {
  // Cleared even when nothing can be written: a group that closes without child elements gets its
  // end tag on the same line.
  fNewlinePending = false;
  Markup m{};
  if (!Begin(*this, m)) {
    CvlType* t = fParserInfo && fMap ? fMap->getType(fParserInfo->itemType) : nullptr;
    return t ? t->fXmlKind : 0;
  }
  tagExtParserInfo* pi = fParserInfo;
  const int kind = m.type->fXmlKind;
  if (!pi->endLength) return kind;
  if (kind == cvl::XML_ELEMENT && !(m.type->fFlags & (cvl::TYPE_SUBSTITUTION_GROUP | cvl::TYPE_BY_XSI_TYPE))) {
    Store(pi->endLength, ElementEnd(m, pi->endBuffer, true));
  } else if (kind == cvl::XML_XMLDECL) {
    // Takes off the last ">" so that the question mark can go in front of it.
    moveOutputBack(m.column);
    // A declared encoding that writes the declaration otherwise (UTF-16, UTF-32, EBCDIC pages)
    // takes the whole declaration: the card holds one encoding from its first byte.
    std::string again;
    // Asks for the card's own column, fColumn, while m.column is the one the declaration was
    // written in.
    if (fInDeclaration && pi->endBuffer && declarationRewritten(m.card->fColumn, again)) {
      // For UTF-16, a declaration with version 1.0 and that encoding is 37 recorded bytes. The
      // output moves back by 37 and receives 80: the 2-byte mark and 39 characters of 2 bytes
      // each.
      moveOutputBackBy(static_cast<uint32_t>(fDeclaration.size()));
      memcpy(pi->endBuffer, again.data(), again.size());
      Store(pi->endLength, static_cast<int32_t>(again.size()));
    } else {
      Piece out(pi->endBuffer, m.width);
      out.add(m.row(MARKUP_QUESTION));
      out.add(m.row(MARKUP_GT));
      Store(pi->endLength, out.length());
    }
    fInDeclaration = false;
    fDeclaration.clear();
    m.card->fUseDefaultColumn = 0;
    // Puts the first element on a line of its own after the declaration.
    fNewlinePending = true;
  } else {
    Store(pi->endLength, 0);
  }
  if (m.type->fIndex == fNamespaceOwner) {
    // With owner type 7 and one nested group of type 7, the inner end lowers the count from 1 to 0
    // and the outer end releases the owner.
    if (fOwnerNesting) --fOwnerNesting;
    else fNamespaceOwner = 0;
  }
  return kind;
}

void CoreEngineXSDHandler::getXmlSyntax() {
  Markup m{};
  if (!Begin(*this, m)) return;
  tagExtParserInfo* pi = fParserInfo;
  switch (m.type->fXmlKind) {
    case cvl::XML_ELEMENT:
      // Passing false leaves the owner and the pending line end alone, so asking for the syntax
      // does not disturb markup in progress.
      Store(pi->startLength, ElementStart(*this, m, pi->startBuffer, false));
      Store(pi->endLength, ElementEnd(m, pi->endBuffer, false));
      return;
    case cvl::XML_ATTRIBUTE: {
      Piece start(pi->startBuffer, m.width);
      start.add(m.name());
      start.add(m.row(MARKUP_EQUALS_QUOT));
      Store(pi->startLength, start.length());
      Piece end(pi->endBuffer, m.width);
      // Only the quote, without ">", because this text stands alone and is not written into a
      // start tag.
      end.add(m.row(MARKUP_QUOT));
      Store(pi->endLength, end.length());
      return;
    }
    case cvl::XML_XMLDECL:
    case 280:
      // Reports lengths only; neither buffer is filled for these kinds.
      Store(pi->startLength, 5);
      Store(pi->endLength, 2);
      return;
    default:
      Store(pi->startLength, 0);
      Store(pi->endLength, 0);
  }
}
