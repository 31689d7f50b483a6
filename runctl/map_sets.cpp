/*
 * Lets a host program load a map once and run it many times, from a file or from memory, with card
 * data passed in and out as memory blocks. InitPAPI and ExitPAPI count their callers and share one
 * trigger table between them. LoadMapSet builds the record of an engine map, and LoadMapInstance
 * adds engine instances that point to that record, so instances are freed before their set.
 * RunMapSet, RunMapInstance and DebugMapInstance lead to CallRunMap, which builds a one-map
 * request, runs it through RunAllMaps and splits the returned block over the host's output items.
 * FreeEchoData releases that block.
 */
#include "runctl/map_sets.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cardio/card_overrides.h"
#include "cardio/exit_procedure.h"
#include "cardio/io_callbacks.h"
#include "cardio/validation_threads.h"
#include "core/launcher_globals.h"
#include "platform/alias/resource_alias.h"
#include "platform/engine/engine.h"
#include "platform/qpi/qpi.h"
#include "platform/rmgr/rmgr.h"
#include "runctl/image_streams.h"
#include "runctl/run_loop.h"
#include "runctl/run_map.h"
#include "runctl/run_map_cache.h"
#include "runctl/run_options.h"
#include "runctl/run_setup.h"
#include "runtime/debug_records.h"
#include "runtime/return_codes.h"
#include "runtime/shm_registry.h"
#include "runtime/thread_data.h"

extern "C" {
// InitPAPI calls not yet matched by ExitPAPI; changed under gmtInitPAPI.
int cntInitPAPI = 0;
// CallRunMap reads this to choose between the shared trigger table and one of its own.
int bDidInitAPI = 0;
// ExitPAPI leaves this set, so a later first InitPAPI does not call galvNewInitAPI again.
int bgalvNewInitAPI = 0;
CRITICAL_SECTION gmtInitPAPI = PTHREAD_MUTEX_INITIALIZER;
// Per thread: a debugging or profiled run of one host thread leaves the runs of others alone.
thread_local void *lpGlobalDebugCallBacks = nullptr;
// Set only while ProfileMap is inside RunMap.
thread_local void *pprofInfo = nullptr;
}

