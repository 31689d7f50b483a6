// Compiled system file (*.gsl): byte layout of every version (22 to 25) and a strict reader.
//
// A file is a chain of sections: a 128-byte header, then the section's watches. A watch is 4 skipped
// bytes, one EVENT_TRIGGER record, wNumInputs MAPINPUTCARDS and wNumOutputs MAPOUTPUTCARDS records.
// Everything is little-endian, strings are NUL-terminated inside their fields, no padding anywhere.
//
// Header-only on purpose: the launcher's reader, gslc and the tests share these constants without
// linking anything. Offsets are byte offsets inside the record as it stands in the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gsl {

// ---- Section header -------------------------------------------------------------------------------
inline constexpr char kMagic[] = "GALVORIA___LFH__";  // 16 characters, stored without terminator
inline constexpr size_t kMagicLen = 16;
inline constexpr size_t kHeaderSize = 128;
inline constexpr size_t kHdrMagic = 0;           // char[16]
inline constexpr size_t kHdrWatchCount = 16;     // u32
inline constexpr size_t kHdrNextOffset = 20;     // u32, absolute; the last section's equals the file size
inline constexpr size_t kHdrVersion = 24;        // u16
inline constexpr size_t kHdrSystemName = 26;     // PNAME
inline constexpr size_t kHdrReserved = 60;       // 68 bytes, not read
inline constexpr size_t kHdrReservedLen = 68;
inline constexpr size_t kWatchSkip = 4;          // bytes before each EVENT_TRIGGER, skipped by readers

inline constexpr size_t kPNameLen = 34;          // PNAME
inline constexpr size_t kPFileLen = 262;         // PFILE
inline constexpr size_t kMaxWatches = 5000;      // size of the launcher's watch table

inline constexpr uint16_t kOldestVersion = 22;
inline constexpr uint16_t kCurrentVersion = 25;

// ---- EVENT_TRIGGER (offsets 0..1347 are the same in every version) ---------------------------------
inline constexpr size_t kEtInputCardsWord = 0;   // u32, ignored in the file
inline constexpr size_t kEtOutputCardsWord = 16; // u32, ignored in the file
inline constexpr size_t kEtMapRetries = 32;      // u32, ignored in the file
inline constexpr size_t kEtMapRetryInterval = 36;// u32, ignored in the file
inline constexpr size_t kEtMapDelay = 40;        // u32 ms
inline constexpr size_t kEtPendingExpiry = 44;   // u16
inline constexpr size_t kEtPendingExpiryUnit = 46; // u16: 0 hours, 1 minutes, else seconds
inline constexpr size_t kEtWatchFlags = 48;      // u32
inline constexpr size_t kEtNumInputs = 52;       // u16
inline constexpr size_t kEtNumOutputs = 54;      // u16
inline constexpr size_t kEtPriority = 56;        // u16, 1..5
inline constexpr size_t kEtReserved58 = 58;      // u16
inline constexpr size_t kEtMaxInstances = 60;    // u16
inline constexpr size_t kEtReserved62 = 62;      // u16
inline constexpr size_t kEtMapFile = 64;         // PFILE
inline constexpr size_t kEtComponent = 326;      // PNAME
inline constexpr size_t kEtTimeTrigger = 360;    // TIME_TRIGGER, 36 bytes
inline constexpr size_t kEtExeOpts = 396;        // EXEOPTS (1224 bytes in version 25, shorter before)
inline constexpr size_t kExeOptsSize = 1224;

// Bytes of EVENT_TRIGGER that the version-24 and older converters clear (version-25 positions).
inline constexpr size_t kEtClearedU8a = 1348;
inline constexpr size_t kEtClearedU16a = 1612;
inline constexpr size_t kEtClearedU16b = 1614;
inline constexpr size_t kEtClearedU8b = 1616;

