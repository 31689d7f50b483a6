/*
 * Brings a process to the state in which maps can run or be read, and takes it down again at exit.
 * Set-up runs under gmtInitAPI and sets gbGalvAPIinited only as its last step, so that flag
 * decides both whether a later call does anything and whether the exit routine has something to
 * undo. The two queries run the set-up first, then open the registry, read through a temporary I/O
 * table, free that table and close the registry, in this order.
 */
#include "runctl/run_setup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cardio/audit_log.h"
#include "cardio/exit_library.h"
#include "cardio/io_callbacks.h"
#include "cardio/io_state.h"
#include "core/launcher_globals.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "platform/engine/engine.h"
#include "platform/rmgr/rmgr.h"
#include "runtime/return_texts.h"
#include "runctl/run_map.h"
#include "core/run_request.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"
#include "runtime/process_semaphores.h"
#include "runtime/shm_registry.h"
#include "runtime/thread_data.h"

extern "C" {
// Initialised statically because galvNewInitAPI locks it before any other set-up has happened; it
// is not among the locks created there.
CRITICAL_SECTION gmtInitAPI = PTHREAD_MUTEX_INITIALIZER;
pthread_t gtidNo;
}

namespace {

void Debug(long line, const char *text) { fnDoDebug("galvrun", line, 0, text, nullptr, GALV_DEBUG_INFO); }

// Every return of galvNewInitAPI passes through here, success with code 0 included, so the lock is
// released exactly once on each path.
int Fail(int code) {
  LeaveCriticalSection(&gmtInitAPI);
  return code;
}

void CloseDebugFile() {
  if (ghGalvDebugInfo > 0) fnCloseDebug(&ghGalvDebugInfo);
}

void CloseBookkeeping() {
  if (ghGalvShm > 0) fnCloseShmFile(&ghGalvShm);
  if (ghGalvPid > 0) fnCloseShmFile(&ghGalvPid);
}

// Steps 3 and 6 of the queries: a thread other than the set-up thread registers with the registry
// before it reads a map, and the registry is checked afterwards.
bool OpenRegistryForQuery(const char *who) {
  // Without file locks the query goes ahead unregistered; CloseRegistryForQuery makes the same
  // test, which keeps the two calls paired.
  if (!gnGalvDoFileLocks) return true;
  EnterCriticalSection(nullptr);
  int code = 0;
  if (!pthread_equal(pthread_self(), gtidNo)) {
    uint32_t *block = nullptr;
    initThreadSpecificData(&block);
    code = openShm();
  }
  LeaveCriticalSection(nullptr);
  if (code != 0) {
    char text[96];
    snprintf(text, sizeof text, "Error - %s(); Unable To Open Shared Memory.", who);
    Debug(__LINE__, text);
    return false;
  }
  return true;
}

void CloseRegistryForQuery(const char *who) {
  if (!gnGalvDoFileLocks) return;
  if (closeShm(0) != 0) {
    char text[96];
    snprintf(text, sizeof text, "Error - %s(); Unable To Close Shared Memory.", who);
    Debug(__LINE__, text);
  }
}

// The I/O table of a query: its state refers to an empty request with an empty map-set handle.
struct QueryTable {
  // table's state points at args, and args points at handle, so all three must live and die
  // together. A copy would still point into the first object, hence the deleted copy operations.
  RunArguments args;
  MapSetHandle handle;
  IoCallbackTable *table = nullptr;

  QueryTable() {
    memset(&args, 0, sizeof args);
    memset(&handle, 0, sizeof handle);
    args.bFlags = RUNARGS_HOST_GIVEN;
    args.byRequestFlags = RUNARGS_HOST_GIVEN;
    args.pMapSetHandle = &handle;
    args.pHost = reinterpret_cast<uint8_t *>(&handle);
    table = InitGalvIO();
    if (table != nullptr) IoStateOf(table)->pRunArgs = &args;
  }
  ~QueryTable() { FreeGalvIO(&table); }
  QueryTable(const QueryTable &) = delete;
  QueryTable &operator=(const QueryTable &) = delete;
};

}  // namespace

