/*
 * Builds the whole file image in memory, section by section: a zeroed header is reserved, the
 * watch records are appended behind it, and the header's next offset is filled in once the
 * section's end is known. A layout looked up by version gives the record sizes and the field
 * positions that vary. Raw patches go over each finished record, so they win over encoded values.
 * String and patch checks throw a private exception, which WriteFile turns into false and a
 * message. Requested corruptions and cuts come last, when all offsets are known.
 */
#include "platform/gslc/writer.h"

#include <algorithm>
#include <stdexcept>

namespace gslc {
namespace {

// A type of its own lets WriteFile catch just the failures raised here; others, such as running
// out of memory, pass through to its caller.
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(int line, const std::string& why) {
  throw WriteError(line ? "line " + std::to_string(line) + ": " + why : why);
}

// The field size includes the terminator: a 16-byte field takes 15 characters and refuses 16. The
// terminator itself is not written, so p must point into a record that is already zeroed.
void PutStr(uint8_t* p, size_t field, const std::string& s, int line, const char* what, uint16_t version) {
  if (s.size() >= field)
    Fail(line, std::string(what) + " is " + std::to_string(s.size()) + " characters; version " +
                   std::to_string(version) + " holds at most " + std::to_string(field - 1));
  std::memcpy(p, s.data(), s.size());
}

void ApplyRaw(uint8_t* rec, size_t recSize, const std::vector<RawPatch>& patches, const char* what,
              uint16_t version) {
  for (const RawPatch& p : patches) {
    // Width 0 marks a text patch, which covers its whole field; otherwise the width is the number
    // of bytes to store.
    size_t len = p.width ? p.width : p.fieldLen;
    // A patch may end exactly at the record's end: in a 64-byte record, offset 62 with width 2
    // fits, while width 4 is refused.
    if (p.offset + len > recSize)
      Fail(p.line, std::string("raw ") + what + ": offset " + std::to_string(p.offset) + " and " +
                       std::to_string(len) + " bytes run past the " + std::to_string(recSize) +
                       "-byte record of version " + std::to_string(version));
    uint8_t* at = rec + p.offset;
    // Narrow widths keep the low bits: 0x1234 with width 1 stores 0x34.
    if (p.width == 1) *at = static_cast<uint8_t>(p.value);
    else if (p.width == 2) gsl::PutU16(at, static_cast<uint16_t>(p.value));
    else if (p.width == 4) gsl::PutU32(at, p.value);
    else {
      // Clearing the field first keeps a short text from leaving the tail of the encoded value
      // behind it. The text must be no longer than fieldLen, the length that was checked above.
      std::memset(at, 0, p.fieldLen);
      std::memcpy(at, p.text.data(), p.text.size());
    }
  }
}

// Each encoder appends one record to out, laid out field by field.
void EncodeEvent(std::vector<uint8_t>& out, const WatchModel& wm, const gsl::VersionLayout& l, uint16_t version) {
  const gsl::Watch& w = wm.w;
  // Lay the record out in version-25 positions, then keep what the version holds.
  std::vector<uint8_t> full(gsl::kLayouts[0].et.size, 0);
  uint8_t* p = full.data();
  gsl::PutU32(p + gsl::kEtMapDelay, w.dwMapDelay);
  gsl::PutU16(p + gsl::kEtPendingExpiry, w.wPendingExpiry);
  gsl::PutU16(p + gsl::kEtPendingExpiryUnit, w.wPendingExpiryUnit);
  gsl::PutU32(p + gsl::kEtWatchFlags, w.dwWatchFlags);
  // The counts come from their own fields, not from the sizes of the card lists, so a record can
  // announce a number that differs from the cards written after it.
  gsl::PutU16(p + gsl::kEtNumInputs, w.wNumInputs);
  gsl::PutU16(p + gsl::kEtNumOutputs, w.wNumOutputs);
  gsl::PutU16(p + gsl::kEtPriority, w.wPriority);
  gsl::PutU16(p + gsl::kEtMaxInstances, w.wMaxInstances);
  PutStr(p + gsl::kEtMapFile, gsl::kPFileLen, w.szMapFile, wm.line, "map path", version);
  PutStr(p + gsl::kEtComponent, gsl::kPNameLen, w.szComponent, wm.line, "watch name", version);
  uint8_t* tt = p + gsl::kEtTimeTrigger;
  gsl::PutU32(tt + gsl::kTtOmitHours, w.tt.dwOmitHours);
  gsl::PutU32(tt + gsl::kTtSkipIfBusy, w.tt.bSkipIfBusy);
  gsl::PutU32(tt + gsl::kTtTimeOn, w.tt.bTimeOn);
  gsl::PutU32(tt + gsl::kTtTimeOptions, w.tt.dwTimeOptions);
  gsl::PutU16(tt + gsl::kTtInterval, w.tt.wInterval);
  gsl::PutU16(tt + gsl::kTtIntervalUnit, w.tt.wIntervalUnit);
  gsl::PutU16(tt + gsl::kTtAfterHours, w.tt.wAfterHours);
  gsl::PutU16(tt + gsl::kTtAfterMinutes, w.tt.wAfterMinutes);
  gsl::PutU16(tt + gsl::kTtAfterSeconds, w.tt.wAfterSeconds);
  gsl::PutU16(tt + gsl::kTtOnTheHour, w.tt.wOnTheHour);
  gsl::PutU16(tt + gsl::kTtOnTheMinute, w.tt.wOnTheMinute);
  gsl::PutU16(tt + gsl::kTtOnTheSecond, w.tt.wOnTheSecond);
  gsl::PutU16(tt + gsl::kTtOmitDays, w.tt.wOmitDays);
  gsl::PutU16(tt + gsl::kTtReserved, w.tt.wReserved);
  std::memcpy(p + gsl::kEtExeOpts, w.eo.data(), gsl::kExeOptsSize);

  size_t at = out.size();
  out.resize(at + l.et.size, 0);
  // The pointer is taken after the resize, which may move the buffer.
  uint8_t* rec = out.data() + at;
  // Options past what the version holds are dropped: a reader of that version sees them as zero.
  std::memcpy(rec, full.data(), gsl::kEtExeOpts + l.et.exeOptsLen);
  // The two pending words are not part of the copied prefix, since their place depends on the
  // version; kAbsent means the version has no room for them and the value is dropped.
  if (l.et.pendingHigh != gsl::kAbsent) gsl::PutU32(rec + l.et.pendingHigh, w.dwInitPendingHigh);
  if (l.et.pendingLow != gsl::kAbsent) gsl::PutU32(rec + l.et.pendingLow, w.dwInitPendingLow);
  ApplyRaw(rec, l.et.size, wm.eventRaw, "event", version);
}

// Writes the fields that input and output cards share. Their offsets come from the version's card
// layout, whereas the fields before them sit at fixed offsets and are written by the callers. The
// card name's limit is also taken from the layout, so it can differ between versions.
template <class Card>
void EncodeCardTail(uint8_t* p, const gsl::CardLayout& c, const Card& card, int line, uint16_t version) {
  PutStr(p + c.name, c.nameLen, card.szCardName, line, "card name", version);
  PutStr(p + c.backup, gsl::kBackupNameLen, card.szBackupName, line, "backup name", version);
  gsl::PutU32(p + c.inputSetting, card.dwInputSetting);
  gsl::PutU32(p + c.inBursts, card.bInBursts);
  gsl::PutU32(p + c.warningsFail, card.bWarningsFail);
  gsl::PutU16(p + c.scope, card.wScope);
  gsl::PutU16(p + c.backupFlags, card.wBackupFlags);
  // Version 22 has neither of the last two words; their values are dropped.
  if (c.reserved != gsl::kAbsent) gsl::PutU16(p + c.reserved, card.wReserved);
  if (c.validation != gsl::kAbsent) gsl::PutU16(p + c.validation, card.bValidation);
}

void EncodeInput(std::vector<uint8_t>& out, const gsl::InputCard& c, const CardModel& cm, const gsl::VersionLayout& l,
                 uint16_t version) {
  size_t at = out.size();
  // The zero fill supplies the string terminators and the value of any byte no field covers. The
  // pointer below stays valid because nothing grows out again before this function returns.
  out.resize(at + l.in.size, 0);
  uint8_t* p = out.data() + at;
  gsl::PutU32(p + gsl::kInRetries, c.nRetries);
  gsl::PutU32(p + gsl::kInRetryInterval, c.nRetryInterval);
  gsl::PutU32(p + gsl::kInTrigger, c.bTrigger);
  gsl::PutU32(p + gsl::kInReuseWorkFile, c.bReuseWorkFile);
  gsl::PutU32(p + gsl::kInRollback, c.dwRollback);
  gsl::PutU16(p + gsl::kInDelete, c.wDelete);
  gsl::PutU16(p + gsl::kInCardType, c.wCardType);
  EncodeCardTail(p, l.in, c, cm.line, version);
  ApplyRaw(p, l.in.size, cm.raw, "input", version);
}

void EncodeOutput(std::vector<uint8_t>& out, const gsl::OutputCard& c, const CardModel& cm, const gsl::VersionLayout& l,
                 uint16_t version) {
  size_t at = out.size();
  out.resize(at + l.out.size, 0);
  uint8_t* p = out.data() + at;
  gsl::PutU32(p + gsl::kOutRetries, c.nRetries);
  gsl::PutU32(p + gsl::kOutRetryInterval, c.nRetryInterval);
  gsl::PutU32(p + gsl::kOutAppend, c.bAppend);
  gsl::PutU32(p + gsl::kOutRollback, c.dwRollback);
  gsl::PutU16(p + gsl::kOutDelete, c.wDelete);
  gsl::PutU16(p + gsl::kOutCardType, c.wCardType);
  EncodeCardTail(p, l.out, c, cm.line, version);
  // The patches must follow the tail; applied earlier, they would be overwritten by it.
  ApplyRaw(p, l.out.size, cm.raw, "output", version);
}

}  // namespace

bool ParseCorruption(const std::string& name, Corruption& out) {
  // Names match exactly, including case, and an unknown name leaves out unchanged. A new kind
  // needs an entry here and a case in WriteFile's switch.
  static const struct {
    const char* name;
    Corruption kind;
  } kNames[] = {{"magic", Corruption::Magic},         {"version", Corruption::Version},
                {"count", Corruption::Count},         {"backward", Corruption::Backward},
                {"beyond", Corruption::Beyond},       {"truncate", Corruption::Truncate},
                {"truncate-header", Corruption::TruncateHeader}};
  for (const auto& n : kNames)
    if (name == n.name) {
      out = n.kind;
      return true;
    }
  return false;
}

bool WriteFile(const Description& d, const WriteOptions& opt, std::vector<uint8_t>& out, std::string* error) {
  out.clear();
  // Offsets are kept instead of pointers because out moves as it grows.
  std::vector<size_t> headers;       // file offset of each section header
  size_t lastRecordStart = 0, lastRecordSize = 0;
  try {
    for (const SectionModel& s : d.sections) {
      // The first version that is set wins: command line, section, whole description, then 25. The
      // tests ask whether a value is present, so a forced version 0 counts too.
      uint16_t version = opt.forceVersion ? *opt.forceVersion : s.version ? *s.version : d.version ? *d.version : 25;
      // A version no reader takes is still written (so readers can be tested), in the current layout.
      const gsl::VersionLayout* l = gsl::LayoutFor(version);
      if (!l) l = &gsl::kLayouts[0];

      size_t start = out.size();
      headers.push_back(start);
      out.resize(start + gsl::kHeaderSize, 0);
      {
        uint8_t* hdr = out.data() + start;
        std::memcpy(hdr + gsl::kHdrMagic, gsl::kMagic, gsl::kMagicLen);
        if (s.magic) {
          // A given magic replaces the whole field, so a shorter one is padded with zeros and
          // keeps nothing of the normal magic.
          std::memset(hdr + gsl::kHdrMagic, 0, gsl::kMagicLen);
          std::memcpy(hdr + gsl::kHdrMagic, s.magic->data(), s.magic->size());
        }
        gsl::PutU32(hdr + gsl::kHdrWatchCount,
                    s.watchCount ? *s.watchCount : static_cast<uint32_t>(s.watches.size()));
        gsl::PutU16(hdr + gsl::kHdrVersion, version);
        PutStr(hdr + gsl::kHdrSystemName, gsl::kPNameLen, s.name, s.line, "system name", version);
      }
      lastRecordStart = start;
      lastRecordSize = gsl::kHeaderSize;

      for (const WatchModel& wm : s.watches) {
        // The skip word stands before the event and is not counted as part of it, so a cut in the
        // middle of the last record is measured from the event's own start.
        size_t skipAt = out.size();
        out.resize(skipAt + gsl::kWatchSkip, 0);
        gsl::PutU32(out.data() + skipAt, wm.w.dwSkip);
        auto mark = [&](size_t before) {
          lastRecordStart = before;
          lastRecordSize = out.size() - before;
        };
        size_t before = out.size();
        EncodeEvent(out, wm, *l, version);
        mark(before);
        // Card values and their source details sit in two parallel lists, which must have an entry
        // for each index.
        for (size_t i = 0; i < wm.w.inputs.size(); ++i) {
          before = out.size();
          EncodeInput(out, wm.w.inputs[i], wm.inputs[i], *l, version);
          mark(before);
        }
        for (size_t i = 0; i < wm.w.outputs.size(); ++i) {
          before = out.size();
          EncodeOutput(out, wm.w.outputs[i], wm.outputs[i], *l, version);
          mark(before);
        }
      }
      // Offsets in the file are 32 bits wide, so this must come before the size is narrowed for
      // the next offset.
      if (out.size() > 0xFFFFFFFFu) Fail(s.line, "the file grows past 4 GiB");
      // The header is located again because appending records may have moved the buffer.
      uint8_t* h = out.data() + start;
      // Unless overridden, this is the end of the section and thus the start of the next one:
      // sections of 1000 and 500 bytes store 1000 and 1500.
      gsl::PutU32(h + gsl::kHdrNextOffset, s.nextOffset ? *s.nextOffset : static_cast<uint32_t>(out.size()));
      ApplyRaw(h, gsl::kHeaderSize, s.headerRaw, "header", version);
    }

    // The loop below uses the first and last header, which do not exist in an empty list.
    if (!opt.corruptions.empty() && headers.empty()) Fail(0, "--corrupt needs at least one system");
    // Cuts are only collected here and the smallest wins. The bytes stay in place until the end,
    // so the order of the options does not matter and header patches always have room.
    size_t cutTo = out.size();
    for (Corruption c : opt.corruptions) {
      uint8_t* first = out.data() + headers.front();
      uint8_t* last = out.data() + headers.back();
      switch (c) {
        case Corruption::Magic: first[gsl::kHdrMagic + gsl::kMagicLen - 1] = 'X'; break;
        case Corruption::Version: gsl::PutU16(first + gsl::kHdrVersion, 26); break;
        case Corruption::Count:
          gsl::PutU32(first + gsl::kHdrWatchCount, static_cast<uint32_t>(gsl::kMaxWatches + 1));
          break;
        case Corruption::Backward: gsl::PutU32(last + gsl::kHdrNextOffset, 0); break;
        case Corruption::Beyond:
          gsl::PutU32(last + gsl::kHdrNextOffset, static_cast<uint32_t>(out.size() + 1024));
          break;
        // A last record at 800 with 300 bytes gives a cut at 950. If the last section has no
        // watches, its header is the last record.
        case Corruption::Truncate: cutTo = std::min(cutTo, lastRecordStart + lastRecordSize / 2); break;
        case Corruption::TruncateHeader: cutTo = std::min(cutTo, headers.back() + gsl::kHeaderSize / 2); break;
      }
    }
    if (opt.truncate) {
      int64_t t = *opt.truncate;
      // Sizes refer to the full file, before any other cut. For 1000 bytes, -16 keeps 984, -2000
      // keeps none, and 1001 is an error.
      size_t want = t >= 0 ? static_cast<size_t>(t)
                           : (static_cast<size_t>(-t) > out.size() ? 0 : out.size() - static_cast<size_t>(-t));
      if (want > out.size()) Fail(0, "--truncate " + std::to_string(t) + " is beyond the file's " +
                                         std::to_string(out.size()) + " bytes");
      cutTo = std::min(cutTo, want);
    }
    out.resize(cutTo);
  } catch (const WriteError& e) {
    // out may hold a partly built file at this point, so callers should use it only after a true
    // result.
    if (error) *error = e.what();
    return false;
  }
  return true;
}

}  // namespace gslc
