// Data exchange of adapter cards: an input's data is fetched at its first read, an output's data is
// handed over at the end of the card, either through the resource manager (for the adapters it
// serves) or through the get/put function of the adapter's exit library. Kept transactions are
// settled later by the clean-up.
#include "cardio/adapter_data.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <lvx/cardinfo.h>
#include <lvx/exit_param.h>

#include "cardio/card_file_io.h"
#include "cardio/card_file_open.h"
#include "cardio/cleanup.h"
#include "cardio/exit_library.h"
#include "cardio/io_state.h"
#include "core/launcher_globals.h"
#include "core/late_bound.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "core/trace_log.h"
#include "core/watch_table.h"
#include "platform/engine/engine.h"
#include "platform/qpi/qpi.h"
#include "platform/rmgr/rmgr.h"
#include "core/adapter_events.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/file_access.h"
#include "runtime/message_texts.h"

namespace {

// One less than the exit table's field, leaving room for the terminator that AdapterText adds back
// with its "+ 1".
constexpr size_t kLibraryMax = EXIT_LIBRARY_FIELD - 1;  // the exit table's name fields
constexpr size_t kFunctionMax = EXIT_FUNCTION_FIELD - 1;
constexpr uint32_t kCopyChunk = 57344;

void Debug(long line, long err, const char *msg, const char *extra) {
  fnDoDebug(__FILE__, line, err, msg, extra, 1);
}

// Copies at most one byte less than the field holds and ends it with a null. A null text leaves
// the message empty, so an old message does not survive the call.
void RecordMessage(CardIoRecord *r, const char *text) {
  size_t n = text ? strnlen(text, sizeof r->szMsg - 1) : 0;
  if (n) memcpy(r->szMsg, text, n);
  r->szMsg[n] = '\0';
}

// Marks the record as failed before or without a usable adapter result: the code goes to lAdptRc
// and the text to szMsg. The callers here then return 0 themselves.
void NotAvailable(CardIoRecord *r) {
  r->lAdptRc = LVX_EXIT_RC_NOT_AVAILABLE;
  GetStringFromResource(0, "AdptAdaptNotFound", r->szMsg, sizeof r->szMsg);
  r->szMsg[sizeof r->szMsg - 1] = '\0';
}

// For these kinds Exchange publishes the address of its parameter block on the adapter object and
// sends the call through the resource manager.
bool IsStatusFedKind(uint16_t kind) { return kind == IOT_STREAM32 || (kind >= 190 && kind <= 200); }

// "library,function,command" of an adapter card (optionally in single quotes); database cards use
// the whole text as command. Names longer than the exit table's fields are refused.
struct AdapterText {
  char library[kLibraryMax + 1] = "";
  char function[kFunctionMax + 1] = "";
  // Null until SplitAdapterText succeeds and then owned by the caller, which frees it on each way
  // out of Exchange.
  char *command = nullptr;  // heap
  // Position of the command in the original text, counted with the opening quote and the names
  // before it.
  size_t commandOffset = 0;
};

// Takes the first blank-delimited word of a field that need not be null-terminated; whatever
// follows the word is ignored. " mylib old" gives "mylib", and an empty or blank field gives ""
// and still succeeds.
bool FirstToken(const char *from, size_t len, char *out, size_t outSize) {
  while (len > 0 && (*from == ' ' || *from == '\t' || *from == '\r' || *from == '\n')) ++from, --len;
  size_t n = 0;
  while (n < len && from[n] != ' ' && from[n] != '\t' && from[n] != '\r' && from[n] != '\n') ++n;
  // A name that would leave no room for the terminator is refused rather than cut, since a
  // shortened name could match another library or function.
  if (n >= outSize) return false;
  memcpy(out, from, n);
  out[n] = '\0';
  return true;
}

// Example: 'lib,fn,-x' with its quotes is 11 characters. The quotes leave 9 from offset 1, the
// first comma yields "lib", the second "fn", and the command is "-x" at offset 8. Only the first
// two commas separate, so later ones stay in the command. A false result leaves command null.
bool SplitAdapterText(const char *text, bool wholeCommand, AdapterText *out) {
  if (text == nullptr) text = "";
  size_t len = strlen(text);
  size_t start = 0;
  if (len >= 2 && text[0] == '\'' && text[len - 1] == '\'') {
    start = 1;
    // Only the closing quote is taken off here; the opening one goes when start is subtracted
    // below.
    len -= 1;  // the closing quote
  }
  const char *p = text + start;
  size_t left = len - start;
  if (!wholeCommand) {
    const char *comma = static_cast<const char *>(memchr(p, ',', left));
    size_t libLen = comma ? static_cast<size_t>(comma - p) : left;
    if (!FirstToken(p, libLen, out->library, sizeof out->library)) return false;
    // With no further comma the command is empty and its offset points at the end of the text, not
    // at its start.
    if (comma == nullptr) {
      p += left;
      left = 0;
    } else {
      p = comma + 1;
      left -= libLen + 1;
      const char *comma2 = static_cast<const char *>(memchr(p, ',', left));
      size_t fnLen = comma2 ? static_cast<size_t>(comma2 - p) : left;
      if (!FirstToken(p, fnLen, out->function, sizeof out->function)) return false;
      if (comma2 == nullptr) {
        p += left;
        left = 0;
      } else {
        p = comma2 + 1;
        left -= fnLen + 1;
      }
    }
  }
  out->commandOffset = static_cast<size_t>(p - text);
  // The extra byte makes an empty command a real empty string, so the exit is not handed a null
  // pointer after a successful split.
  out->command = static_cast<char *>(malloc(left + 1));
  if (out->command == nullptr) return false;
  memcpy(out->command, p, left);
  out->command[left] = '\0';
  return true;
}

// The append flag of the card wins over the slot's setting. Otherwise 0, 1, 2 and 4 become 1, 2, 4
// and 8, and a value outside that set, such as 3, is treated like 0.
uint16_t BlockOnSuccess(const CardRunSlot *slot, const CARDINFO *ci) {
  if (ci != nullptr && (ci->bCardFlags & LVX_CARD_APPEND)) return 8;
  switch (slot->wOnSuccess) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 4: return 8;
    default: return 1;
  }
}

