/*
 * Times and reports a map run and tidies up its files. The callback table leads to the IoState and
 * from there to the run, whose card list and card slots are parallel arrays under one index. One
 * elapsed-time text serves both the audit summary and the console line. MarkUnseenWorkAreas
 * decides from the final settings which work files may be skipped; DeleteWorkFiles later rebuilds
 * the names from the prefix, direction and index, so its numbering must match the one used to
 * create them.
 */
#include "cardio/run_housekeeping.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <lvx/cardinfo.h>
#include <lvx/exit_param.h>

#include "cardio/adapter_data.h"
#include "cardio/audit_log.h"
#include "cardio/io_callbacks.h"
#include "cardio/io_state.h"
#include "core/map_run_record.h"
#include "runtime/debug_records.h"
#include "runtime/message_texts.h"
#include "runtime/return_codes.h"
#include "runtime/return_texts.h"

namespace {

MAPSTORUN *RunOf(IoCallbackTable *io) {
  IoState *s = IoStateOf(io);
  return s ? s->pRun : nullptr;
}

// The mode is copied out bytewise from its offset in the host block, which needs no alignment
// there; a run without arguments or a host block counts as not console.
bool ConsoleRun(const MAPSTORUN *run) {
  const RunArguments *args = run ? run->pRunArgs : nullptr;
  if (args == nullptr || args->pHost == nullptr) return false;
  uint32_t mode;
  memcpy(&mode, args->pHost + HOST_MODE_OFFSET, sizeof mode);
  return mode == HOST_MODE_CONSOLE;
}

// What an input file is now: what the run's end saw of it, else one look.
uint32_t SourceSeen(const char *path, CardRunSlot *slot) {
  // The first answer is stored in the slot and reused, so later callers judge the file by the same
  // state. A path that stat cannot reach counts as SOURCE_OTHER, which also keeps it from being
  // removed.
  if (slot->dwSourceSeen == SOURCE_NOT_SEEN) {
    struct stat st;
    slot->dwSourceSeen = stat(path, &st) != 0 || !S_ISREG(st.st_mode) ? SOURCE_OTHER
                         : st.st_size == 0                         ? SOURCE_REGULAR_EMPTY
                                                                   : SOURCE_REGULAR;
  }
  return slot->dwSourceSeen;
}

}  // namespace

extern "C" {

int64_t GetMSTick(uint32_t *ms) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return -1;
  // The sum is formed in 64 bits and then cut to 32, so it wraps after about 49.7 days; being
  // unsigned, it can't be mistaken for the -1 of a failed clock.
  uint32_t v = static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
  if (ms) *ms = v;
  return v;
}

int GetTimeBuf(MAPSTORUN *, char *text, uint32_t, int32_t milliseconds) {
  char s[16];
  int n = snprintf(s, sizeof s, "%d", milliseconds);
  // The point goes before the last three digits, and shorter numbers are padded with zeros: 12345
  // gives "12.345", 45 gives "0.045" and 7 gives "0.007".
  if (n >= 4)
    snprintf(text, 32, "%.*s.%s", n - 3, s, s + n - 3);
  else if (n == 3)
    snprintf(text, 32, "0.%s", s);
  else if (n == 2)
    snprintf(text, 32, "0.0%s", s);
  else
    snprintf(text, 32, "0.00%s", s);
  return 1;
}

