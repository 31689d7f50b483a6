/*
 * Writes a tree of typed objects as an XML card, builds such a tree from parser events or a text
 * form, and reports it to a data service as start, character and end events. XmlOutputWriter gets
 * its markup from the parser through buffers and length cells that its calls share, so the result
 * of one call must be copied out before the next. XmlObjectsFromParse keeps a stack of open
 * objects and moves each into its parent when it ends. Traversal walks the finished tree depth
 * first and stops at the first negative answer.
 */
#include "platform/engine/xml_output.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include "platform/unicode/utf8_append.h"

namespace lvx::engine {

namespace {
// Start or end markup of one object: a full namespace list (16390 bytes) declared in a 4-byte
// encoding with its markup stays well inside.
constexpr size_t kMarkupRoom = 512 * 1024;
}

XmlOutputWriter::XmlOutputWriter(InstanceSet* instance, tagExtParserInfo* info, ParserCall call)
    : instance_(instance), info_(info), call_(std::move(call)), start_(kMarkupRoom), end_(kMarkupRoom) {}

// Runs one parser call with the current end of the output published in the instance. The row and
// the block live on the stack, so they are valid only until the call returns. If 10 bytes are
// written and the parser sets the position to 9, the last byte is dropped here and the caller's
// next Append starts at 9.
void XmlOutputWriter::Call(uint16_t row, std::string& out) {
  tagExitParamStruct b;
  memset(&b, 0, sizeof b);
  b.dwSize = LVX_EXIT_PARAM_SIZE;
  uint16_t r = row;
  b.pContext = &r;
  b.pParserInfo = info_;
  const uint32_t position = static_cast<uint32_t>(out.size());
  instance_->outputPosition = position;
  instance_->outputPositionCopy1 = position;
  instance_->outputPositionCopy2 = position;
  ++calls_;
  call_(row, &b);
  free(b.pOutData);
  // The parser moved the position back: what lies beyond it is written over.
  if (instance_->outputPosition < out.size()) out.resize(instance_->outputPosition);
}

// The length comes from the parser in a signed cell: zero or less appends nothing, and a larger
// one is cut to the buffer's size so that the read stays inside start_ or end_.
void XmlOutputWriter::Append(std::string& out, const char* bytes, int32_t length) {
  if (length > 0) out.append(bytes, std::min<size_t>(static_cast<size_t>(length), kMarkupRoom));
}

void XmlOutputWriter::Write(const XmlOutputObject& o, std::string& out) {
  info_->itemType = o.type;
  info_->startBuffer = start_.data();
  info_->endBuffer = end_.data();
  info_->startLength = &startLength_;
  info_->endLength = &endLength_;
  // A call that sets no length then adds no markup, instead of repeating that of the object
  // before.
  startLength_ = endLength_ = 0;
  if (o.group) {
    // A group has no value of its own; without this the cells would still point at the item
    // written before it.
    info_->itemData = nullptr;
    info_->dataBuffer = nullptr;
    info_->itemDataLength = nullptr;
    info_->dataLength = nullptr;
    Call(XML_ROW_GROUP_START, out);
    Append(out, start_.data(), startLength_);
    for (const XmlOutputObject& m : o.members) Write(m, out);
    // The members went through the same block and buffers, so these cells hold the last member's
    // values. Left alone, the end call would see that member's type and could repeat its end
    // markup.
    info_->itemType = o.type;
    info_->endBuffer = end_.data();
    info_->endLength = &endLength_;
    endLength_ = 0;
    Call(XML_ROW_GROUP_END, out);
    Append(out, end_.data(), endLength_);
    return;
  }
  // Escaping can make a value six times longer (a "&quot;" per quote).
  data_.assign(o.value.size() * 8 + 16, 0);
  itemLength_ = static_cast<uint32_t>(o.value.size());
  dataLength_ = 0;
  info_->itemData = reinterpret_cast<uint8_t*>(const_cast<char*>(o.value.data()));
  info_->itemDataLength = &itemLength_;
  info_->dataBuffer = data_.data();
  info_->dataLength = &dataLength_;
  Call(XML_ROW_ITEM_DATA, out);
  Append(out, start_.data(), startLength_);
  // A data length still at zero leaves the value as it stands, and the object's own bytes are
  // written. A value the parser did convert is cut to the room in data_.
  if (dataLength_)
    out.append(reinterpret_cast<const char*>(data_.data()), std::min<size_t>(dataLength_, data_.size()));
  else
    out += o.value;
  Append(out, end_.data(), endLength_);
}

namespace {

// Encodings in which XML's markup characters are single ASCII bytes.
bool AsciiCompatible(const std::string& encoding) {
  // Hyphens and underscores go and letters are raised before the prefix test: "utf-16le" becomes
  // "UTF16LE" and matches "UTF16", while "ISO-8859-1" becomes "ISO88591" and matches none.
  std::string e;
  for (char c : encoding)
    if (c != '-' && c != '_') e += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  static const char* const kOthers[] = {"UTF16", "UTF32", "UCS", "ISO10646", "EBCDIC", "IBM0", "CP0", "IBM2", "CP2",
                                        "IBM5", "CP5", "IBM87", "CP87", "IBM10", "CP10", "IBM114", "CP114", "IBM42"};
  for (const char* o : kOthers)
    if (e.compare(0, strlen(o), o) == 0) return false;
  return true;
}

// A code point in the encoding; false when it has no form there.
bool EncodeCodePoint(uint32_t c, const std::string& encoding, std::string& out) {
  std::string e;
  for (char ch : encoding) e += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  if (e.empty() || e == "UTF-8" || e == "UTF8") return lvxunicode::AppendUtf8(c, out);
  iconv_t cd = iconv_open(encoding.c_str(), "UTF-32LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Low byte first, to match "UTF-32LE" on a host of either byte order. U+00E9 goes in as E9 00 00
  // 00; for ISO-8859-1 one byte comes out, room falls from 16 to 15, and that one byte is
  // appended.
  char in[4] = {static_cast<char>(c), static_cast<char>(c >> 8), static_cast<char>(c >> 16), static_cast<char>(c >> 24)};
  char buf[16];
  char* src = in;
  size_t left = sizeof in;
  char* dst = buf;
  size_t room = sizeof buf;
  const bool ok = iconv(cd, &src, &left, &dst, &room) != static_cast<size_t>(-1) && left == 0;
  iconv_close(cd);
  if (ok) out.append(buf, sizeof buf - room);
  return ok;
}

// The reference at text[at] ("&...;"); false (nothing appended) when it is none XML knows.
bool Reference(const std::string& text, size_t at, const std::string& encoding, std::string& out, size_t& next) {
  const size_t semi = text.find(';', at);
  // At most 11 bytes may stand between "&" and ";", so a bare ampersand is not paired with a
  // semicolon far along the text.
  if (semi == std::string::npos || semi - at > 12) return false;
  const std::string name = text.substr(at + 1, semi - at - 1);
  static const std::map<std::string, char> kNamed = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  if (auto it = kNamed.find(name); it != kNamed.end()) {
    out += it->second;
  } else if (name.size() > 1 && name[0] == '#') {
    // For "&#x41;" the name is "#x41", the digits are "41" and the code point is 65. The digits
    // are checked before stoul because it would accept blanks and signs, and throw where no number
    // starts.
    const bool hex = name[1] == 'x';
    const std::string digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
      return false;
    const unsigned long c = std::stoul(digits, nullptr, hex ? 16 : 10);
    if (!EncodeCodePoint(static_cast<uint32_t>(c), encoding, out)) return false;
  } else {
    return false;
  }
  next = semi + 1;
  return true;
}

// The encoding a card's bytes are in, as far as references need it: UTF-16 or UTF-32 by their
// byte-order mark or zero bytes, else the XML declaration's, else UTF-8.
std::string DeclaredEncoding(const std::string& card) {
  // This also catches UTF-32, which begins with FF FE or has a zero byte among its first two. One
  // name serves for both, since AsciiCompatible turns both down and ResolveXmlText then leaves the
  // text alone.
  if (card.size() >= 2 && (card.compare(0, 2, "\xFF\xFE") == 0 || card.compare(0, 2, "\xFE\xFF") == 0 ||
                           card[0] == '\0' || card[1] == '\0'))
    return "UTF-16";
  size_t at = card.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (card.compare(at, 5, "<?xml") != 0) return "UTF-8";
  const size_t end = card.find("?>", at);
  if (end == std::string::npos) return "UTF-8";
  const std::string decl = card.substr(at, end - at);
  const size_t e = decl.find("encoding");
  if (e == std::string::npos) return "UTF-8";
  // The quote found first decides which one closes the value, so single and double quotes both
  // work.
  const size_t q = decl.find_first_of("'\"", e);
  if (q == std::string::npos) return "UTF-8";
  const size_t close = decl.find(decl[q], q + 1);
  if (close == std::string::npos || close == q + 1) return "UTF-8";
  return decl.substr(q + 1, close - q - 1);
}

// Recursive reader of the text form. The cursor "at" is shared by all nesting levels, and a false
// from an inner level passes straight up with error already set.
struct Reader {
  const std::string& text;
  const std::function<int(const std::string&)>& typeOf;
  std::string& error;
  size_t at = 0;

  void Blanks() {
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
  }
  // Reads objects up to the end of the text or, in a group, up to its "}". For "a{b=1 c=2}" the
  // inner call collects b and c and consumes the brace, and the outer loop goes on behind it.
  bool List(std::vector<XmlOutputObject>& out, bool nested) {
    for (;;) {
      Blanks();
      if (at >= text.size()) {
        if (nested) return Fail("a group is not closed");
        return true;
      }
      if (text[at] == '}') {
        if (!nested) return Fail("'}' without a group");
        ++at;
        return true;
      }
      size_t b = at;
      while (at < text.size() && text[at] != '{' && text[at] != '=' && text[at] != '}' &&
             !isspace(static_cast<unsigned char>(text[at])))
        ++at;
      const std::string name = text.substr(b, at - b);
      const int type = typeOf(name);
      if (name.empty() || type < 0) return Fail("no type named '" + name + "'");
      XmlOutputObject o;
      o.type = static_cast<uint16_t>(type);
      if (at < text.size() && text[at] == '{') {
        ++at;
        o.group = true;
        if (!List(o.members, true)) return false;
      } else if (at < text.size() && text[at] == '=') {
        ++at;
        while (at < text.size() && text[at] != '{' && text[at] != '}' && !isspace(static_cast<unsigned char>(text[at]))) {
          // "%41" becomes "A", and a percent sign without two hex digits after it stays as it is.
          // A blank or brace inside a value has to be written this way, because the bare character
          // ends the value.
          if (text[at] == '%' && at + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[at + 1])) &&
              isxdigit(static_cast<unsigned char>(text[at + 2]))) {
            o.value += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
            at += 3;
          } else {
            o.value += text[at++];
          }
        }
      } else {
        return Fail("'" + name + "' is neither a group nor an item");
      }
      out.push_back(std::move(o));
    }
  }
  bool Fail(const std::string& why) {
    error = why + " (at byte " + std::to_string(at) + ")";
    return false;
  }
};

}  // namespace