// The request's instance number goes before the run's own, which serves only runs without a
// request.
int32_t RunInstanceOf(const MAPSTORUN *run) {
  return run->pRequest ? static_cast<int32_t>(run->pRequest->dwRunInstance) : static_cast<int32_t>(run->dwRunInstance);
}

// Whether input card `card` fired the run's watch (its card record takes its text from the watch).
bool IsTriggerInput(const MAPSTORUN *run, int card) {
  // The watch number is checked before it indexes ttr, and the card number before it indexes the
  // watch's cards. A run without a request or with a card outside the watch counts as not
  // triggered.
  const THREADPARAM *tp = run->pRequest;
  if (tp == nullptr || tp->dwWatch >= GALV_MAX_WATCHES) return false;
  const TIMETORUN *t = &ttr[tp->dwWatch];
  if (t->pCardInfo == nullptr || card < 0 || card >= t->wCards) return false;
  return t->pCardInfo[card].dwTextFromWatch != 0;
}

// The setters share one flag: after the first failure the later ones do nothing. A caller can
// therefore set a whole group and test ok once at the end.
void SetPropText(QPIOBJECT o, uint32_t id, const char *text, bool *ok) {
  if (*ok && qpiPropertySetText(o, id, 0, text ? text : "", text ? strlen(text) : 0) != QPI_OK) *ok = false;
}
void SetPropInt(QPIOBJECT o, uint32_t id, int32_t v, bool *ok) {
  if (*ok && qpiPropertySetInteger(o, id, 0, v) != QPI_OK) *ok = false;
}
void SetPropPtr(QPIOBJECT o, uint32_t id, void *v, bool *ok) {
  if (*ok && qpiPropertySetPtr(o, id, 0, v) != QPI_OK) *ok = false;
}

// The catalogue names an exit library by its base name, whose loader file is lib<name>.so: taken
// from $LVX_LIB_DIR or the launcher library's own directory when it is there, else left to the
// loader's search path. Paths and names with ".so" are used as given.
const char *LoaderName(const char *library, char *out, size_t size) {
  // The result points either at the caller's buffer or at the library argument itself, so both
  // must outlive its use.
  size_t ll = strlen(library);
  if (ll == 0 || strchr(library, '/') != nullptr || (ll > 3 && strcmp(library + ll - 3, ".so") == 0) ||
      strstr(library, ".so.") != nullptr)
    return library;
  const char *dir = getenv("LVX_LIB_DIR");
  char own[EXIT_LIBRARY_FIELD] = "";
  if (dir == nullptr || *dir == '\0') {
    Dl_info info;
    // The address of a function in this module makes dladdr report the file that holds it; the
    // part before the last slash is the directory wanted.
    if (dladdr(reinterpret_cast<void *>(&GetInputBuffer), &info) != 0 && info.dli_fname != nullptr) {
      const char *slash = strrchr(info.dli_fname, '/');
      if (slash != nullptr && static_cast<size_t>(slash - info.dli_fname) < sizeof own) {
        memcpy(own, info.dli_fname, static_cast<size_t>(slash - info.dli_fname));
        own[slash - info.dli_fname] = '\0';
      }
    }
    // Without a usable path this is an empty string, which the test below rejects, so the root
    // directory is not probed by accident.
    dir = own;
  }
  int n = snprintf(out, size, "%s/lib%s.so", dir, library);
  if (*dir != '\0' && n > 0 && static_cast<size_t>(n) < size && access(out, R_OK) == 0) return out;
  // Having no directory part, this form makes the loader search its own path. If even this does
  // not fit, the name is passed on as given.
  n = snprintf(out, size, "lib%s.so", library);
  return (n > 0 && static_cast<size_t>(n) < size) ? out : library;
}

