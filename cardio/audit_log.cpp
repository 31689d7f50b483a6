/*
 * Opens, writes and finishes a run's audit document. OpenAuditLog sets the audit handle and writes
 * the header, WriteAuditMsg adds the execution summary, and DoAuditLogTrailer ends the document
 * and closes it. The text may first go to a shadow file, which the trailer appends to the audit
 * file, renames over it, or removes when a conditional audit stayed without content. The
 * AuditWrite functions all end in AuditWriteBytes, which drops text while no audit is open, so
 * callers need no test of their own. The state lives in the run record: the handle, the shadow's
 * name and bAuditWritten.
 */
#include "cardio/audit_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cardio/adapter_data.h"
#include "cardio/audit_bursts.h"
#include "cardio/card_file_io.h"
#include "cardio/card_file_open.h"
#include "cardio/file_journal.h"
#include "cardio/io_state.h"
#include "cardio/run_file_claims.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "runtime/debug_records.h"
#include "runtime/return_codes.h"

extern "C" {
char szVersion[64] = "1.0";
char szTitleNameRun[64] = "RUN Function for " LVX_PLATFORM_TITLE;
// Both counts are shared by the whole process. The summary prints the pair as soon as either is
// not 0.
uint32_t dwObjectsFound = 0;
uint32_t dwObjectsBuilt = 0;
}

namespace {

constexpr uint32_t kNoHandle = 0xFFFFFFFFu;
// Appending copies move the audit in pieces of this size, so a long audit needs no large buffer.
constexpr uint32_t kCopyChunk = 64 * 1024;

void Debug(long line, long err, const char *msg, const char *extra) {
  fnDoDebug(__FILE__, line, err, msg, extra, 1);
}

bool FileExists(const char *path) {
  struct stat st;
  return path != nullptr && path[0] != '\0' && stat(path, &st) == 0;
}

// Journal updates of the audit file (status 5 before and 6 after it is replaced); none for
// in-process runs.
void Journal(MAPSTORUN *run, uint16_t status) {
  if (run->bInProcess) return;
  UpdateQ9FileJournal(run->pRequest, status, run->wAuditJournal);
}

// Resets both handles even when nothing was open. The engine's handle is the same file as hAudit
// when it is set, so it must not outlive the close.
void CloseAudit(IoCallbackTable *io, MAPSTORUN *run) {
  if (AuditIsOpen(run)) io->galvClose(io->pIoState, static_cast<int32_t>(run->hAudit), 0);
  run->hAudit = kNoHandle;
  run->mlo.hEngineAudit = -1;
}

// Frees the name only; the file on disk is left to the caller. A null name tells the later steps
// of the trailer that no shadow is waiting.
void DropShadowName(MAPSTORUN *run) {
  free(run->pszAuditShadow);
  run->pszAuditShadow = nullptr;
}

// Appends the first length bytes of the audit (the shadow) to the end of the audit file. On any
// failure the audit file is cut back to its former end and false is returned, so the caller keeps
// the shadow rather than lose this run's audit.
bool AppendToAuditFile(IoCallbackTable *io, MAPSTORUN *run, int32_t length) {
  void *state = io->pIoState;
  int32_t target = io->galvOpen(state, run->szAuditPath, IOT_OWN, GALV_O_RDWR);
  if (target == -1) {
    Debug(__LINE__, errno, "DoAuditLogTrailer(); Unable To Open Audit File: ", run->szAuditPath);
    return false;
  }
  // The former end is both where the copy starts and the length the file is cut back to on
  // failure.
  int32_t formerEnd = io->galvSeek(state, target, 0, 2);
  // Moves the audit's own position to its start, so the caller has to measure the length
  // beforehand.
  bool ok = formerEnd >= 0 && io->galvSeek(state, static_cast<int32_t>(run->hAudit), 0, 0) == 0;
  char *buffer = ok ? static_cast<char *>(malloc(kCopyChunk)) : nullptr;
  if (buffer == nullptr) ok = false;
  uint32_t left = length > 0 ? static_cast<uint32_t>(length) : 0;
  while (ok && left > 0) {
    // An audit of 150000 bytes takes pieces of 65536, 65536 and 18928 bytes. A short read is fine,
    // as only the bytes received are subtracted.
    uint32_t n = left < kCopyChunk ? left : kCopyChunk;
    int32_t got = io->galvRead(state, static_cast<int32_t>(run->hAudit), buffer, n);
    // Reaching the end before length bytes have been read counts as a failure, just like a read
    // error.
    if (got <= 0) {
      ok = false;
      break;
    }
    if (io->galvWrite(state, target, buffer, static_cast<uint32_t>(got)) != got) {
      ok = false;
      break;
    }
    left -= static_cast<uint32_t>(got);
  }
  free(buffer);
  if (!ok) {
    Debug(__LINE__, errno, "DoAuditLogTrailer(); Unable To Append Audit To: ", run->szAuditPath);
    if (formerEnd >= 0) galvTruncate(state, target, static_cast<uint32_t>(formerEnd));
  }
  // A failed close turns a complete copy into a failure, so the caller keeps the shadow.
  if (io->galvClose(state, target, 0) != 0 && ok) {
    Debug(__LINE__, errno, "DoAuditLogTrailer(); Close Of Audit File Failed: ", run->szAuditPath);
    ok = false;
  }
  return ok;
}

// Fixed English names, so the date does not change with the locale.
const char *const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

}  // namespace