// ---- TIME_TRIGGER (36 bytes, offsets inside it) -----------------------------------------------------
inline constexpr size_t kTimeTriggerSize = 36;
inline constexpr size_t kTtOmitHours = 0;        // u32, bit h: no run in hour h
inline constexpr size_t kTtSkipIfBusy = 4;       // u32
inline constexpr size_t kTtTimeOn = 8;           // u32
inline constexpr size_t kTtTimeOptions = 12;     // u32: 0x1 once only, 0x10 all-or-none
inline constexpr size_t kTtInterval = 16;        // u16
inline constexpr size_t kTtIntervalUnit = 18;    // u16: 1 minutes, 2 hours, 3 days, 4 seconds
inline constexpr size_t kTtAfterHours = 20;      // u16
inline constexpr size_t kTtAfterMinutes = 22;    // u16
inline constexpr size_t kTtAfterSeconds = 24;    // u16
inline constexpr size_t kTtOnTheHour = 26;       // u16
inline constexpr size_t kTtOnTheMinute = 28;     // u16
inline constexpr size_t kTtOnTheSecond = 30;     // u16
inline constexpr size_t kTtOmitDays = 32;        // u16: bit 0 Monday .. bit 6 Sunday
inline constexpr size_t kTtReserved = 34;        // u16
inline constexpr uint32_t kTimeOnceOnly = 0x1;
inline constexpr uint32_t kTimeAllOrNone = 0x10;

// ---- EXEOPTS fields the launcher reads (offsets inside EXEOPTS; add kEtExeOpts for the record) ---
inline constexpr size_t kEoInTraceKind = 0;      // u16: 2 one card, 3 a range
inline constexpr size_t kEoOutTraceKind = 2;     // u16
inline constexpr size_t kEoInTraceStart = 4;     // u32
inline constexpr size_t kEoInTraceEnd = 8;       // u32
inline constexpr size_t kEoWarningMask = 12;     // u32
inline constexpr size_t kEoWorkFileKind = 16;    // u32: 0 normal, 1 unique, 2 in memory
inline constexpr size_t kEoAudit = 20;
inline constexpr size_t kEoAuditUnique = 24;
inline constexpr size_t kEoAuditData = 28;
inline constexpr size_t kEoAuditAppend = 32;
inline constexpr size_t kEoAuditSummary = 36;
inline constexpr size_t kEoAuditMapSettings = 40;
inline constexpr size_t kEoAuditDataSettings = 44;
inline constexpr size_t kEoAuditBurst = 48;
inline constexpr size_t kEoAuditInMapDir = 52;
inline constexpr size_t kEoTrace = 56;
inline constexpr size_t kEoTraceInMapDir = 60;
inline constexpr size_t kEoAuditDefaultName = 64;
inline constexpr size_t kEoTraceInputs = 72;
inline constexpr size_t kEoTraceOutputs = 76;
inline constexpr size_t kEoTraceSummary = 80;
inline constexpr size_t kEoValidationStop = 84;
inline constexpr size_t kEoValidationMode = 88;
inline constexpr size_t kEoIgnorePresentation = 92;
inline constexpr size_t kEoIgnoreSize = 96;
inline constexpr size_t kEoDeleteWorkFiles = 100;
inline constexpr size_t kEoWorkInMapDir = 104;
inline constexpr size_t kEoBurstRestart = 108;
inline constexpr size_t kEoAuditInMemory = 112;
inline constexpr size_t kEoAuditSized = 116;
inline constexpr size_t kEoRetry = 120;          // map retry switch
inline constexpr size_t kEoValidation = 124;
inline constexpr size_t kEoCenturySwitch = 128;
inline constexpr size_t kEoOneWarningAction = 132;
inline constexpr size_t kEoTraceDefaultName = 140;
inline constexpr size_t kEoCentury = 144;        // u16
inline constexpr size_t kEoInTraceCard = 146;    // u16
inline constexpr size_t kEoOutTraceCard = 148;   // u16
inline constexpr size_t kEoRetryCount = 150;     // u16 (EVENT_TRIGGER 546)
inline constexpr size_t kEoRetryInterval = 152;  // u16 (EVENT_TRIGGER 548)
inline constexpr size_t kEoPageSize = 154;       // u16 KiB
inline constexpr size_t kEoPageCount = 156;      // u16
inline constexpr size_t kEoBurstRestartValue = 158; // u16
inline constexpr size_t kEoAuditPath = 160;      // char[264]
inline constexpr size_t kEoTracePath = 424;      // char[264]
inline constexpr size_t kEoWorkDir = 688;        // char[264]
inline constexpr size_t kEoPathLen = 264;
inline constexpr size_t kEoAdapterTrace = 1216;  // u16

