/*
 * Reads a line-based text description of systems, watches and cards into a Description.
 * ParseDescription cuts the text into lines, Tokenize splits a line into tokens, and Parser::Line
 * acts on the first of them. Statements build on earlier ones: a watch goes to the latest system,
 * and cards and settings go to the latest watch, so their order in the text matters. Names and
 * numbers are checked against the size of their fields as they are read. A mistake in the text is
 * thrown as DescError from whatever depth and becomes a message at the top.
 */
#include "platform/gslc/description.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace gslc {
namespace {

// Marks a mistake in the text. ParseDescription catches only this type, so others, such as
// bad_alloc, pass through to its caller.
struct DescError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& why) { throw DescError(why); }

struct Token {
  std::string text;
  // An index into text, where quotes are already removed, and not into the line, so KeyValues can
  // split at it directly.
  size_t eq = std::string::npos;  // position of the first '=' outside quotes
};

// Splits one line into tokens: bare characters and "quoted" parts ("" is one quote) join until a blank;
// '#' at the start of a token begins a comment.
std::vector<Token> Tokenize(const std::string& line) {
  std::vector<Token> out;
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    // A "#" begins a comment only where a token would start; in a#b it is plain text.
    if (i >= n || line[i] == '#') break;
    Token t;
    while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      if (line[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) Fail("unterminated quoted text");
          if (line[i] == '"') {
            // A doubled quote stays in the text and a single one ends the quoted part. So
            // workdir="my ""new"" dir" is one token with the text workdir=my "new" dir and eq at
            // 7.
            if (i + 1 < n && line[i + 1] == '"') {
              t.text += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          t.text += line[i++];
        }
      } else {
        // Only the first bare "=" is noted. Later ones belong to the value, and a wholly quoted
        // "a=b" does not count as KEY=VALUE.
        if (line[i] == '=' && t.eq == std::string::npos) t.eq = t.text.size();
        t.text += line[i++];
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Takes decimal or 0x hex and fails above max. A leading zero does not mean octal, so "010" is 10.
// A lone "0x" is read as decimal, stops at the x and fails.
uint64_t ParseNumber(const std::string& s, uint64_t max, const std::string& what) {
  if (s.empty()) Fail(what + ": number expected");
  const char* p = s.c_str();
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
  // strtoull would accept "-1" and wrap it to a huge value, so a sign is refused before the call.
  if (s[0] == '-' || s[0] == '+') Fail(what + ": '" + s + "' is not an unsigned number");
  unsigned long long v = std::strtoull(p, &end, base);
  if (errno != 0 || *end != '\0') Fail(what + ": '" + s + "' is not a number");
  if (v > max) Fail(what + ": " + s + " is out of range (at most " + std::to_string(max) + ")");
  return v;
}
uint16_t U16(const std::string& s, const std::string& what) {
  return static_cast<uint16_t>(ParseNumber(s, 0xFFFF, what));
}
uint32_t U32(const std::string& s, const std::string& what) {
  return static_cast<uint32_t>(ParseNumber(s, 0xFFFFFFFFu, what));
}

struct Named {
  const char* name;
  uint32_t value;
};

// Tries the names first, with exact case, then a number if the text starts with a digit, so a
// value without a name can still be given. max bounds only the numbers; callers that narrow the
// result to 16 bits pass 0xFFFF.
uint32_t Symbol(const std::string& s, std::initializer_list<Named> names, uint64_t max, const std::string& what) {
  for (const Named& n : names)
    if (s == n.name) return n.value;
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') return static_cast<uint32_t>(ParseNumber(s, max, what));
  std::string list;
  for (const Named& n : names) list += std::string(list.empty() ? "" : ", ") + n.name;
  Fail(what + ": '" + s + "' is not one of " + list + " or a number");
}

uint16_t CardKind(const std::string& s) {
  // "adapter:" is 8 characters long, so "adapter:200" gives 200. A bare 200 gives the same kind
  // through Symbol.
  if (s.rfind("adapter:", 0) == 0) return U16(s.substr(8), "adapter number");
  return static_cast<uint16_t>(Symbol(s,
                                      {{"file", 0},
                                       {"echo", 4},
                                       {"db", 5},
                                       {"database", 5},
                                       {"app", 6},
                                       {"application", 6},
                                       {"map", 22},
                                       {"stream", 31}},
                                      0xFFFF, "card kind"));
}

uint16_t Scope(const std::string& s) {
  return static_cast<uint16_t>(Symbol(s, {{"map", 1}, {"burst", 2}, {"card", 4}}, 0xFFFF, "scope"));
}

// hh:mm:ss (or fewer parts, taken from the right: "mm:ss", "ss").
void ParseClock(const std::string& s, uint16_t& h, uint16_t& m, uint16_t& sec, const std::string& what) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    parts.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  // "5:30" arrives as {"5", "30"} and is filled in front to {"0", "5", "30"}: 0 hours, 5 minutes,
  // 30 seconds. An empty part, as in "5:", fails later in ParseNumber.
  if (parts.size() > 3) Fail(what + ": expected H:M:S");
  while (parts.size() < 3) parts.insert(parts.begin(), "0");
  h = U16(parts[0], what);
  m = U16(parts[1], what);
  sec = U16(parts[2], what);
}

// Empty items are kept: "a,,b" gives three, and an empty text gives one empty item. That is why
// HourMask and DayMask test for empty text before they split.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// Bit h stands for hour h, and a range includes both ends: "22-23,0" gives 0xC00001. A range
// across midnight has to be written as two items, because one that runs backwards is refused.
uint32_t HourMask(const std::string& s) {
  uint32_t mask = 0;
  if (s.empty()) return 0;
  for (const std::string& item : SplitList(s)) {
    size_t dash = item.find('-');
    uint64_t a = ParseNumber(item.substr(0, dash), 23, "omithours");
    uint64_t b = dash == std::string::npos ? a : ParseNumber(item.substr(dash + 1), 23, "omithours");
    if (b < a) Fail("omithours: range " + item + " runs backwards");
    for (uint64_t h = a; h <= b; ++h) mask |= 1u << h;
  }
  return mask;
}

// Monday is bit 0 and Sunday bit 6, so "sat,sun" gives 0x20 | 0x40 = 0x60. The names must be in
// lower case, and naming a day twice changes nothing.
uint16_t DayMask(const std::string& s) {
  static const char* kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  uint16_t mask = 0;
  if (s.empty()) return 0;
  for (const std::string& item : SplitList(s)) {
    int bit = -1;
    for (int d = 0; d < 7; ++d)
      if (item == kDays[d]) bit = d;
    if (bit < 0) Fail("omitdays: '" + item + "' is not one of mon, tue, wed, thu, fri, sat, sun");
    mask = static_cast<uint16_t>(mask | (1u << bit));
  }
  return mask;
}

// field counts the terminating NUL, so a field of 10 takes at most 9 characters. Longer text fails
// instead of being cut.
void CheckFits(const std::string& text, size_t field, const std::string& what) {
  if (text.size() >= field)
    Fail(what + " is " + std::to_string(text.size()) + " characters; at most " + std::to_string(field - 1) +
         " fit");
}

// ---- EXEOPTS fields by name -------------------------------------------------------------------------
enum class OptKind { U16, U32, Text, WorkFiles };
// Ties an option's name to its offset in the options record and to the way its value is read. The
// kind also sets how many bytes SetOption writes, so it must match the field's width or a
// neighbouring field is overwritten.
struct OptionField {
  const char* name;
  size_t offset;
  OptKind kind;
};
// A new option of an existing kind needs only a row here. Text rows must name fields of kEoPathLen
// bytes, as SetOption clears that many.
constexpr OptionField kOptions[] = {
    {"intracekind", gsl::kEoInTraceKind, OptKind::U16},
    {"outtracekind", gsl::kEoOutTraceKind, OptKind::U16},
    {"intracestart", gsl::kEoInTraceStart, OptKind::U32},
    {"intraceend", gsl::kEoInTraceEnd, OptKind::U32},
    {"warningmask", gsl::kEoWarningMask, OptKind::U32},
    {"workfiles", gsl::kEoWorkFileKind, OptKind::WorkFiles},
    {"audit", gsl::kEoAudit, OptKind::U32},
    {"auditunique", gsl::kEoAuditUnique, OptKind::U32},
    {"auditdata", gsl::kEoAuditData, OptKind::U32},
    {"auditappend", gsl::kEoAuditAppend, OptKind::U32},
    {"auditsummary", gsl::kEoAuditSummary, OptKind::U32},
    {"auditmapsettings", gsl::kEoAuditMapSettings, OptKind::U32},
    {"auditdatasettings", gsl::kEoAuditDataSettings, OptKind::U32},
    {"auditburst", gsl::kEoAuditBurst, OptKind::U32},
    {"auditinmapdir", gsl::kEoAuditInMapDir, OptKind::U32},
    {"trace", gsl::kEoTrace, OptKind::U32},
    {"traceinmapdir", gsl::kEoTraceInMapDir, OptKind::U32},
    {"auditdefaultname", gsl::kEoAuditDefaultName, OptKind::U32},
    {"traceinputs", gsl::kEoTraceInputs, OptKind::U32},
    {"traceoutputs", gsl::kEoTraceOutputs, OptKind::U32},
    {"tracesummary", gsl::kEoTraceSummary, OptKind::U32},
    {"validationstop", gsl::kEoValidationStop, OptKind::U32},
    {"validationmode", gsl::kEoValidationMode, OptKind::U32},
    {"ignorepresentation", gsl::kEoIgnorePresentation, OptKind::U32},
    {"ignoresize", gsl::kEoIgnoreSize, OptKind::U32},
    {"deleteworkfiles", gsl::kEoDeleteWorkFiles, OptKind::U32},
    {"workinmapdir", gsl::kEoWorkInMapDir, OptKind::U32},
    {"burstrestart", gsl::kEoBurstRestart, OptKind::U32},
    {"auditinmemory", gsl::kEoAuditInMemory, OptKind::U32},
    {"auditsized", gsl::kEoAuditSized, OptKind::U32},
    {"retry", gsl::kEoRetry, OptKind::U32},
    {"validation", gsl::kEoValidation, OptKind::U32},
    {"centuryswitch", gsl::kEoCenturySwitch, OptKind::U32},
    {"onewarningaction", gsl::kEoOneWarningAction, OptKind::U32},
    {"tracedefaultname", gsl::kEoTraceDefaultName, OptKind::U32},
    {"century", gsl::kEoCentury, OptKind::U16},
    {"intracecard", gsl::kEoInTraceCard, OptKind::U16},
    {"outtracecard", gsl::kEoOutTraceCard, OptKind::U16},
    {"retrycount", gsl::kEoRetryCount, OptKind::U16},
    {"retryinterval", gsl::kEoRetryInterval, OptKind::U16},
    {"pagesize", gsl::kEoPageSize, OptKind::U16},
    {"pagecount", gsl::kEoPageCount, OptKind::U16},
    {"burstrestartvalue", gsl::kEoBurstRestartValue, OptKind::U16},
    {"auditpath", gsl::kEoAuditPath, OptKind::Text},
    {"tracepath", gsl::kEoTracePath, OptKind::Text},
    {"workdir", gsl::kEoWorkDir, OptKind::Text},
    {"adaptertrace", gsl::kEoAdapterTrace, OptKind::U16},
};

// Writes one option into the bytes of w.eo, looking up the name in kOptions first and then trying
// the form by position. Setting a field again overwrites the earlier value.
void SetOption(gsl::Watch& w, const std::string& key, const std::string& value) {
  for (const OptionField& f : kOptions) {
    if (key != f.name) continue;
    uint8_t* p = w.eo.data() + f.offset;
    switch (f.kind) {
      case OptKind::U16: gsl::PutU16(p, U16(value, key)); break;
      case OptKind::U32: gsl::PutU32(p, U32(value, key)); break;
      case OptKind::WorkFiles:
        gsl::PutU32(p, Symbol(value, {{"normal", 0}, {"unique", 1}, {"memory", 2}}, 0xFFFFFFFFu, key));
        break;
      case OptKind::Text:
        CheckFits(value, gsl::kEoPathLen, key);
        // Clearing the whole field removes the tail of a longer earlier value and leaves a NUL
        // behind the new one.
        std::memset(p, 0, gsl::kEoPathLen);
        std::memcpy(p, value.data(), value.size());
        break;
    }
    return;
  }
  // Any other field of the engine's options record by position: u8@N, u16@N, u32@N.
  size_t at = key.find('@');
  if (at != std::string::npos) {
    std::string type = key.substr(0, at);
    // For u16@0x40=5 the type is u16, the offset 64 and the value 5. The limit here covers only
    // the first byte, so the end is tested too: a u32 at the record's last byte would run three
    // bytes past it.
    uint64_t off = ParseNumber(key.substr(at + 1), gsl::kExeOptsSize - 1, "option offset");
    unsigned width = type == "u8" ? 1 : type == "u16" ? 2 : type == "u32" ? 4 : 0;
    if (width == 0) Fail("option '" + key + "': type must be u8, u16 or u32");
    if (off + width > gsl::kExeOptsSize) Fail("option '" + key + "' runs past the options record");
    uint8_t* p = w.eo.data() + off;
    if (width == 1) *p = static_cast<uint8_t>(ParseNumber(value, 0xFF, key));
    if (width == 2) gsl::PutU16(p, U16(value, key));
    if (width == 4) gsl::PutU32(p, U32(value, key));
    return;
  }
  Fail("unknown option '" + key + "'");
}

struct KeyValue {
  std::string key, value;
};

// Splits at the "=" that Tokenize noted, so a value may be empty or hold further "=" signs. from
// skips the keyword and the fixed arguments before the pairs.
std::vector<KeyValue> KeyValues(const std::vector<Token>& toks, size_t from) {
  std::vector<KeyValue> out;
  for (size_t i = from; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.eq == std::string::npos) Fail("'" + t.text + "': KEY=VALUE expected");
    out.push_back({t.text.substr(0, t.eq), t.text.substr(t.eq + 1)});
  }
  return out;
}

// Applies one tokenized line at a time to the Description it refers to. Between lines it keeps
// only the line number; the current system, watch and card are simply the last elements of their
// vectors.
class Parser {
 public:
  explicit Parser(Description& d) : d_(d) {}

  void Line(const std::vector<Token>& t) {
    const std::string& kw = t[0].text;
    if (kw == "version") return Version(t);
    if (kw == "system") return System(t);
    if (kw == "watch") return NewWatch(t);
    if (kw == "raw") return Raw(t);
    if (kw == "input" || kw == "output") return Card(t, kw == "input");
    // The statements below need a watch, so it is looked up before the keyword is tested. An
    // unknown keyword ahead of the first watch is therefore reported as misplaced, not as unknown.
    WatchModel& wm = CurWatch(kw);
    gsl::Watch& w = wm.w;
    if (kw == "map") {
      Args(t, 1);
      CheckFits(t[1].text, gsl::kPFileLen, "map path");
      w.szMapFile = t[1].text;
    } else if (kw == "delay") {
      Args(t, 1);
      w.dwMapDelay = U32(t[1].text, kw);
    } else if (kw == "expiry") {
      // Number and unit are stored side by side without conversion: "expiry 2 hours" gives 2 and
      // 0.
      Args(t, 2);
      w.wPendingExpiry = U16(t[1].text, kw);
      w.wPendingExpiryUnit = static_cast<uint16_t>(
          Symbol(t[2].text, {{"hours", 0}, {"minutes", 1}, {"seconds", 2}}, 0xFFFF, "expiry unit"));
    } else if (kw == "watchflags") {
      Args(t, 1);
      w.dwWatchFlags = U32(t[1].text, kw);
    } else if (kw == "priority") {
      Args(t, 1);
      w.wPriority = U16(t[1].text, kw);
    } else if (kw == "maxinstances") {
      Args(t, 1);
      w.wMaxInstances = U16(t[1].text, kw);
    } else if (kw == "pending") {
      Args(t, 2);
      w.dwInitPendingHigh = U32(t[1].text, "pending high mark");
      w.dwInitPendingLow = U32(t[2].text, "pending low mark");
    } else if (kw == "skip") {
      Args(t, 1);
      w.dwSkip = U32(t[1].text, kw);
    } else if (kw == "time") {
      Time(w, t);
    } else if (kw == "option") {
      if (t.size() < 2) Fail("option: KEY=VALUE expected");
      for (const KeyValue& kv : KeyValues(t, 1)) SetOption(w, kv.key, kv.value);
    } else {
      Fail("unknown statement '" + kw + "'");
    }
  }

  // Sets the 16-bit card counts from the vectors. It must run after the last line, since cards can
  // be added until then.
  void Finish() {
    for (SectionModel& s : d_.sections)
      for (WatchModel& wm : s.watches) {
        if (wm.w.inputs.size() > 0xFFFF || wm.w.outputs.size() > 0xFFFF) Fail("too many cards in a watch");
        wm.w.wNumInputs = static_cast<uint16_t>(wm.w.inputs.size());
        wm.w.wNumOutputs = static_cast<uint16_t>(wm.w.outputs.size());
      }
  }

 private:
  static void Args(const std::vector<Token>& t, size_t n) {
    if (t.size() != n + 1)
      Fail("'" + t[0].text + "' takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s"));
  }

  static uint16_t VersionValue(const std::string& s) { return U16(s, "version"); }

  void Version(const std::vector<Token>& t) {
    Args(t, 1);
    if (!d_.sections.empty()) Fail("'version' must come before the first system");
    d_.version = VersionValue(t[1].text);
  }

  void System(const std::vector<Token>& t) {
    if (t.size() < 2) Fail("system: a name is expected");
    SectionModel s;
    s.line = line_;
    // Catches a forgotten name. Written in quotes, "version=1" has no eq and is accepted as a
    // name.
    if (t[1].eq != std::string::npos && t[1].text.rfind("version=", 0) == 0)
      Fail("system: the name comes first");
    CheckFits(t[1].text, gsl::kPNameLen, "system name");
    s.name = t[1].text;
    for (const KeyValue& kv : KeyValues(t, 2)) {
      if (kv.key == "version") s.version = VersionValue(kv.value);
      else if (kv.key == "watches") s.watchCount = U32(kv.value, "watches");
      else if (kv.key == "next") s.nextOffset = U32(kv.value, "next");
      else if (kv.key == "magic") {
        // Unlike the names, which keep one place for a NUL, the magic may fill its whole length.
        if (kv.value.size() > gsl::kMagicLen) Fail("magic: at most 16 characters");
        s.magic = kv.value;
      } else Fail("system: unknown setting '" + kv.key + "'");
    }
    d_.sections.push_back(std::move(s));
  }

  // The reference points into d_.sections, so it must not be kept across the adding of another
  // system.
  SectionModel& CurSection(const std::string& kw) {
    if (d_.sections.empty()) Fail("'" + kw + "' before the first 'system'");
    return d_.sections.back();
  }

  // A new system starts without watches, so settings after a system line need a new watch line
  // even if the system before had one.
  WatchModel& CurWatch(const std::string& kw) {
    SectionModel& s = CurSection(kw);
    if (s.watches.empty()) Fail("'" + kw + "' outside a watch");
    return s.watches.back();
  }

  void NewWatch(const std::vector<Token>& t) {
    Args(t, 1);
    SectionModel& s = CurSection("watch");
    WatchModel wm;
    wm.line = line_;
    CheckFits(t[1].text, gsl::kPNameLen, "watch name");
    wm.w.szComponent = t[1].text;
    s.watches.push_back(std::move(wm));
  }

  // A time line switches the trigger on by itself, and on=0 in the same line switches it off
  // again. Pairs apply from left to right, so of omithours and omithoursmask, which share a field,
  // the later wins. Other settings that the line leaves out keep their earlier values.
  void Time(gsl::Watch& w, const std::vector<Token>& t) {
    gsl::TimeTrigger& tt = w.tt;
    tt.bTimeOn = 1;
    uint32_t extra = 0;
    bool optionsGiven = false;
    uint32_t options = 0;
    for (const KeyValue& kv : KeyValues(t, 1)) {
      const std::string& k = kv.key;
      const std::string& v = kv.value;
      if (k == "on") tt.bTimeOn = U32(v, k);
      else if (k == "interval") tt.wInterval = U16(v, k);
      else if (k == "unit")
        tt.wIntervalUnit = static_cast<uint16_t>(
            Symbol(v, {{"minutes", 1}, {"hours", 2}, {"days", 3}, {"seconds", 4}}, 0xFFFF, "time unit"));
      else if (k == "after") ParseClock(v, tt.wAfterHours, tt.wAfterMinutes, tt.wAfterSeconds, k);
      else if (k == "onthe") ParseClock(v, tt.wOnTheHour, tt.wOnTheMinute, tt.wOnTheSecond, k);
      else if (k == "omithours") tt.dwOmitHours = HourMask(v);
      else if (k == "omithoursmask") tt.dwOmitHours = U32(v, k);
      else if (k == "omitdays") tt.wOmitDays = DayMask(v);
      else if (k == "omitdaysmask") tt.wOmitDays = U16(v, k);
      else if (k == "skipifbusy") tt.bSkipIfBusy = U32(v, k);
      else if (k == "once") extra |= U32(v, k) ? gsl::kTimeOnceOnly : 0;
      else if (k == "allornone") extra |= U32(v, k) ? gsl::kTimeAllOrNone : 0;
      else if (k == "options") {
        options = U32(v, k);
        optionsGiven = true;
      } else if (k == "reserved") tt.wReserved = U16(v, k);
      else Fail("time: unknown setting '" + k + "'");
    }
    // once and allornone are gathered apart and added last, so they hold wherever options stands
    // in the line: once=1 options=0x10 gives 0x10 | kTimeOnceOnly. once=0 adds nothing and clears
    // nothing.
    tt.dwTimeOptions = (optionsGiven ? options : tt.dwTimeOptions) | extra;
  }

  // The card is added only after its settings have been read, so a bad one leaves no half-made
  // card. The record in wm.w and its CardModel are pushed together, which keeps the same index for
  // a card in both lists.
  void Card(const std::vector<Token>& t, bool input) {
    if (t.size() < 3) Fail(t[0].text + ": KIND and NAME expected");
    WatchModel& wm = CurWatch(t[0].text);
    uint16_t kind = CardKind(t[1].text);
    const std::string& name = t[2].text;
    CheckFits(name, gsl::kCardNameLenNew, "card name");
    CardModel cm;
    cm.line = line_;
    // The two card types have these field names in common, so one generic lambda serves both.
    // False means the key is not shared, and the caller then tries the keys of its own direction.
    auto common = [&](auto& c, const KeyValue& kv) -> bool {
      const std::string& k = kv.key;
      const std::string& v = kv.value;
      if (k == "retries") c.nRetries = U32(v, k);
      else if (k == "retryinterval") c.nRetryInterval = U32(v, k);
      else if (k == "rollback") c.dwRollback = U32(v, k);
      else if (k == "backup") {
        CheckFits(v, gsl::kBackupNameLen, "backup name");
        c.szBackupName = v;
      } else if (k == "setting") c.dwInputSetting = U32(v, k);
      else if (k == "bursts") c.bInBursts = U32(v, k);
      else if (k == "warningsfail") c.bWarningsFail = U32(v, k);
      else if (k == "scope") c.wScope = Scope(v);
      else if (k == "backupflags") c.wBackupFlags = U16(v, k);
      else if (k == "reserved") c.wReserved = U16(v, k);
      else if (k == "validation") c.bValidation = U16(v, k);
      else return false;
      return true;
    };
    if (input) {
      gsl::InputCard c;
      c.wCardType = kind;
      c.szCardName = name;
      for (const KeyValue& kv : KeyValues(t, 3)) {
        if (common(c, kv)) continue;
        if (kv.key == "trigger") c.bTrigger = U32(kv.value, kv.key);
        else if (kv.key == "reuse") c.bReuseWorkFile = U32(kv.value, kv.key);
        else if (kv.key == "delete")
          c.wDelete = static_cast<uint16_t>(
              Symbol(kv.value, {{"keep", 0}, {"delete", 1}, {"ifempty", 2}}, 0xFFFF, "input delete"));
        else Fail("input: unknown setting '" + kv.key + "'");
      }
      wm.w.inputs.push_back(std::move(c));
      wm.inputs.push_back(std::move(cm));
    } else {
      gsl::OutputCard c;
      c.wCardType = kind;
      c.szCardName = name;
      for (const KeyValue& kv : KeyValues(t, 3)) {
        if (common(c, kv)) continue;
        // The names for delete differ by direction: 1 is "nocreate" for an output but "delete" for
        // an input.
        if (kv.key == "append") c.bAppend = U32(kv.value, kv.key);
        else if (kv.key == "delete")
          c.wDelete = static_cast<uint16_t>(Symbol(
              kv.value, {{"create", 0}, {"nocreate", 1}, {"ifcontent", 2}}, 0xFFFF, "output delete"));
        else Fail("output: unknown setting '" + kv.key + "'");
      }
      wm.w.outputs.push_back(std::move(c));
      wm.outputs.push_back(std::move(cm));
    }
  }

  // raw header|event|input|output OFFSET u8|u16|u32 VALUE
  // raw header|event|input|output OFFSET str LEN TEXT
  void Raw(const std::vector<Token>& t) {
    if (t.size() < 5) Fail("raw: RECORD OFFSET TYPE VALUE expected");
    const std::string& rec = t[1].text;
    RawPatch p;
    p.line = line_;
    p.offset = ParseNumber(t[2].text, 0xFFFFFF, "raw offset");
    const std::string& type = t[3].text;
    if (type == "str") {
      if (t.size() != 6) Fail("raw str: LEN and TEXT expected");
      p.fieldLen = ParseNumber(t[4].text, 0xFFFF, "raw length");
      p.text = t[5].text;
      // The text may fill its field to the last byte, with no place kept for a NUL.
      if (p.text.size() > p.fieldLen) Fail("raw str: text longer than its field");
    } else {
      if (t.size() != 5) Fail("raw: RECORD OFFSET TYPE VALUE expected");
      p.width = type == "u8" ? 1 : type == "u16" ? 2 : type == "u32" ? 4 : 0;
      if (p.width == 0) Fail("raw: type must be u8, u16, u32 or str");
      // The largest value is 255 for width 1 and 65535 for width 2. Width 4 is set apart because
      // shifting a 32-bit 1 by 32 places is undefined.
      p.value = static_cast<uint32_t>(
          ParseNumber(t[4].text, p.width == 4 ? 0xFFFFFFFFu : (1u << (8 * p.width)) - 1, "raw value"));
    }
    // The patch is only recorded here, in the order of the text. A header patch needs a system and
    // the others a watch; input and output patches go to the last card of that direction, so the
    // line must follow its card.
    if (rec == "header") {
      CurSection("raw").headerRaw.push_back(p);
    } else if (rec == "event") {
      CurWatch("raw").eventRaw.push_back(p);
    } else if (rec == "input" || rec == "output") {
      WatchModel& wm = CurWatch("raw");
      std::vector<CardModel>& cards = rec == "input" ? wm.inputs : wm.outputs;
      if (cards.empty()) Fail("raw " + rec + ": the watch has no " + rec + " card yet");
      cards.back().raw.push_back(p);
    } else {
      Fail("raw: record must be header, event, input or output");
    }
  }

 public:
  // The number of the line being read, from 1, set by ParseDescription and copied into each model
  // and patch. 0 gives a message without a line number, as for errors from Finish.
  int line_ = 0;

 private:
  Description& d_;
};

}  // namespace

// Empties out first. On false, out keeps what was read up to the failure and error, unless null,
// gets the reason; on success error is not touched.
bool ParseDescription(const std::string& text, Description& out, std::string* error) {
  out = Description{};
  Parser p(out);
  size_t start = 0;
  try {
    // With <=, an empty text or one that ends in a newline yields a last empty line, which gives
    // no tokens and does no harm.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      ++p.line_;
      std::vector<Token> toks = Tokenize(line);
      if (!toks.empty()) p.Line(toks);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    p.line_ = 0;
    p.Finish();
  } catch (const DescError& e) {
    if (error) *error = (p.line_ ? "line " + std::to_string(p.line_) + ": " : std::string()) + e.what();
    return false;
  }
  return true;
}

}  // namespace gslc