// Works in one pass and does not reread its output, so "&amp;lt;" gives "&lt;" and not "<". A
// reference that cannot be resolved, or a CDATA section that is not closed, is copied as it
// stands.
std::string ResolveXmlText(const std::string& raw, const std::string& encoding) {
  if (!AsciiCompatible(encoding) || raw.find_first_of("&<") == std::string::npos) return raw;
  static const std::string kCdataOpen = "<![CDATA[", kCdataClose = "]]>";
  std::string out;
  size_t at = 0;
  while (at < raw.size()) {
    if (raw[at] == '&') {
      size_t next = 0;
      if (Reference(raw, at, encoding, out, next)) {
        at = next;
        continue;
      }
    } else if (raw.compare(at, kCdataOpen.size(), kCdataOpen) == 0) {
      const size_t end = raw.find(kCdataClose, at + kCdataOpen.size());
      if (end != std::string::npos) {
        out.append(raw, at + kCdataOpen.size(), end - at - kCdataOpen.size());
        at = end + kCdataClose.size();
        continue;
      }
    }
    out += raw[at++];
  }
  return out;
}

// Rebuilds the nesting with a stack: a begin pushes, content goes to the object on top, and an end
// pops and hands the object to the new top or, with none left, to objects. On false, objects may
// hold those that had already ended.
bool XmlObjectsFromParse(const std::vector<XmlParsedEvent>& events, const TypeTree& tree, const std::string& card,
                         std::vector<XmlOutputObject>& objects, std::string& error) {
  struct Open {
    XmlOutputObject object;
    int32_t start = -1;
    bool hasContent = false;
    std::string content;  // an item's value, or what a group holds for its simple-content member
  };
  std::vector<Open> open;
  const std::string encoding = DeclaredEncoding(card);
  objects.clear();
  for (const XmlParsedEvent& e : events) {
    switch (e.kind) {
      case XmlParsedEvent::kBegin: {
        // Checked at the begin so that the end event can index tree.types with the stored type.
        if (e.type >= tree.types.size()) {
          error = "the parser began an object of type " + std::to_string(e.type) + ", which the tree lacks";
          return false;
        }
        Open o;
        o.object.type = e.type;
        o.object.group = !tree.types[e.type].members.empty();
        o.start = e.start;
        open.push_back(std::move(o));
        break;
      }
      case XmlParsedEvent::kContent:
        // Content outside an open object is ignored, and a second piece for the same object
        // replaces the first.
        if (!open.empty()) {
          open.back().hasContent = true;
          open.back().content = e.data;
        }
        break;
      case XmlParsedEvent::kEnd: {
        if (open.empty()) {
          error = "the parser ended an object it had not begun";
          return false;
        }
        Open o = std::move(open.back());
        open.pop_back();
        const uint16_t kind = tree.types[o.object.type].kind;
        if (!o.object.group) {
          Open* parent = open.empty() ? nullptr : &open.back();
          // A member of kind 263 takes the content stored in its parent group, even over its own.
          // Clearing the parent's flag keeps a second such member from taking the moved-out
          // string.
          if (kind == 263 && parent && parent->object.group && parent->hasContent) {
            o.hasContent = true;
            o.content = std::move(parent->content);
            parent->hasContent = false;
          }
          std::string raw;
          // The card's bytes are used only when offset and length lie inside it; otherwise raw
          // stays empty. References are resolved only in these raw bytes, since content handed
          // over was already resolved by the parser.
          if (o.start >= 0 && e.length > 0 && static_cast<size_t>(o.start) + static_cast<size_t>(e.length) <= card.size())
            raw = card.substr(static_cast<size_t>(o.start), static_cast<size_t>(e.length));
          o.object.value = o.hasContent ? std::move(o.content) : ResolveXmlText(raw, encoding);
        }
        (open.empty() ? objects : open.back().object.members).push_back(std::move(o.object));
        break;
      }
    }
  }
  if (!open.empty()) {
    error = "the parser left " + std::to_string(open.size()) + " object(s) open";
    return false;
  }
  return true;
}

