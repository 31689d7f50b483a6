// Compiling a type tree into the engine's records, and the tree's text form.
#include "platform/engine/type_tree.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <sstream>

#include "lvx/xml_name_hash.h"

namespace lvx::engine {

namespace {

// Kind names accepted in the type text. Values from 257 up have bit 0x100 set, which makes Build
// store the byte form for the type; 0 to 2 get no XML-name entry.
const struct {
  const char* name;
  uint16_t kind;
} kKinds[] = {
    {"plain", 0},          {"plain1", 1},          {"plain2", 2},         {"document", 257},
    {"document2", 258},    {"element", 259},       {"attribute", 260},    {"pcdata", 261},
    {"complextype", 262},  {"simplecontent", 263}, {"complexcontent", 264}, {"body", 269},
    {"xmldecl", 270},      {"group", 288},         {"groupref", 289},     {"all", 290},
    {"choice", 291},       {"sequence", 292},      {"floating", 293},     {"encoding", 294},
    {"wildcard", 295},
};

// Several names are ORed into one 16-bit value, so mixed,nillable gives 0x0108.
const struct {
  const char* name;
  uint16_t flag;
} kFlagNames[] = {
    {"mixed", 0x0008},    {"abstract", 0x0010},          {"recursive", 0x0020}, {"formqualified", 0x0080},
    {"nillable", 0x0100}, {"tolerant", 0x0200},          {"substitutiongroup", 0x0400},
    {"stored2", 0x0002},  {"stored4", 0x0004},           {"stored1000", 0x1000},
};

// Pool entries have a power-of-two size, so entry i starts at i << shift. This picks the smallest
// such size that holds entryBytes, but at least 8: 10 bytes give shift 4, that is 16-byte entries.
uint16_t ShiftFor(size_t entryBytes) {
  uint16_t shift = 3;
  while ((size_t{1} << shift) < entryBytes) ++shift;
  return shift;
}

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}

// The stored byte form of an XML type: little-endian lengths, UTF-16LE texts with terminators,
// the name hash and the flags.
std::vector<uint8_t> ByteForm(const TypeDef& t) {
  std::vector<uint8_t> out;
  auto text = [&out](const std::string& s) {
    std::u16string u = Utf16(s);
    // The length counts bytes and includes the two-byte terminator: ab gives 6, followed by 61 00
    // 62 00 00 00. An empty text is just a zero length, with no terminator.
    uint16_t len = u.empty() ? 0 : static_cast<uint16_t>((u.size() + 1) * 2);
    out.push_back(static_cast<uint8_t>(len));
    out.push_back(static_cast<uint8_t>(len >> 8));
    if (!len) return;
    for (char16_t c : u) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
  };
  text(t.xmlName);
  text(t.ns);
  text(t.schemaType);
  std::u16string name = Utf16(t.xmlName), ns = Utf16(t.ns);
  // The name is hashed together with its namespace; a type without one passes null, not an empty
  // text.
  uint32_t hash = lvx_xml_hash16(reinterpret_cast<const uint16_t*>(name.c_str()),
                                 t.ns.empty() ? nullptr : reinterpret_cast<const uint16_t*>(ns.c_str()));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(hash >> (8 * i)));
  out.push_back(static_cast<uint8_t>(t.flags));
  out.push_back(static_cast<uint8_t>(t.flags >> 8));
  return out;
}

bool Number(const std::string& s, uint64_t max, uint64_t& v) {
  // strtoull accepts a minus sign and wraps the value around, so a negative number could otherwise
  // come out as a small positive one.
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so 010 is 8. Trailing characters
  // are refused below, so 12x fails, and v is left untouched on failure.
  unsigned long long x = strtoull(s.c_str(), &end, 0);
  if (errno || *end || x > max) return false;
  v = x;
  return true;
}

// Empty pieces are kept: a,,b gives three pieces and an empty string gives one empty piece, which
// callers have to handle.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

int TypeTree::Find(const std::string& name) const {
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i].name == name) return static_cast<int>(i);
  return -1;
}

int KindFromName(const std::string& name) {
  for (const auto& k : kKinds)
    if (name == k.name) return k.kind;
  // A kind that is not in the table can be given as a number, for example 0x105 for 261.
  uint64_t v = 0;
  return Number(name, 0xFFFF, v) ? static_cast<int>(v) : -1;
}