// Frees a fetched input's previous data (blocks and buffer) before new data is taken.
void DropRecordData(CardIoRecord *r) {
  // A block can share its memory with pData, as the single block made by Exchange does. Skipping
  // such a block prevents a double free, because pData is released below under bOwnsData. With
  // bEchoOwned set the blocks' data is not freed here at all.
  for (uint32_t b = 0; r->pBlocks != nullptr && b < r->dwBlocks; ++b)
    if (r->pBlocks[b].pData != r->pData && !r->bEchoOwned) free(r->pBlocks[b].pData);
  free(r->pBlocks);
  r->pBlocks = nullptr;
  r->dwBlocks = 0;
  if (r->bOwnsData) free(r->pData);
  r->pData = nullptr;
  r->bOwnsData = 0;
}

// Shared body of GetInputBuffer (input true) and SetOutputBuffer.
int Exchange(const char *adapterText, IoState *s, int index, bool input) {
  // Record 0 is refused, so valid indexes run from 1 to wIoCount - 1. These refusals return 0
  // without leaving a message in a record.
  if (s == nullptr || index <= 0 || index >= s->wIoCount || s->pRun == nullptr) return 0;
  MAPSTORUN *run = s->pRun;
  CardIoRecord *r = &s->pCardIo[index];
  int card = r->wCardIdx;
  if (run->pCardSlots == nullptr || card >= RunCardCount(run)) {
    NotAvailable(r);
    return 0;
  }
  CardRunSlot *slot = &run->pCardSlots[card];
  CARDINFO *ci = run->mlo.lpCards ? &run->mlo.lpCards[card] : nullptr;
  uint16_t kind = ci ? ci->wCardType : r->wIOType;
  bool console = IsConsoleRunRecord(run) != 0;
  RuleCardList *rcl = RunRuleCardList(run);
  uintptr_t handle = RunResourceHandle(run);

  tagExitParamStruct block;
  // Fields not set below reach the exit as zero or null, and the output fields read after the call
  // start out empty.
  memset(&block, 0, sizeof block);
  // This kind succeeds without any adapter call. The return comes before the command is allocated,
  // so there is nothing to free.
  if (kind == 113) return 1;

  AdapterText parts;
  if (!SplitAdapterText(adapterText, kind == IOT_DB, &parts)) {
    free(parts.command);
    Debug(__LINE__, errno, input ? "GetInputBuffer(): Adapter Text Not Usable: " : "SetOutputBuffer(): Adapter Text Not Usable: ",
          adapterText ? adapterText : "");
    NotAvailable(r);
    return 0;
  }
  slot->dwCommandOffset = static_cast<uint32_t>(parts.commandOffset);
  // Must come before FillRunFields, which hands the exit a pointer to the status record refreshed
  // here.
  if (!console) CopyHostStatusRecord(run);

  block.dwSize = LVX_EXIT_PARAM_SIZE;
  block.lRC = 0;
  block.pszCommand = parts.command;
  block.dwRetryCount = slot->dwRetryCount;
  block.dwRetryInterval = slot->dwRetryInterval;
  block.dwRollback = slot->dwRollback;
  block.wCardIndex = static_cast<uint16_t>(slot->dwDirIndex);
  block.wScope = slot->wScope;
  block.dwCallKind = slot->dwInputSetting;
  block.dwBurstMode = slot->dwBurstMode;
  // The context and the two state words make a round trip: they come from the slot, the adapter
  // may change them, and they are stored back after the call. A later call for the same card thus
  // continues where this one stopped.
  block.pContext = reinterpret_cast<void *>(slot->dwAdapterContext);
  block.dwAdapterState1 = slot->dwAdapterState1;
  block.dwAdapterState2 = slot->dwAdapterState2;
  FillRunFields(run, &block);
  block.dwRuleCall = 0;
  block.wOnSuccess = BlockOnSuccess(slot, ci);
  if (input) {
    block.dwFetch = 1;
  } else {
    block.dwFetch = 0;
    // The output data is only lent to the adapter; the record stays its owner.
    block.pInData = r->pData;
    block.dwInLen = r->pData ? r->dwLength : 0;
    uint32_t streamed = 0;
    // Data written through a platform stream is counted there.
    if (r->bStream && qpiStreamGetSize(static_cast<QPIOBJECT>(r->pStream), &streamed) == QPI_OK) block.dwInLen = streamed;
  }
  r->tStamp = static_cast<uint32_t>(time(nullptr));

  if (kind == IOT_DB) {
    // Looked up afresh before the first burst or when missing; later bursts reuse the one kept in
    // the slot.
    if (s->dwBursts == 0 || slot->pDBInfo == nullptr) {
      free(slot->pDBInfo);
      slot->pDBInfo = GetDBInfo(r->szMsg);
    }
    // Emptied only after GetDBInfo has been given the field.
    r->szMsg[0] = '\0';
    // On output pInData already carries the data to write, so the database information travels in
    // pOutData. The clean-up of an output therefore compares pOutData with slot->pDBInfo before
    // freeing it.
    if (input)
      block.pInData = slot->pDBInfo;
    else
      block.pOutData = slot->pDBInfo;
  }
  QPIOBJECT adapter = static_cast<QPIOBJECT>(slot->pAdapterObject);
  if (IsStatusFedKind(kind)) {
    block.pParserInfo = s->pTable ? s->pTable->pSlot13 : nullptr;
    block.pMapObject = reinterpret_cast<void *>(run->hMapObject);
    char address[32];
    // The block lives on this stack frame, so the published address is good only until Exchange
    // returns.
    snprintf(address, sizeof address, "%p", static_cast<void *>(&block));
    bool ok = true;
    SetPropText(adapter, 330, address, &ok);
    SetPropInt(adapter, input ? 331 : 332, 1, &ok);
    // Stays set in the slot, so this call and later ones for the card take the resource manager
    // branch instead of an exit library.
    slot->bRMServed = 1;
    if (!ok) {
      free(parts.command);
      NotAvailable(r);
      return 0;
    }
  }
  if (slot->bRMServed) {
    bool ok = true;
    SetPropText(adapter, 318, block.pszCommand, &ok);
    if (input) {
      bool inProcess = run->pRunArgs != nullptr && (run->pRunArgs->bFlags & RUNARGS_IN_PROCESS);
      // A trigger input gets 15 only when the run is not in-process; other inputs get 14.
      SetPropInt(adapter, 305, (!inProcess && IsTriggerInput(run, card)) ? 15 : 14, &ok);
    } else {
      SetPropInt(adapter, 305, 16, &ok);
      if (slot->dwRetryCount != 0) {
        SetPropInt(adapter, 308, 1, &ok);
        SetPropInt(adapter, 309, static_cast<int32_t>(slot->dwRetryCount), &ok);
        SetPropInt(adapter, 310, static_cast<int32_t>(slot->dwRetryInterval), &ok);
      }
    }
    if (kind == IOT_DB) {
      const char *context = nullptr;
      if (run->pRunArgs != nullptr && run->pRunArgs->bLauncher)
        context = run->pRunArgs->pAliasContext;
      else if (run->pRequest != nullptr)
        context = run->pRequest->pszSystemFile;
      SetPropText(adapter, 328, context, &ok);
      SetPropPtr(adapter, 327, mrah, &ok);
      SetPropPtr(adapter, 325, slot->pDBInfo, &ok);
    }
    if (!ok) {
      free(parts.command);
      NotAvailable(r);
      return 0;
    }
  }

  uint16_t number = static_cast<uint16_t>(card + 1);
  char trace[120];
  // Set only around the adapter call: the failure paths from here to the end of the call clear it
  // as well as the normal one.
  slot->bActive = 1;
  snprintf(trace, sizeof trace, input ? "get: adpt=%d crd=%d" : "put: adpt=%d crd=%d", kind, number);
  AdapterTraceLine(run, 114, trace);
  ReportAdapterEvent(input ? 1 : 2, 2, 1, 1, kind, 0, nullptr, run);

  bool rmCalled = false;
  if (!slot->bRMServed) {
    char loaderName[EXIT_LIBRARY_FIELD];
    int exitIndex = FindExit(LoaderName(parts.library, loaderName, sizeof loaderName), parts.function);
    // CallExitAt reports only whether a function was there to call. The adapter's own failure
    // arrives in block.lRC and is handled further down.
    if (exitIndex < 0 || CallExitAt(exitIndex, &block) != 0) {
      slot->bActive = 0;
      free(parts.command);
      char text[400];
      snprintf(text, sizeof text, "lib: %s, function: %s; not available", parts.library, parts.function);
      Debug(__LINE__, 0, text, nullptr);
      NotAvailable(r);
      return 0;
    }
    // Remembered so that a kept transaction can be settled through the same exit; it is also
    // copied into the rule card below.
    slot->nExitIndex = exitIndex;
  } else {
    // A two-way flag byte: 4 announces burst mode to the resource manager. On return bit 1 asks to
    // keep the transaction, and bit 2 ends burst mode for an input.
    uint8_t keep = slot->dwBurstMode ? 4 : 0;
    // An empty output with this setting is not sent at all and counts as a success with nothing
    // kept.
    if (!input && slot->wOnSuccess == 2 && block.dwInLen == 0) {
      block.dwKeep = 0;
      block.lRC = 0;
    } else {
      rmCalled = true;
      block.lRC = CallResourceManager(handle, adapter, input ? 1 : 0, &keep);
      block.dwKeep = keep & 1u;
      if (input && (keep & 2u)) block.dwBurstMode = 0;
      if (IsStatusFedKind(kind)) {
        int32_t realType = 0;
        // Only the record takes over the type the adapter reports; kind keeps the card's type, so
        // the trace and the branches below do not change course.
        if (block.pParserInfo != nullptr && qpiPropertyGetInteger(adapter, QPI_PROP_ADAPTER_TYPE, 0, &realType) == QPI_OK)
          r->wIOType = static_cast<uint16_t>(realType);
      }
    }
    // No exit library was used; the rule card turns this into 65535.
    slot->nExitIndex = -1;
    // The resource manager leaves fetched data in the adapter's input stream, so its length is
    // read from there. An adapter without a readable stream is treated as not available, whatever
    // the call returned.
    if (input) {
      QPIOBJECT stream = nullptr;
      uint32_t size = 0;
      if (qpiPropertyGetObject(adapter, QPI_PROP_INPUT_STREAM, 0, &stream) != QPI_OK ||
          qpiStreamGetSize(stream, &size) != QPI_OK) {
        slot->bActive = 0;
        free(parts.command);
        NotAvailable(r);
        return 0;
      }
      block.dwOutLen = size;
    }
  }

  ReportAdapterEvent(input ? 1 : 2, 2, 2, 1, kind, block.lRC, nullptr, run);
  snprintf(trace, sizeof trace, input ? "get: adpt=%d crd=%d rc=%d" : "put: adpt=%d crd=%d rc=%d", kind, number,
           static_cast<int>(block.lRC));
  AdapterTraceLine(run, 115, trace);
  slot->bActive = 0;

  slot->dwAdapterContext = reinterpret_cast<uintptr_t>(block.pContext);
  slot->dwAdapterState1 = block.dwAdapterState1;
  slot->dwAdapterState2 = block.dwAdapterState2;
  r->dwAdptWord = block.dwAdapterResult;
  // With burst mode off after the call there is no further portion to fetch.
  if (input && block.dwBurstMode == 0) r->bEof = 1;

  if (block.dwKeep & 1u) {
    slot->bKept = 1;
    r->bCleaned = 0;
    if (input) r->dwLength = block.dwOutLen;
    // In a nested run, a kept card of scope 1 is settled by the run above. Its context, state and
    // exit index are therefore copied to that run's list.
    if (rcl != nullptr && rcl->wRunDepth != 0 && slot->wScope == 1) {
      // One entry per card is enough, so only the call before the first burst appends it.
      if (s->dwBursts == 0) {
        RuleCard rc;
        memset(&rc, 0, sizeof rc);
        rc.pMapObject = reinterpret_cast<void *>(run->hMapObject);
        rc.pCardObject = slot->pCardObject;
        rc.pAdapterObject = slot->pAdapterObject;
        rc.pContext = reinterpret_cast<uintptr_t>(block.pContext);
        rc.dwAdapterState1 = block.dwAdapterState1;
        rc.dwAdapterState2 = block.dwAdapterState2;
        rc.dwCallKind = block.dwCallKind;
        rc.wAdapterType = kind;
        rc.wExitIndex = slot->nExitIndex < 0 ? 65535 : static_cast<uint16_t>(slot->nExitIndex);
        rc.dwFetch = input ? 1 : 0;
        rc.dwDepth = 0;
        if (!AppendRuleCard(rcl, &rc)) {
          free(parts.command);
          // Fetched data has not yet moved to the record here, so it must be freed by hand.
          if (input) free(block.pOutData);
          Debug(__LINE__, ENOMEM, "Kept Adapter Card Not Handed To The Top Run.", nullptr);
          NotAvailable(r);
          return 0;
        }
        run->bHandedToParent = 1;
        run->dwPoolOwner = 1;  // the run's map object must outlive it until the card is settled
      }
      // Cleared even when a later burst appends nothing, so that this run does not settle a
      // transaction it has handed up.
      slot->bKept = 0;
    }
  }

  // Only a failed call that the resource manager served has a text of its own there.
  if (rmCalled && block.lRC < 0) SetBlockMessage(&block, RMGetLastError());
  block.bRunFlags = 0;  // the terminator of a message that fills the field
  r->lAdptRc = block.lRC;
  RecordMessage(r, block.szMessage);

  if (input) {
    char dataFile[LVX_EXIT_DATAFILE_LEN + 1];
    // The name may fill its field without a terminator, hence the bounded length and the
    // terminated copy.
    size_t dfLen = strnlen(block.szDataFile, LVX_EXIT_DATAFILE_LEN);
    memcpy(dataFile, block.szDataFile, dfLen);
    dataFile[dfLen] = '\0';
    if (dfLen == 0) {
      if (r->bStream) {
        // The data stays in the adapter's stream; the record only counts it.
        if (block.pOutData != nullptr) free(block.pOutData);
        r->dwLength = r->dwSize = block.dwOutLen;
        r->dwPos = 0;
      } else {
        // The old data must go before the new pointers are stored, or it would be lost.
        DropRecordData(r);
        MemBlock *one = static_cast<MemBlock *>(calloc(1, sizeof(MemBlock)));
        if (one == nullptr) {
          free(block.pOutData);
          free(parts.command);
          Debug(__LINE__, ENOMEM, "GetInputBuffer(): Failure in malloc().", nullptr);
          return 0;
        }
        uint32_t len = block.pOutData ? block.dwOutLen : 0;
        // From here the record owns the adapter's buffer; block and record point at the same
        // memory. For 100 bytes the single block spans 0 to 99.
        one->pData = static_cast<char *>(block.pOutData);
        one->dwLen = len;
        one->dwFirst = 0;
        one->dwLast = len - 1;
        r->pBlocks = one;
        r->dwBlocks = 1;
        r->pData = static_cast<char *>(block.pOutData);
        r->dwLength = r->dwSize = len;
        r->dwPos = 0;
        // A buffer of length zero is still owned, so that it gets freed later.
        r->bOwnsData = (len != 0 || block.pOutData != nullptr) ? 1 : 0;
      }
    } else {
      // A data file takes precedence over a returned buffer, which is dropped.
      if (block.pOutData != nullptr) free(block.pOutData);
      char *path = strdup(dataFile);
      if (path == nullptr) {
        free(parts.command);
        return 0;
      }
      free(r->pszName);
      r->pszName = path;
      DropRecordData(r);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        Debug(__LINE__, errno, "GetInputBuffer(): Unable To Open Data File: ", path);
        free(parts.command);
        return 0;
      }
      // Failing to get the shared lock is only logged; the file is read all the same.
      int result = 0;
      if (gnGalvDoFileLocks && galvFAC(fd, FAC_OPEN_READ, &result, path) == -1)
        Debug(__LINE__, errno, "GetInputBuffer(): Shared Access Not Taken: ", path);
      struct stat st;
      uint32_t size = fstat(fd, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
      // The previous descriptor is closed only after the new file has opened.
      if (r->fd >= 0) close(r->fd);
      r->fd = fd;
      // The record now reads as an ordinary file from position 0, although its data came from an
      // adapter.
      r->wHandling = IOT_FILE;
      r->bStream = 0;
      r->dwSize = size;
      r->dwLength = size;  // the end of card compares the bytes read with it
      r->dwPos = 0;
    }
  } else {
    r->dwSize = r->dwLength;
    if (block.pOutData != nullptr && block.pOutData != slot->pDBInfo) free(block.pOutData);
  }
  free(parts.command);

  // Tested only after the record has taken over or released the buffers, so a failed call leaks
  // none of them.
  if (block.lRC < 0) {
    char text[200];
    snprintf(text, sizeof text,
             input ? "Application input failure; error returned was: %ld" : "Application output failure; error returned was: %ld",
             static_cast<long>(block.lRC));
    Debug(__LINE__, 0, text, nullptr);
    size_t ll = strlen(parts.library), fl = strlen(parts.function);
    // Prints the last 34 characters of each name so that the line fits: a 50-character library
    // name is shown from its offset 16.
    snprintf(text, sizeof text, "lib: %s, function: %s; failure", parts.library + (ll > 34 ? ll - 34 : 0),
             parts.function + (fl > 34 ? fl - 34 : 0));
    Debug(__LINE__, 0, text, nullptr);
    Debug(__LINE__, 0, "info: ", r->szMsg);
    return 0;
  }
  // A positive code is a warning and fails the card only if the slot says so. CallResourceManager
  // turns positive codes into 0, so warnings can come only from exit libraries.
  if (r->lAdptRc != 0 && slot->bWarningsFail) return 0;
  return 1;
}