namespace {

// Prefixes of a namespace list by namespace URI: a token holding ":" is a URI, a token after it
// without one its prefix; a URI without a prefix is the default namespace ("").
std::map<std::string, std::string> PrefixesOf(const std::string& list) {
  // "urn:a p urn:b" maps urn:a to "p" and urn:b to "". If a URI is listed twice, emplace keeps its
  // first prefix.
  std::map<std::string, std::string> out;
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : list) {
    if (c == ' ' || c == '&') {
      if (!cur.empty()) tokens.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) tokens.push_back(cur);
  for (size_t i = 0; i < tokens.size();) {
    const std::string& uri = tokens[i++];
    std::string prefix;
    if (i < tokens.size() && tokens[i].find(':') == std::string::npos) prefix = tokens[i++];
    out.emplace(uri, prefix);
  }
  return out;
}

class Traversal {
 public:
  Traversal(InstanceSet* instance, const TypeTree& tree, const std::string& namespaces,
            tagExternalDataServiceHandler* block)
      : instance_(instance), tree_(tree), prefixes_(PrefixesOf(namespaces)), block_(block) {}

  // false once an answer was negative.
  bool Document(uint16_t rootType, const std::vector<XmlOutputObject>& objects) {
    if (!Answer(Event(block_->startDocumentFn, rootType, 0, 1, true))) return false;
    if (!Members(objects, 1)) return false;
    return Answer(Event(block_->endDocumentFn, rootType, 0, 1, true));
  }