extern "C" {

// Turns a card's position over all cards into the index of its I/O record. The return value 0
// means none, so record 0 is never handed out.
int FindIOindex(IoCallbackTable *io, int card) {
  IoState *s = io ? static_cast<IoState *>(io->pIoState) : nullptr;
  MAPSTORUN *run = s ? s->pRun : nullptr;
  if (run == nullptr || run->pCardSlots == nullptr) return 0;
  for (uint16_t i = 0; i < RunCardCount(run); ++i) {
    const CardRunSlot *slot = &run->pCardSlots[i];
    // Slots number their cards within each side, so outputs are shifted by the inputs: with 2
    // inputs, an output slot with number 1 is card 3.
    int index = static_cast<int>(static_cast<uint16_t>(slot->dwDirIndex)) + (slot->bInput ? 0 : run->nInputs);
    if (index == card) {
      int rec = slot->nIoIndex;
      // A record index outside the table is answered like a missing one.
      return (rec > 0 && rec < s->wIoCount) ? rec : 0;
    }
  }
  return 0;
}

MAPSTORUN *AuditRunOf(IoCallbackTable *io) {
  IoState *s = io ? static_cast<IoState *>(io->pIoState) : nullptr;
  return s ? s->pRun : nullptr;
}

int AuditIsOpen(const MAPSTORUN *run) {
  // Both 0 and kNoHandle mean closed, so a run record that was only zeroed does not pass as open.
  return run != nullptr && run->hAudit != 0 && run->hAudit != kNoHandle;
}

void AuditWriteBytes(IoCallbackTable *io, const char *data, uint32_t n) {
  MAPSTORUN *run = AuditRunOf(io);
  if (!AuditIsOpen(run) || data == nullptr || n == 0) return;
  io->galvWrite(io->pIoState, static_cast<int32_t>(run->hAudit), data, n);
}

void AuditWriteText(IoCallbackTable *io, const char *text) {
  if (text != nullptr) AuditWriteBytes(io, text, static_cast<uint32_t>(strlen(text)));
}

void AuditWritef(IoCallbackTable *io, const char *format, ...) {
  char local[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(local, sizeof local, format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the full length without the terminator: 1023 characters still fit the local
  // buffer, 1024 go to the allocated one.
  if (static_cast<size_t>(n) < sizeof local) {
    AuditWriteBytes(io, local, static_cast<uint32_t>(n));
    return;
  }
  // Long values (card texts, command lines) are written whole, never cut.
  char *big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
  if (big == nullptr) return;
  // The first vsnprintf has used up the argument list, so it must be started again for the second
  // pass.
  va_start(ap, format);
  vsnprintf(big, static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  AuditWriteBytes(io, big, static_cast<uint32_t>(n));
  free(big);
}

}  // extern "C"

// Makes text fit for the document by replacing the characters that would end or start markup. A
// double quote is replaced only for attributes, where it would end the value. Null text gives an
// empty string.
std::string AuditValue(const char *text, size_t n, bool attribute) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; text != nullptr && i < n; ++i) {
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute)
          out += "&quot;";
        else
          out += '"';
        break;
      default: out += text[i]; break;
    }
  }
  return out;
}

