/*
 * Carries out rules that query a database or get and put data through an adapter. Such a call
 * attaches a temporary card to the run's map, loads it with the command and input, and runs it
 * through the resource manager or, for GET and PUT, possibly an exit-library function; output in
 * the card's stream is then copied to pOutData. If the adapter set dwKeep, the card joins a rule
 * card list that clean-up settles later, otherwise it is discarded at once. A GET or PUT that
 * names no adapter works directly on a file. Most failures end in Fail, which drops the card and
 * marks the block.
 */
#include "cardio/rule_exits.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <lvx/cardinfo.h>
#include <lvx/exit_param.h>
#include <lvx/map_status.h>

#include "cardio/cleanup.h"
#include "cardio/exit_library.h"
#include "cardio/exit_procedure.h"
#include "cardio/io_state.h"
#include "core/launcher_globals.h"
#include "core/late_bound.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/qpi/qpi.h"
#include "platform/rmgr/rmgr.h"
#include "runtime/debug_records.h"

namespace {

// The kCall values go to the adapter as a property and differ from dwCallKind in the block, where
// a lookup is 1 and a query 2. kDatabase serves as both card type and adapter number.
enum { kCallGet = 17, kCallPut = 18, kCallLookup = 19, kCallQuery = 20, kDatabase = 5 };

// A temporary card of one rule exit, from its allocation to its detach or hand-over to clean-up.
struct TempCard {
  // Only info is allocated here. A null card means that nothing is attached, and Discard relies on
  // that.
  CARDINFO *info = nullptr;
  QPIOBJECT map = nullptr;
  QPIOBJECT card = nullptr;
  QPIOBJECT adapter = nullptr;
};

void Debug(long line, int err, const char *message, const char *extra) {
  fnDoDebug(__FILE__, line, err, message, extra, GALV_DEBUG_INFO);
}

// Detaches the card (when attached) and frees its record.
void Discard(TempCard &t) {
  // Detached first, because the card was attached with this record.
  if (t.card != nullptr) qpiMapDetachCard(t.map, t.card);
  free(t.info);
  // Cleared so that a second call finds nothing to detach or free.
  t = TempCard();
}

// Returns 0 so that callers can return it directly. Pass null for t when no card exists or when it
// has already been kept or discarded.
int Fail(tagExitParamStruct *block, TempCard *t) {
  if (t != nullptr) Discard(*t);
  SetExitNotAvailable(block);
  return 0;
}

// Finds the list that will settle a kept card. Without run arguments it is the request's; a
// console host uses the list in the arguments, a launcher run its request's, and other runs the
// list handed to them. The result can be null, which Keep treats as a failure.
RuleCardList *ListOf(MAPSTORUN *run) {
  RunArguments *args = run->pRunArgs;
  if (args == nullptr) return run->pRequest != nullptr ? &run->pRequest->rcl : nullptr;
  if (args->pHost != nullptr) {
    uint32_t mode;
    // Copied bytewise, since the offset into pHost need not be aligned for a uint32_t.
    memcpy(&mode, args->pHost + HOST_MODE_OFFSET, sizeof mode);
    if (mode == HOST_MODE_CONSOLE) return &args->rcl;
  }
  if (args->bLauncher && run->pRequest != nullptr) return &run->pRequest->rcl;
  return args->pRuleCardList;
}

// A run's own trigger table wins over the global one; 0 means that it has none.
uintptr_t TableHandle(MAPSTORUN *run) {
  RunArguments *args = run->pRunArgs;
  if (args != nullptr && args->hTriggerTable != 0) return args->hTriggerTable;
  return hpt;
}

// The card and the block must carry the same scope, so both take it from here.
uint16_t ScopeOf(MAPSTORUN *run) { return run->bBurstMode ? 2 : 1; }

// May return null; DoDatabaseExit passes an empty text instead.
const char *AliasContext(MAPSTORUN *run) {
  RunArguments *args = run->pRunArgs;
  if (args != nullptr && args->bLauncher) return args->pAliasContext;
  return run->pRequest != nullptr ? run->pRequest->pszSystemFile : nullptr;
}

// Has to run before the adapter is called: clearing dwKeep ensures that a set bit afterwards is
// this call's answer. The pointers stored here are borrowed from the run and the globals.
void CommonFields(MAPSTORUN *run, tagExitParamStruct *block, uint32_t fetch) {
  block->dwRollback = 1;
  block->wScope = ScopeOf(run);
  block->dwUserData = run->dwRunInstance;
  block->pfnStatusProc = lpfnMapStatusProc;
  block->pStatusRecord = lpMapStatusRecord != nullptr ? lpMapStatusRecord->dwWord : nullptr;
  block->dwRuleCall = 1;
  block->dwFetch = fetch;
  block->pszMapPath = run->szMapPath;
  block->dwKeep = 0;
}

// Allocates the temporary card, attaches it to the run's map and hands it the command and the
// input data. false on any failure (the card then is discarded by the caller).
bool Prepare(MAPSTORUN *run, TempCard &t, uint16_t type, const char *label, const char *text,
             const char *command, uint32_t callKind, tagExitParamStruct *block) {
  // The map is given this record's address, so it must outlive the attached card; Discard and Keep
  // both respect that.
  t.info = static_cast<CARDINFO *>(calloc(1, sizeof(CARDINFO)));
  if (t.info == nullptr) return false;
  CARDINFO *c = t.info;
  c->wCardNo = RULE_CARD_NO;
  c->wCardType = type;
  snprintf(c->szCardLabel, sizeof c->szCardLabel, "%s", label);
  snprintf(c->szCardText, sizeof c->szCardText, "%s", text);
  c->dwIntegral = 1;
  c->dwRollback = 1;
  c->wOnSuccess = 2;
  c->wScope = ScopeOf(run);
  c->dwInputSetting = 0;
  t.map = reinterpret_cast<QPIOBJECT>(run->hMapObject);
  if (t.map == nullptr || qpiMapAttachCard(t.map, &t.card, c) != QPI_OK) {
    // A failed attach must not leave a handle that Discard would try to detach.
    t.card = nullptr;
    return false;
  }
  if (qpiCardGetAdapterObject(t.card, &t.adapter) != QPI_OK) return false;
  if (qpiPropertySetText(t.adapter, RULE_PROP_COMMAND, 0, command, 0) != QPI_OK) return false;
  QPIOBJECT stream = nullptr;
  if (qpiPropertyGetObject(t.adapter, RULE_PROP_IN_STREAM, 0, &stream) != QPI_OK) return false;
  // Without input the stream is left as it is, and the call goes on.
  if (block->pInData != nullptr && block->dwInLen != 0) {
    QPIOBJECT page = nullptr;
    if (qpiStreamNewPageRef(stream, &page, block->pInData, block->dwInLen) != QPI_OK) return false;
    if (qpiStreamWritePage(stream, page) != QPI_OK) return false;
  }
  return qpiPropertySetInteger(t.adapter, RULE_PROP_CALL_KIND, 0, (int32_t)callKind) == QPI_OK;
}

// The adapter's answer in its output stream becomes pOutData. An empty stream leaves data that an
// exit-library adapter handed back in the block itself.
bool ReadOutput(TempCard &t, tagExitParamStruct *block, bool database) {
  QPIOBJECT stream = nullptr;
  uint32_t size = 0;
  if (qpiPropertyGetObject(t.adapter, RULE_PROP_OUT_STREAM, 0, &stream) != QPI_OK) return false;
  if (qpiStreamGetSize(stream, &size) != QPI_OK) return false;
  if (size == 0) {
    // A database answer comes from the stream alone, so an empty one means length 0 even if
    // pOutData is set.
    if (database || block->pOutData == nullptr) block->dwOutLen = 0;
    return true;
  }
  char *out = static_cast<char *>(malloc(size));
  if (out == nullptr) {
    block->dwOutLen = 0;
    return false;
  }
  uint32_t total = 0;
  // Reading has to start at the first byte, wherever writing left the position.
  if (qpiStreamSeek(stream, 0, 0) != QPI_OK) {
    free(out);
    return false;
  }
  while (total < size) {
    uint32_t got = 0;
    // A read that delivers nothing would loop for ever; leaving here makes the size test below
    // report the short answer.
    if (qpiStreamRead(stream, out + total, size - total, &got) != QPI_OK || got == 0) break;
    total += got;
  }
  if (total != size) {
    free(out);
    return false;
  }
  // The earlier data is given up only once the new data is complete.
  free(block->pOutData);
  block->pOutData = out;
  block->dwOutLen = size;
  return true;
}

// Records the kept card for commit or rollback when its scope ends; false when the list cannot grow.
bool Keep(MAPSTORUN *run, TempCard &t, tagExitParamStruct *block, uint16_t adapter, uint16_t exitIndex) {
  RuleCardList *list = ListOf(run);
  // The count has 16 bits: at 65535 one more card would wrap it to 0. On false the caller still
  // owns the card and must discard it.
  if (list == nullptr || list->wRuleCards == UINT16_MAX) return false;
  RuleCard *cards;
  if (list->wRuleCards == 0)
    cards = static_cast<RuleCard *>(calloc(1, sizeof(RuleCard)));
  else
    cards = static_cast<RuleCard *>(realloc(list->pRuleCards, ((size_t)list->wRuleCards + 1) * sizeof(RuleCard)));
  if (cards == nullptr) return false;
  list->pRuleCards = cards;
  RuleCard *r = &cards[list->wRuleCards];
  memset(r, 0, sizeof *r);
  r->pMapObject = t.map;
  r->pCardObject = t.card;
  r->pAdapterObject = t.adapter;
  r->pTempCard = t.info;
  r->pContext = reinterpret_cast<uintptr_t>(block->pContext);
  r->dwAdapterState1 = block->dwAdapterState1;
  r->dwAdapterState2 = block->dwAdapterState2;
  r->dwCallKind = block->dwCallKind;
  r->dwFetch = block->dwFetch;
  // Stores the depth at which the card was made along with it.
  r->dwDepth = list->wRunDepth;
  r->bDone = 0;
  r->bDiscardOnFail = 1;
  r->wExitIndex = exitIndex;
  r->wAdapterType = adapter;
  ++list->wRuleCards;
  t = TempCard();  // clean-up owns it now
  return true;
}

// The adapter is served by the resource manager: one transfer on the temporary card.
void ResourceManagerCall(MAPSTORUN *run, TempCard &t, tagExitParamStruct *block, uint16_t code, bool get) {
  // Nonzero only while the adapter is running; it is cleared again below.
  run->wExitType = code;
  uint8_t keep = 0;
  uintptr_t handle = TableHandle(run);
  block->lRC = get ? RMGetResource(handle, t.adapter, &keep) : RMPutResource(handle, t.adapter, &keep);
  // Only the lowest bit of the answer counts.
  block->dwKeep = keep & 1u;
  if (block->lRC < 0) {
    // Fetched straight after the failed call, before another one can replace the text.
    const char *why = RMGetLastError();
    SetExitMessage(block, why);
  }
  block->bRunFlags = 0;
  run->wExitType = 0;
}

// Reads a whole file into pOutData (null for an empty file). false on failure, with no data.
bool ReadWholeFile(const char *path, tagExitParamStruct *block) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Debug(__LINE__, errno, "Rule exit; Unable To Open: ", path);
    return false;
  }
  off_t end = lseek(fd, 0, SEEK_END);
  // The length must fit the 32-bit dwOutLen. A path that cannot seek, such as a pipe, fails here
  // too.
  if (end < 0 || end >= (off_t)UINT32_MAX || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return false;
  }
  free(block->pOutData);
  block->pOutData = nullptr;
  block->dwOutLen = 0;
  if (end == 0) {
    close(fd);
    return true;
  }
  char *data = static_cast<char *>(calloc((size_t)end, 1));
  if (data == nullptr) {
    close(fd);
    return false;
  }
  size_t total = 0;
  while (total < (size_t)end) {
    ssize_t n = read(fd, data + total, (size_t)end - total);
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank since it was measured ends early and fails the size comparison below, so
    // partial data is not handed out.
    if (n <= 0) break;
    total += (size_t)n;
  }
  close(fd);
  if (total != (size_t)end) {
    free(data);
    return false;
  }
  block->pOutData = data;
  block->dwOutLen = (uint32_t)end;
  return true;
}