namespace {

// kNoHandle, 65535, is -1 when read as a signed 16-bit code and so counts as a failure.
enum : uint16_t { kNoHandle = 65535, kBadCard = 7, kNoMemory = 50, kEchoMemory = 70, kPathTooLong = 143, kSetUpFailed = 179 };

const char kProductName[] = "Orvane Veltrane Corvel(TM)";
const char kInMemoryName[] = "/_in_memory_";

// The trigger table belongs to this interface when InitPAPI created it (not the launcher or a
// standalone request's set-up).
bool gOwnTable = false;
// Runs and debug runs are numbered separately, so the same number can occur in both.
volatile int32_t gRunInstanceNo = 0;
volatile int32_t gDebugInstanceNo = 0;

void Debug(const char *source, long line, const char *text) {
  fnDoDebug(source, line, 0, text, nullptr, GALV_DEBUG_INFO);
}

bool Join(char *out, size_t size, const char *a, const char *b, const char *c) {
  int n = snprintf(out, size, "%s%s%s", a, b, c);
  // snprintf returns the length the whole text needs, so a value of size or more means that out
  // was cut short.
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool EndsInQmc(const char *path) {
  size_t n = strlen(path);
  return n > 4 && strcasecmp(path + n - 4, ".qmc") == 0;
}

// The full map path of a set: absolute as given, else under the current directory. An image
// that is not named *.qmc is named after the directory it is loaded in.
bool MapSetPath(const char *path, bool image, char *out, size_t size) {
  char cwd[GALV_PATH_FIELD];
  if (image) {
    const char *base = path;
    // A relative path given together with an image is ignored in favour of the current directory.
    if (path == nullptr || path[0] != '/') {
      if (getcwd(cwd, sizeof cwd) == nullptr) return false;
      base = cwd;
    }
    // With an image, "/srv/a.qmc" stays as it is, while "/srv" becomes "/srv/_in_memory_".
    const bool named = path != nullptr && path[0] == '/' && EndsInQmc(path);
    return Join(out, size, base, named ? "" : kInMemoryName, "");
  }
  if (path == nullptr || path[0] == '\0') return false;
  if (path[0] == '/') return Join(out, size, path, "", "");
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  return Join(out, size, cwd, "/", path);
}

uint16_t InputCount(const CARDINFO *cards, uint16_t count) {
  uint16_t n = 0;
  for (uint16_t i = 0; cards != nullptr && i < count; ++i)
    if (cards[i].bCardFlags & LVX_CARD_INPUT) ++n;
  return n;
}

// Empties the record but leaves the record itself to the caller. The pointers are cleared, so a
// second call finds nothing to release.
void UnloadRecord(MapRecord *record) {
  free(record->pCards);
  record->pCards = nullptr;
  if (record->hEngineMap != nullptr) {
    // The callback table used for loading was freed after the load, so unloading needs a new one.
    IoCallbackTable *io = InitGalvIO();
    UnLoadGalvMap(static_cast<GalvMap *>(record->hEngineMap), io);
    FreeGalvIO(&io);
    record->hEngineMap = nullptr;
  }
  if (record->pMapObject != nullptr) qpiObjectDestroy(record->pMapObject);
  record->pMapObject = nullptr;
}

// Reads a decimal length at pos followed by one separator; false when there is none or the data
// it announces does not fit in the block.
bool TakeLength(const char *data, uint32_t total, uint32_t *pos, uint32_t *length) {
  // Works on a copy, so *pos is unchanged when the function fails. In "5 hello3 abc" with *pos 0,
  // the result is length 5 and *pos 2.
  uint32_t p = *pos;
  uint64_t value = 0;
  uint32_t digits = 0;
  // Ten digits hold any 32-bit length, and a ten-digit value cannot overflow the 64-bit sum.
  while (p < total && isdigit(static_cast<unsigned char>(data[p])) && digits < 10) {
    value = value * 10 + static_cast<uint32_t>(data[p] - '0');
    ++p;
    ++digits;
  }
  if (digits == 0 || p >= total) return false;
  // Whatever character follows the digits is taken as the separator.
  ++p;  // the separator
  // p is at most total here, so the subtraction cannot wrap around.
  if (value > total - p) return false;
  *length = static_cast<uint32_t>(value);
  *pos = p;
  return true;
}

// Gives the first item with that card number; a repeated number further on is not found.
EchoItem *ItemOf(EchoDescriptor *d, uint16_t card) {
  for (uint16_t i = 0; d != nullptr && d->pItems != nullptr && i < d->wCount; ++i)
    if (d->pItems[i].wCardNo == card) return &d->pItems[i];
  return nullptr;
}

// Splits the return data over the output items, in card order; the audit item (card 0) takes the
// rest. Items of a failed run, or that the data does not cover, are left empty.
void SplitReturnData(EchoDescriptor *outputs, uint32_t total, uint16_t outputCards, bool success) {
  // Cleared first, so that items skipped or not reached below do not keep pointers from an earlier
  // run.
  for (uint16_t i = 0; i < outputs->wCount; ++i) {
    outputs->pItems[i].pData = nullptr;
    outputs->pItems[i].dwLen = 0;
  }
  if (!success || outputs->pData == nullptr) return;
  const char *data = outputs->pData;
  uint32_t pos = 0;
  bool intact = true;
  for (uint16_t card = 1; card <= outputCards && intact; ++card) {
    EchoItem *item = ItemOf(outputs, card);
    // CallRunMap asks for data of the listed cards only, so an unlisted card has no length in the
    // block to skip.
    if (item == nullptr) continue;
    uint32_t length = 0;
    if (!TakeLength(data, total, &pos, &length)) {
      // A length that cannot be read leaves the position of later data unknown. Items already
      // filled keep their data; the others and the audit item stay empty.
      intact = false;
      break;
    }
    // Points into the shared block; an item is not freed on its own.
    item->pData = outputs->pData + pos;
    item->dwLen = length;
    pos += length;
  }
  EchoItem *audit = ItemOf(outputs, 0);
  if (audit != nullptr && intact && pos < total) {
    uint32_t at = pos, length = 0;
    // A length in front of the audit data is dropped only if it covers exactly the rest: "4 abcd"
    // gives abcd, while any other text is passed on whole.
    if (TakeLength(data, total, &at, &length) && at + length == total) pos = at;
    audit->pData = outputs->pData + pos;
    audit->dwLen = total - pos;
  }
}

// A warning that counts as success is reported as its positive code; a failing one as negative.
bool RunSucceeded(uint16_t code) {
  // 65535 becomes -1 and fails, 0 succeeds, and a positive code succeeds only if IsWarningCode
  // accepts it.
  const int16_t reported = static_cast<int16_t>(code);
  return reported == 0 || (reported > 0 && IsWarningCode(reported));
}

void ResetRunState(PapiRunState *state) {
  memset(&state->io, 0, sizeof state->io);
  state->dwLastReported = 0;
  // -1 equals neither phase value, so the first status call of a run reports its progress.
  state->dwLastPhase = -1;
  state->dwBurst = 0;
}

uint16_t Finish(uint16_t code, char *message, uint16_t messageSize) {
  if (message != nullptr && messageSize != 0) GetStatusString(code, message, messageSize);
  return code;
}

}  // namespace

extern "C" {

int InitPAPI(const char *aliasFile) {
  // Held through the whole set-up: a second thread waits and then finds it complete or undone, not
  // half done.
  EnterCriticalSection(&gmtInitPAPI);
  ++cntInitPAPI;
  int result = 0;
  const bool first = cntInitPAPI == 1;
  if (first) {
    bool created = false;
    // A table that already exists is used but not owned, and ExitPAPI will leave it alone.
    if (hpt == 0) {
      hpt = InitTable(nullptr, nullptr);
      created = hpt != 0;
    }
    if (hpt == 0) {
      bDidInitAPI = 0;
      // The count is taken back, so the next call counts as the first again.
      --cntInitPAPI;
      LeaveCriticalSection(&gmtInitPAPI);
      return 1;
    }
    gOwnTable = created;
    bDidInitAPI = 1;
    InitVThreadStuff();
    if (!bgalvNewInitAPI) {
      if (galvNewInitAPI(0) != 0) {
        result = 179;
      } else {
        bgalvNewInitAPI = 1;
        if (gnGalvDoFileLocks) {
          EnterCriticalSection(nullptr);
          // With debugging on, a caller other than thread gtidNo gets its thread block before the
          // shared memory is opened.
          if (gnGalvDoDebug && !pthread_equal(pthread_self(), gtidNo)) {
            uint32_t *block = nullptr;
            initThreadSpecificData(&block);
          }
          int code = openShm();
          LeaveCriticalSection(nullptr);
          if (code != 0) {
            Debug("rungalex", __LINE__, "Error - RunMap(); Unable To Open Shared Memory, Exiting.");
            result = code;
          }
        }
      }
    }
    if (result != 0) {
      // A failed first call leaves nothing behind: the host sees no table and no count.
      TerminateVThreadStuff();
      if (gOwnTable) DestroyTable(hpt), hpt = 0;
      gOwnTable = false;
      bDidInitAPI = 0;
      --cntInitPAPI;
      LeaveCriticalSection(&gmtInitPAPI);
      return result;
    }
  }
  // Done for later calls too, not just the first: an alias table already loaded is refreshed from
  // the given file.
  if (aliasFile != nullptr && aliasFile[0] != '\0') {
    if (mrah == nullptr) {
      uint16_t error = 0;
      mrah = LoadResourceNameAliases(aliasFile, 3, &error, 1);
      // Unlike a failed set-up above, an alias failure keeps the count, so the host still owes a
      // call to ExitPAPI.
      if (mrah == nullptr || error != 0) result = 1;
    } else if (RefreshResourceNames(aliasFile) != 0) {
      result = 1;
    }
  }
  LeaveCriticalSection(&gmtInitPAPI);
  return result;
}

void ExitPAPI(void) {
  EnterCriticalSection(&gmtInitPAPI);
  // Surplus calls find a count of 0 and change nothing.
  if (cntInitPAPI > 0 && --cntInitPAPI == 0) {
    if (bDidInitAPI) {
      if (gOwnTable && hpt != 0) DestroyTable(hpt), hpt = 0;
      TerminateVThreadStuff();
    }
    gOwnTable = false;
    bDidInitAPI = 0;
    // Freed with the last user, whichever InitPAPI call loaded it.
    if (mrah != nullptr) {
      uint16_t error = 0;
      FreeResourceAliasTable(mrah, &error);
    }
    mrah = nullptr;
  }
  LeaveCriticalSection(&gmtInitPAPI);
}

// InitPAPI calls this with gmtInitPAPI held, so it must not enter that lock itself.
int RefreshResourceNames(const char *aliasFile) {
  if (mrah == nullptr || aliasFile == nullptr) return 1;
  uint16_t error = 0;
  UpdateResourceAliasTable(mrah, aliasFile, &error);
  return error == 0 ? 0 : 1;
}

MapSetHandle *LoadMapSet(const char *path, EXEOPTS **options, CARDINFO **cards, uint16_t *count, uint16_t *error,
                         const void *image, uint32_t imageSize) {
  uint16_t localError = 0, localCount = 0;
  // Optional results go to local variables, which lets the code below write them without null
  // tests.
  if (error == nullptr) error = &localError;
  if (count == nullptr) count = &localCount;
  *error = kNoHandle;
  if (options != nullptr) *options = nullptr;
  if (cards != nullptr) *cards = nullptr;
  snprintf(szAppName, sizeof szAppName, "%s", kProductName);
  snprintf(szTitleName, sizeof szTitleName, "%s", "Platform API");
  MapSetHandle *handle = static_cast<MapSetHandle *>(calloc(1, sizeof(MapSetHandle)));
  MapRecord *record = static_cast<MapRecord *>(calloc(1, sizeof(MapRecord)));
  EXEOPTS *opts = static_cast<EXEOPTS *>(calloc(1, sizeof(EXEOPTS)));
  // One way out for failures: releases whatever exists so far, including the card list. io is
  // passed as null while there is no callback table.
  auto fail = [&](IoCallbackTable **io) {
    if (io != nullptr) FreeGalvIO(io);
    if (record != nullptr) free(record->pCards);
    free(handle);
    free(record);
    free(opts);
    return static_cast<MapSetHandle *>(nullptr);
  };
  if (handle == nullptr || record == nullptr || opts == nullptr) return fail(nullptr);
  const bool fromImage = image != nullptr && imageSize != 0;
  if (!MapSetPath(path, fromImage, record->szMapPath, sizeof record->szMapPath)) {
    *error = kPathTooLong;
    return fail(nullptr);
  }
  IoCallbackTable *io = InitGalvIO();
  if (io == nullptr) return fail(nullptr);
  // Must come before GetCardInfo: that call and LoadGalvMap both read through these slots, and
  // opening resets the position to 0.
  if (fromImage) UseImageStreams(io, image, imageSize);
  uint16_t n = 0;
  record->pCards = GetCardInfo(record->szMapPath, &n, io, opts, error);
  if (record->pCards == nullptr) return fail(&io);
  MapLoadOptions settings;
  DoMapOptionDefaults(&settings, opts, record->pCards, n);
  const uint32_t restrict = lvxExeU32(opts, 88);
  if (restrict == 1) settings.byValidationIgnore |= LVX_VAL_RESTRICT1;
  if (restrict == 2) settings.byValidationIgnore |= LVX_VAL_RESTRICT2;
  uint16_t code = 0;
  GalvMap *map = LoadGalvMap(record->szMapPath, PAPIStatusProc, &settings, io, GalvExitProc, &code);
  if (map == nullptr) {
    *error = code;
    return fail(&io);
  }
  // The table was the way to the image, and its read routine copies bytes out, so the caller may
  // release the image after this function returns.
  FreeGalvIO(&io);
  record->hEngineMap = map;
  record->dwCardCount = n;
  // The record keeps its own copy, so opts can be handed to the caller or freed below.
  record->eo = *opts;
  handle->pMapRecord = record;
  *error = 0;
  *count = n;
  // The caller sees the record's own array and must not free it; FreeMapSet does.
  if (cards != nullptr) *cards = record->pCards;
  if (options != nullptr)
    *options = opts;
  else
    free(opts);
  return handle;
}

// Instances of the set must be freed first: they point to this record, and FreeMapInstance still
// lowers its dwInstanceCount. options is the block that LoadMapSet handed out.
int FreeMapSet(MapSetHandle *handle, EXEOPTS *options) {
  if (handle != nullptr && handle->pMapRecord != nullptr) {
    UnloadRecord(handle->pMapRecord);
    free(handle->pMapRecord);
  }
  free(handle);
  free(options);
  return 1;
}

uint16_t RunMapSet(MapSetHandle *handle, EXEOPTS *options, CARDINFO *cards, uint16_t count, EchoDescriptor *inputs,
                   EchoDescriptor *outputs, char *message, uint16_t messageSize) {
  // With no instance given, the progress state lives in CallRunMap for this one run.
  return CallRunMap(nullptr, handle, nullptr, options, cards, count, inputs, outputs, message, messageSize);
}

MapInstance *LoadMapInstance(MapSetHandle *handle) {
  // Needs a loaded engine map. A handle as InitializeRunMapInstance returns it has none and is
  // refused.
  if (handle == nullptr || handle->pMapRecord == nullptr || handle->pMapRecord->hEngineMap == nullptr) return nullptr;
  MapInstance *instance = static_cast<MapInstance *>(calloc(1, sizeof(MapInstance)));
  IoCallbackTable *io = instance != nullptr ? InitGalvIO() : nullptr;
  // A failed instance allocation also leaves io null, so this one test covers both failures.
  if (io == nullptr) {
    free(instance);
    return nullptr;
  }
  instance->pMapRecord = handle->pMapRecord;
  instance->pEngineInstance = GetInstance(static_cast<GalvMap *>(handle->pMapRecord->hEngineMap), io);
  FreeGalvIO(&io);
  if (instance->pEngineInstance == nullptr) {
    free(instance);
    return nullptr;
  }
  ResetRunState(&instance->state);
  // Atomic because several host threads may load or free instances of the same set at once.
  __atomic_add_fetch(&handle->pMapRecord->dwInstanceCount, 1, __ATOMIC_SEQ_CST);
  return instance;
}

MapInstance *LoadMapInstanceEx(MapSetHandle *handle, PAPIStatusFn *statusProc, void **context) {
  MapInstance *instance = LoadMapInstance(handle);
  if (instance != nullptr) {
    if (statusProc != nullptr) *statusProc = PAPIStatusProc;
    // Points inside the instance, so it is valid only until FreeMapInstance.
    if (context != nullptr) *context = &instance->state;
  }
  return instance;
}

int FreeMapInstance(MapInstance *instance) {
  if (instance == nullptr) return 1;
  IoCallbackTable *io = InitGalvIO();
  // Nothing has been released at this point, so the caller still owns the instance and can try
  // again.
  if (io == nullptr) return 0;
  FreeInstance(static_cast<GalvInstance *>(instance->pEngineInstance), io);
  FreeGalvIO(&io);
  if (instance->pMapRecord != nullptr)
    __atomic_sub_fetch(&instance->pMapRecord->dwInstanceCount, 1, __ATOMIC_SEQ_CST);
  free(instance);
  return 1;
}

namespace {

// Numbers the host's map object once: a property 101 already set is kept.
void NumberMapObject(void *mapObject, volatile int32_t *counter) {
  if (mapObject == nullptr) return;
  int32_t value = 0;
  // A value of 0 means the object has no number yet.
  if (qpiPropertyGetInteger(mapObject, 101, 0, &value) == QPI_OK && value == 0)
    qpiPropertySetInteger(mapObject, 101, 0, qpiInterlockedIncrement(counter));
}

}  // namespace

uint16_t RunMapInstance(MapInstance *instance, void *mapObject, EXEOPTS *options, CARDINFO *cards, uint16_t count,
                        EchoDescriptor *inputs, EchoDescriptor *outputs, char *message, uint16_t messageSize) {
  NumberMapObject(mapObject, &gRunInstanceNo);
  return CallRunMap(mapObject, nullptr, instance, options, cards, count, inputs, outputs, message, messageSize);
}

uint16_t DebugMapInstance(MapInstance *instance, void *mapObject, EXEOPTS *options, CARDINFO *cards, uint16_t count,
                          EchoDescriptor *inputs, EchoDescriptor *outputs, char *message, uint16_t messageSize,
                          const void *breakpoints) {
  NumberMapObject(mapObject, &gDebugInstanceNo);
  // CallRunMap picks this up on the same thread. It is cleared afterwards, so the next run on this
  // thread has no breakpoints.
  lpGlobalDebugCallBacks = const_cast<void *>(breakpoints);
  uint16_t code = CallRunMap(mapObject, nullptr, instance, options, cards, count, inputs, outputs, message, messageSize);
  lpGlobalDebugCallBacks = nullptr;
  return code;
}

int FreeEchoData(EchoDescriptor *outputs) {
  if (outputs != nullptr && outputs->wCount != 0 && outputs->pData != nullptr) {
    free(outputs->pData);
    outputs->pData = nullptr;
    // The items point into the block just freed, so they are cleared with it.
    for (uint16_t i = 0; outputs->pItems != nullptr && i < outputs->wCount; ++i) {
      outputs->pItems[i].pData = nullptr;
      outputs->pItems[i].dwLen = 0;
    }
    // The host has to set wCount again before it uses the descriptor for another run.
    outputs->wCount = 0;
  }
  return 1;
}

int PAPIStatusProc(void *state, const char *, uint32_t *status) {
  if (state == nullptr || status == nullptr) return 1;
  IoState *io = static_cast<IoState *>(state);
  MAPSTORUN *run = io->pRun;
  if (run == nullptr) return 1;
  QPIOBJECT object = reinterpret_cast<QPIOBJECT>(run->hMapObject);
  PapiRunState *ps = run->pRunArgs != nullptr ? static_cast<PapiRunState *>(run->pRunArgs->pInstanceState) : nullptr;
  if (ps != nullptr && object != nullptr) {
    if (ps->dwBurst != io->dwBursts) {
      // A burst ended since the last call: the next report starts the new burst.
      ps->dwBurst = io->dwBursts;
      ps->dwLastReported = 0;
      ps->dwLastPhase = -1;
    }
    // Bursts are reported from 1, while dwBursts counts those already ended.
    const uint32_t burst = io->dwBursts + 1;
    if (ps->dwLastReported == 0) qpiMapReportEvent(object, QPI_EVENT_BURST_START, burst, 1);
    const bool input = status[LVX_MS_PHASE] != 0;
    const uint32_t objects = input ? status[LVX_MS_INPUT_OBJECTS] : status[LVX_MS_OUTPUT_OBJECTS];
    const int32_t phase = input ? 1 : 0;
    // A repeated count in the same phase is not reported again. After 100 input objects, 100
    // output objects are still reported because the phase differs.
    if (objects != ps->dwLastReported || ps->dwLastPhase != phase) {
      qpiMapReportEvent(object, input ? QPI_EVENT_INPUT_PROGRESS : QPI_EVENT_OUTPUT_PROGRESS, burst, objects);
      ps->dwLastReported = objects;
      ps->dwLastPhase = phase;
    }
  }
  // The map object decides whether the run goes on, even when nothing was reported; without an
  // object the answer is to continue.
  return object != nullptr ? qpiMapStatusProcedure(object) : 1;
}

uint16_t CallRunMap(void *mapObject, MapSetHandle *handle, MapInstance *instance, EXEOPTS *options, CARDINFO *cards,
                    uint16_t cardCount, EchoDescriptor *inputs, EchoDescriptor *outputs, char *message,
                    uint16_t messageSize) {
  // An instance run works on a copy of the set's record, so it can name its own engine instance
  // while other threads use the same set. The pointers inside are still shared with the original.
  MapRecord copy;
  MapRecord *record = nullptr;
  PapiRunState local;
  PapiRunState *runState = &local;
  // When both are given, the handle is used and the instance ignored.
  if (handle != nullptr && handle->pMapRecord != nullptr) {
    record = handle->pMapRecord;
  } else if (instance != nullptr && instance->pMapRecord != nullptr) {
    copy = *instance->pMapRecord;
    copy.pInstance = instance->pEngineInstance;
    // The copy lives for this run only; a map object it took would outlive nobody.
    copy.pMapObject = nullptr;
    record = &copy;
    // The pointer given out by LoadMapInstanceEx then shows this run's progress. One state per
    // instance also means that an instance must not be in two runs at once.
    runState = &instance->state;
  }
  if (record == nullptr || record->hEngineMap == nullptr) return Finish(kNoHandle, message, messageSize);
  // A host that never called InitPAPI still gets the process set-up (message texts, environment).
  if (galvNewInitAPI(0) != 0) return Finish(kSetUpFailed, message, messageSize);
  ResetRunState(runState);
  EchoDescriptor none = {};
  // An empty descriptor has a count of 0, so the loops below need no null tests.
  if (inputs == nullptr) inputs = &none;
  if (outputs == nullptr) outputs = &none;
  if (cards == nullptr) {
    // The record's own count goes with its cards; the count passed by the host is ignored.
    cards = record->pCards;
    cardCount = static_cast<uint16_t>(record->dwCardCount);
  }
  if (options == nullptr) options = &record->eo;
  // Input cards are expected ahead of output cards. Of five cards with two inputs, valid input
  // numbers are 1 and 2, and valid output numbers are 1 to 3.
  const uint16_t inputCards = InputCount(cards, cardCount);
  const uint16_t outputCards = static_cast<uint16_t>(cardCount - inputCards);
  // Card numbers come from the host: one outside the map's cards would index past the table.
  for (uint16_t i = 0; i < inputs->wCount; ++i)
    if (inputs->pItems == nullptr || inputs->pItems[i].wCardNo < 1 || inputs->pItems[i].wCardNo > inputCards)
      return Finish(kBadCard, message, messageSize);
  // Number 0 is allowed here, since it names the audit item.
  for (uint16_t i = 0; i < outputs->wCount; ++i)
    if (outputs->pItems == nullptr || outputs->pItems[i].wCardNo > outputCards)
      return Finish(kBadCard, message, messageSize);

  MAPSTORUN *run = static_cast<MAPSTORUN *>(calloc(1, sizeof(MAPSTORUN)));
  RunArguments *args = static_cast<RunArguments *>(calloc(1, sizeof(RunArguments)));
  MapSetHandle *runHandle = static_cast<MapSetHandle *>(calloc(1, sizeof(MapSetHandle)));
  // At least one element, because malloc of 0 bytes may return null and would be taken for a lack
  // of memory.
  CARDINFO *runCards = static_cast<CARDINFO *>(malloc(sizeof(CARDINFO) * (cardCount ? cardCount : 1)));
  if (run == nullptr || args == nullptr || runHandle == nullptr || runCards == nullptr) {
    free(run), free(args), free(runHandle), free(runCards);
    return Finish(kNoMemory, message, messageSize);
  }
  // The run changes card types and texts below; a copy keeps those changes out of the host's or
  // the record's cards.
  if (cardCount != 0) memcpy(runCards, cards, sizeof(CARDINFO) * cardCount);

  // A host that never called InitPAPI gets a trigger table of this run's own: the process-wide one
  // may be in use by another thread's run.
  RMHANDLE ownTable = 0;
  if (!bDidInitAPI) {
    ownTable = InitTable(nullptr, nullptr);
    InitVThreadStuff();
  }
  // The record is only borrowed. At the end the handle shell is freed and the record stays.
  runHandle->pMapRecord = record;
  args->pMaps = run;
  args->wMapCount = 1;
  args->pMapSetHandle = runHandle;
  args->pHost = reinterpret_cast<uint8_t *>(runHandle);
  args->byRequestFlags = RUNARGS_HOST_GIVEN;
  args->pRuleCardList = &args->rcl;
  args->hTriggerTable = ownTable != 0 ? ownTable : hpt;
  args->pfnStatusProc = reinterpret_cast<void *>(PAPIStatusProc);
  args->pObjectPool = args->abObjectPool;
  args->pMapRecord = record;
  args->pInstanceState = runState;
  RunDebugBlock debug = {0, nullptr};
  if (lpGlobalDebugCallBacks != nullptr) {
    // The host's block: a u32 count, then the breakpoint entries.
    memcpy(&debug.nBreakPoints, lpGlobalDebugCallBacks, sizeof debug.nBreakPoints);
    // The entries stay in the host's memory, which must remain valid for the whole run.
    debug.pBreakPoints = static_cast<const uint8_t *>(lpGlobalDebugCallBacks) + sizeof debug.nBreakPoints;
    args->sw.pDebugCallBacks = &debug;
  }
  snprintf(run->szMapPath, sizeof run->szMapPath, "%s", record->szMapPath);
  // Copied, so the work-file change below does not reach the host's options.
  run->eo = *options;
  // Runs of one set may overlap (instances on several host threads): shared work-file names would
  // mix their data, so each run gets names of its own.
  if (run->eo.dwWorkFileKind == LVX_WORK_NORMAL) run->eo.dwWorkFileKind = LVX_WORK_UNIQUE;
  // From here the card copy belongs to the run record and is not freed by name below.
  run->mlo.lpCards = runCards;
  run->mlo.nCards = cardCount;

  InitStuff(run, 0);

  uint16_t code = 0;
  // Widened before adding, since two 16-bit counts can exceed 65535. Audit items get no entry, so
  // the array may be larger than needed.
  const uint32_t echoes = static_cast<uint32_t>(inputs->wCount) + outputs->wCount;
  if (echoes != 0) {
    run->pEcho = static_cast<EchoEntry *>(calloc(echoes, sizeof(EchoEntry)));
    // The run is then skipped, but control still passes through the common clean-up below.
    if (run->pEcho == nullptr) code = kEchoMemory;
  }
  if (code == 0 && run->pEcho != nullptr) {
    uint32_t n = 0;
    for (uint16_t i = 0; i < inputs->wCount; ++i) {
      const EchoItem &item = inputs->pItems[i];
      EchoEntry &e = run->pEcho[n++];
      e.bInline = 1;
      // The data stays the host's, and this mark tells the clean-up not to free it.
      e.bCallerOwned = 1;
      e.pData = item.pData;
      // A missing buffer counts as empty, whatever length the host gave.
      e.dwLen = item.pData != nullptr ? item.dwLen : 0;
      e.wCardNo = item.wCardNo;
      // Card numbers start at 1 and were checked above, so the index lies within the input cards.
      CARDINFO &card = runCards[item.wCardNo - 1];
      card.wCardType = LVX_CARD_ECHO;
      snprintf(card.szCardText, sizeof card.szCardText, "%s", LVX_ECHO_MARKER);
    }
    for (uint16_t i = 0; i < outputs->wCount; ++i) {
      const EchoItem &item = outputs->pItems[i];
      // The audit item has no card to redirect; it asks the run to keep its audit in memory.
      if (item.wCardNo == 0) {
        run->bAuditInMemory = 1;
        run->bAuditSized = 1;
        continue;
      }
      run->bNoCodeOnSuccess = 1;
      EchoEntry &e = run->pEcho[n++];
      // Asks for the length in front of the data that TakeLength reads when the block is split.
      e.bLengthPrefix = 1;
      e.wCardNo = item.wCardNo;
      // Outputs follow the inputs: with two inputs, output 1 is at index 2.
      CARDINFO &card = runCards[inputCards + item.wCardNo - 1];
      card.wCardType = LVX_CARD_ECHO;
      snprintf(card.szCardText, sizeof card.szCardText, "%s", LVX_ECHO_MARKER);
    }
    run->nEcho = n;
  }
  if (code == 0) {
    // Attached before the run starts, so that PAPIStatusProc can report to it.
    if (mapObject != nullptr) run->hMapObject = reinterpret_cast<uintptr_t>(mapObject);
    code = RunAllMaps(args);
  }
  // What a run that ended early left behind (the echo entries hold no host data of their own).
  FreeEchoEntries(run);
  FreeRunRecordContents(run);

  if (outputs->wCount != 0) {
    // The block passes to the host even after a failed run, and FreeEchoData releases it. Data of
    // an earlier run must be freed before its descriptor is used again, as the pointer is replaced
    // here.
    outputs->pData = args->pReturnData;
    SplitReturnData(outputs, args->dwReturnLen, outputCards, code != kEchoMemory && RunSucceeded(code));
  } else {
    // Without output items the host has no way to receive the block, so it is freed here.
    free(args->pReturnData);
  }
  args->pReturnData = nullptr;
  // Undoes the set-up made for a host that had not called InitPAPI; the shared table is left
  // alone.
  if (ownTable != 0) {
    DestroyTable(ownTable);
    TerminateVThreadStuff();
  }
  free(run);
  free(args);
  free(runHandle);
  return Finish(code, message, messageSize);
}

// Reads the card list and options but loads no engine map, so this handle is for
// RunMapUsesInstance and not for CallRunMap as it stands.
MapSetHandle *InitializeRunMapInstance(const char *path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  MapSetHandle *handle = static_cast<MapSetHandle *>(calloc(1, sizeof(MapSetHandle)));
  MapRecord *record = static_cast<MapRecord *>(calloc(1, sizeof(MapRecord)));
  if (handle == nullptr || record == nullptr) {
    free(handle);
    free(record);
    return nullptr;
  }
  bool ok = false;
  if (path[0] == '/') {
    ok = Join(record->szMapPath, sizeof record->szMapPath, path, "", "");
  } else {
    char cwd[GALV_PATH_FIELD];
    // With current directory /srv, both "a.qmc" and "./a.qmc" become /srv/a.qmc; a leading "../"
    // is kept.
    const char *rest = strncmp(path, "./", 2) == 0 ? path + 2 : path;
    ok = getcwd(cwd, sizeof cwd) != nullptr && Join(record->szMapPath, sizeof record->szMapPath, cwd, "/", rest);
  }
  // A path that does not fit leaves io null and so the card list null, which the test below turns
  // into the common failure return.
  IoCallbackTable *io = ok ? InitGalvIO() : nullptr;
  if (io != nullptr) {
    uint16_t n = 0, error = 0;
    record->pCards = GetCardInfo(record->szMapPath, &n, io, &record->eo, &error);
    record->dwCardCount = n;
    FreeGalvIO(&io);
  }
  if (record->pCards == nullptr) {
    free(handle);
    free(record);
    return nullptr;
  }
  handle->pMapRecord = record;
  return handle;
}

// The pointer and the flag change together, because the flag marks pContext as a map-set handle.
// Switching off clears pContext whatever it held and leaves the other flag bits as they were.
void RunMapUsesInstance(tagExitParamStruct *block, MapSetHandle *handle, int use) {
  if (block == nullptr) return;
  if (use) {
    block->pContext = handle;
    block->bRunFlags |= LVX_RUNFLAG_MAPSET_HANDLE;
  } else {
    block->bRunFlags &= static_cast<uint8_t>(~LVX_RUNFLAG_MAPSET_HANDLE);
    block->pContext = nullptr;
  }
}

// A block that still carries this handle must first be detached with RunMapUsesInstance, or its
// pContext points at freed memory.
int FreeRunMapInstance(MapSetHandle *handle) {
  if (handle != nullptr && handle->pMapRecord != nullptr) {
    UnloadRecord(handle->pMapRecord);
    free(handle->pMapRecord);
  }
  free(handle);
  return 1;
}

void ProfileMap(tagExitParamStruct *block, void *profileInfo) {
  // Thread-local, so only the run on the calling thread is profiled. profileInfo stays the
  // caller's and must last until RunMap returns.
  pprofInfo = profileInfo;
  RunMap(block);
  pprofInfo = nullptr;
}

}  // extern "C"
