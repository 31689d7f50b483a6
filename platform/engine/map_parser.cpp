// Parser of the compiled-map text format (see README.md).
#include "platform/engine/map_model.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lvx/external_validation_info.h"
#include "lvx/instance_set.h"

namespace lvx::engine {
namespace {

// Turns the line-based text of a compiled map into a MapModel. ParseMap cuts the text into lines,
// Tokenize splits each line, and the first token picks the statement; the small converters then
// turn the other tokens into numbers, flags, card settings and options. Converters answer false on
// bad input, some with a reason text, and ParseMap puts the line number in front and stops at the
// first error. Steps are stored in text order, and their card numbers are checked against the
// cards once every line is read.
struct Token {
  std::string text;
  bool quoted = false;  // began with a quote: never read as KEY=VALUE
};

// Splits one line into tokens. A quoted part may sit inside a token (label="a b"); "" inside
// quotes is one quote; # outside quotes ends the line.
bool Tokenize(const std::string& line, std::vector<Token>& out, std::string& error) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    // A # counts here only where a new token would start; inside a token, as in a#b, it is kept as
    // text.
    if (i >= n || line[i] == '#') break;
    Token t;
    t.quoted = line[i] == '"';
    while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      if (line[i] == '"') {
        ++i;
        bool closed = false;
        while (i < n) {
          if (line[i] == '"') {
            // Both quotes of a pair are consumed and the scan stays inside the quoted part: "say
            // ""hi""" yields say "hi", where the last of the three final quotes is the one that
            // closes.
            if (i + 1 < n && line[i + 1] == '"') {
              t.text += '"';
              i += 2;
              continue;
            }
            ++i;
            closed = true;
            break;
          }
          t.text += line[i++];
        }
        if (!closed) {
          error = "unterminated quoted text";
          return false;
        }
      } else if (line[i] == '#' && !t.quoted && t.text.empty()) {
        break;
      } else {
        t.text += line[i++];
      }
    }
    // Pushed even when the text is empty, so "" gives an empty argument that still counts towards
    // the statement's token count.
    out.push_back(std::move(t));
  }
  return true;
}

// Base 0 lets the text choose its radix: 0x10 is 16, 010 is 8, and 08 fails because octal parsing
// stops at the 8. v is written only on success, and a result up to max lets callers narrow it
// without loss.
bool ParseNumber(const std::string& s, uint64_t max, uint64_t& v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long x = strtoull(s.c_str(), &end, 0);
  // strtoull takes a minus sign and wraps the value round, so a leading minus is refused by hand.
  // Text with no digits leaves end at its first character, which the terminator test catches.
  if (errno != 0 || *end != '\0' || s[0] == '-' || x > max) return false;
  v = x;
  return true;
}

// Words match in either case, but 1 and 0 are the only digits taken, so 2 fails. v keeps its old
// value on failure.
bool ParseBool(const std::string& s, uint32_t& v) {
  if (s == "1" || strcasecmp(s.c_str(), "yes") == 0 || strcasecmp(s.c_str(), "on") == 0) {
    v = 1;
    return true;
  }
  if (s == "0" || strcasecmp(s.c_str(), "no") == 0 || strcasecmp(s.c_str(), "off") == 0) {
    v = 0;
    return true;
  }
  return false;
}

struct OptionName {
  const char* name;
  uint32_t offset;
  uint32_t width;  // 2, 4, or a text field size
  bool text;
};