const char* KindName(uint16_t kind) {
  for (const auto& k : kKinds)
    if (kind == k.kind) return k.name;
  return "kind";
}

std::u16string Utf16(const std::string& s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    // The high bits of the lead byte give the sequence length. 0 marks a stray continuation byte
    // or an invalid lead; that, or a sequence cut off by the end of the string, uses up one byte
    // and yields U+FFFD.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      ++i;
    } else {
      cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      bool ok = true;
      for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d >> 6) != 2) ok = false;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (d & 0x3F);
      }
      if (!ok || cp > 0x10FFFF) cp = 0xFFFD;
      // After a bad continuation byte only the lead byte is skipped, so a valid character that
      // follows it is still decoded.
      i += ok ? n : 1;
    }
    if (cp >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which gives
      // D83D and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Works on its own copy of the tree in two passes: the first finds the longest texts, which fix
// the entry size of each pool, and the second fills the entries and the component table.
bool CompiledTypeTree::Build(const TypeTree& tree, std::string& error) {
  tree_ = tree;
  const size_t n = tree_.types.size();
  // Type numbers are i + 1 stored in 16 bits, so 65535 is the largest count that still fits.
  if (n == 0 || n > 0xFFFF) {
    error = "a type tree holds 1 to 65535 types";
    return false;
  }
  records_.assign(n, EngineTypeRecord{});
  components_.clear();

  // Namespace numbers: one per distinct URI, from 1.
  std::map<std::string, uint16_t> nsNumbers;
  std::vector<std::string> nsTexts;
  for (const TypeDef& t : tree_.types)
    if (!t.ns.empty() && !nsNumbers.count(t.ns)) {
      if (nsTexts.size() >= 0xFFFE) {
        error = "too many namespaces";
        return false;
      }
      nsTexts.push_back(t.ns);
      // Taken after the push, so the first URI gets 1 and 0 is left to mean no namespace.
      nsNumbers[t.ns] = static_cast<uint16_t>(nsTexts.size());
    }

  // XML-name entries: the byte form for kinds with bit 0x100, the XML name text for other XML
  // kinds that have one.
  std::vector<std::vector<uint8_t>> xmlEntries(n);
  size_t maxName = 0, maxXml = 0, maxNs = 0;
  for (size_t i = 0; i < n; ++i) {
    const TypeDef& t = tree_.types[i];
    maxName = std::max(maxName, t.name.size());
    if (t.kind & 0x100) {
      // This form is never empty: even without texts it holds three zero lengths, the hash and the
      // flags, 12 bytes, so such a type gets an XML-name number.
      xmlEntries[i] = ByteForm(t);
    } else if (t.kind > 2 && !t.xmlName.empty()) {
      xmlEntries[i].assign(t.xmlName.begin(), t.xmlName.end());
      xmlEntries[i].push_back(0);
    }
    maxXml = std::max(maxXml, xmlEntries[i].size());
  }
  for (const std::string& s : nsTexts) maxNs = std::max(maxNs, s.size());
  if (maxName > 0xFFF0 || maxXml > 0xFFF0 || maxNs > 0xFFF0) {
    error = "a name or byte form longer than a pool entry can hold";
    return false;
  }

  // Six bytes come before a type name and a terminator follows it, so a longest name of 9 bytes
  // needs 16 and gives shift 4.
  const uint16_t nameShift = ShiftFor(6 + maxName + 1);
  const uint16_t xmlShift = ShiftFor(4 + maxXml);
  const uint16_t nsShift = ShiftFor(4 + maxNs + 1);
  typeNames_.assign(n << nameShift, 0);
  size_t xmlCount = 0;
  for (auto& e : xmlEntries) xmlCount += !e.empty();
  // At least one zeroed entry is kept, so the pool pointer is not taken from an empty vector.
  xmlNames_.assign((xmlCount ? xmlCount : 1) << xmlShift, 0);
  namespaces_.assign((nsTexts.empty() ? 1 : nsTexts.size()) << nsShift, 0);
  for (size_t i = 0; i < nsTexts.size(); ++i) {
    const size_t at = i << nsShift;
    // The stored length counts the terminator, which the zero fill already supplies; the text
    // itself starts at +4.
    Put16(namespaces_, at, static_cast<uint16_t>(nsTexts[i].size() + 1));
    memcpy(&namespaces_[at + 4], nsTexts[i].data(), nsTexts[i].size());
  }

  uint16_t xmlNumber = 0;
  for (size_t i = 0; i < n; ++i) {
    const TypeDef& t = tree_.types[i];
    EngineTypeRecord& r = records_[i];
    const size_t at = i << nameShift;
    Put16(typeNames_, at, static_cast<uint16_t>(i + 1));
    Put16(typeNames_, at + 4, static_cast<uint16_t>(t.name.size() + 1));
    memcpy(&typeNames_[at + 6], t.name.data(), t.name.size());
    r.nameNumber = static_cast<uint16_t>(i + 1);
    r.xmlKind = t.kind;
    r.charSet = t.charSet;
    r.charSetFlags = t.charSetFlags;
    if (!xmlEntries[i].empty()) {
      // XML entries are packed without gaps, so their numbers can differ from the type numbers:
      // with a plain type first and an element second, the element has name number 2 but XML-name
      // number 1.
      const size_t xat = static_cast<size_t>(xmlNumber) << xmlShift;
      Put16(xmlNames_, xat, static_cast<uint16_t>(xmlEntries[i].size()));
      memcpy(&xmlNames_[xat + 4], xmlEntries[i].data(), xmlEntries[i].size());
      r.xmlNameNumber = ++xmlNumber;
    }
    r.namespaceNumber = t.ns.empty() ? 0 : nsNumbers[t.ns];
    if (!t.members.empty()) {
      // firstComponent and componentCount are both 16 bits wide, so the whole table has to stay
      // within 65535 records.
      if (components_.size() + t.members.size() > 0xFFFF || t.members.size() > 0xFFFF) {
        error = "too many members for the component table";
        return false;
      }
      r.memberFlags |= LVX_TYPE_HAS_MEMBERS;
      r.firstComponent = static_cast<uint16_t>(components_.size());
      r.componentCount = static_cast<uint16_t>(t.members.size());
      for (const TypeMember& m : t.members) {
        if (m.type >= n) {
          error = "type " + t.name + " names member " + std::to_string(m.type) + " beyond the tree";
          return false;
        }
        EngineComponentRecord c{};
        c.typeIndex = m.type;
        c.closesChoice = m.closesChoice ? 1 : 0;
        components_.push_back(c);
      }
    }
  }
  if (components_.empty()) components_.push_back(EngineComponentRecord{});

  // The reset also clears the card-name fields, so SetCards has to run after Build, and again
  // after each rebuild.
  data_ = CompiledMapData{};
  // These pointers are taken last, when the vectors have their final size; resizing one of them
  // later would leave data_ pointing at freed memory.
  data_.typeTable = records_.data();
  data_.typeNamePool = typeNames_.data();
  data_.typeNameShift = nameShift;
  data_.xmlNamePool = xmlNames_.data();
  data_.xmlNameShift = xmlShift;
  data_.namespacePool = namespaces_.data();
  data_.namespaceShift = nsShift;
  data_.typeCount = static_cast<uint16_t>(n);
  data_.defaultCharSet = tree_.defaultCharSet;
  return true;
}

void CompiledTypeTree::SetCards(const std::vector<std::string>& names) {
  size_t longest = 0;
  for (const std::string& n : names) longest = std::max(longest, std::min<size_t>(n.size(), 0xFFF0));
  // Eight bytes come before a card name and one terminator follows, so a longest name of 7 gives
  // 16-byte entries.
  const uint16_t shift = ShiftFor(8 + longest + 1);
  cardNames_.assign((names.empty() ? 1 : names.size()) << shift, 0);
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t at = i << shift;
    const size_t len = std::min<size_t>(names[i].size(), 0xFFF0);
    Put16(cardNames_, at, static_cast<uint16_t>(i + 1));
    Put16(cardNames_, at + 4, static_cast<uint16_t>(len + 2));  // the name and its terminator, L - 2 name bytes
    memcpy(&cardNames_[at + 8], names[i].data(), len);
  }
  data_.cardNamePool = cardNames_.data();
  data_.cardNameShift = shift;
  data_.cardCount = static_cast<uint16_t>(names.size());
}