int PlainGet(const char *path, tagExitParamStruct *block) {
  if (!ReadWholeFile(path, block)) return Fail(block, nullptr);
  block->lRC = 0;
  return 1;
}

// Writes the input beside the target and renames it into place, so that the target is never
// seen half written or missing.
int PlainPut(const char *path, tagExitParamStruct *block) {
  // The same directory keeps both names on one file system, which rename needs: "/data/a.txt" is
  // written as "/data/a.txt.tmp".
  std::string temp = std::string(path) + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    Debug(__LINE__, errno, "Rule exit; Unable To Create: ", temp.c_str());
    return Fail(block, nullptr);
  }
  const char *data = static_cast<const char *>(block->pInData);
  // A null pInData writes an empty file, whatever dwInLen says.
  size_t left = data != nullptr ? block->dwInLen : 0;
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) {
      ok = false;
      break;
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data += n;
    left -= (size_t)n;
  }
  // Some file systems report a write error only at close, so a failed close also stops the rename.
  if (close(fd) != 0) ok = false;
  if (!ok) {
    Debug(__LINE__, errno, "Rule exit; Unable To Write: ", temp.c_str());
    unlink(temp.c_str());
    return Fail(block, nullptr);
  }
  char text[300];
  snprintf(text, sizeof text, "REN Shadow TO %s", path);
  Debug(__LINE__, 0, text, nullptr);
  if (rename(temp.c_str(), path) != 0) {
    Debug(__LINE__, errno, "Rule exit; Unable To Rename: ", temp.c_str());
    unlink(temp.c_str());
    return Fail(block, nullptr);
  }
  block->lRC = 0;
  return 1;
}