// ---- Card records: per-version layouts --------------------------------------------------------------
inline constexpr size_t kCardNameLenNew = 2050;  // versions 24, 25
inline constexpr size_t kCardNameLenOld = 262;   // versions 22, 23
inline constexpr size_t kBackupNameLen = 262;

// Card fields 0..23 (inputs) and 0..19 (outputs) have the same place in every version.
inline constexpr size_t kInRetries = 0, kInRetryInterval = 4, kInTrigger = 8, kInReuseWorkFile = 12,
                        kInRollback = 16, kInDelete = 20, kInCardType = 22, kInCardName = 24;
inline constexpr size_t kOutRetries = 0, kOutRetryInterval = 4, kOutAppend = 8, kOutRollback = 12,
                        kOutDelete = 16, kOutCardType = 18, kOutCardName = 20;

// Where the version-dependent card fields lie; kAbsent marks a field the version does not have.
inline constexpr size_t kAbsent = static_cast<size_t>(-1);

struct CardLayout {
  size_t size;
  size_t name, nameLen, backup;          // backup length is always kBackupNameLen
  size_t inputSetting, inBursts, warningsFail;
  size_t scope, backupFlags, reserved, validation;
};

struct EventLayout {
  size_t size;
  size_t exeOptsLen;                     // bytes of EXEOPTS present (from kEtExeOpts)
  size_t pendingHigh, pendingLow;        // kAbsent in version 22
};

struct VersionLayout {
  uint16_t version;
  EventLayout et;
  CardLayout in;
  CardLayout out;
};

inline constexpr VersionLayout kLayouts[] = {
    {25, {1628, 1224, 1620, 1624},
     {2620, 24, kCardNameLenNew, 2074, 2336, 2340, 2344, 2348, 2350, 2352, 2354},
     {2616, 20, kCardNameLenNew, 2070, 2332, 2336, 2340, 2344, 2346, 2348, 2350}},
    {24, {1624, 1220, 1616, 1620},
     {2356, 24, kCardNameLenNew, 2074, 2336, 2340, 2344, 2348, 2350, 2352, 2354},
     {2352, 20, kCardNameLenNew, 2070, 2332, 2336, 2340, 2344, 2346, 2348, 2350}},
    {23, {1356, 952, 1348, 1352},
     {568, 24, kCardNameLenOld, 286, 548, 552, 556, 560, 562, 564, 566},
     {564, 20, kCardNameLenOld, 282, 544, 548, 552, 556, 558, 560, 562}},
    {22, {1348, 952, kAbsent, kAbsent},
     {564, 24, kCardNameLenOld, 286, 548, 552, 556, 560, 562, kAbsent, kAbsent},
     {560, 20, kCardNameLenOld, 282, 544, 548, 552, 556, 558, kAbsent, kAbsent}},
};

// Layout of a version, or nullptr for a version no reader takes.
inline const VersionLayout* LayoutFor(uint16_t version) {
  for (const VersionLayout& l : kLayouts)
    if (l.version == version) return &l;
  return nullptr;
}