bool ParseTypeText(const std::string& text, TypeTree& tree, std::string& error) {
  tree = TypeTree();
  TypeDef rootDef;
  rootDef.name = "Map";
  // Index 0 is taken by this entry, so declared types start at 1, and a type line that names Map
  // is refused as a duplicate.
  tree.types.push_back(rootDef);
  std::string rootName;
  std::vector<std::vector<std::string>> memberNames;  // resolved after every type is read
  // memberNames runs parallel to tree.types, so Map needs its own empty entry here; each type line
  // adds one more.
  memberNames.emplace_back();
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& why) {
    error = "types line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    uint64_t v = 0;
    if (w[0] == "root") {
      if (w.size() != 2) return fail("root NAME");
      // Looked up only after the last line, so root may come before the type it names; a repeated
      // statement replaces the earlier one.
      rootName = w[1];
    } else if (w[0] == "charset") {
      if (w.size() != 2 || !Number(w[1], 255, v)) return fail("charset CODE");
      tree.defaultCharSet = static_cast<uint8_t>(v);
    } else if (w[0] == "type") {
      if (w.size() < 3) return fail("type KIND NAME [KEY=VALUE ...]");
      TypeDef t;
      int kind = KindFromName(w[1]);
      if (kind < 0) return fail("unknown kind " + w[1]);
      t.kind = static_cast<uint16_t>(kind);
      t.name = w[2];
      if (tree.Find(t.name) >= 0) return fail("type " + t.name + " given twice");
      memberNames.emplace_back();
      for (size_t i = 3; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) return fail("expected KEY=VALUE, got " + w[i]);
        const std::string k = w[i].substr(0, eq), val = w[i].substr(eq + 1);
        if (k == "xml") {
          t.xmlName = val;
        } else if (k == "ns") {
          t.ns = val;
        } else if (k == "schematype") {
          t.schemaType = val;
        } else if (k == "members") {
          memberNames.back() = Split(val, ',');
        } else if (k == "charset") {
          if (!Number(val, 255, v)) return fail("charset=CODE");
          t.charSet = static_cast<uint8_t>(v);
        } else if (k == "charsetflags") {
          if (!Number(val, 255, v)) return fail("charsetflags=BITS");
          t.charSetFlags = static_cast<uint8_t>(v);
        } else if (k == "flags") {
          for (const std::string& f : Split(val, ',')) {
            bool known = false;
            for (const auto& fn : kFlagNames)
              if (f == fn.name) t.flags |= fn.flag, known = true;
            if (!known) {
              // Numeric flags are ORed in with the named ones, so flags=mixed,0x40 gives 0x0048.
              if (!Number(f, 0xFFFF, v)) return fail("unknown flag " + f);
              t.flags |= static_cast<uint16_t>(v);
            }
          }
        } else {
          return fail("unknown type setting " + k);
        }
      }
      tree.types.push_back(std::move(t));
    } else {
      return fail("unknown statement " + w[0]);
    }
  }
  for (size_t i = 0; i < tree.types.size(); ++i) {
    for (std::string m : memberNames[i]) {
      // Split keeps empty pieces, so this lets an empty members= or a trailing comma add nothing.
      if (m.empty()) continue;
      TypeMember tm;
      // The trailing mark is not part of the name: a,b! adds a and b, with closesChoice set on b
      // only.
      if (m.back() == '!') {
        tm.closesChoice = true;
        m.pop_back();
      }
      int idx = tree.Find(m);
      if (idx < 0) {
        error = "type " + tree.types[i].name + " names an unknown member " + m;
        return false;
      }
      tm.type = static_cast<uint16_t>(idx);
      tree.types[i].members.push_back(tm);
    }
  }
  if (tree.types.size() < 2) {
    error = "the type text defines no type";
    return false;
  }
  if (rootName.empty()) {
    // Without a root statement the first declared type becomes the root, since index 0 is Map.
    tree.root = 1;
  } else {
    int idx = tree.Find(rootName);
    if (idx < 0) {
      error = "unknown root type " + rootName;
      return false;
    }
    tree.root = static_cast<uint16_t>(idx);
  }
  return true;
}

}  // namespace lvx::engine
