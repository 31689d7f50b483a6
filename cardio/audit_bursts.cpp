/*
 * Writes the audit's burst elements and the card reports at the end of a run. DoBurstHeader notes
 * two file positions around its opening tag, and DoBurstStatus seeks back to one of them to drop
 * the burst's data or the whole element. DoAuditPlus walks the input cards and then the output
 * cards: it completes each I/O record, copies time stamp and byte count into the card's run block,
 * and writes the report from that same record. The burst functions share the bBurstOpen flag, and
 * the card loops rely on inputs standing before outputs in the card and slot arrays.
 */
#include "cardio/audit_bursts.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "cardio/adapter_data.h"
#include "cardio/audit_log.h"
#include "cardio/run_housekeeping.h"
#include "core/map_run_record.h"
#include "platform/adapters/adapter_catalogue.h"
#include "runtime/message_texts.h"
#include "runtime/return_codes.h"

namespace {

IoState *StateOf(IoCallbackTable *io) { return io ? static_cast<IoState *>(io->pIoState) : nullptr; }

// Modification time of a file, its change time when the modification time reads as -1.
// Also says what it found (a SOURCE_* value) when asked.
bool Examine(const char *path, uint32_t *stamp, uint32_t *size, uint32_t *seen = nullptr) {
  struct stat st;
  // On false, stamp and size are left untouched, so a caller that needs zeros sets them itself.
  if (path == nullptr || path[0] == '\0' || stat(path, &st) != 0) {
    if (seen) *seen = SOURCE_OTHER;
    return false;
  }
  // A path that exists but is no regular file still counts as found; only seen tells it apart, as
  // SOURCE_OTHER.
  if (seen) *seen = !S_ISREG(st.st_mode) ? SOURCE_OTHER : st.st_size == 0 ? SOURCE_REGULAR_EMPTY : SOURCE_REGULAR;
  time_t t = st.st_mtime == static_cast<time_t>(-1) ? st.st_ctime : st.st_mtime;
  *stamp = static_cast<uint32_t>(t);
  *size = static_cast<uint32_t>(st.st_size);
  return true;
}

// The report's texts come from the bundle once per worker thread, key and bundle, not at every
// card of every run (the bundle's lookup locks and converts the text each time). The keys are
// literals, so a key is known by its address.
void SetMessage(CardIoRecord *r, const char *key) {
  struct Cached {
    const char *key = nullptr;
    const void *bundle = nullptr;
    char text[sizeof r->szMsg];
  };
  // The file uses six different keys, so the eight entries hold them all for one bundle. After a
  // bundle change the ring overwrites the oldest entries first.
  constexpr unsigned kKept = 8;
  thread_local Cached cache[kKept];
  thread_local unsigned next = 0;
  for (const Cached &c : cache) {
    // The bundle is part of the match, so a text cached from one bundle is not shown after dih has
    // changed. Unused entries have a null key and match no literal.
    if (c.key == key && c.bundle == dih) {
      memcpy(r->szMsg, c.text, sizeof r->szMsg);
      return;
    }
  }
  // Emptied first, so a lookup that stores nothing leaves an empty message instead of the record's
  // former one.
  r->szMsg[0] = '\0';
  GetStringFromResource(0, key, r->szMsg, sizeof r->szMsg);
  r->szMsg[sizeof r->szMsg - 1] = '\0';
  Cached &c = cache[next++ % kKept];
  c.key = key;
  c.bundle = dih;
  memcpy(c.text, r->szMsg, sizeof c.text);
}

// Kinds that get an end-of-run block and a report of their own.
bool KnownKind(uint16_t type) {
  return type == LVX_CARD_FILE || type == LVX_CARD_DB || type == LVX_CARD_PARENT || type == LVX_CARD_ECHO ||
         type == LVX_CARD_APP || type == LVX_CARD_STREAM || type >= LVX_CARD_ADAPTER_FIRST;
}

// Gives the fixed name of a built-in kind, or the catalogue's name for an adapter kind. Any other
// type, and an adapter whose lookup returns 0, yields an empty string.
void AdapterName(uint16_t type, char *out, size_t size) {
  const char *name = "";
  switch (type) {
    case LVX_CARD_FILE: name = "File"; break;
    case LVX_CARD_DB: name = "DB"; break;
    case LVX_CARD_PARENT: name = "Handle"; break;
    case LVX_CARD_ECHO: name = "Echo"; break;
    case LVX_CARD_APP: name = "App"; break;
    case LVX_CARD_STREAM: name = "Stream"; break;
    default:
      if (type >= LVX_CARD_ADAPTER_FIRST) {
        int err = 0;
        char buf[48];
        if (GetAdptString(buf, type, ADPT_ITEM_NAME, 40, &err) == 0) buf[0] = '\0';
        snprintf(out, size, "%s", buf);
        return;
      }
  }
  snprintf(out, size, "%s", name);
}

// The resource shown for a card; its masked alias copy when it has one.
const char *ResourceText(MAPSTORUN *run, CARDINFO *card, bool input) {
  uint16_t type = card->wCardType;
  // Echo and stream cards have no resource to show, and neither has an output card of type 113.
  // The empty text makes WriteReport leave out the Settings element.
  bool shown = type == LVX_CARD_FILE || type == LVX_CARD_DB || type == LVX_CARD_PARENT || type == LVX_CARD_APP ||
               (type >= LVX_CARD_ADAPTER_FIRST && !(type == 113 && !input));
  if (!shown) return "";
  // The masked copy takes precedence, so the audit shows it in place of the card text. The
  // returned pointer belongs to the pair or the card and must not be freed.
  AliasCopyPair *pair = GetAliasPair(run, card, 0);
  if (pair != nullptr && pair->pszMaskedText != nullptr && pair->pszMaskedText[0] != '\0') return pair->pszMaskedText;
  return card->szCardText;
}

// Puts the clock before the date, both in local time, in the same form as the StartTime of the
// audit's header.
void StampText(char *out, size_t size, uint32_t stamp) {
  char clock[16], date[48];
  time_t t = static_cast<time_t>(stamp);
  AuditClockText(clock, t);
  GetDate(date, t);
  snprintf(out, size, "%s %s", clock, date);
}

// Writes one card's report from a record that FillInput or FillOutput has already completed. The
// number counts from 1 within the inputs or within the outputs, not over all cards.
void WriteReport(IoCallbackTable *io, MAPSTORUN *run, CARDINFO *card, const CardIoRecord *r, int number, bool input) {
  const char *tag = input ? "SourceReport" : "TargetReport";
  char adapter[48];
  AdapterName(card->wCardType, adapter, sizeof adapter);
  // One byte longer than the field, so the text ends even when szMsg is filled to its last byte.
  char msg[sizeof r->szMsg + 1];
  memcpy(msg, r->szMsg, sizeof r->szMsg);
  msg[sizeof r->szMsg] = '\0';
  AuditWritef(io, "\n<%s   card=\"%d\"   adapter=\"%s\"   bytes=\"%llu\"   adapterreturn=\"%d\">\n   <Message>%s</Message>",
              tag, number, adapter, static_cast<unsigned long long>(r->dwBurstBase), static_cast<int>(r->lAdptRc),
              AuditValue(msg).c_str());
  // The string object must stay alive to the end of the function, because resource points into it.
  const std::string value = AuditValue(ResourceText(run, card, input));
  const char *resource = value.c_str();
  // A negative adapter result leaves the time stamp out of the report; zero and positive results
  // include it.
  if (r->lAdptRc >= 0) {
    char stamp[80];
    StampText(stamp, sizeof stamp, r->tStamp);
    if (resource[0] != '\0')
      AuditWritef(io, "\n   <Settings>%s</Settings>\n   <TimeStamp>%s</TimeStamp>\n</%s>\n", resource, stamp, tag);
    else
      AuditWritef(io, "\n   <TimeStamp>%s</TimeStamp>\n</%s>\n", stamp, tag);
  } else if (resource[0] != '\0') {
    AuditWritef(io, "\n   <Settings>%s</Settings>\n</%s>\n", resource, tag);
  } else {
    AuditWritef(io, "\n</%s>\n", tag);
  }
}

// Completes an input card's record. dwBurstBase is the count that matters afterwards: the run
// block and the report's bytes value are both taken from it.
void FillInput(CARDINFO *card, CardRunSlot *slot, CardIoRecord *r) {
  switch (card->wCardType) {
    case LVX_CARD_FILE:
      // An earlier failure stands without looking at the file again, so a file that has appeared
      // since is not reported as read.
      if (r->lAdptRc != 0) {
        r->tStamp = r->dwSize = 0;
        SetMessage(r, "SourceNotAvailable");
      } else if (!Examine(card->szCardText, &r->tStamp, &r->dwSize, &slot->dwSourceSeen)) {
        r->tStamp = r->dwSize = 0;
        r->lAdptRc = -1;
        SetMessage(r, "SourceNotAvailable");
      } else {
        r->lAdptRc = 0;
        SetMessage(r, "DataReadSuccessfully");
      }
      // Reached from all three branches above, so a source that is not available reports 0 bytes.
      r->dwBurstBase = r->dwSize;
      break;
    case LVX_CARD_ECHO:
      r->lAdptRc = 0;
      SetMessage(r, "DataRetrievedSuccessfully");
      r->dwBurstBase = r->dwLength;
      break;
    case LVX_CARD_PARENT:
    case LVX_CARD_APP:
    case LVX_CARD_STREAM:
      // These kinds keep the result and message already in the record; only the byte count is
      // brought over.
      r->dwBurstBase = r->dwLength;
      break;
    default:
      if (card->wCardType >= LVX_CARD_ADAPTER_FIRST && r->bAdptSpans) r->dwBurstBase = r->dwSize = r->dwLength;
  }
}

// Completes an output card's record. For file, stream and adapter cards dwBurstBase stays as it
// was, so the report shows the count the record already held.
void FillOutput(CARDINFO *card, const CardRunSlot *slot, CardIoRecord *r) {
  switch (card->wCardType) {
    case LVX_CARD_FILE:
      // A failure that brought its own message keeps both result and message. One without a
      // message is decided by whether the file exists, for example result 5 with an existing file
      // becomes 0.
      if (r->lAdptRc != 0 && r->szMsg[0] != '\0') {
        r->tStamp = r->dwSize = 0;
      } else if (!Examine(card->szCardText, &r->tStamp, &r->dwSize)) {
        if (slot->wOnSuccess == 1 || slot->wOnSuccess == 2) {
          // Not created by its on-success action: that is the expected outcome.
          r->lAdptRc = 0;
          SetMessage(r, "DataWrittenSuccessfully");
        } else {
          r->tStamp = r->dwSize = 0;
          r->lAdptRc = -1;
          SetMessage(r, "TargetNotAvailable");
        }
      } else {
        r->lAdptRc = 0;
        SetMessage(r, "DataWrittenSuccessfully");
      }
      break;
    case LVX_CARD_PARENT:
      r->dwBurstBase = r->dwLength;
      break;
    case LVX_CARD_ECHO:
      r->lAdptRc = 0;
      SetMessage(r, "DataPutSuccessfully");
      break;
    case LVX_CARD_STREAM:
      r->dwSize = r->dwLength;
      break;
    default:
      if (card->wCardType >= LVX_CARD_ADAPTER_FIRST) r->dwSize = r->dwLength;
  }
}

// Lists the work areas as memory or as files, depending on the run. The opening element is held
// back until there is something to put in it, and started decides whether a closing one is due.
void WriteWorkAreas(IoCallbackTable *io, MAPSTORUN *run, int inputs, int outputs) {
  bool memory = run->bWorkInMemory != 0;
  bool started = false;
  for (int pass = 0; pass < 2; ++pass) {
    bool input = pass == 0;
    int count = input ? inputs : outputs;
    for (int k = 0; k < count; ++k) {
      // Output slots follow the input slots: with 2 inputs, output card 1 (k = 0) is slot 2.
      const CardRunSlot *slot = &run->pCardSlots[input ? k : inputs + k];
      if (memory) {
        if (!started) {
          AuditWriteText(io, "\n<WorkArea type=\"Memory\">");
          started = true;
        }
        // The element is already open here, so a memory run whose areas are all empty still writes
        // an empty WorkArea.
        if (slot->dwWorkBytes == 0) continue;
        if (input)
          AuditWritef(io, "\n<inputarea  card=\"%d\"   bytes=\"%ld\"/>", k + 1, static_cast<long>(slot->dwWorkBytes));
        else
          AuditWritef(io, "\n<outputarea card=\"%d\"   bytes=\"%u\"/>", k + 1, slot->dwWorkBytes);
        continue;
      }
      char code[3];
      WorkFileCode(static_cast<uint32_t>(k), code);
      char name[GALV_PATH_FIELD + 8];
      snprintf(name, sizeof name, "%s%c%s", run->szWorkDir, input ? 'I' : 'O', code);
      uint32_t stampValue = 0, size = 0;
      // A work file that does not exist gets no line, and does not open the element either.
      if (!Examine(name, &stampValue, &size)) continue;
      if (!started) {
        AuditWriteText(io, "\n<WorkArea type=\"File\">");
        started = true;
      }
      char stamp[80];
      StampText(stamp, sizeof stamp, stampValue);
      char shown[GALV_PATH_FIELD * 2 + 16];
      if (run->pszMaskedWorkDir != nullptr && run->pszMaskedWorkDir[0] != '\0') {
        // Only the part after the last slash is joined to the masked directory, so the real one
        // does not appear in the Path value.
        const char *base = strrchr(name, '/');
        snprintf(shown, sizeof shown, "%s%c%s", run->pszMaskedWorkDir, '/', base ? base + 1 : name);
      } else {
        snprintf(shown, sizeof shown, "%s", name);
      }
      // The byte count comes from the slot, not from the size Examine found; Examine supplies the
      // time stamp and the proof that the file exists.
      AuditWritef(io, "\n<%s card=\"%d\"   Path=\"%s\" TimeStamp=\"%s\" bytes=\"%ld\"/>",
                  input ? "inputarea " : "outputarea", k + 1, AuditAttribute(shown).c_str(), stamp, static_cast<long>(slot->dwWorkBytes));
    }
  }
  if (started) AuditWriteText(io, "\n</WorkArea>\n");
}

// Finds the record of a card given by its position over all cards, inputs first. The caller
// provides spare and must keep it as long as it uses the result.
CardIoRecord *RecordOf(IoCallbackTable *io, int card, CardIoRecord *spare) {
  IoState *s = StateOf(io);
  int index = FindIOindex(io, card);
  // A positive index also proves that the state exists, since FindIOindex returns 0 without one.
  // The index must therefore be tested before s is used.
  if (index > 0 && s->pCardIo != nullptr) return &s->pCardIo[index];
  // An opened card without a record of its own reports from a blank one.
  memset(spare, 0, sizeof *spare);
  // After the memset fd would be 0, which is a valid descriptor; -1 marks that no file is open.
  spare->fd = -1;
  return spare;
}

// Writes a status line per opened card for the burst's execution log. Unlike the reports, it reads
// the records as they stand and changes nothing in them.
void WriteStatusLines(IoCallbackTable *io, MAPSTORUN *run, int inputs, int outputs) {
  CARDINFO *cards = run->mlo.lpCards;
  for (int pass = 0; pass < 2; ++pass) {
    bool input = pass == 0;
    int count = input ? inputs : outputs;
    for (int k = 0; k < count; ++k) {
      int card = input ? k : inputs + k;
      // The first card not opened ends its side; the loop then goes on with the other side.
      if (!run->pCardSlots[card].bOpened) break;
      CardIoRecord spare;
      const CardIoRecord *r = RecordOf(io, card, &spare);
      int rc = r->lAdptRc;
      // File cards report each failure as -1, whatever the record holds: a result of 2 is written
      // as -1.
      if (cards[card].wCardType == LVX_CARD_FILE && rc != 0) rc = -1;
      AuditWritef(io,
                  input ? "\n<inputstatus    card=\"%d\"   bytes=\"%lld\"   adapterreturn=\"%d\"   contentreturn=\"%d\"/>"
                        : "\n<outputstatus   card=\"%d\"   bytes=\"%lld\"   adapterreturn=\"%d\"   contentreturn=\"%d\"/>",
                  k + 1, static_cast<long long>(r->dwCardBytes), rc, static_cast<int>(r->wStatus));
    }
  }
}

// Counts the cards flagged as input, 0 without a card array. Callers use the count as the index of
// the first output card, so the flagged cards must come first.
int InputCount(const MAPSTORUN *run) {
  int n = 0;
  for (uint16_t i = 0; run->mlo.lpCards != nullptr && i < RunCardCount(run); ++i)
    if (run->mlo.lpCards[i].bCardFlags & LVX_CARD_INPUT) ++n;
  return n;
}

}  // namespace