// Options by name, at their places in the 1224-byte options record.
const OptionName kOptions[] = {
    {"intracekind", 0, 2, false},       {"outtracekind", 2, 2, false},
    {"intracefrom", 4, 4, false},       {"intraceto", 8, 4, false},
    {"warningmask", 12, 4, false},      {"workfiles", 16, 4, false},
    {"audit", 20, 4, false},            {"auditunique", 24, 4, false},
    {"auditdata", 28, 4, false},        {"auditappend", 32, 4, false},
    {"auditsummary", 36, 4, false},     {"auditmapsettings", 40, 4, false},
    {"auditdatasettings", 44, 4, false}, {"auditburst", 48, 4, false},
    {"auditinmapdir", 52, 4, false},    {"trace", 56, 4, false},
    {"traceinmapdir", 60, 4, false},    {"auditdefaultname", 64, 4, false},
    {"traceinputs", 72, 4, false},      {"traceoutputs", 76, 4, false},
    {"tracesummary", 80, 4, false},     {"validationstop", 84, 4, false},
    {"validationmode", 88, 4, false},   {"ignorepresentation", 92, 4, false},
    {"ignoresize", 96, 4, false},       {"deleteworkfiles", 100, 4, false},
    {"workinmapdir", 104, 4, false},    {"burstrestart", 108, 4, false},
    {"auditinmemory", 112, 4, false},   {"auditsized", 116, 4, false},
    {"retry", 120, 4, false},           {"validation", 124, 4, false},
    {"century", 128, 4, false},         {"onewarningaction", 132, 4, false},
    {"tracedefaultname", 140, 4, false}, {"centuryyear", 144, 2, false},
    {"intracecard", 146, 2, false},     {"outtracecard", 148, 2, false},
    {"pagesize", 154, 2, false},        {"pagecount", 156, 2, false},
    {"burstrestartvalue", 158, 2, false}, {"auditlocation", 160, 264, true},
    {"tracelocation", 424, 264, true},  {"workdir", 688, 264, true},
    {"mapadaptertrace", 1216, 2, false},
};

// The pointer leads into the constant table, so nothing is to be freed. Option names ignore case,
// unlike card settings and statement keywords, which must match exactly.
const OptionName* FindOption(const std::string& key) {
  for (const auto& o : kOptions)
    if (strcasecmp(o.name, key.c_str()) == 0) return &o;
  return nullptr;
}

// Fills the place and width from the table, then either the text or the number. On failure ov may
// be half filled, so it must be dropped, as ParseMap does.
bool ParseOption(const std::string& key, const std::string& value, OptionValue& ov, std::string& error) {
  const OptionName* o = FindOption(key);
  if (!o) {
    error = "unknown option " + key;
    return false;
  }
  ov.offset = o->offset;
  ov.width = o->width;
  ov.isText = o->text;
  if (o->text) {
    // The width is that of the whole field, and the value must leave at least one byte of it free:
    // a 264-byte location takes up to 263 characters.
    if (value.size() >= o->width) {
      error = "option " + key + " text too long";
      return false;
    }
    ov.text = value;
    return true;
  }
  // A value that is none of these words falls through to the general rules below, so workfiles=1
  // means the same as workfiles=unique.
  if (strcasecmp(o->name, "workfiles") == 0) {
    if (strcasecmp(value.c_str(), "normal") == 0) { ov.number = 0; return true; }
    if (strcasecmp(value.c_str(), "unique") == 0) { ov.number = 1; return true; }
    if (strcasecmp(value.c_str(), "memory") == 0) { ov.number = 2; return true; }
  }
  uint32_t b = 0;
  // Only the words end here; the digits 0 and 1 go on to the number parser, which gives the same
  // values.
  if (ParseBool(value, b) && value != "1" && value != "0") {
    ov.number = b;
    return true;
  }
  uint64_t v = 0;
  // Every option that is not text is 2 or 4 bytes wide, and the limit follows the width:
  // centuryyear=70000 is refused because it exceeds 65535.
  if (!ParseNumber(value, o->width == 2 ? 0xFFFFu : 0xFFFFFFFFu, v)) {
    error = "bad value for option " + key;
    return false;
  }
  ov.number = static_cast<uint32_t>(v);
  return true;
}

bool ParseKind(const std::string& s, uint16_t& kind) {
  if (s == "file") kind = kKindFile;
  else if (s == "echo") kind = kKindEcho;
  else if (s == "db") kind = kKindDb;
  else if (s == "app") kind = kKindApp;
  else if (s == "map") kind = kKindMap;
  else if (s.rfind("adapter:", 0) == 0) {
    // The prefix is 8 characters long, so adapter:32 parses "32" into kind 32. A bare adapter:
    // leaves an empty string, which ParseNumber refuses.
    uint64_t v = 0;
    if (!ParseNumber(s.substr(8), 0xFFFF, v)) return false;
    kind = static_cast<uint16_t>(v);
  } else {
    return false;
  }
  return true;
}

bool SetU16(const std::string& v, uint16_t& out) {
  uint64_t x = 0;
  if (!ParseNumber(v, 0xFFFF, x)) return false;
  out = static_cast<uint16_t>(x);
  return true;
}

bool SetU32(const std::string& v, uint32_t& out) {
  uint64_t x = 0;
  if (!ParseNumber(v, 0xFFFFFFFFu, x)) return false;
  out = static_cast<uint32_t>(x);
  return true;
}