static_assert(kHdrReserved + kHdrReservedLen == kHeaderSize);
static_assert(kHdrSystemName + kPNameLen == kHdrReserved);
static_assert(kEtMapFile + kPFileLen == kEtComponent);
static_assert(kEtComponent + kPNameLen == kEtTimeTrigger);
static_assert(kEtTimeTrigger + kTimeTriggerSize == kEtExeOpts);
static_assert(kEtExeOpts + kExeOptsSize == 1620);
static_assert(kEoWorkDir + kEoPathLen == 952);            // the old EXEOPTS ends after the work directory
static_assert(kLayouts[0].in.backup + kBackupNameLen == kLayouts[0].in.inputSetting);
static_assert(kLayouts[0].out.backup + kBackupNameLen == kLayouts[0].out.inputSetting);
static_assert(kLayouts[2].in.backup + kBackupNameLen == kLayouts[2].in.inputSetting);
static_assert(kLayouts[2].out.backup + kBackupNameLen == kLayouts[2].out.inputSetting);
static_assert(kLayouts[0].in.name + kCardNameLenNew == kLayouts[0].in.backup);
static_assert(kLayouts[2].in.name + kCardNameLenOld == kLayouts[2].in.backup);

// ---- Little-endian field access -------------------------------------------------------------------
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// A string field: up to the first NUL, or the whole field when it holds none.
inline std::string GetStr(const uint8_t* p, size_t len) {
  size_t n = 0;
  while (n < len && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// ---- Decoded records (version-independent; fields a version lacks read as 0) ----------------------
struct TimeTrigger {
  uint32_t dwOmitHours = 0, bSkipIfBusy = 0, bTimeOn = 0, dwTimeOptions = 0;
  uint16_t wInterval = 0, wIntervalUnit = 0, wAfterHours = 0, wAfterMinutes = 0, wAfterSeconds = 0;
  uint16_t wOnTheHour = 0, wOnTheMinute = 0, wOnTheSecond = 0, wOmitDays = 0, wReserved = 0;
};

struct InputCard {
  uint32_t nRetries = 0, nRetryInterval = 0, bTrigger = 0, bReuseWorkFile = 0, dwRollback = 0;
  uint16_t wDelete = 0, wCardType = 0;
  std::string szCardName, szBackupName;
  uint32_t dwInputSetting = 0, bInBursts = 0, bWarningsFail = 0;
  uint16_t wScope = 0, wBackupFlags = 0, wReserved = 0, bValidation = 0;
  std::vector<uint8_t> raw;  // the record's bytes as they stand in the file
};

struct OutputCard {
  uint32_t nRetries = 0, nRetryInterval = 0, bAppend = 0, dwRollback = 0;
  uint16_t wDelete = 0, wCardType = 0;
  std::string szCardName, szBackupName;
  uint32_t dwInputSetting = 0, bInBursts = 0, bWarningsFail = 0;
  uint16_t wScope = 0, wBackupFlags = 0, wReserved = 0, bValidation = 0;
  std::vector<uint8_t> raw;
};

struct Watch {
  uint64_t offset = 0;        // file offset of the 4 skipped bytes
  uint32_t dwSkip = 0;        // the skipped word
  uint32_t dwMapDelay = 0;
  uint16_t wPendingExpiry = 0, wPendingExpiryUnit = 0;
  uint32_t dwWatchFlags = 0;
  uint16_t wNumInputs = 0, wNumOutputs = 0, wPriority = 0, wMaxInstances = 0;
  std::string szMapFile, szComponent;
  TimeTrigger tt;
  std::array<uint8_t, kExeOptsSize> eo{};  // version-25 positions; bytes a version lacks are 0
  uint32_t dwInitPendingHigh = 0, dwInitPendingLow = 0;
  std::vector<uint8_t> raw;   // the EVENT_TRIGGER bytes as they stand in the file
  std::vector<InputCard> inputs;
  std::vector<OutputCard> outputs;

  uint16_t EoU16(size_t off) const { return GetU16(eo.data() + off); }
  uint32_t EoU32(size_t off) const { return GetU32(eo.data() + off); }
  std::string EoStr(size_t off) const { return GetStr(eo.data() + off, kEoPathLen); }
};

struct Section {
  uint64_t offset = 0;
  std::string magic;          // the 16 bytes as read
  uint32_t dwWatchCount = 0;
  uint32_t dwNextOffset = 0;
  uint16_t wVersion = 0;
  std::string szSystem;
  std::array<uint8_t, kHdrReservedLen> reserved{};
  std::vector<Watch> watches;
};

struct File {
  std::vector<Section> sections;
  size_t WatchCount() const {
    size_t n = 0;
    for (const Section& s : sections) n += s.watches.size();
    return n;
  }
};

// ---- Decoding one record of a given layout ----------------------------------------------------------
inline TimeTrigger DecodeTimeTrigger(const uint8_t* p) {
  TimeTrigger t;
  t.dwOmitHours = GetU32(p + kTtOmitHours);
  t.bSkipIfBusy = GetU32(p + kTtSkipIfBusy);
  t.bTimeOn = GetU32(p + kTtTimeOn);
  t.dwTimeOptions = GetU32(p + kTtTimeOptions);
  t.wInterval = GetU16(p + kTtInterval);
  t.wIntervalUnit = GetU16(p + kTtIntervalUnit);
  t.wAfterHours = GetU16(p + kTtAfterHours);
  t.wAfterMinutes = GetU16(p + kTtAfterMinutes);
  t.wAfterSeconds = GetU16(p + kTtAfterSeconds);
  t.wOnTheHour = GetU16(p + kTtOnTheHour);
  t.wOnTheMinute = GetU16(p + kTtOnTheMinute);
  t.wOnTheSecond = GetU16(p + kTtOnTheSecond);
  t.wOmitDays = GetU16(p + kTtOmitDays);
  t.wReserved = GetU16(p + kTtReserved);
  return t;
}

// p holds l.et.size bytes.
inline Watch DecodeEventTrigger(const uint8_t* p, const VersionLayout& l) {
  Watch w;
  w.dwMapDelay = GetU32(p + kEtMapDelay);
  w.wPendingExpiry = GetU16(p + kEtPendingExpiry);
  w.wPendingExpiryUnit = GetU16(p + kEtPendingExpiryUnit);
  w.dwWatchFlags = GetU32(p + kEtWatchFlags);
  w.wNumInputs = GetU16(p + kEtNumInputs);
  w.wNumOutputs = GetU16(p + kEtNumOutputs);
  w.wPriority = GetU16(p + kEtPriority);
  w.wMaxInstances = GetU16(p + kEtMaxInstances);
  w.szMapFile = GetStr(p + kEtMapFile, kPFileLen);
  w.szComponent = GetStr(p + kEtComponent, kPNameLen);
  w.tt = DecodeTimeTrigger(p + kEtTimeTrigger);
  std::memcpy(w.eo.data(), p + kEtExeOpts, l.et.exeOptsLen);
  if (l.et.pendingHigh != kAbsent) w.dwInitPendingHigh = GetU32(p + l.et.pendingHigh);
  if (l.et.pendingLow != kAbsent) w.dwInitPendingLow = GetU32(p + l.et.pendingLow);
  w.raw.assign(p, p + l.et.size);
  return w;
}

template <class Card>
inline void DecodeCardTail(const uint8_t* p, const CardLayout& c, Card& card) {
  card.szCardName = GetStr(p + c.name, c.nameLen);
  card.szBackupName = GetStr(p + c.backup, kBackupNameLen);
  card.dwInputSetting = GetU32(p + c.inputSetting);
  card.bInBursts = GetU32(p + c.inBursts);
  card.bWarningsFail = GetU32(p + c.warningsFail);
  card.wScope = GetU16(p + c.scope);
  card.wBackupFlags = GetU16(p + c.backupFlags);
  if (c.reserved != kAbsent) card.wReserved = GetU16(p + c.reserved);
  if (c.validation != kAbsent) card.bValidation = GetU16(p + c.validation);
  card.raw.assign(p, p + c.size);
}

inline InputCard DecodeInputCard(const uint8_t* p, const VersionLayout& l) {
  InputCard c;
  c.nRetries = GetU32(p + kInRetries);
  c.nRetryInterval = GetU32(p + kInRetryInterval);
  c.bTrigger = GetU32(p + kInTrigger);
  c.bReuseWorkFile = GetU32(p + kInReuseWorkFile);
  c.dwRollback = GetU32(p + kInRollback);
  c.wDelete = GetU16(p + kInDelete);
  c.wCardType = GetU16(p + kInCardType);
  DecodeCardTail(p, l.in, c);
  return c;
}

inline OutputCard DecodeOutputCard(const uint8_t* p, const VersionLayout& l) {
  OutputCard c;
  c.nRetries = GetU32(p + kOutRetries);
  c.nRetryInterval = GetU32(p + kOutRetryInterval);
  c.bAppend = GetU32(p + kOutAppend);
  c.dwRollback = GetU32(p + kOutRollback);
  c.wDelete = GetU16(p + kOutDelete);
  c.wCardType = GetU16(p + kOutCardType);
  DecodeCardTail(p, l.out, c);
  return c;
}

// ---- Whole-file reader --------------------------------------------------------------------------------
// Strict: every section must lie wholly inside the file, carry the magic and a known version, and its
// next-section offset must point forward to exactly the end of its own watches or further. Gives false
// with a reason in *error on the first fault. An empty file is valid and has no sections.
inline bool Parse(const uint8_t* data, size_t size, File& out, std::string* error) {
  auto fail = [&](uint64_t at, const std::string& why) {
    if (error) *error = "offset " + std::to_string(at) + ": " + why;
    return false;
  };
  out.sections.clear();
  size_t total = 0;
  uint64_t pos = 0;
  while (pos != size) {
    if (pos > size || size - pos < kHeaderSize) return fail(pos, "truncated section header");
    const uint8_t* h = data + pos;
    Section s;
    s.offset = pos;
    s.magic.assign(reinterpret_cast<const char*>(h + kHdrMagic), kMagicLen);
    s.dwWatchCount = GetU32(h + kHdrWatchCount);
    s.dwNextOffset = GetU32(h + kHdrNextOffset);
    s.wVersion = GetU16(h + kHdrVersion);
    s.szSystem = GetStr(h + kHdrSystemName, kPNameLen);
    std::memcpy(s.reserved.data(), h + kHdrReserved, kHdrReservedLen);
    if (s.magic != std::string(kMagic, kMagicLen)) return fail(pos, "bad magic");
    const VersionLayout* l = LayoutFor(s.wVersion);
    if (!l) return fail(pos, "unknown version " + std::to_string(s.wVersion));
    if (s.dwNextOffset <= pos) return fail(pos, "next-section offset does not lead forward");
    if (s.dwNextOffset > size) return fail(pos, "next-section offset beyond the end of the file");
    if (s.dwWatchCount > kMaxWatches || total + s.dwWatchCount > kMaxWatches)
      return fail(pos, "more than " + std::to_string(kMaxWatches) + " watches");
    uint64_t at = pos + kHeaderSize;
    for (uint32_t i = 0; i < s.dwWatchCount; ++i) {
      if (s.dwNextOffset - at < kWatchSkip + l->et.size) return fail(at, "truncated watch record");
      Watch w = DecodeEventTrigger(data + at + kWatchSkip, *l);
      w.offset = at;
      w.dwSkip = GetU32(data + at);
      at += kWatchSkip + l->et.size;
      for (uint16_t c = 0; c < w.wNumInputs; ++c) {
        if (s.dwNextOffset - at < l->in.size) return fail(at, "truncated input card record");
        w.inputs.push_back(DecodeInputCard(data + at, *l));
        at += l->in.size;
      }
      for (uint16_t c = 0; c < w.wNumOutputs; ++c) {
        if (s.dwNextOffset - at < l->out.size) return fail(at, "truncated output card record");
        w.outputs.push_back(DecodeOutputCard(data + at, *l));
        at += l->out.size;
      }
      s.watches.push_back(std::move(w));
    }
    if (at != s.dwNextOffset) return fail(pos, "next-section offset does not follow the section's watches");
    total += s.dwWatchCount;
    pos = s.dwNextOffset;
    out.sections.push_back(std::move(s));
  }
  return true;
}

inline bool Parse(const std::vector<uint8_t>& bytes, File& out, std::string* error) {
  return Parse(bytes.data(), bytes.size(), out, error);
}

}  // namespace gsl