// Appends the bytes [from, from + len) of file `path` to backup handle h. false when the file
// cannot be opened or a write fails.
bool CopyFileInto(IoState *s, int32_t h, const char *path) {
  // Reads the whole file from its start to its end.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char *buf = static_cast<char *>(malloc(kCopyChunk));
  bool ok = buf != nullptr;
  while (ok) {
    ssize_t n = read(fd, buf, kCopyChunk);
    // An interrupted read is repeated; other read errors and short writes end the loop with a
    // false result.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (galvWrite(s, h, buf, static_cast<uint32_t>(n)) != n) ok = false;
  }
  free(buf);
  close(fd);
  return ok;
}

void BackupsOff(CardRunSlot *slot) {
  // The flags are saved before they are cleared, so the former setting is still known. A zero
  // hBackup means that no backup file is open.
  slot->wBackupFlagsSaved = slot->wBackupFlags;
  slot->wBackupFlags = 0;
  slot->hBackup = 0;
}

}  // namespace

extern "C" {

int IsConsoleRunRecord(const MAPSTORUN *run) {
  const RunArguments *args = run ? run->pRunArgs : nullptr;
  if (args == nullptr || args->pHost == nullptr) return 0;
  uint32_t mode;
  // Copied bytewise because the mode sits at a plain byte offset, which need not be aligned for a
  // 32-bit read.
  memcpy(&mode, args->pHost + HOST_MODE_OFFSET, sizeof mode);
  return mode == HOST_MODE_CONSOLE ? 1 : 0;
}

// Finds the list that receives kept cards. Console runs use the one inside their own arguments,
// launcher runs and runs without arguments the request's, and others the list passed to them. The
// list is borrowed and may be null, which Exchange checks.
RuleCardList *RunRuleCardList(MAPSTORUN *run) {
  if (run == nullptr) return nullptr;
  RunArguments *args = run->pRunArgs;
  if (args == nullptr) return run->pRequest ? &run->pRequest->rcl : nullptr;
  if (IsConsoleRunRecord(run)) return &args->rcl;
  if (args->bLauncher) return run->pRequest ? &run->pRequest->rcl : nullptr;
  return args->pRuleCardList;
}

uintptr_t RunResourceHandle(const MAPSTORUN *run) {
  if (run == nullptr || IsConsoleRunRecord(run)) return hpt;
  return run->pRunArgs ? run->pRunArgs->hTriggerTable : hpt;
}

void CopyHostStatusRecord(const MAPSTORUN *run) {
  if (run == nullptr || run->pRunArgs == nullptr || run->pRunArgs->pHostStatus == nullptr ||
      lpMapStatusRecord == nullptr)
    return;
  memcpy(lpMapStatusRecord->dwWord, run->pRunArgs->pHostStatus, sizeof lpMapStatusRecord->dwWord);
}

// The path and the status words are lent, not copied: the run and the status record must outlive
// the exit call.
void FillRunFields(MAPSTORUN *run, tagExitParamStruct *block) {
  block->dwUserData = run->dwRunInstance;
  block->pszMapPath = run->szMapPath;
  block->pfnStatusProc = lpfnMapStatusProc;
  block->pStatusRecord = lpMapStatusRecord != nullptr ? lpMapStatusRecord->dwWord : nullptr;
}

int CallExitAt(int index, tagExitParamStruct *block) {
  LvxExitFunction fn = ExitFunctionAt(index);
  if (fn == nullptr) return -1;
  fn(block);
  return 0;
}

void AdapterTraceLine(MAPSTORUN *run, int id, const char *text) {
  int32_t instance = RunInstanceOf(run);
  if (IsConsoleRunRecord(run) || lpfnRunLogMsg == nullptr)
    CVLogMsg(id, text, instance, __FILE__, __LINE__);
  else
    lpfnRunLogMsg(id, text, instance, __FILE__, __LINE__);
}

void SetBlockMessage(tagExitParamStruct *block, const char *text) {
  // A message may fill the whole field; the flags byte after it is then its terminator.
  size_t n = text ? strnlen(text, LVX_EXIT_MESSAGE_LEN) : 0;
  if (n) memcpy(block->szMessage, text, n);
  if (n < LVX_EXIT_MESSAGE_LEN) block->szMessage[n] = '\0';
  block->bRunFlags = 0;
}

int32_t CallResourceManager(uintptr_t handle, void *adapter, int get, uint8_t *keep) {
  int32_t rc = get ? RMGetResource(handle, adapter, keep) : RMPutResource(handle, adapter, keep);
  // Only failures pass through; zero and positive codes both count as success.
  return rc < 0 ? rc : 0;
}

int GetInputBuffer(const char *adapterText, struct IoState *state, int index) {
  return Exchange(adapterText, state, index, true);
}

int SetOutputBuffer(const char *adapterText, struct IoState *state, int index) {
  return Exchange(adapterText, state, index, false);
}

// Handles are one above the record index, so handle 2 means pCardIo[1] and handles 0 and 1 are
// refused. Calls before the final one save a portion of the data, the final one what belongs to
// the end of the card. Returns 1 on success and 0 otherwise.
int BackupAdapter(IoState *s, MAPSTORUN *run, IoCallbackTable *table, int handle, int card, int append, int final,
                  int cleanupCard) {
  (void)table;
  if (s == nullptr || run == nullptr || run->pCardSlots == nullptr || run->mlo.lpCards == nullptr || card < 0 ||
      card >= RunCardCount(run) || handle <= 1 || handle > s->wIoCount)
    return 0;
  CardRunSlot *slot = &run->pCardSlots[card];
  CARDINFO *ci = &run->mlo.lpCards[card];
  CardIoRecord *r = &s->pCardIo[handle - 1];

  if (r->bStream) {
    QPIOBJECT stream = nullptr;
    if (qpiPropertyGetObject(slot->pAdapterObject, r->bInput ? QPI_PROP_INPUT_STREAM : QPI_PROP_OUTPUT_STREAM, 0,
                             &stream) != QPI_OK)
      return 0;
    // The caller's choice counts for the first burst or a call with cleanupCard -1. Other calls
    // append, since overwriting would lose the bursts already saved.
    int appendArg = (s->dwBursts == 1 || cleanupCard == -1) ? append : 1;
    return qpiStreamToFile(stream, ci->szBackupPath, appendArg) == QPI_OK ? 1 : 0;
  }

  // The backup is opened once and its handle kept in the slot, so later bursts continue in the
  // same file.
  if (slot->hBackup == 0) {
    struct stat st;
    int32_t h;
    // With flag 4 an existing backup is extended from its end; without it, or when there is no
    // such file, a new one is created.
    if ((slot->wBackupFlags & 4) && stat(ci->szBackupPath, &st) == 0) {
      h = galvOpen(s, ci->szBackupPath, IOT_OWN, GALV_O_RDWR);
      if (h != -1 && galvSeek(s, h, 0, 2) == -1) {
        galvClose(s, h, 0);
        h = -1;
      }
    } else {
      h = galvCreat(s, ci->szBackupPath, IOT_OWN, 0);
    }
    if (h == -1) {
      Debug(__LINE__, errno, "BackupAdapter(): Unable To Open Backup File: ", ci->szBackupPath);
      BackupsOff(slot);
      return 0;
    }
    slot->hBackup = static_cast<uint32_t>(h);
    r = &s->pCardIo[handle - 1];  // the records may have moved
  }
  int32_t hb = static_cast<int32_t>(slot->hBackup);

  if (final && r->wIOType == IOT_WINDOW) {
    IoState *parent = r->pParentIo;
    int32_t ph = r->nParentHandle;
    // The parent's position is noted here and put back after the copy, because other reads through
    // that handle rely on it.
    int32_t here = galvSeek(parent, ph, 0, 1);
    if (galvSeek(parent, ph, static_cast<int32_t>(r->dwWinStart), 0) == -1) return 0;
    char *buf = static_cast<char *>(malloc(kCopyChunk));
    uint32_t left = r->dwWinLen;
    bool ok = buf != nullptr;
    while (ok && left > 0) {
      // A window of 130000 bytes is copied as 57344, 57344 and 15312, so no byte beyond the window
      // is read.
      uint32_t want = left < kCopyChunk ? left : kCopyChunk;
      int32_t got = galvRead(parent, ph, buf, want);
      // A parent that ends or fails early stops the copy without making it a failure; only a
      // missing buffer or a short write does that.
      if (got <= 0) break;
      if (galvWrite(s, hb, buf, static_cast<uint32_t>(got)) != got) ok = false;
      left -= static_cast<uint32_t>(got);
    }
    free(buf);
    if (here >= 0) galvSeek(parent, ph, here, 0);
    return ok ? 1 : 0;
  }

  uint16_t kind = ci->wCardType;
  if (kind != LVX_CARD_FILE) {
    const char *from = r->pData;
    uint32_t n;
    // During bursts only the current card's bytes are saved, starting at dwBurstBase when
    // bAdptSpans is set. A final call without burst mode writes the full length instead.
    if (!final || r->bBurstMode) {
      uint32_t base = r->bAdptSpans ? r->dwBurstBase : 0;
      from = r->pData ? r->pData + base : nullptr;
      n = r->dwCardBytes;
    } else {
      n = r->dwLength;
    }
    // Having nothing to save is a success, and the backup file stays open and unchanged.
    if (from == nullptr || n == 0) return 1;
    return galvWrite(s, hb, from, n) == static_cast<int32_t>(n) ? 1 : 0;
  }
  // File cards are copied from disk in one go at the final call; earlier calls write nothing.
  if (!final) return 0;
  if (!CopyFileInto(s, hb, ci->szCardText)) {
    Debug(__LINE__, errno, "BackupAdapter(): Unable To Copy Card File: ", ci->szCardText);
    // The handle is closed before BackupsOff forgets it. After a successful copy it stays open in
    // the slot.
    galvClose(s, hb, 0);
    BackupsOff(slot);
    return 0;
  }
  return 1;
}

}  // extern "C"