// Changes just the given bit and leaves flags alone when the text is not a boolean. With flags 5
// and bit 4, "no" gives 5 & 0xFB = 1.
bool SetFlag(const std::string& v, CardDef& c, uint8_t bit) {
  uint32_t b = 0;
  if (!ParseBool(v, b)) return false;
  if (b) c.flags |= bit;
  else c.flags &= static_cast<uint8_t>(~bit);
  return true;
}

// Card limits of the card record.
constexpr size_t kLabelMax = 32, kTextMax = 2050, kBackupMax = 255, kSchemaMax = 8068 - 2432 - 1;
// What the namespace-list callback can hand out, less its terminator.
constexpr size_t kNamespaceListMax = LVX_NAMESPACE_LIST_SIZE - 1;

// The caller must set c.input and the starting flags first, since several settings depend on the
// direction or add bits. Failures with a text of their own return at once; a refused value only
// clears ok and gets the common message at the end.
bool ParseCardSetting(const std::string& key, const std::string& v, CardDef& c, std::string& error) {
  bool ok = true;
  uint32_t b = 0;
  if (key == "label") {
    if (v.size() > kLabelMax) { error = "label too long"; return false; }
    c.label = v;
  } else if (key == "onsuccess") {
    // The accepted words depend on the direction, yet share codes: keep and create store 1, delete
    // and nocreate store 2. For append, bit 4 is raised as well, the same bit that append=yes
    // sets.
    if (v == "keep" && c.input) c.onSuccess = 1;
    else if (v == "delete" && c.input) c.onSuccess = 2;
    else if (v == "create" && !c.input) c.onSuccess = 1;
    else if (v == "nocreate" && !c.input) c.onSuccess = 2;
    else if (v == "ifcontent") c.onSuccess = 4;
    else if (v == "append" && !c.input) { c.onSuccess = 8; c.flags |= 4; }
    else ok = false;
  } else if (key == "rollback") { ok = ParseBool(v, c.rollback);
  } else if (key == "scope") {
    // The three words are shorthand for 1, 2 and 4; anything else must be a 16-bit number and is
    // stored as given.
    if (v == "map") c.scope = 1;
    else if (v == "burst") c.scope = 2;
    else if (v == "card") c.scope = 4;
    else ok = SetU16(v, c.scope);
  } else if (key == "integral") { ok = ParseBool(v, c.integral);
  } else if (key == "backup") { ok = ParseBool(v, c.backupOn);
  } else if (key == "backupalways") { ok = ParseBool(v, c.backupAlways);
  } else if (key == "backupinmapdir") { ok = ParseBool(v, c.backupInMapDir);
  } else if (key == "backupappend") { ok = ParseBool(v, c.backupAppend);
  } else if (key == "backupdefaultname") { ok = ParseBool(v, c.backupDefaultName);
  } else if (key == "backuptype") { ok = SetU16(v, c.backupType);
  } else if (key == "backuppath") {
    if (v.size() > kBackupMax) { error = "backup path too long"; return false; }
    c.backupPath = v;
  } else if (key == "retry") { ok = ParseBool(v, c.retryOn);
  } else if (key == "retryattempts") { ok = SetU16(v, c.retryAttempts);
  } else if (key == "retryinterval") { ok = SetU16(v, c.retryInterval);
  } else if (key == "ignorewarnings") { ok = ParseBool(v, c.ignoreWarnings);
  } else if (key == "inputsetting") { ok = SetU32(v, c.inputSetting);
  } else if (key == "validation") {
    // Parsed at 16 bits and then compared, so 256 is refused instead of wrapping to 0. The
    // narrowed value is stored even then, but ParseMap drops the card.
    uint16_t x = 0;
    ok = SetU16(v, x) && x <= 255;
    c.validation = static_cast<uint8_t>(x);
  } else if (key == "reuse") { ok = SetFlag(v, c, 2);
  } else if (key == "append") { ok = !c.input && SetFlag(v, c, 4);
  } else if (key == "update") { ok = c.input && SetFlag(v, c, 16);
  } else if (key == "schema") {
    // The limit works out at 8068 - 2432 - 1 = 5635 characters.
    if (v.size() > kSchemaMax) { error = "schema location too long"; return false; }
    c.schema = v;
  } else if (key == "type") { c.rootType = v;
  } else if (key == "namespaces") {
    if (c.input) { error = "namespaces= is a setting of output cards"; return false; }
    if (v.size() > kNamespaceListMax) { error = "namespace list too long"; return false; }
    c.namespaces = v;
  } else if (key == "db") { c.dbInfo = v;
  } else {
    error = "unknown card setting " + key;
    return false;
  }
  (void)b;
  if (!ok) error = "bad value for card setting " + key;
  return ok;
}