extern "C" {

// Whence 1 asks for the current position and 2 for the end. The latter also moves the position
// there, so later writes would go to the end. Returns -1 while the audit is closed.
int32_t AuditTell(IoCallbackTable *io, uint16_t whence) {
  MAPSTORUN *run = AuditRunOf(io);
  if (!AuditIsOpen(run)) return -1;
  return io->galvSeek(io->pIoState, static_cast<int32_t>(run->hAudit), 0, whence);
}

// Decides whether a section is due: mode 0 never, 1 in each case, 3 after a warning or failure,
// any other value only after a failure. So mode 2 is silent for a warning.
int AuditSectionWanted(uint32_t mode, uint16_t rc, uint32_t mask) {
  uint16_t reported = 0;
  int ok = IsSuccess(&reported, mask, rc);
  if (ok && reported == 0) return mode == 1;
  if (ok) return mode == 1 || mode == 3;
  return mode != 0;
}

void AuditClockText(char *text, time_t when) {
  char buf[32];
  // The time of day stands at offset 11 of ctime's text and is 8 characters long, hence the
  // minimum of 19. The caller's buffer needs 9 bytes.
  if (ctime_r(&when, buf) == nullptr || strlen(buf) < 19) {
    snprintf(text, 9, "00:00:00");
    return;
  }
  memcpy(text, buf + 11, 8);
  text[8] = '\0';
}

int GetDate(char *text, time_t when) {
  struct tm tmv;
  if (localtime_r(&when, &tmv) == nullptr) {
    text[0] = '\0';
    return 1;
  }
  sprintf(text, "%s %d, %d", kMonths[tmv.tm_mon % 12], tmv.tm_mday, tmv.tm_year + 1900);
  return 1;
}

// Splits at the last slash, which goes into neither part: "/work/run/log" gives "/work/run" and
// "log". Without a slash the directory is empty, as it is for "/log". Either output may be null;
// the buffers must be large enough for their parts.
int SplitDirectoryAndFile(const char *path, char *dir, char *file) {
  if (path == nullptr) path = "";
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    if (dir) dir[0] = '\0';
    if (file) strcpy(file, path);
    return 1;
  }
  size_t n = static_cast<size_t>(slash - path);
  if (dir) {
    memcpy(dir, path, n);
    dir[n] = '\0';
  }
  if (file) strcpy(file, slash + 1);
  return 1;
}

int OpenAuditLog(IoCallbackTable *io) {
  MAPSTORUN *run = AuditRunOf(io);
  if (run == nullptr) return 0;
  // Reset before any return, so a run without an audit, or with a failed open, counts as closed.
  run->mlo.hEngineAudit = -1;
  run->hAudit = kNoHandle;
  if (!run->eo.bAuditOn) return 1;
  void *state = io->pIoState;
  int32_t h;
  // Only an appending audit that has no shadow and is not in memory continues the existing file;
  // otherwise a new one is created and the trailer does any joining.
  if (!run->bAuditInMemory && run->bAuditAppend && run->pszAuditShadow == nullptr && FileExists(run->szAuditPath)) {
    h = io->galvOpen(state, run->szAuditPath, IOT_AUDIT, GALV_O_RDWR);
    // An audit that cannot be positioned at its end is given up, since writing from the start
    // would overwrite earlier documents.
    if (h != -1 && io->galvSeek(state, h, 0, 2) < 0) {
      io->galvClose(state, h, 0);
      h = -1;
    }
  } else {
    h = io->galvCreat(state, run->szAuditPath, IOT_AUDIT, 0);
  }
  if (h == -1) {
    Debug(__LINE__, errno, "OpenAuditLog(); Unable To Open Audit File: ",
          run->pszAuditShadow ? run->pszAuditShadow : run->szAuditPath);
    return 0;
  }
  run->hAudit = static_cast<uint32_t>(h);
  // The engine gets the handle only when data auditing is on; otherwise its field stays -1.
  if (run->dwAuditData != 0) run->mlo.hEngineAudit = h;
  DoAuditLogHeader(io);
  return 1;
}