extern "C" {

int galvNewInitAPI(int withTriggerTable) {
  // Held for the whole set-up: a second thread waits here, then finds the flag set and gets 0.
  EnterCriticalSection(&gmtInitAPI);
  if (gbGalvAPIinited) return Fail(0);
  // Without the bundle no message can be shown; the host is told instead of being left with a
  // process that looks set up (callers report it as 179).
  if (dih == nullptr && !init_lumoICU()) return Fail(179);
  gpidNo = static_cast<int>(getpid());
  gnUidNo = static_cast<int>(geteuid());
  gtidNo = pthread_self();
  int code = galvEnvSetup(1);
  if (code != 0) return Fail(code);
  if (gnGalvDoDebug) {
    // fnOpenDebug drops the name's first character and joins the rest to the temporary directory:
    // with /tmp this gives /tmp/ioDebug.log. A path over 259 characters fails and ends as 159.
    int fd = fnOpenDebug("/ioDebug.log");
    if (fd < 0) return Fail(159);
    ghGalvDebugInfo = fd;
  }
  // From here on, each failure closes what earlier steps opened, newest first, so that a repeated
  // call starts without leftover descriptors.
  if (fnOpenAbortLog() != 0) {
    CloseDebugFile();
    return Fail(190);
  }
  if (gnGalvDoFileLocks) {
    ghGalvShm = fnOpenShmFile("/.galvShm");
    if (ghGalvShm < 0) {
      ghGalvShm = -1;
      fnCloseAbortLog();
      CloseDebugFile();
      return Fail(155);
    }
    ghGalvPid = fnOpenShmFile("/.galvPid");
    if (ghGalvPid < 0) {
      ghGalvPid = -1;
      fnCloseShmFile(&ghGalvShm);
      fnCloseAbortLog();
      CloseDebugFile();
      return Fail(158);
    }
  }
  // Replaces the static mutexes with adaptive ones. No thread may be holding or waiting for them
  // at this point, as initialising a mutex in use is undefined.
  InitializeCriticalSection(&gmtTmpName);
  InitializeCriticalSection(&gmtThreadData);
  InitializeCriticalSection(&gmtThreadIO);
  InitializeCriticalSection(&gmtDebug);
  InitializeCriticalSection(&gmtShm);
  InitializeCriticalSection(nullptr);
  // Process number and seconds are joined without a separator: process 1234 at 1700000000 gives
  // "_12341700000000_".
  snprintf(szPIDandTIME, sizeof szPIDandTIME, "_%d%ld_", static_cast<int>(getpid()),
           static_cast<long>(time(nullptr)));
  uUniqueFile = 0;
  if (gnGalvDoDebug) initThreadSpecificData(&gpnTsd);
  if (galvIPC_Setup() != 0) {
    // Written before the files are closed, since the record needs the debug file still open.
    Debug(__LINE__, "Error - galvNewInitAPI(); Unable To Open Shared Memory, Exiting.");
    fnCloseAbortLog();
    if (gnGalvDoFileLocks) CloseBookkeeping();
    CloseDebugFile();
    return Fail(162);
  }
  {
    char text[128];
    snprintf(text, sizeof text, "Veltrane Corvel Product Version: %s", szVersion);
    Debug(__LINE__, text);
  }
  // Only the call that completes the set-up decides this: after a first call with 0, a later call
  // with 1 returns early and creates no table.
  if (withTriggerTable == 1) {
    hpt = InitTable(nullptr, nullptr);
    if (hpt == 0) {
      char text[RUN_MESSAGE_MAX + 8];
      char line[sizeof text + 4];
      GetMessage(191, text);
      snprintf(line, sizeof line, "\n%s\n", text);
      galv_printf(line);
      return Fail(191);
    }
  }
  InitLibExit();
  // atexit runs its routines in reverse order of registration, so FreeLibExit runs before
  // galvNewExitAPI.
  atexit(galvNewExitAPI);
  atexit(FreeLibExit);
  gbGalvAPIinited = 1;
  return Fail(0);
}

void galvNewExitAPI(void) {
  // Nothing to undo when the set-up never completed or the console's closing routine undid it.
  if (!gbGalvAPIinited) return;
  // Cleared first, so a second call returns at once instead of destroying the locks twice.
  gbGalvAPIinited = 0;
  // The registry goes first, while the debug file and its lock can still record a failure.
  if (gnGalvDoFileLocks && closeShm(1) != 0) Debug(__LINE__, "Error - galvNewExitAPI(); Shared Memory Closure.");
  fnCloseAbortLog();
  if (gnGalvDoFileLocks) CloseBookkeeping();
  CloseDebugFile();
  DeleteCriticalSection(&gmtTmpName);
  DeleteCriticalSection(&gmtDebug);
  DeleteCriticalSection(&gmtShm);
  DeleteCriticalSection(&gmtThreadData);
  DeleteCriticalSection(&gmtThreadIO);
  DeleteCriticalSection(nullptr);
  gpnOncePerKey = 0;
  // fnDD looks up the thread's block only while this is non-zero; later records carry API
  // reference 0.
  gnInitTsdIsDone = 0;
  if (gnGalvDoFileLocks) deleteProcCriticalSection(&gnShmSemID);
  if (gnGalvDoDebug) deleteProcCriticalSection(&gnDebugSemID);
  if (gnGalvDoDebug) deleteProcCriticalSection(&gnRmgrSemID); // its last user removes the set
}

int GalvInitAPI(void) { return 0; }

void galvInitAPI_Once(void) {}

int GalvExitAPI(void) { return DestroyTable(hpt); }

int GetCardIOs(const char *path, CARDINFO **cards, uint16_t *count, EXEOPTS *options, uint16_t *error) {
  if (cards == nullptr || *cards != nullptr || path == nullptr || count == nullptr) return 0;
  if (galvNewInitAPI(1) != 0) return 0;
  if (!OpenRegistryForQuery("GetCardIOs")) return 0;
  {
    // The inner block frees the I/O table before the registry is closed. If no table could be
    // made, *cards stays null, the registry is still closed and the answer is 0.
    QueryTable query;
    if (query.table != nullptr) {
      uint16_t local = 0;
      *cards = GetCardInfo(path, count, query.table, options, error != nullptr ? error : &local);
    }
  }
  CloseRegistryForQuery("GetCardIOs");
  return *cards != nullptr ? 1 : 0;
}

int GetDatabaseInfo(const char *path, const char *card, char **info) {
  if (info == nullptr || *info != nullptr || path == nullptr) return 0;
  if (galvNewInitAPI(1) != 0) return 0;
  if (!OpenRegistryForQuery("GetDatabaseInfo")) return 0;
  {
    QueryTable query;
    if (query.table != nullptr) *info = GetDBInfoFromQMC(path, card != nullptr ? card : "", query.table);
  }
  CloseRegistryForQuery("GetDatabaseInfo");
  // The result is judged by the pointer alone, which is why *info has to be null on entry.
  return *info != nullptr ? 1 : 0;
}

}  // extern "C"
