#include "cardio/run_exit.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cardio/cleanup.h"
#include "cardio/io_callbacks.h"
#include "cardio/io_state.h"
#include "cardio/run_failure_note.h"
#include "cardio/validation_threads.h"
#include "core/launcher_globals.h"
#include "core/launcher_settings.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "core/trace_log.h"
#include "platform/engine/engine.h"
#include "platform/qpi/qpi.h"
#include "core/run_request.h"
#include "runtime/debug_records.h"
#include "runtime/return_codes.h"
#include "runtime/return_texts.h"

namespace {

enum { kReserved = 264, kChildPath = 260, kMissing = 3, kNoMemory = 50, kNoTable = 52, kTooDeep = GALV_RC_RUN_TOO_DEEP };

void Debug(long line, long err, const char *text, const char *extra = nullptr) {
  fnDoDebug(__FILE__, line, err, text, extra, GALV_DEBUG_INFO);
}

// Set on the thread whose RUN rules reached the nesting limit, until the outermost RUN returns.
thread_local bool tlsRunTooDeep = false;

bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The reply of a RUN that could not start: the code, its message and its decimal text as data.
int Reply(tagExitParamStruct *block, int32_t code) {
  block->lRC = code;
  DoReturnMsg(block, 0, "");
  char *digits = static_cast<char *>(calloc(16, 1));
  if (digits != nullptr) {
    snprintf(digits, 16, "%d", static_cast<int>(code));
    block->pOutData = digits;
    block->dwOutLen = static_cast<uint32_t>(strlen(digits));
  } else {
    block->dwOutLen = 0;
  }
  return 0;
}

// The child's full path into out (GALV_PATH_FIELD bytes); false when it does not fit its field.
bool ChildPath(const char *child, const MAPSTORUN *run, char *out, size_t size) {
  while (*child != '\0' && IsSpace(*child)) ++child;
  int n;
  if (child[0] == '/' || run == nullptr || run->szMapDir[0] == '\0')
    n = snprintf(out, size, "%s", child);
  else
    n = snprintf(out, size, "%s/%s", run->szMapDir, child);
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  size_t len = static_cast<size_t>(n);
  while (len > 0 && IsSpace(out[len - 1])) out[--len] = '\0';
  bool slashOnlyFirst = len > 0 && out[0] == '/' && strchr(out + 1, '/') == nullptr;
  bool append = false;
  for (size_t i = len; i-- > 1;) {
    if (out[i] == '.') break;
    if (out[i] == '/') {
      append = true;
      break;
    }
  }
  if (!slashOnlyFirst && append) {
    if (len + 4 >= size) return false;
    memcpy(out + len, ".qmc", 5);
    len += 4;
  }
  return len <= kChildPath;
}

// The command line "path options" (the path quoted when it holds a blank or a quote) in a new
// buffer sized for it; the options are the text from byte 264 of the input, up to dwInLen. Null
// when the input is missing or memory is short.
char *BuildCommand(const tagExitParamStruct *block, const char *path, uint32_t *length) {
  const char *input = static_cast<const char *>(block->pInData);
  if (input == nullptr) return nullptr;
  const char *options = "";
  size_t optLen = 0;
  if (block->dwInLen > kReserved) {
    options = input + kReserved;
    optLen = strnlen(options, block->dwInLen - kReserved);
  }
  std::string line;
  if (strpbrk(path, " '") != nullptr) {
    line.push_back('\'');
    for (const char *c = path; *c != '\0'; ++c) {
      if (*c == '\'') line.push_back('\'');
      line.push_back(*c);
    }
    line += "' ";
  } else {
    line += path;
    line.push_back(' ');
  }
  line.append(options, optLen);
  char *buffer = static_cast<char *>(malloc(line.size() + 1));
  if (buffer == nullptr) return nullptr;
  memcpy(buffer, line.c_str(), line.size() + 1);
  *length = static_cast<uint32_t>(line.size());
  return buffer;
}

MapRecord *FindChild(MAPSTORUN *run, const char *path) {
  for (uint16_t i = 0; run->pChildMaps != nullptr && i < run->wChildMaps; ++i)
    if (strcmp(run->pChildMaps[i].szMapPath, path) == 0) return &run->pChildMaps[i];
  return nullptr;
}

// A new child record with its cards; null with *code set on failure (the record is not kept).
// A child that does not load: the engine's line and reason go to the run's failure note, since
// the code the RUN answers ("the map handle is not valid") does not say what to mend.
void NoteChildLoadFailure(const char *path) {
  char why[512];
  if (GetMapLoadError(why, sizeof why)[0] != '\0')
    NoteRunFailure((std::string("The map ") + path + " cannot be loaded: " + why).c_str());
}

MapRecord *AddChild(MAPSTORUN *run, const char *path, int32_t *code) {
  MapRecord *grown =
      static_cast<MapRecord *>(realloc(run->pChildMaps, (static_cast<size_t>(run->wChildMaps) + 1) * sizeof(MapRecord)));
  if (grown == nullptr) {
    *code = kNoMemory;
    return nullptr;
  }
  run->pChildMaps = grown;
  MapRecord *child = &grown[run->wChildMaps];
  memset(child, 0, sizeof *child);
  if (gbUseRunMapCache && lpfnRunMapTableFn != nullptr) {
    uint16_t count = 0, error = 0;
    unsigned index = 0;
    void *map = lpfnRunMapTableFn(path, &count, &child->eo, &child->pCards, &index, &error);
    if (map == nullptr) {
      Debug(__LINE__, 0, "GETMAPTABLE FAILED\n", path);
      NoteChildLoadFailure(path);
      child->pCards = nullptr;
      *code = error != 0 ? static_cast<int32_t>(error) : static_cast<int32_t>(kNoMemory);
      return nullptr;
    }
    child->hEngineMap = map;
    child->dwCardCount = count;
    child->dwCacheIndex = index;
  } else {
    IoCallbackTable *table = InitGalvIO();
    if (table == nullptr) {
      *code = kNoTable;
      return nullptr;
    }
    uint16_t count = 0, error = 0;
    child->pCards = GetCardInfo(path, &count, table, &child->eo, &error);
    FreeGalvIO(&table);
    if (child->pCards == nullptr) {
      NoteChildLoadFailure(path);
      *code = error != 0 ? static_cast<int32_t>(error) : static_cast<int32_t>(kMissing);
      return nullptr;
    }
    child->dwCardCount = count;
  }
  snprintf(child->szMapPath, sizeof child->szMapPath, "%s", path);
  run->wChildMaps++;
  return child;
}

}  // namespace