int DoAuditLogHeader(IoCallbackTable *io) {
  MAPSTORUN *run = AuditRunOf(io);
  if (run == nullptr) return 1;
  time_t now = time(nullptr);
  char clock[16], date[48];
  AuditClockText(clock, now);
  GetDate(date, now);
  const char *title = run->bInProcess ? szTitleNameRun : szTitleName;
  AuditWritef(io, "<MapAudit StartTime=\"%s %s\">\n\n<Platform>%s - Version %s</Platform>\n", clock, date, title,
              szVersion);
  if (run->dwAuditBurst != 0 || run->dwAuditData != 0) DoBurstHeader(io);
  // The header and first burst tag do not count as content. DoBurstStatus or WriteAuditMsg sets
  // the flag once something worth keeping is written.
  run->bAuditWritten = 0;
  return 1;
}

int WriteAuditMsg(IoCallbackTable *io, const char *elapsed, uint16_t rc, uint32_t mask) {
  MAPSTORUN *run = AuditRunOf(io);
  if (run == nullptr) return 1;
  IoState *s = static_cast<IoState *>(io->pIoState);
  // The burst element has to end before the summary starts, or the summary would be nested in it.
  if (run->dwAuditBurst != 0 || run->dwAuditData != 0) DoBurstEnd(io);
  run->wRc = rc;
  if (!AuditSectionWanted(run->dwAuditSummary, rc, mask)) {
    // The cards' records and run blocks are filled even when the summary is not wanted.
    DoAuditPlus(io, 0);
    return 1;
  }
  run->bAuditWritten = 1;
  uint16_t reported = 0;
  int ok = IsSuccess(&reported, mask, rc);
  // The code is shown as a signed 16-bit number, so 0xFFFF appears as -1.
  int status = static_cast<int16_t>(reported);
  char statusText[64];
  GetStatusString(rc, statusText, 60);
  if (elapsed == nullptr) elapsed = "0.000";
  const char *form;
  if (status == 0)
    form = "Valid";
  else if (ok)
    form = "Warning";
  else
    form = "Error";
  AuditWritef(io,
              "\n<ExecutionSummary MapStatus=\"%s\" mapreturn=\"%d\" ElapsedSec=\"%s\" BurstRestartCount=\"%d\">\n"
              "   <Message>%s",
              form, status, elapsed, static_cast<int>(s->dwBurstRestarts), statusText);
  if (status == 30) {
    AuditWriteText(io, ":");
    // The output is passed with its length, so it needs no terminator, and it is escaped like
    // other values.
    if (run->pOutput != nullptr) AuditWriteText(io, AuditValue(run->pOutput, run->dwOutputLen, false).c_str());
  }
  AuditWriteText(io, "</Message>\n   <CommandLine>");
  AuditWriteText(io, AuditValue(run->pszCommand != nullptr && run->pszCommand[0] != '\0' ? run->pszCommand : run->szMapPath)
                         .c_str());
  if (dwObjectsFound != 0 || dwObjectsBuilt != 0)
    AuditWritef(io, "</CommandLine>\n   <ObjectsFound>%d</ObjectsFound>\n   <ObjectsBuilt>%d</ObjectsBuilt>\n",
                static_cast<int>(dwObjectsFound), static_cast<int>(dwObjectsBuilt));
  else
    AuditWriteText(io, "</CommandLine>\n");
  // Writes the card reports and work areas inside the summary, so it must come before the closing
  // tag.
  DoAuditPlus(io, 1);
  AuditWriteText(io, "\n</ExecutionSummary>\n");
  return 1;
}