std::string DirOf(const std::string& path) {
  size_t p = path.rfind('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string BaseName(const std::string& path) {
  size_t p = path.rfind('/');
  std::string b = p == std::string::npos ? path : path.substr(p + 1);
  size_t d = b.rfind('.');
  if (d != std::string::npos && d > 0) b.resize(d);
  return b;
}

// Cards count from 1. Zero is refused because a step's in or out of 0 stands for no card in
// ParseMap's final check and in the run.
bool CardNumber(const std::string& s, uint16_t& n) {
  uint64_t v = 0;
  if (!ParseNumber(s, 0xFFFF, v) || v == 0) return false;
  n = static_cast<uint16_t>(v);
  return true;
}

// Splits KEY=VALUE; false for a token that is not one.
bool SplitKeyValue(const Token& t, std::string& key, std::string& value) {
  if (t.quoted) return false;
  // The first = divides, so data=a=b has the value a=b. An empty value is allowed, an empty key is
  // not.
  size_t eq = t.text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  key = t.text.substr(0, eq);
  value = t.text.substr(eq + 1);
  return true;
}

}  // namespace

// Zero is the answer for an unknown name, which is why a numeric 0 is refused too. Any other
// 16-bit number passes, not just the nine named codes: 0x8 is the same as PARSER.
uint16_t ExitCodeFromName(const std::string& name) {
  struct { const char* n; uint16_t c; } names[] = {
      {"EXIT", 1}, {"DDEQUERY", 2}, {"RUN", 3}, {"DBQUERY", 4}, {"DBLOOKUP", 5},
      {"GET", 6}, {"PUT", 7}, {"PARSER", 8}, {"FUNCTION", 9}};
  for (const auto& e : names)
    if (strcasecmp(e.n, name.c_str()) == 0) return e.c;
  uint64_t v = 0;
  if (ParseNumber(name, 0xFFFF, v) && v != 0) return static_cast<uint16_t>(v);
  return 0;
}

