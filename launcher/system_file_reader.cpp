// Reader of the compiled system files (see system_file_reader.h).
#include "launcher/system_file_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "launcher/dir_scan.h"
#include "core/launcher_globals.h"
#include "core/launcher_settings.h"
#include "core/report_log.h"
#include "launcher/startup_steps.h"
#include "core/trace_log.h"
#include "core/watch_table.h"
#include "platform/alias/resource_alias.h"
#include "platform/qpi/allocator.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"

extern "C" int LLogCfg(EVENT_TRIGGER *et, const char *systemFile, const char *systemName, uint32_t watch)
    __attribute__((weak));

namespace {

// Exactly 16 characters with no terminating zero, so it is compared with memcmp and must not be
// handed to a string function.
constexpr char kMagic[16] = {'G', 'A', 'L', 'V', 'O', 'R', 'I', 'A', '_', '_', '_', 'L', 'F', 'H', '_', '_'};
constexpr size_t kHeaderSize = 128;
constexpr size_t kWatchSkip = 4;
constexpr size_t kEtFileSizeV25 = 1628; // the in-memory record may carry alignment padding after it
constexpr size_t kOldFieldsEnd = 1348;  // bytes every version shares at the start of EVENT_TRIGGER
constexpr size_t kEoLocationMaskLen = 261;

// Version 25 cards are copied from the file byte for byte, so the in-memory sizes must equal the
// file sizes. processGslFile also recognises that version by comparing the layout size with these
// sizeof values.
static_assert(sizeof(MAPINPUTCARDS) == 2620 && sizeof(MAPOUTPUTCARDS) == 2616, "card records");
static_assert(sizeof(EVENT_TRIGGER) >= kEtFileSizeV25, "EVENT_TRIGGER");

// Advances only when a watch is accepted. A refused watch leaves it alone, so the next one read
// takes the same slot in both the watch array and ttr.
uint32_t dwCurPet = 0; // index of the next watch

// Sizes in the file of one watch record, one input card and one output card. They also select the
// converter later on, since the version number itself is not kept.
struct Layout {
  size_t et, in, out;
};

bool layoutFor(uint16_t version, Layout *l) {
  switch (version) {
  case 25: *l = {kEtFileSizeV25, sizeof(MAPINPUTCARDS), sizeof(MAPOUTPUTCARDS)}; return true;
  case 24: *l = {GSL_ET_SIZE_V24, GSL_MIC_SIZE_V24, GSL_MOC_SIZE_V24}; return true;
  case 23: *l = {GSL_ET_SIZE_V23, GSL_MIC_SIZE_V23, GSL_MOC_SIZE_V23}; return true;
  case 22: *l = {GSL_ET_SIZE_V22, GSL_MIC_SIZE_V22, GSL_MOC_SIZE_V22}; return true;
  default: return false;
  }
}

// Copies through memcpy because a field may stand at an offset that does not suit its type's
// alignment. The value is taken in the byte order of the host.
uint16_t u16At(const uint8_t *p, size_t off) {
  uint16_t v;
  memcpy(&v, p + off, sizeof v);
  return v;
}
uint32_t u32At(const uint8_t *p, size_t off) {
  uint32_t v;
  memcpy(&v, p + off, sizeof v);
  return v;
}
void u8Clear(void *rec, size_t off) { static_cast<uint8_t *>(rec)[off] = 0; }
void u16Clear(void *rec, size_t off) { memset(static_cast<uint8_t *>(rec) + off, 0, 2); }

// A text field of the file into a field of width `width`: never past the source width, always terminated.
void copyText(char *dst, size_t width, const uint8_t *src, size_t srcWidth) {
  // A source narrower than the field may be used to its last byte, since room for the terminator
  // remains. Otherwise the copy stops at width - 1. A 262-byte name without a zero therefore gives
  // 262 characters in a wider field, but 261 in one of 262 bytes.
  size_t n = 0;
  size_t limit = srcWidth < width ? srcWidth : width - 1;
  while (n < limit && src[n] != 0) ++n;
  memcpy(dst, src, n);
  memset(dst + n, 0, width - n);
}

// dst (width bytes) = a + b, cut to fit; dst may not overlap a or b.
void joinCut(char *dst, size_t width, const char *a, const char *b) {
  // Each length is limited by what is still free, with one byte kept back: with width 10 and a
  // 6-character a, at most 3 characters of b follow.
  size_t na = strnlen(a, width - 1);
  memcpy(dst, a, na);
  size_t nb = strnlen(b, width - 1 - na);
  memcpy(dst + na, b, nb);
  dst[na + nb] = '\0';
}

template <size_t N> void terminate(char (&field)[N]) { field[N - 1] = '\0'; }

void reportKey(const char *key) {
  char text[512];
  ReportError(GetStringFromResource(0, key, text, sizeof text));
}

void configEnd() {
  if (LLogConfigEnd) LLogConfigEnd();
}

// errno is read as the call is made, so call this before anything else that may change it.
void dbg(long line, const char *message, const char *extra = nullptr) {
  fnDoDebug(__FILE__, line, errno, message, extra, GALV_DEBUG_INFO);
}

// Reads up to n bytes; a short count at the end of the file is not an error. -1 on a read error.
ssize_t readFull(int fd, void *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
    if (r < 0) {
      // A signal that arrives during the read is no failure: the bytes read so far are kept and
      // the read is repeated.
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The file fails: reason recorded for the start-up report, the key to the trace log.
int failInvalid(int fd, const char *name) {
  // Closes fd and returns the 0 its caller has to return, so a call site is just "return
  // failInvalid(...)". The descriptor must not be used afterwards.
  LLogAddInvalidGSLErrorToStartup(name);
  configEnd();
  reportKey("InvalidLDF");
  close(fd);
  return 0;
}
int failRead(int fd, const char *name) {
  LLogAddCantReadGSLErrorToStartup(name);
  configEnd();
  reportKey("UnableToReadLDF");
  close(fd);
  return 0;
}

// Makes the text fields of a watch safe to use as C strings.
void terminateWatch(EVENT_TRIGGER *et) {
  terminate(et->szMapFile);
  terminate(et->szComponent);
  terminate(et->eo.szAuditLocation);
  terminate(et->eo.szTraceLocation);
  terminate(et->eo.szWorkDir);
}

// Returns a copy the caller owns, or null when the allocation fails. The copies kept in ttr are
// released by dropWatch if their watch is refused.
char *dupText(const char *text) {
  size_t n = strlen(text) + 1;
  char *p = static_cast<char *>(GlobalAllocPtr(GPTR, n));
  if (p) memcpy(p, text, n);
  return p;
}

} // namespace

extern "C" {

// ---- Converters ------------------------------------------------------------------------------------

void ConvertET81toET(const uint8_t *oldRec, EVENT_TRIGGER *newRec) {
  memset(newRec, 0, sizeof *newRec);
  // The old high mark stands at 1616: copy only the bytes before it so that no part of it stays
  // behind in the map options.
  memcpy(newRec, oldRec, 1616);
  // Of the old bytes from 1348 on, only 1349 to 1611 survive: this byte and the two words at 1612
  // and 1614 are zeroed after the block copy.
  u8Clear(newRec, 1348);
  u16Clear(newRec, 1612);
  u16Clear(newRec, 1614);
  // The two marks fill the last eight bytes of the 1624-byte record, at 1616 and 1620, and move to
  // their own fields in the new one.
  newRec->dwInitPendingHigh = u32At(oldRec, 1616);
  newRec->dwInitPendingLow = u32At(oldRec, 1620);
}

void ConvertET75toET(const uint8_t *oldRec, EVENT_TRIGGER *newRec) {
  memset(newRec, 0, sizeof *newRec);
  // Version 23's marks at 1348 are taken below; they are not map options.
  memcpy(newRec, oldRec, kOldFieldsEnd);
  u16Clear(newRec, 1612);
  u16Clear(newRec, 1614);
  // A version 23 record ends at 1356, right after these two marks. A version 22 record ends at
  // 1348, so here the marks come from whatever follows it. The caller must pass a buffer of at
  // least 1356 bytes that is zero past the record, which makes both marks 0.
  newRec->dwInitPendingHigh = u32At(oldRec, 1348);
  newRec->dwInitPendingLow = u32At(oldRec, 1352);
}

// The old card records differ only in the width of the card name (2050 or 262 bytes); every
// field after it moves with it. Input and output cards share everything from the name on.
extern "C++" {
namespace {
// A template cannot have C linkage, hence the extern "C++" block inside the extern "C" one.
template <typename Card>
void ReadOldCardNamesAndTail(const uint8_t *o, Card *n, size_t nameAt, size_t nameWidth) {
  // For a version 24 input card the name starts at 24, the backup name at 24 + 2050 = 2074 and the
  // tail at 2336. The tail is 20 bytes long and ends at 2356, the record size. With the 262-byte
  // name the tail starts at 548 and ends at 568, the version 23 size.
  const size_t backup = nameAt + nameWidth, tail = backup + 262;
  copyText(n->szCardName, sizeof n->szCardName, o + nameAt, nameWidth);
  copyText(n->szBackupName, sizeof n->szBackupName, o + backup, 262);
  n->dwInputSetting = u32At(o, tail);
  n->bInBursts = u32At(o, tail + 4);
  n->bWarningsFail = u32At(o, tail + 8);
  n->wScope = u16At(o, tail + 12);
  n->wBackupFlags = u16At(o, tail + 14);
  // Version 22 cards are four bytes shorter and end just before this field (564 for input, 560 for
  // output). This word and the next are then read from beyond the record and are zero only because
  // the caller clears its buffer first.
  n->wReserved = u16At(o, tail + 16);
  n->bValidation = u16At(o, tail + 18);
}
}  // namespace
}  // extern "C++"

static void ReadOldInputCard(const uint8_t *o, MAPINPUTCARDS *n, size_t nameWidth) {
  memset(n, 0, sizeof *n);
  n->nRetries = u32At(o, 0);
  n->nRetryInterval = u32At(o, 4);
  n->bTrigger = u32At(o, 8);
  n->bReuseWorkFile = u32At(o, 12);
  n->dwRollback = u32At(o, 16);
  n->wDelete = u16At(o, 20);
  n->wCardType = u16At(o, 22);
  // Five 32-bit and two 16-bit fields come first, which puts the name at 24. The output card has
  // one 32-bit field fewer, so its name stands at 20.
  ReadOldCardNamesAndTail(o, n, 24, nameWidth);
}

static void ReadOldOutputCard(const uint8_t *o, MAPOUTPUTCARDS *n, size_t nameWidth) {
  memset(n, 0, sizeof *n);
  n->nRetries = u32At(o, 0);
  n->nRetryInterval = u32At(o, 4);
  n->bAppend = u32At(o, 8);
  n->dwRollback = u32At(o, 12);
  n->wDelete = u16At(o, 16);
  n->wCardType = u16At(o, 18);
  ReadOldCardNamesAndTail(o, n, 20, nameWidth);
}

void ConvertMIC81toMIC(const uint8_t *o, MAPINPUTCARDS *n) { ReadOldInputCard(o, n, 2050); }

void ConvertMIC75toMIC(const uint8_t *o, MAPINPUTCARDS *n) { ReadOldInputCard(o, n, 262); }

void ConvertMOC81toMOC(const uint8_t *o, MAPOUTPUTCARDS *n) { ReadOldOutputCard(o, n, 2050); }

void ConvertMOC75toMOC(const uint8_t *o, MAPOUTPUTCARDS *n) { ReadOldOutputCard(o, n, 262); }

// ---- Per-record set-up ---------------------------------------------------------------------------------

namespace {

// Why the watch being read is refused (the first path that does not fit, a delay beyond its
// bound); empty while it is sound.
std::string gWatchRefusal;

// The text as GetFullPathFromMap completes it, without a limit.
std::string completedPath(const char *mapPath, const char *text) {
  // A leading slash or a colon in second place marks a complete path, which is returned unchanged.
  // The test for an empty text comes first so that text[1] is read only when it belongs to the
  // string.
  if (text[0] == '/' || (text[0] != '\0' && text[1] == ':')) return text;
  const char *slash = strrchr(mapPath, '/');
  // With the map "/home/maps/a.map" the text "in.txt" becomes "/home/maps/in.txt". A map path
  // without any slash contributes nothing and gives "/in.txt".
  return std::string(mapPath, slash ? static_cast<size_t>(slash - mapPath) : 0) + "/" + text;
}

void refuseWatch(const std::string &why) {
  // Only the first reason is kept, so a watch with several faults is reported by the one met
  // first.
  if (gWatchRefusal.empty()) gWatchRefusal = why;
}

// A completed path that did not fit: the watch is refused, naming what and the whole path.
void refusePath(const char *what, const char *mapPath, const char *text) {
  refuseWatch(std::string(what) + " path is longer than " + std::to_string(GSL_PATH_MAX) +
              " characters: " + completedPath(mapPath, text));
}

} // namespace

int GetFullPathFromMap(const char *mapPath, char *text, size_t textSize, char *aliasOut, uint32_t aliasOutSize,
                       const char *systemFilePath) {
  // Emptied before anything else, so that a caller can test the first character even when alias
  // resolution is skipped.
  if (aliasOut && aliasOutSize) aliasOut[0] = '\0';
  if (mrah != nullptr && systemFilePath != nullptr) {
    uint16_t kind = 0, failWord = 0;
    uint32_t maskedSize = aliasOutSize;
    ResolveCommandLineAlias(mrah, systemFilePath, text, text, textSize, aliasOut, &maskedSize, &kind, &failWord);
    // A failed alias is only logged. The text is still completed and checked below as it then
    // stands.
    if (failWord != 0) CVLogMsg(3106, text, -1, __FILE__, __LINE__);
  }
  // A path that does not fit is refused whole: a cut one names another file (a "*.txt" pattern
  // that lost its ".txt" takes, and deletes, files it was never meant to match).
  const std::string joined = completedPath(mapPath, text);
  // Both limits count characters without the terminator: 259 characters pass the first test and
  // need a buffer of at least 260 bytes for the second.
  if (joined.size() > GSL_PATH_MAX || joined.size() > textSize - 1) return 0;
  memcpy(text, joined.c_str(), joined.size() + 1);
  return 1;
}

// Prepares a watch already copied into its slot and allocates the arrays that processGslInput and
// processGslOutput fill, so it must run before them. It returns 0 only when memory runs out. A
// path that is too long just records a refusal and still returns 1, because the cards that follow
// in the file have to be read past.
int processGslWatch(EVENT_TRIGGER *et, const char *systemFilePath, uint32_t w) {
  char text[512];
  snprintf(text, sizeof text, "Watch %d (%s) - %d inputs, %d outputs, wft=%d, tt=%d, %d,%d,%x,%d", (int)w,
           et->szComponent, et->wNumInputs, et->wNumOutputs, (int)et->eo.dwWorkFileKind, (int)et->tt.bTimeOn,
           et->tt.wInterval, et->tt.wIntervalUnit, et->tt.dwTimeOptions, (int)et->tt.bSkipIfBusy);
  CVLogMsg(2110, text, -1, __FILE__, __LINE__);
  // With the time trigger off, leftover settings must not start a schedule: with interval 0 and no
  // options, FindNextRunTimeAt returns 0.
  if (et->tt.bTimeOn == 0) {
    et->tt.dwTimeOptions = 0;
    et->tt.wInterval = 0;
  }
  TIMETORUN *slot = &ttr[w];
  struct {
    char *field;
    char **display;
    const char *what;
  } locations[] = {{et->eo.szAuditLocation, &slot->pszAuditPath, "the audit location's"},
                   {et->eo.szTraceLocation, &slot->pszTracePath, "the trace location's"},
                   {et->eo.szWorkDir, &slot->pszWorkDir, "the work directory's"}};
  for (auto &loc : locations) {
    // An empty location stays empty. Completing it would turn it into the directory of the map.
    if (loc.field[0] == '\0') continue;
    char alias[kEoLocationMaskLen];
    if (!GetFullPathFromMap(et->szMapFile, loc.field, LVX_EXE_LOCATION_LEN, alias, sizeof alias, systemFilePath))
      refusePath(loc.what, et->szMapFile, loc.field);
    // The field itself holds the resolved path. The masked form is stored separately, and only
    // when an alias applied.
    if (alias[0] != '\0') *loc.display = dupText(alias);
  }
  // Both map retry values are set here in either case, so whatever the record held in them is
  // overwritten.
  if (et->eo.bRetryOn != 0) {
    et->nMapRetries = et->eo.wRetryCount;
    et->nMapRetryInterval = et->eo.wRetryInterval;
  } else {
    et->nMapRetries = 0;
    et->nMapRetryInterval = 0;
  }
  et->pInputCards = nullptr;
  et->pOutputCards = nullptr;
  bool failed = false;
  if (et->wNumInputs) {
    et->pInputCards = static_cast<MAPINPUTCARDS *>(GlobalAllocPtr(GPTR, et->wNumInputs * sizeof(MAPINPUTCARDS)));
    failed |= et->pInputCards == nullptr;
  }
  if (et->wNumOutputs) {
    et->pOutputCards =
        static_cast<MAPOUTPUTCARDS *>(GlobalAllocPtr(GPTR, et->wNumOutputs * sizeof(MAPOUTPUTCARDS)));
    failed |= et->pOutputCards == nullptr;
  }
  size_t cards = static_cast<size_t>(et->wNumInputs) + et->wNumOutputs;
  if (cards) {
    // One table serves both card kinds, inputs first. With 2 inputs and 3 outputs it has 5
    // entries, and the first output uses index 2.
    slot->pCardNames = static_cast<char **>(GlobalAllocPtr(GPTR, cards * sizeof(char *)));
    failed |= slot->pCardNames == nullptr;
  }
  if (failed) {
    reportKey("LauncherMemoryAllocationError");
    return 0;
  }
  return 1;
}

int processGslInput(EVENT_TRIGGER *et, const char *systemFilePath, uint32_t w, uint32_t c) {
  MAPINPUTCARDS *card = &et->pInputCards[c];
  char alias[sizeof card->szCardName];
  alias[0] = '\0';
  // Only a card of type 0 has its name treated as a file path. For other types the name is left as
  // read, with no alias and no completion.
  if (card->wCardType == 0) {
    if (!GetFullPathFromMap(et->szMapFile, card->szCardName, sizeof card->szCardName, alias, sizeof alias,
                            systemFilePath))
      refusePath(("input " + std::to_string(c + 1) + "'s").c_str(), et->szMapFile, card->szCardName);
    size_t n = strlen(card->szCardName);
    // An input ending in ".tmp", in any letter case, cannot trigger the watch. The length test
    // keeps the pointer arithmetic inside the name.
    if (n > 4 && strcasecmp(card->szCardName + n - 4, ".tmp") == 0) card->bTrigger = 0;
    if (alias[0] != '\0' && ttr[w].pCardNames) ttr[w].pCardNames[c] = dupText(alias);
  }
  char text[256];
  snprintf(text, sizeof text, "Watch %d, input %d: type = %d, trigger = %d, delete = %d", (int)w, (int)c + 1,
           card->wCardType, (int)card->bTrigger, card->wDelete);
  CVLogMsg(2111, text, -1, __FILE__, __LINE__);
  // When an alias applied, the masked form is logged in place of the resolved name.
  CVLogMsg(2111, alias[0] ? alias : card->szCardName, -1, __FILE__, __LINE__);
  return 1;
}

int processGslOutput(EVENT_TRIGGER *et, const char *systemFilePath, uint32_t w, uint32_t c) {
  MAPOUTPUTCARDS *card = &et->pOutputCards[c];
  char alias[sizeof card->szCardName];
  alias[0] = '\0';
  if (card->wCardType == 0) {
    if (!GetFullPathFromMap(et->szMapFile, card->szCardName, sizeof card->szCardName, alias, sizeof alias,
                            systemFilePath))
      refusePath(("output " + std::to_string(c + 1) + "'s").c_str(), et->szMapFile, card->szCardName);
    // Outputs come after the inputs in the shared name table, hence the offset by wNumInputs.
    if (alias[0] != '\0' && ttr[w].pCardNames) ttr[w].pCardNames[et->wNumInputs + c] = dupText(alias);
  }
  char text[256];
  snprintf(text, sizeof text, "Watch %d, output %d: type = %d, delete = %d", (int)w, (int)c + 1, card->wCardType,
           card->wDelete);
  CVLogMsg(2111, text, -1, __FILE__, __LINE__);
  CVLogMsg(2111, alias[0] ? alias : card->szCardName, -1, __FILE__, __LINE__);
  return 1;
}

// ---- Files -------------------------------------------------------------------------------------------

namespace {

// Releases what the reading of a refused watch allocated and empties its slots for the next watch.
void dropWatch(EVENT_TRIGGER *slot, uint32_t w) {
  TIMETORUN *t = &ttr[w];
  // The counts have to be read before the slot is cleared at the end, as they tell how many name
  // pointers to free.
  const uint32_t cards = static_cast<uint32_t>(slot->wNumInputs) + slot->wNumOutputs;
  if (t->pCardNames)
    for (uint32_t i = 0; i < cards; ++i) free(t->pCardNames[i]);
  free(t->pCardNames);
  free(t->pszAuditPath);
  free(t->pszTracePath);
  free(t->pszWorkDir);
  // The next watch reuses this index, and processGslWatch sets these pointers only when it has
  // something to store. Left as they were, they would be freed a second time if that watch were
  // refused too.
  t->pCardNames = nullptr;
  t->pszAuditPath = t->pszTracePath = t->pszWorkDir = nullptr;
  free(slot->pInputCards);
  free(slot->pOutputCards);
  memset(slot, 0, sizeof *slot);
}

} // namespace

// A file is a chain of sections, each with a 128-byte header that gives the watch count and the
// offset of the next section. For each watch follow 4 skipped bytes, the watch record, its input
// cards and its output cards. A fault in the structure ends the file with 0, while a watch with an
// unusable path or delay is dropped alone. Watches accepted before a failure stay in events.
int processGslFile(const char *dir, const char *name, SYSTEM_EVENTS *events) {
  char path[4096];
  if (dir != nullptr && dir[0] != '\0')
    snprintf(path, sizeof path, "%s/%s", dir, name);
  else
    snprintf(path, sizeof path, "%s", name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LLogAddCantOpenGSLErrorToStartup(name);
    configEnd();
    reportKey("UnableToOpenLDF");
    return 0;
  }
  CVLogMsg(2109, name, -1, __FILE__, __LINE__);
  CVLogMsg(1104, name, -1, __FILE__, __LINE__);
  CVLogMsg(104, name, -1, __FILE__, __LINE__);
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    reportKey("SeekErrorLDF");
    close(fd);
    return 0;
  }
  const uint64_t size = static_cast<uint64_t>(end);
  uint64_t offset = 0;
  // Sized for the input card, the largest record at 2620 bytes, so it also holds a watch (1628) or
  // an output card (2616).
  static uint8_t buf[sizeof(MAPINPUTCARDS)]; // start-up runs on one thread
  // Each pass moves offset forward by at least one header, so the loop must end. An empty file has
  // no section and counts as read.
  while (offset != size) {
    if (size - offset < kHeaderSize) return failInvalid(fd, name);
    // Seeks for each section because measuring the size left the position at the end of the file,
    // and because a section may have unused bytes after its last card.
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      reportKey("SeekErrorLDF");
      close(fd);
      return 0;
    }
    uint8_t header[kHeaderSize];
    if (readFull(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) return failRead(fd, name);
    // Widened to 64 bits so that the sums and comparisons below cannot wrap.
    const uint64_t next = u32At(header, 20);
    if (memcmp(header, kMagic, sizeof kMagic) != 0) return failInvalid(fd, name);
    Layout l;
    if (!layoutFor(u16At(header, 24), &l)) {
      reportKey("LDFVersionMismatch");
      LLogAddVerErrorToStartup(name);
      configEnd();
      close(fd);
      return 0;
    }
    // The chain must lead forward and end exactly at the end of the file; the section holds at
    // least its own header, so that the room left in it (next - pos) is never negative.
    if (next < offset + kHeaderSize || next > size) return failInvalid(fd, name);
    const uint32_t count = u32At(header, 16);
    // The count is bounded on its own first, which keeps the sum in the second test from wrapping
    // for a huge count.
    if (count > GALV_MAX_WATCHES || dwCurPet + count > GALV_MAX_WATCHES) return failInvalid(fd, name);
    PNAME systemName;
    copyText(systemName, sizeof systemName, header + 26, sizeof(PNAME));

    if (count != 0) {
      EVENT_TRIGGER *grown;
      size_t total = static_cast<size_t>(events->dwCount) + count;
      if (*events->ppEvents == nullptr)
        grown = static_cast<EVENT_TRIGGER *>(GlobalAllocPtr(1, count * sizeof(EVENT_TRIGGER)));
      else
        grown = static_cast<EVENT_TRIGGER *>(UGlobalReAllocPtr(*events->ppEvents, total * sizeof(EVENT_TRIGGER), 1));
      if (grown == nullptr) {
        reportKey("LauncherMemoryAllocationError");
        close(fd);
        return 0;
      }
      *events->ppEvents = grown;
      // Raised by the whole section before its watches are read, then lowered by one for each
      // refusal. With 2 watches present and a section of 3 it becomes 5. One refusal makes it 4,
      // which is also where dwCurPet ends.
      events->dwCount = static_cast<uint32_t>(total);
      CVLogMsg(2113,
               "wft: 0 = normal, 1 = unique, 2 = memory tt: on, interval, interval type (1 min, 2 hour, 3 day) "
               "options - 0x1 = only once - 0x10 = allornone, skip if busy",
               -1, __FILE__, __LINE__);
    }

    // Counts the bytes consumed for the bounds checks only. The reads themselves follow the
    // position of the descriptor, so both must advance by the same records.
    uint64_t pos = offset + kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t w = dwCurPet;
      // Keeps the slot index inside the array as allocated, since the watch is written there
      // further down.
      if (w >= events->dwCount) return failInvalid(fd, name);
      if (next - pos < kWatchSkip + l.et) return failInvalid(fd, name);
      uint8_t skip[kWatchSkip];
      if (readFull(fd, skip, sizeof skip) < 0) return failRead(fd, name);
      // The clearing matters for version 22, whose records are shorter than what the converters
      // read: the missing fields then come out as 0 and not as remains of the previous record.
      memset(buf, 0, sizeof buf);
      if (readFull(fd, buf, l.et) < 0) return failRead(fd, name);
      pos += kWatchSkip + l.et;
      EVENT_TRIGGER et;
      memset(&et, 0, sizeof et);
      // The record size identifies the version: 1628 is copied as it stands, 1624 goes to the
      // version 24 converter, and 1356 or 1348 to the one shared by versions 23 and 22.
      if (l.et == kEtFileSizeV25)
        memcpy(&et, buf, kEtFileSizeV25);
      else if (l.et == GSL_ET_SIZE_V24)
        ConvertET81toET(buf, &et);
      else
        ConvertET75toET(buf, &et);
      // The card array words and the retry values are never taken from the file.
      et.pInputCards = nullptr;
      et.pOutputCards = nullptr;
      memset(et.abReserved1, 0, sizeof et.abReserved1);
      memset(et.abReserved2, 0, sizeof et.abReserved2);
      terminateWatch(&et);
      // Every card of the watch must lie inside the section before anything is allocated for it.
      const uint64_t cardBytes = static_cast<uint64_t>(et.wNumInputs) * l.in + static_cast<uint64_t>(et.wNumOutputs) * l.out;
      if (next - pos < cardBytes) return failInvalid(fd, name);

      gWatchRefusal.clear();
      if (et.dwMapDelay > GSL_MAX_MAP_DELAY_MS)
        refuseWatch("its map delay of " + std::to_string(et.dwMapDelay) + " ms is beyond " +
                    std::to_string(GSL_MAX_MAP_DELAY_MS) + " ms (a day)");
      // Must come before processGslWatch, which completes the other paths from the directory of
      // the map. With the home directory "/opt/g", "./maps/a.map" becomes "/opt/g/maps/a.map".
      if (et.szMapFile[0] != '/') {
        const char *rel = et.szMapFile;
        if (rel[0] == '.' && rel[1] == '/') rel += 2;
        const std::string joined = std::string(gszGalvHomeDir) + "/" + rel;
        if (joined.size() > GSL_PATH_MAX) {
          refuseWatch("the map path is longer than " + std::to_string(GSL_PATH_MAX) + " characters: " + joined);
        } else {
          memset(et.szMapFile, 0, sizeof et.szMapFile);
          memcpy(et.szMapFile, joined.c_str(), joined.size());
        }
      } else if (strlen(et.szMapFile) > GSL_PATH_MAX) {
        refuseWatch("the map path is longer than " + std::to_string(GSL_PATH_MAX) + " characters: " +
                    et.szMapFile);
      }

      // Looked up anew for each watch, because growing the array for a later section may move it
      // and leave an older pointer dangling.
      EVENT_TRIGGER *slot = &(*events->ppEvents)[w];
      memcpy(slot, &et, sizeof et);
      if (processGslWatch(slot, path, w) != 1) {
        close(fd);
        return 0;
      }
      // Runs for a watch already refused as well: its cards must be read to bring the file
      // position to the next watch.
      for (uint32_t c = 0; c < slot->wNumInputs; ++c) {
        memset(buf, 0, sizeof buf);
        if (readFull(fd, buf, l.in) < 0) return failRead(fd, name);
        // Cards of the current version are copied raw, so their names need terminating here. The
        // converters do that themselves through copyText.
        if (l.in == sizeof(MAPINPUTCARDS)) {
          memcpy(&slot->pInputCards[c], buf, sizeof(MAPINPUTCARDS));
          terminate(slot->pInputCards[c].szCardName);
          terminate(slot->pInputCards[c].szBackupName);
        } else if (l.in == GSL_MIC_SIZE_V24) {
          ConvertMIC81toMIC(buf, &slot->pInputCards[c]);
        } else {
          ConvertMIC75toMIC(buf, &slot->pInputCards[c]);
        }
        processGslInput(slot, path, w, c);
      }
      for (uint32_t c = 0; c < slot->wNumOutputs; ++c) {
        memset(buf, 0, sizeof buf);
        if (readFull(fd, buf, l.out) < 0) return failRead(fd, name);
        if (l.out == sizeof(MAPOUTPUTCARDS)) {
          memcpy(&slot->pOutputCards[c], buf, sizeof(MAPOUTPUTCARDS));
          terminate(slot->pOutputCards[c].szCardName);
          terminate(slot->pOutputCards[c].szBackupName);
        } else if (l.out == GSL_MOC_SIZE_V24) {
          ConvertMOC81toMOC(buf, &slot->pOutputCards[c]);
        } else {
          ConvertMOC75toMOC(buf, &slot->pOutputCards[c]);
        }
        processGslOutput(slot, path, w, c);
      }
      pos += cardBytes;
      if (!gWatchRefusal.empty()) {
        // Refused whole, the others of the file still load: the watch and the cause are named.
        std::string cause = "Watch " + std::to_string(w + 1) + " (" + slot->szComponent + ") of " + name +
                            " is refused: " + gWatchRefusal;
        LLogAddErrorToStartup(cause.c_str(), LLOG_SU_CAUSE);
        CVLogMsg(5116, cause.c_str(), -1, __FILE__, __LINE__);
        // Comes after the message is built, since it wipes the slot that holds the component name.
        dropWatch(slot, w);
        --events->dwCount;
        continue;
      }
      // Initialised only for an accepted watch, so dropWatch has no critical sections to undo.
      InitializeCriticalSection(&ttr[w].csPending);
      InitializeCriticalSection(&ttr[w].csRunning);
      if (LLogCfg) LLogCfg(slot, name, systemName, w);
      memcpy(ttr[w].szSystem, systemName, sizeof(PNAME));
      // Overwritten by each accepted watch, so it ends up with the system name of the last one.
      // The ttr slot keeps the name per watch.
      memcpy(events->szSystem, systemName, sizeof(PNAME));
      joinCut(ttr[w].szSystemFile, sizeof ttr[w].szSystemFile, path, "");
      ++dwCurPet;
    }
    offset = next;
  }
  configEnd();
  close(fd);
  return 1;
}

// Steps through the directory with findFile, where null arguments release the scan. The first file
// that fails ends the search with -1, and the files after it are not read.
int galvFindGslFiles(const char *dir, const char *pattern, SYSTEM_EVENTS *events) {
  DIRSCANINFO scan;
  memset(&scan, 0, sizeof scan);
  int filesRead = 0;
  for (;;) {
    if (findFile(&scan, dir, pattern) != 0) {
      findFile(&scan, nullptr, nullptr); // releases what the scan holds; the watches read so far stand
      return 0;
    }
    if (scan.bEndOfPass == 1) {
      if (findFile(&scan, nullptr, nullptr) != 0) {
        dbg(__LINE__, "galvFindGslFiles() - Error Detected In Stopping File Matching For Dir: ", dir);
        return -1;
      }
      if (filesRead == 0) {
        dbg(__LINE__, "Warning- galvFindGslFiles(): No Gsl Files Found.");
        LLogAddNoSystemsErrorToStartup((std::string(dir) + "/" + pattern).c_str());
        configEnd();
        return -1;
      }
      return 0;
    }
    char name[NAME_MAX + 1];
    snprintf(name, sizeof name, "%s", scan.pszFileName);
    if (processGslFile(dir, name, events) != 1) {
      dbg(__LINE__, "galvFindGslFiles() - Error Detected In Processing '.gsl' File: ", name);
      findFile(&scan, nullptr, nullptr);
      return -1;
    }
    ++filesRead;
  }
}

// Files named on the command line take precedence: if there are any, the systems directory is not
// searched. The first failing file ends the reading in both cases.
int ReadLauncherFile(SYSTEM_EVENTS *events) {
  events->dwCount = 0;
  dwCurPet = 0; // a new watch array starts at index 0
  // This cell must start out null, because processGslFile takes a null array pointer to mean that
  // no watches have been allocated yet.
  events->ppEvents = static_cast<EVENT_TRIGGER **>(GlobalAllocPtr(GPTR, sizeof(EVENT_TRIGGER *)));
  if (events->ppEvents == nullptr) {
    reportKey("LauncherMemoryAllocationError");
    return 0;
  }
  if (nNumGSLs > 0 && pszGSL != nullptr) {
    for (int i = 0; i < nNumGSLs; ++i) {
      char name[LVX_NAME_SIZE];
      // The precision limits how many bytes are read from the entry, so one that fills its whole
      // width without a terminator is handled too.
      snprintf(name, sizeof name, "%.*s", LVX_NAME_SIZE - 1, pszGSL[i]);
      if (processGslFile("", name, events) != 1) {
        reportKey("UnableToProcessSystemDir");
        return 0;
      }
    }
    return 1;
  }
  char systems[GALV_PATH_SIZE + 16];
  snprintf(systems, sizeof systems, "%s/systems", gszGalvHomeDir);
  if (galvFindGslFiles(systems, "*.gsl", events) == -1) {
    reportKey("UnableToProcessSystemDir");
    return 0;
  }
  return 1;
}

} // extern "C"