extern "C" {

int DoBurstHeader(struct IoCallbackTable *io) {
  IoState *s = StateOf(io);
  MAPSTORUN *run = AuditRunOf(io);
  // An element already open is left alone, so the positions noted for it stay valid.
  if (s == nullptr || s->bBurstOpen || !AuditIsOpen(run)) return 1;
  s->bBurstOpen = 1;
  int32_t before = AuditTell(io, 1);
  char text[48];
  int n = snprintf(text, sizeof text, "\n<Burst count=\"%d\">\n", static_cast<int>(s->dwBursts + 1));
  // dwAuditPosOpen lies before the element and dwAuditPosTag behind its opening tag. If the first
  // burst starts at 200, its tag text is 19 bytes long and the positions are 200 and 219.
  run->dwAuditPosOpen = static_cast<uint32_t>(before);
  AuditWriteBytes(io, text, static_cast<uint32_t>(n));
  run->dwAuditPosTag = static_cast<uint32_t>(before) + static_cast<uint32_t>(n);
  return 1;
}

int DoBurstEnd(struct IoCallbackTable *io) {
  IoState *s = StateOf(io);
  if (s == nullptr || !s->bBurstOpen) return 1;
  // Clearing the flag makes a second call do nothing, so several places can close the element
  // without writing the end tag twice.
  s->bBurstOpen = 0;
  AuditWriteText(io, "\n</Burst>\n");
  return 1;
}

int DoBurstStatus(struct IoCallbackTable *io, uint16_t burstStatus) {
  IoState *s = StateOf(io);
  MAPSTORUN *run = AuditRunOf(io);
  if (s == nullptr || !AuditIsOpen(run)) return 1;
  uint16_t reported = 0;
  // Sorts the burst into three results: failure when IsSuccess says no, warning when it succeeds
  // with a code other than 0, clean when the code is 0.
  int ok = IsSuccess(&reported, run->dwWarningMask, run->wRc);
  uint32_t d = run->dwAuditData & 0xFFFFu;
  uint32_t e = run->dwAuditBurst;
  enum { kClean, kWarning, kFailure } result = !ok ? kFailure : reported == 0 ? kClean : kWarning;

  bool keepData = false, rewind = false, writeLog = false;
  switch (result) {
    case kClean:
      // With data mode 3 the burst's data survives a warning or failure but is rewound after a
      // clean burst; mode 2 keeps it only after a failure, mode 1 in each case.
      keepData = d == 1;
      rewind = d == 2 || d == 3;
      writeLog = e == 1;
      break;
    case kWarning:
      keepData = d == 1 || d == 3;
      rewind = d == 2;
      writeLog = e == 1 || e == 3;
      break;
    case kFailure:
      keepData = d != 0;
      rewind = d == 0;
      writeLog = e != 0;
      break;
  }
  int32_t h = static_cast<int32_t>(run->hAudit);
  // Going back to just behind the opening tag lets the execution log overwrite the burst's data
  // while the element itself stays.
  if (rewind) io->galvSeek(io->pIoState, h, static_cast<int32_t>(run->dwAuditPosTag), 0);
  if (!keepData && !writeLog) {
    // The whole element is taken back; the trailer cuts whatever is left beyond the end.
    io->galvSeek(io->pIoState, h, static_cast<int32_t>(run->dwAuditPosOpen), 0);
    // Cleared without writing an end tag, because the opening tag is given up too. The next
    // DoBurstHeader starts at this same position.
    s->bBurstOpen = 0;
    return 1;
  }
  // Tells DoAuditLogTrailer that the audit has content, so a conditional audit is not thrown away.
  run->bAuditWritten = 1;
  if (!writeLog) {
    DoBurstEnd(io);
    return 1;
  }
  // Must be read before GetMSTick replaces dwLastTick. The first burst is timed from the start of
  // the run, later ones from the tick stored last.
  uint32_t start = s->dwBursts <= 1 ? run->dwStartTick : run->dwLastTick;
  GetMSTick(&run->dwLastTick);
  char elapsed[32];
  GetTimeBuf(run, elapsed, 0, static_cast<int32_t>(run->dwLastTick - start));
  AuditWritef(io, "\n<ExecutionLog   burstreturn=\"%d\" ElapsedSec=\"%s\">\n", static_cast<int>(burstStatus), elapsed);
  if (run->pCardSlots != nullptr && run->mlo.lpCards != nullptr) {
    int inputs = InputCount(run);
    WriteStatusLines(io, run, inputs, static_cast<int>(RunCardCount(run)) - inputs);
  }
  AuditWriteText(io, "\n\n</ExecutionLog>\n");
  if (run->dwAuditData != 0 || e != 0) DoBurstEnd(io);
  return 1;
}

int DoLauncherBLF(CARDINFO *card, const CardIoRecord *record) {
  if (card == nullptr || record == nullptr) return 1;
  // The whole block is cleared first, so nothing of a former run remains around the two values.
  // They are copied bytewise to their offsets.
  memset(card->abRunBlock, 0, sizeof card->abRunBlock);
  memcpy(card->abRunBlock + LVX_RB_TIMESTAMP, &record->tStamp, 4);
  memcpy(card->abRunBlock + LVX_RB_BYTES, &record->dwBurstBase, 4);
  return 1;
}

int DoAuditPlus(struct IoCallbackTable *io, int withOutput) {
  MAPSTORUN *run = AuditRunOf(io);
  if (run == nullptr || run->mlo.lpCards == nullptr || run->pCardSlots == nullptr) return 1;
  CARDINFO *cards = run->mlo.lpCards;
  int total = RunCardCount(run);
  int inputs = InputCount(run);
  int outputs = total - inputs;
  // Without output, or without an open audit, the loop still runs, because the records and run
  // blocks are needed either way.
  bool write = withOutput != 0 && AuditIsOpen(run);

  for (int pass = 0; pass < 2; ++pass) {
    bool input = pass == 0;
    int count = input ? inputs : outputs;
    for (int k = 0; k < count; ++k) {
      int i = input ? k : inputs + k;
      CardRunSlot *slot = &run->pCardSlots[i];
      if (!slot->bOpened) break;
      CardIoRecord spare;
      CardIoRecord *r = RecordOf(io, i, &spare);
      CARDINFO *card = &cards[i];
      // The record has to be completed first: both the run block and the report read the time
      // stamp and byte count set here.
      if (input)
        FillInput(card, slot, r);
      else
        FillOutput(card, slot, r);
      // Only the run block depends on the kind. A card of another kind still gets a report, with
      // an empty adapter name.
      if (KnownKind(card->wCardType)) DoLauncherBLF(card, r);
      if (write) WriteReport(io, run, card, r, k + 1, input);
    }
  }
  if (write) WriteWorkAreas(io, run, inputs, outputs);
  return 1;
}

}  // extern "C"