 private:
  bool Members(const std::vector<XmlOutputObject>& objects, int level) {
    // Iterations count from 1 for each type among siblings: members of types A, B, A get 1, 1, 2.
    // Every group starts a new count.
    std::map<uint16_t, int> iterations;
    for (const XmlOutputObject& o : objects)
      if (!Object(o, level, ++iterations[o.type])) return false;
    return true;
  }

  bool Object(const XmlOutputObject& o, int level, int iteration) {
    const bool prolog = tree_.types[o.type].kind == 270;
    if (!Answer(Event(prolog ? block_->startPrologFn : block_->startElementFn, o.type, level, iteration, o.group)))
      return false;
    if (!o.group && block_->docCharactersFn) {
      Item item(*this, o.type, level, iteration, false);
      std::string value = o.value;
      if (!Answer(block_->docCharactersFn(block_, item.get(), value.data(), static_cast<int>(value.size()), 0)))
        return false;
    }
    if (!Members(o.members, level + 1)) return false;
    // The end event builds a new Item because the members' events have put their own kind and
    // level into the instance record.
    return Answer(Event(prolog ? block_->endPrologFn : block_->endElementFn, o.type, level, iteration, o.group));
  }

  // The item description of one event; the instance record shows its kind and level meanwhile.
  class Item {
   public:
    // typeName and typeUri point into name_ and ns_, so the description is valid only while this
    // Item lives. The type name stands in when there is no XML name.
    Item(Traversal& t, uint16_t type, int level, int iteration, bool group) {
      const TypeDef& d = t.tree_.types[type];
      t.instance_->outputItemKind = d.kind;
      t.instance_->outputItemLevel = static_cast<uint16_t>(level);
      name_ = d.xmlName.empty() ? d.name : d.xmlName;
      std::string prefix;
      if ((d.flags & 0x0080) && !(d.flags & 0x0010))
        if (auto it = t.prefixes_.find(d.ns); it != t.prefixes_.end()) prefix = it->second;
      // The prefix is stored in place at typePrefix, so the block holds the structure plus the
      // prefix and its NUL, rounded up to whole 8-byte words. A 2-byte prefix adds 3 bytes before
      // rounding.
      storage_.assign((sizeof(tagXDSItemInformation) + prefix.size() + 1 + 7) / 8, 0);
      auto* item = get();
      item->isComplex = group ? 1 : 0;
      item->isAttribute = d.kind == 260 || d.kind == 294 ? 1 : 0;
      item->dataType = group ? 0 : 1;
      item->iteration = iteration;
      item->level = level;
      item->codePage = 0;
      item->typeName = name_.c_str();
      ns_ = d.ns;
      item->typeUri = ns_.empty() ? nullptr : ns_.c_str();
      memcpy(item->typePrefix, prefix.c_str(), prefix.size() + 1);
    }
    tagXDSItemInformation* get() { return reinterpret_cast<tagXDSItemInformation*>(storage_.data()); }