// The loader file of a catalogue exit library: a base name stands for lib<name>.so.
bool LibraryFile(const char *name, char *out, size_t size) {
  int n;
  // "abc" becomes "libabc.so", while "abc.so" and "dir/abc" are used as they stand.
  if (strchr(name, '/') != nullptr || strstr(name, ".so") != nullptr)
    n = snprintf(out, size, "%s", name);
  else
    n = snprintf(out, size, "lib%s.so", name);
  // A name that was cut to fit is refused, as it could load a different library.
  return n > 0 && (size_t)n < size;
}

}  // namespace

extern "C" {

// Code 4 is a query, any other code a lookup. lib carries the database definition and arg the
// statement. Returns 1 when lRC is not negative.
int DoDatabaseExit(IoState *state, uint16_t code, char *lib, char *arg, tagExitParamStruct *block) {
  MAPSTORUN *run = state != nullptr ? state->pRun : nullptr;
  if (run == nullptr) return Fail(block, nullptr);
  const char *definition = lib != nullptr ? lib : "";
  bool query = code == 4;
  TempCard t;
  // The command is the exit's argument text; the card's own text stays empty.
  if (!Prepare(run, t, kDatabase, query ? "DBQUERY" : "DBLOOKUP", "", arg != nullptr ? arg : "",
               query ? kCallQuery : kCallLookup, block))
    return Fail(block, &t);
  const char *context = AliasContext(run);
  // The adapter gets the context and the table it needs to resolve aliases itself, and the input
  // as a pointer besides the stream that Prepare filled.
  if (qpiPropertySetText(t.adapter, RULE_PROP_DB_DEFINITION, 0, definition, 0) != QPI_OK ||
      qpiPropertySetText(t.adapter, RULE_PROP_ALIAS_CONTEXT, 0, context != nullptr ? context : "", 0) != QPI_OK ||
      qpiPropertySetPtr(t.adapter, RULE_PROP_ALIAS_TABLE, 0, mrah) != QPI_OK ||
      qpiPropertySetPtr(t.adapter, RULE_PROP_DB_INPUT, 0, block->pInData) != QPI_OK)
    return Fail(block, &t);

  CommonFields(run, block, 1);
  block->dwCallKind = query ? 2 : 1;
  block->pszCommand = lib;

  // Without the resource manager no adapter serves the query; the output stream answers as it is.
  if (AdptTestCondition(kDatabase, ADPT_COND_RMSERVED)) ResourceManagerCall(run, t, block, code, true);
  // Read even after a negative lRC; the result code decides only the return value.
  if (!ReadOutput(t, block, true)) return Fail(block, &t);
  // Depends on dwKeep, not on lRC: a card that a failed call asked to keep still goes to clean-up.
  if (block->dwKeep & 1u) {
    if (!Keep(run, t, block, kDatabase, 0)) return Fail(block, &t);
  } else {
    Discard(t);
  }
  return block->lRC >= 0 ? 1 : 0;
}

// Code 6 is a GET, any other code a PUT. lib names the adapter and arg is its command, or the file
// path when no adapter is named.
int DoGetPutExit(IoState *state, uint16_t code, char *lib, char *arg, tagExitParamStruct *block) {
  MAPSTORUN *run = state != nullptr ? state->pRun : nullptr;
  bool get = code == 6;
  int number = lib != nullptr ? GetAdptFromString(lib, ADPT_ITEM_SHORT) : 0;
  const char *command = arg != nullptr ? arg : "";
  // Comes before the test of run, because a plain file transfer needs no run and no card.
  if (number == 0) return get ? PlainGet(command, block) : PlainPut(command, block);
  if (run == nullptr) return Fail(block, nullptr);
  // A command cut to the card's text field would name something else.
  if (strlen(command) >= LVX_CARD_TEXT_LEN) return Fail(block, nullptr);

  TempCard t;
  if (!Prepare(run, t, (uint16_t)number, get ? "GET" : "PUT", command, command, get ? kCallGet : kCallPut, block))
    return Fail(block, &t);

  // Cleared so that a name found at the end was put there by this call.
  memset(block->szDataFile, 0, sizeof block->szDataFile);
  CommonFields(run, block, get ? 1 : 0);
  block->pszCommand = arg;

  // Stays like this for the resource manager; a library call records its index so that clean-up
  // can find the same function.
  uint16_t exitIndex = RULE_EXIT_INDEX_NONE;
  if (AdptTestCondition(number, ADPT_COND_RMSERVED)) {
    ResourceManagerCall(run, t, block, code, get);
  } else {
    char name[EXIT_LIBRARY_FIELD], library[EXIT_LIBRARY_FIELD], function[EXIT_FUNCTION_FIELD];
    int err = 0;
    if (!GetAdptString(name, number, ADPT_ITEM_LIBRARY, sizeof name, &err) ||
        !GetAdptString(function, number, get ? ADPT_ITEM_GETFUNC : ADPT_ITEM_PUTFUNC, sizeof function, &err) ||
        !LibraryFile(name, library, sizeof library))
      return Fail(block, &t);
    int index = FindExit(library, function);
    LvxExitFunction fn = ExitFunctionAt(index);
    // Covers a library or function that could not be found.
    if (fn == nullptr) return Fail(block, &t);
    exitIndex = (uint16_t)index;
    run->wExitType = code;
    fn(block);
    run->wExitType = 0;
  }
  // A PUT has no answer to collect, so its stream is not read.
  if (get && !ReadOutput(t, block, false)) return Fail(block, &t);
  if (block->dwKeep & 1u) {
    if (!Keep(run, t, block, (uint16_t)number, exitIndex)) return Fail(block, &t);
  } else {
    Discard(t);
  }
  // Done after the card has been settled, so the failure below passes no card to Fail. The file's
  // content replaces what the stream delivered.
  if (get && block->lRC >= 0 && block->szDataFile[0] != '\0') {
    // The adapter handed the data over in a file.
    char path[LVX_EXIT_DATAFILE_LEN + 1];
    // The field may be filled to its end without a terminator, hence strnlen and the extra byte in
    // path.
    size_t n = strnlen(block->szDataFile, sizeof block->szDataFile);
    memcpy(path, block->szDataFile, n);
    path[n] = '\0';
    if (!ReadWholeFile(path, block)) {
      // ReadWholeFile can fail before it drops the earlier data, so that is cleared here and no
      // stale output remains.
      free(block->pOutData);
      block->pOutData = nullptr;
      block->dwOutLen = 0;
      return Fail(block, nullptr);
    }
  }
  return block->lRC >= 0 ? 1 : 0;
}

}  // extern "C"