extern "C" int DoRunExit(IoState *state, char *child, char *arg, tagExitParamStruct *block) {
  (void)arg;
  if (block == nullptr) return 0;
  MAPSTORUN *run = state != nullptr ? state->pRun : nullptr;
  RunArguments *args = run != nullptr ? run->pRunArgs : (state != nullptr ? state->pRunArgs : nullptr);
  uint32_t hostMode = 0;
  if (args != nullptr && args->pHost != nullptr) memcpy(&hostMode, args->pHost + HOST_MODE_OFFSET, sizeof hostMode);
  const bool console = hostMode == HOST_MODE_CONSOLE;

  char path[GALV_PATH_FIELD];
  // A child whose full path does not fit is a map that cannot be found.
  if (child == nullptr || !ChildPath(child, run, path, sizeof path)) return Reply(block, kMissing);
  // A missing child is told first: there is nothing to build a command line for.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return Reply(block, kMissing);
  uint32_t commandLength = 0;
  char *command = BuildCommand(block, path, &commandLength);
  if (command == nullptr) return Reply(block, kNoMemory);
  // The child's command line lives in its own buffer for the call; the engine's stays untouched.
  struct CommandSwap {
    tagExitParamStruct *block;
    void *saved;
    char *command;
    ~CommandSwap() {
      block->pInData = saved;
      free(command);
    }
  } swap{block, block->pInData, command};
  block->pInData = command;
  block->dwInLen = commandLength;

  MapSetHandle handle;
  memset(&handle, 0, sizeof handle);
  block->dwSize = LVX_EXIT_PARAM_SIZE;
  block->bRunFlags = LVX_RUNFLAG_MAPSET_HANDLE | LVX_RUNFLAG_IN_PROCESS;
  block->pContext = &handle;
  handle.dwHostMode = 0;

  if (run != nullptr) {
    QPIOBJECT object = reinterpret_cast<QPIOBJECT>(run->hMapObject);
    int32_t value = 0;
    const char *text = nullptr;
    size_t length = 0;
    run->dwParentProp = 0;
    run->szParentProp[0] = '\0';
    if (object != nullptr && qpiPropertyGetInteger(object, 169, 0, &value) == 0) run->dwParentProp = static_cast<uint32_t>(value);
    if (object != nullptr && qpiPropertyGetText(object, 168, 0, &text, &length) == 0 && text != nullptr)
      snprintf(run->szParentProp, sizeof run->szParentProp, "%s", text);
    handle.pszMapProperty168 = run->szParentProp;
    handle.nMapProperty169 = run->dwParentProp;
    block->dwUserData = run->dwRunInstance;
  }
  block->dwAdapterState2 = hpt;

  RuleCardList local;
  memset(&local, 0, sizeof local);
  RuleCardList *list = nullptr;
  THREADPARAM *request = run != nullptr ? run->pRequest : nullptr;
  if (args != nullptr && args->bLauncher && request != nullptr) {
    request->hTriggerTable = hpt;
    request->hResourceManager = hrm;
    request->pfnLog = reinterpret_cast<void *>(CVLogMsg);
    list = &request->rcl;
    block->bRunFlags |= LVX_RUNFLAG_LAUNCHER_PARENT;
    handle.pRequest = request;
    handle.pszAliasContext = request->pszSystemFile;
  } else {
    if (request != nullptr) handle.pszAliasContext = request->pszSystemFile;
    if (args != nullptr) list = args->pRuleCardList;
  }
  if (list == nullptr) list = &local;
  handle.pAliasTable = mrah;
  handle.pfnRunMapTable = lpfnRunMapTableFn;
  handle.pfnDecUsageRunMapTable = lpfnDecUsageRunMapTableFn;

  MapRecord *record = nullptr;
  if (run != nullptr) {
    record = FindChild(run, path);
    if (record == nullptr) {
      int32_t code = 0;
      record = AddChild(run, path, &code);
      if (record == nullptr) {
        block->pContext = nullptr;
        return Reply(block, code);
      }
    }
  }
  handle.pMapRecord = record;
  handle.pParentIoState = state;
  handle.pValidationPool = prvt;

  // Every level of RUN nesting is a level of this thread's stack: a map that runs itself, or a
  // cycle of RUN rules, ends here with its own code instead of overflowing it.
  if (list->wRunDepth >= GALV_MAX_RUN_DEPTH) {
    char text[120];
    snprintf(text, sizeof text, "RUN exit: RUN rules nested %u levels deep; the child is not run: ",
             static_cast<unsigned>(list->wRunDepth));
    Debug(__LINE__, 0, text, path);
    tlsRunTooDeep = true;
    block->pContext = nullptr;
    return Reply(block, kTooDeep);
  }
  list->wRunDepth++;
  block->dwAdapterState1 = reinterpret_cast<uintptr_t>(list);
  if (lpfnRunMapEntry != nullptr) {
    lpfnRunMapEntry(block);
  } else {
    Debug(__LINE__, 0, "RUN exit: the map-run driver is not registered.");
    Reply(block, kMissing);
  }
  list->wRunDepth--;
  block->pContext = nullptr;  // the handle ends with this call
  // Every level that failed because the nesting ran too deep says so, up to the top run.
  if (tlsRunTooDeep) {
    uint16_t status = 0;
    if (!IsSuccess(&status, 0, block->lRC)) {
      free(block->pOutData);
      block->pOutData = nullptr;
      Reply(block, kTooDeep);
    }
    if (list->wRunDepth == 0) tlsRunTooDeep = false;
  }

  if ((block->bRunFlags & LVX_RUNFLAG_LAUNCHER_PARENT) && block->lRC > 100 && block->lRC <= 191) {
    char message[LVX_EXIT_MESSAGE_LEN + 1];
    snprintf(message, sizeof message, "%.*s", LVX_EXIT_MESSAGE_LEN, block->szMessage);
    char text[200];
    snprintf(text, sizeof text, "Run Command Returns: %ld; %s", static_cast<long>(block->lRC), message);
    Debug(__LINE__, 0, text);
    if (console) {
      char line[LVX_EXIT_MESSAGE_LEN + 4];
      snprintf(line, sizeof line, "\n%s\n", message);
      galv_printf(line);
    }
  }
  uint16_t reported = 0;
  return IsSuccess(&reported, 0, block->lRC) ? 1 : 0;
}