// Null gives an empty string. The path is joined but not normalised, so ../m keeps its dots, and
// if the working directory cannot be read the relative path comes back unchanged.
std::string AbsoluteMapPath(const char* path) {
  if (!path) return std::string();
  if (path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// Clears m first and fills it as it goes, so after a failure m holds the statements read up to
// then and must not be run. Relative file names are resolved against the directory part of
// mapPath, not the working directory.
bool ParseMap(const std::string& text, const std::string& mapPath, MapModel& m, std::string& error) {
  m = MapModel();
  m.path = mapPath;
  m.dir = DirOf(mapPath);
  m.name = BaseName(mapPath);
  int lineNo = 0;
  size_t pos = 0;
  // Captures lineNo by reference, so the message names the line current at the time of the call.
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  // The <= lets a last line without a newline, or an empty text, pass through once; setting pos to
  // size + 1 is what ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    // The number and name helpers work on C strings and would stop at a NUL, taking only the part
    // before it as the value.
    if (line.find('\0') != std::string::npos) return fail("NUL byte in map text");
    std::vector<Token> tk;
    std::string terr;
    if (!Tokenize(line, tk, terr)) return fail(terr);
    if (tk.empty()) continue;
    const std::string& kw = tk[0].text;
    const size_t n = tk.size();
    if (kw == "map") {
      if (n != 2) return fail("map NAME");
      m.name = tk[1].text;
    } else if (kw == "input" || kw == "output") {
      if (n < 4) return fail(kw + " N KIND TEXT [KEY=VALUE ...]");
      CardDef c;
      // Direction and starting flags come before the settings loop, because ParseCardSetting
      // checks the one and adds bits to the other.
      c.input = kw == "input";
      c.flags = c.input ? 1 : 0;
      if (!CardNumber(tk[1].text, c.number)) return fail("bad card number " + tk[1].text);
      if (!ParseKind(tk[2].text, c.kind)) return fail("bad card kind " + tk[2].text);
      c.text = tk[3].text;
      for (size_t i = 4; i < n; ++i) {
        std::string k, v, serr;
        if (!SplitKeyValue(tk[i], k, v)) return fail("expected KEY=VALUE, got " + tk[i].text);
        if (!ParseCardSetting(k, v, c, serr)) return fail(serr);
      }
      if (c.kind == kKindFile && !c.text.empty() && c.text[0] != '/') c.text = m.dir + "/" + c.text;
      // Measured after the directory is put in front, so a relative file name has less room than
      // its own length suggests.
      if (c.text.size() > kTextMax) return fail("card text too long");
      auto& list = c.input ? m.inputs : m.outputs;
      // Inputs and outputs are numbered separately. Refusing gaps and repeats keeps card N at
      // index N - 1, which the run relies on when it looks up a step's cards.
      if (c.number != list.size() + 1) return fail(kw + " cards must be numbered 1, 2, ... in order");
      if (list.size() >= 100) return fail("more than 100 " + kw + " cards");
      list.push_back(std::move(c));
    } else if (kw == "option") {
      if (n < 2) return fail("option KEY=VALUE ...");
      for (size_t i = 1; i < n; ++i) {
        std::string k, v, oerr;
        if (!SplitKeyValue(tk[i], k, v)) return fail("expected KEY=VALUE, got " + tk[i].text);
        OptionValue ov;
        if (!ParseOption(k, v, ov, oerr)) return fail(oerr);
        // A repeated option is not merged; both entries stay, in text order.
        m.options.push_back(std::move(ov));
      }
    } else if (kw == "types" || kw == "schema") {
      // A non-empty typeSource marks that a types or schema line was already seen, so a second one
      // of either sort fails.
      if (!m.typeSource.empty()) return fail("a map has one type tree (types or schema)");
      if (kw == "types" ? n != 2 : (n != 3 && !(n == 4 && tk[3].text == "document")))
        return fail(kw == "types" ? "types FILE" : "schema FILE ROOT [document]");
      m.schemaDocument = n == 4;
      m.typeSource = kw;
      m.typeFile = tk[1].text;
      // An empty name stays empty instead of turning into the bare directory.
      if (!m.typeFile.empty() && m.typeFile[0] != '/') m.typeFile = m.dir + "/" + m.typeFile;
      if (kw == "schema") m.schemaRoot = tk[2].text;
    } else if (kw == "parserlog") {
      if (n > 2) return fail("parserlog [FILE]");
      m.parserLog = true;
      // Without a name the log base is the map's own path. The length test comes after the
      // directory is added, so the directory counts too.
      m.parserLogBase = n == 2 ? tk[1].text : m.path;
      if (!m.parserLogBase.empty() && m.parserLogBase[0] != '/') m.parserLogBase = m.dir + "/" + m.parserLogBase;
      if (m.parserLogBase.size() >= LVX_LOG_BASE_NAME_LEN) return fail("parserlog: the name does not fit 259 characters");
    } else if (kw == "burst") {
      uint64_t v = 0;
      // Zero is refused here because the run treats burstBytes 0 as no limit on a burst.
      if (n != 2 || !ParseNumber(tk[1].text, 0xFFFFFFFFu, v) || v == 0) return fail("burst BYTES (at least 1)");
      m.burstBytes = static_cast<uint32_t>(v);
    } else {
      Step s;
      // Kept so that the check after the loop can report the step's own line.
      s.line = lineNo;
      if (kw == "copy" || kw == "transform") {
        s.kind = kw == "copy" ? StepKind::Copy : StepKind::Transform;
        if (s.kind == StepKind::Copy && n != 3) return fail("copy IN OUT");
        // The count is tested first so that tk[2] exists before it is read; the CardNumber calls
        // also store the two numbers.
        if (n < 3 || !CardNumber(tk[1].text, s.in) || !CardNumber(tk[2].text, s.out))
          return fail(kw + " IN OUT ...");
        if (s.kind == StepKind::Transform) {
          if (n == 4 && tk[3].text == "upper") s.transform = TransformKind::Upper;
          else if (n == 4 && tk[3].text == "lower") s.transform = TransformKind::Lower;
          else if (n == 6 && tk[3].text == "tr") {
            s.transform = TransformKind::Translate;
            s.from = tk[4].text;
            s.to = tk[5].text;
            // Characters pair up by position, so tr abc xyz turns b into y. The run indexes TO
            // with the position found in FROM, so a shorter TO would be read past its end. Lengths
            // count bytes, not multi-byte characters.
            if (s.from.size() != s.to.size() || s.from.empty()) return fail("tr FROM TO need the same length");
          } else {
            return fail("transform IN OUT upper|lower|tr FROM TO");
          }
        }
      } else if (kw == "write") {
        s.kind = StepKind::Write;
        if (n != 3 || !CardNumber(tk[1].text, s.out)) return fail("write OUT TEXT");
        s.text = tk[2].text;
      } else if (kw == "exit") {
        s.kind = StepKind::Exit;
        if (n < 2) return fail("exit CODE LIB [ARG [in=N] [data=TEXT] [out=M] [row=R]]");
        s.exitCode = ExitCodeFromName(tk[1].text);
        if (s.exitCode == 0) return fail("unknown exit code " + tk[1].text);
        size_t i = 2;
        // With no library token, the argument of a parser exit sits at index 2 instead of 3.
        if (s.exitCode == 8) {
          s.hasLib = false;  // the parser exit names no library
        } else {
          if (n < 3) return fail("exit CODE LIB ...");
          s.lib = tk[i++].text;
        }
        // The next token is the argument whatever it looks like, even in=1. To give settings
        // without an argument, put "" first, as in exit GET lib "" in=1 out=2.
        if (i < n) s.text = tk[i++].text;
        for (; i < n; ++i) {
          std::string k, v;
          if (!SplitKeyValue(tk[i], k, v)) return fail("expected in=N, data=TEXT, out=M or row=R");
          if (k == "in") {
            if (!CardNumber(v, s.in)) return fail("bad input number " + v);
          } else if (k == "out") {
            if (!CardNumber(v, s.out)) return fail("bad output number " + v);
          } else if (k == "data") {
            s.data = v;
            // Tells an empty data= from none at all: the first still hands the exit an input. If
            // in= is given as well, the run uses the card and ignores this text.
            s.hasData = true;
          } else if (k == "row") {
            if (!SetU16(v, s.row) || s.row >= 19) return fail("row must be below 19");
          } else {
            return fail("unknown exit setting " + k);
          }
        }
      } else if (kw == "xmlout") {
        s.kind = StepKind::XmlOut;
        if (n != 3 || !CardNumber(tk[1].text, s.out)) return fail("xmlout OUT OBJECTS");
        // The object list is stored unparsed; the run parses it when it reaches the step, so a
        // mistake in it shows up only then.
        s.text = tk[2].text;
      } else if (kw == "xmlcopy") {
        s.kind = StepKind::XmlCopy;
        if (n != 3 || !CardNumber(tk[1].text, s.in) || !CardNumber(tk[2].text, s.out)) return fail("xmlcopy IN OUT");
      } else if (kw == "objects") {
        s.kind = StepKind::Objects;
        if (n != 2 || !CardNumber(tk[1].text, s.out)) return fail("objects OUT");
      } else if (kw == "sleep") {
        s.kind = StepKind::Sleep;
        uint64_t v = 0;
        if (n != 2 || !ParseNumber(tk[1].text, 0xFFFFFFFFu, v)) return fail("sleep MS");
        s.ms = static_cast<uint32_t>(v);
      } else if (kw == "status") {
        s.kind = StepKind::Status;
        if (n != 1) return fail("status takes no arguments");
      } else if (kw == "return") {
        s.kind = StepKind::Return;
        // Code 0 is allowed and ends the steps without recording a failure or warning.
        if (n < 2 || n > 3 || !SetU16(tk[1].text, s.code)) return fail("return CODE [TEXT]");
        if (n == 3) {
          s.text = tk[2].text;
          s.hasText = true;
        }
      } else {
        return fail("unknown statement " + kw);
      }
      m.steps.push_back(std::move(s));
    }
  }
  // Done last so that a step may stand above the cards it names. As cards are numbered without
  // gaps, comparing with the list size is enough, and 0 is skipped as no card.
  for (const Step& s : m.steps) {
    lineNo = s.line;
    if (s.in && s.in > m.inputs.size()) return fail("no input card " + std::to_string(s.in));
    if (s.out && s.out > m.outputs.size()) return fail("no output card " + std::to_string(s.out));
  }
  return true;
}

}  // namespace lvx::engine