   private:
    std::vector<uint64_t> storage_;
    std::string name_, ns_;
  };

  int Event(LvxXdsEventFn fn, uint16_t type, int level, int iteration, bool group) {
    // A null handler counts as a zero answer, so the walk goes on without it.
    if (!fn) return 0;
    Item item(*this, type, level, iteration, group);
    return fn(block_, item.get());
  }
  static bool Answer(int rc) { return rc >= 0; }

  InstanceSet* instance_;
  const TypeTree& tree_;
  std::map<std::string, std::string> prefixes_;
  tagExternalDataServiceHandler* block_;
};

}  // namespace

int TraverseXmlOutput(InstanceSet* instance, const TypeTree& tree, uint16_t rootType,
                      const std::vector<XmlOutputObject>& objects, const std::string& namespaceList,
                      tagExternalDataServiceHandler* block) {
  if (!instance || !block || rootType >= tree.types.size()) return -1;
  for (const XmlOutputObject& o : objects)
    if (o.type >= tree.types.size()) return -1;
  Traversal t(instance, tree, namespaceList, block);
  return t.Document(rootType, objects) ? 0 : -1;
}

bool ParseXmlOutputObjects(const std::string& text, const std::function<int(const std::string&)>& typeOf,
                           std::vector<XmlOutputObject>& objects, std::string& error) {
  // Objects are added to what the vector already holds, and those completed before an error stay
  // in it.
  Reader r{text, typeOf, error};
  return r.List(objects, false);
}

}  // namespace lvx::engine