void DoReturnCode(MAPSTORUN *run, IoCallbackTable *io, uint16_t rc, uint32_t seconds, int32_t milliseconds) {
  if (run == nullptr) return;
  char elapsed[32];
  GetTimeBuf(run, elapsed, seconds, milliseconds);
  // Written ahead of the console test, so that runs without a console get their audit summary too.
  if (run->dwAuditSummary != 0) WriteAuditMsg(io, elapsed, rc, run->dwWarningMask);
  if (!ConsoleRun(run)) return;

  char message[100];
  memset(message, 0, sizeof message);
  GetMessage(static_cast<int16_t>(rc), message);
  message[98] = '\0';
  uint16_t reported = 0;
  int ok = IsSuccess(&reported, run->dwWarningMask, static_cast<int16_t>(rc));
  // The verdict under the warning mask picks the text first; among failures, the sign of the
  // reported code then separates the two wordings.
  const char *key = ok ? "MapCompletedSec"
                       : static_cast<int16_t>(reported) < 0 ? "MapFailedWarningSec" : "MapCouldNotCompleteSec";
  char format[201];
  format[0] = '\0';
  const char *fmt = GetStringFromResource(0, key, format, sizeof format);
  if (fmt == nullptr) fmt = format;
  char line[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The resource text is used as the format, so its placeholders must take an int and then two
  // strings, in this order.
  snprintf(line, sizeof line, fmt, static_cast<int>(static_cast<int16_t>(reported)), message, elapsed);
#pragma GCC diagnostic pop
  // The console progress rate is the request's own.
  if (run->pRunArgs != nullptr && run->pRunArgs->sw.nInterval != 0) {
    galv_printf("\n");
    galv_printf(line);
    galv_printf("\n\n");
  }
}

int DoDelFlagsForRM(IoCallbackTable *io, uint8_t *flags) {
  MAPSTORUN *run = RunOf(io);
  if (run == nullptr || flags == nullptr) return 1;
  uint16_t n = RunCardCount(run);
  // Cleared before the loop so that every card reads 0 when the run has no slots.
  memset(flags, 0, n);
  for (uint16_t i = 0; run->pCardSlots != nullptr && i < n; ++i)
    if (run->pCardSlots[i].wOnSuccess & 0x3u) flags[i] = 1;
  return 1;
}

int DeleteIOfiles(IoCallbackTable *io, int succeeded) {
  MAPSTORUN *run = RunOf(io);
  if (run == nullptr || run->pCardSlots == nullptr || run->mlo.lpCards == nullptr) return 1;
  bool console = ConsoleRun(run);
  uint16_t n = RunCardCount(run);
  const IoState *state = IoStateOf(io);
  // An output that could not be written, or an input that could not be opened or read, leaves every
  // input for a later run, whatever its settings: the run did not get to the map's logic with them.
  const bool keepInputs =
      state != nullptr && (state->bOutputWriteFailed || (!succeeded && state->bInputReadFailed));
  for (uint16_t i = 0; i < n; ++i) {
    CARDINFO *ci = &run->mlo.lpCards[i];
    CardRunSlot *slot = &run->pCardSlots[i];
    // After a failed run, cards with dwRollback set are left alone, whatever their on-success
    // action.
    if (!succeeded && ci->dwRollback) continue;
    if (keepInputs && (ci->bCardFlags & LVX_CARD_INPUT)) continue;
    bool file = ci->wCardType == LVX_CARD_FILE;
    // Bit 0x1 deletes unconditionally, while 0x2 deletes only an empty regular file: with the
    // value 2, a file of 0 bytes goes and one of 10 bytes stays.
    bool del = (slot->wOnSuccess & 0x1u) ||
               (file && (slot->wOnSuccess & 0x2u) && SourceSeen(ci->szCardText, slot) == SOURCE_REGULAR_EMPTY);
    if (!del) continue;
    if (file && !console) {
      // Devices and FIFOs named as cards are never removed.
      if (SourceSeen(ci->szCardText, slot) != SOURCE_OTHER) remove(ci->szCardText);
      continue;
    }
    // Reached by cards that are not files, and by file cards in console runs; without a delete
    // routine in the slot nothing is removed.
    if (slot->pfnDelete == nullptr) continue;
    tagExitParamStruct block;
    memset(&block, 0, sizeof block);
    block.dwSize = LVX_EXIT_PARAM_SIZE;
    block.pContext = reinterpret_cast<void *>(slot->dwAdapterContext);
    block.pszCommand = ci->szCardText;
    slot->pfnDelete(&block);
  }
  return 1;
}

void WorkFileCode(uint32_t k, char out[3]) {
  if (k < 99) {
    out[0] = static_cast<char>('0' + (k + 1) / 10);
    out[1] = static_cast<char>('0' + (k + 1) % 10);
  } else if (k == 99) {
    out[0] = out[1] = '0';
  } else {
    // Past 100 the code counts in 26s: k = 127 gives 27 / 26 = 1 and 27 % 26 = 1, so "1B". The
    // first character stays a digit up to k = 359.
    out[0] = static_cast<char>('0' + (k - 100) / 26);
    out[1] = static_cast<char>('A' + (k - 100) % 26);
  }
  out[2] = '\0';
}

void MarkUnseenWorkAreas(MAPSTORUN *run) {
  if (run == nullptr || run->mlo.lpCards == nullptr) return;
  const bool unkept = run->bWorkInMemory || run->bDeleteWorkFiles;
  const bool unreported = !run->eo.bAuditOn || run->dwAuditSummary == 0;
  // Work areas held in memory need no directory, so the access check below is skipped for them.
  bool usable = run->bWorkInMemory != 0;
  if (!usable && unkept && unreported && run->szWorkDir[0] != '\0') {
    // The directory part of the work-file prefix: a run whose work files could not be made there
    // keeps them, and fails on them as before.
    char dir[GALV_PATH_FIELD];
    snprintf(dir, sizeof dir, "%s", run->szWorkDir);
    char *slash = strrchr(dir, '/');
    // Cuts the prefix to its directory: "/w/map." becomes "/w", "/map." keeps its slash as "/",
    // and "map." becomes ".".
    if (slash == dir) slash[1] = '\0';
    else if (slash != nullptr) *slash = '\0';
    else snprintf(dir, sizeof dir, ".");
    // Creating a file needs both write and search permission on the directory; AT_EACCESS tests
    // the effective ids, which are the ones used when files are opened.
    usable = faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0;
  }
  for (uint16_t i = 0; i < RunCardCount(run); ++i) {
    CARDINFO *ci = &run->mlo.lpCards[i];
    const bool input = (ci->bCardFlags & LVX_CARD_INPUT) != 0;
    const bool direct = unkept && unreported && usable &&
                        (!input || (!(ci->bCardFlags & LVX_CARD_REUSE_WORK) && ci->wCardType == LVX_CARD_FILE &&
                                    ci->dwIntegral != 0));
    if (direct)
      ci->bCardFlags |= LVX_CARD_WORK_UNSEEN;
    else
      ci->bCardFlags &= static_cast<uint8_t>(~LVX_CARD_WORK_UNSEEN);
  }
}

int DeleteWorkFiles(MAPSTORUN *run) {
  if (run == nullptr || run->bWorkInMemory || run->mlo.lpCards == nullptr) return 1;
  // Without a settled prefix the names would fall in the current directory.
  if (run->szWorkDir[0] == '\0') return 1;
  uint16_t n = RunCardCount(run);
  uint32_t outputs = 0;
  for (uint16_t i = 0; i < n; ++i) {
    const CARDINFO *ci = &run->mlo.lpCards[i];
    bool input = (ci->bCardFlags & LVX_CARD_INPUT) != 0;
    // Inputs are numbered by card index and outputs by their own counter, so two inputs and an
    // output give I01, I02 and O01. The counter moves before the skips below, so a skipped output
    // does not shift the names after it.
    uint32_t k = input ? i : outputs++;
    if (input && (ci->bCardFlags & LVX_CARD_REUSE_WORK)) continue;
    // A unique name belongs to this run alone: what it did not make is not there. A shared name
    // may still hold an earlier run's file, which goes as before.
    if (run->bUniqueWorkFiles && run->pCardSlots != nullptr && !run->pCardSlots[i].bWorkMade) continue;
    char code[3];
    WorkFileCode(k, code);
    char name[GALV_PATH_FIELD + 8];
    int len = snprintf(name, sizeof name, "%s%s%s", run->szWorkDir, input ? "I" : "O", code);
    // A cut-off name could be that of a different file, so it is never passed to remove.
    if (len < 0 || static_cast<size_t>(len) >= sizeof name) continue;
    remove(name);
  }
  return 1;
}

}  // extern "C"