int DoAuditLogTrailer(IoCallbackTable *io) {
  MAPSTORUN *run = AuditRunOf(io);
  if (!AuditIsOpen(run)) return 1;
  IoState *s = static_cast<IoState *>(io->pIoState);
  bool memory = run->bAuditInMemory != 0;

  // Nothing worth keeping was written to a conditional audit: the shadow is removed and the audit
  // file itself is not touched. This path returns before the lock is taken.
  if (!run->bAuditWritten && run->bAuditConditional && run->pszAuditShadow != nullptr) {
    CloseAudit(io, run);
    if (unlink(run->pszAuditShadow) != 0 && errno != ENOENT)
      Debug(__LINE__, errno, "DoAuditLogTrailer(); Unable To Remove Audit Shadow: ", run->pszAuditShadow);
    DropShadowName(run);
    return 1;
  }

  // A burst element still open (no execution summary closed it) ends before the document does.
  if (s->bBurstOpen) DoBurstEnd(io);
  AuditWriteText(io, "\n</MapAudit>\n");

  bool moved = false, keepShadow = false;
  // Must be asked before the end of the file, because that query moves the position. It marks the
  // end of the valid text.
  int32_t endOfText = AuditTell(io, 1);
  int32_t fileEnd = AuditTell(io, 2);
  // One run at a time puts its audit into the file: the test for the file and the append or
  // rename that follows are one step, so no run's document is cut into or lost.
  const bool placing = run->pszAuditShadow != nullptr && !memory;
  const unsigned long hold = placing ? LockAuditPath(run->szAuditPath) : 0;
  // The copy needs a separate shadow: an audit written straight into its file is already there.
  if (run->bAuditAppend && placing && FileExists(run->szAuditPath)) {
    // Only the text up to endOfText is copied, so leftovers of bursts taken back stay out without
    // cutting the shadow.
    if (AppendToAuditFile(io, run, endOfText)) {
      moved = true;
      Journal(run, 6);
    } else {
      keepShadow = true;
    }
  } else if (endOfText >= 0 && fileEnd > endOfText) {
    // Text beyond the final position was left by bursts taken back; it is not part of the audit.
    galvTruncate(io->pIoState, static_cast<int32_t>(run->hAudit), static_cast<uint32_t>(endOfText));
  }
  // Everything that needs the handle is done; the shadow is closed before it is removed or
  // renamed.
  CloseAudit(io, run);

  if (moved && !memory) {
    if (unlink(run->pszAuditShadow) != 0 && errno != ENOENT)
      Debug(__LINE__, errno, "DoAuditLogTrailer(); Unable To Remove Audit Shadow: ", run->pszAuditShadow);
    DropShadowName(run);
  }
  if (keepShadow) {
    Debug(__LINE__, 0, "DoAuditLogTrailer(); Audit Kept In Its Shadow: ", run->pszAuditShadow);
    // Dropping the name keeps the rename below from replacing the audit file, with its earlier
    // documents, by this one shadow. The shadow file stays on disk.
    DropShadowName(run);
  }
  // A name still set here means the shadow was not for appending, or there was no audit file to
  // append to.
  if (run->pszAuditShadow != nullptr && !memory) {
    Journal(run, 5);
    // rename replaces the audit file in one step: a failed rename leaves both files as they were.
    if (rename(run->pszAuditShadow, run->szAuditPath) != 0)
      Debug(__LINE__, errno, "DoAuditLogTrailer(); Unable To Rename Audit Shadow: ", run->pszAuditShadow);
    else
      Journal(run, 6);
    DropShadowName(run);
  }
  // Released only after the append or rename is complete, so the next run finds the file in its
  // final state.
  if (placing) UnlockAuditPath(hold);
  return 1;
}

}  // extern "C"
