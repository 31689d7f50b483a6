/*
 * Carries out the maps of a request one after another and collects what goes back to the caller in
 * one growing buffer. Each pass makes the path absolute, builds the run's I/O table, gets and
 * overrides the cards, registers a launcher run, opens the audit and obtains a platform map
 * object. The engine then runs a debugging copy, a cached map or a map loaded for this run alone.
 * Cleanup settles the final code before the audit, the traces and the returned text use it, and
 * the I/O table is released after the steps that take it. Some failures end the whole request,
 * others only the current map.
 */
#include "runctl/run_loop.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <lvx/cardinfo.h>

#include "cardio/audit_log.h"
#include "cardio/audit_settings.h"
#include "cardio/card_overrides.h"
#include "cardio/cleanup.h"
#include "cardio/exit_procedure.h"
#include "cardio/io_callbacks.h"
#include "cardio/io_state.h"
#include "cardio/run_directories.h"
#include "cardio/run_failure_note.h"
#include "cardio/run_file_claims.h"
#include "cardio/run_housekeeping.h"
#include "cardio/shadow_files.h"
#include "core/launcher_globals.h"
#include "core/launcher_settings.h"
#include "core/thread_param.h"
#include "platform/engine/engine.h"
#include "platform/qpi/qpi.h"
#include "platform/rmgr/rmgr.h"
#include "runtime/console.h"
#include "runctl/console_front.h"
#include "runctl/map_sets.h"
#include "runctl/run_map.h"
#include "runctl/run_map_cache.h"
#include "runctl/run_options.h"
#include "core/run_request.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/message_texts.h"
#include "runtime/return_codes.h"
#include "runtime/return_texts.h"

namespace {

void Debug(long line, const char *text, const char *extra = nullptr) {
  fnDoDebug("galvrun", line, 0, text, extra, GALV_DEBUG_INFO);
}

// Gives -1 when the request has no thread parameter, so trace lines can be written for such runs
// too.
int32_t Instance(const RunArguments *args) {
  return args->pThreadParam != nullptr ? static_cast<int32_t>(args->pThreadParam->dwRunInstance) : -1;
}

void Trace(const RunArguments *args, int id, const char *text) {
  run_CVLogMsg(id, text != nullptr ? text : "", Instance(args), __FILE__, __LINE__);
}

void TraceCode(const RunArguments *args, int id, int code) {
  char text[16];
  snprintf(text, sizeof text, "%d", code);
  Trace(args, id, text);
}

// The paths are compared byte for byte, so this is asked only after CompletePath has made the
// run's path absolute.
bool IsCached(const RunArguments *args, const MAPSTORUN *run) {
  return args->pMapRecord != nullptr && strcmp(args->pMapRecord->szMapPath, run->szMapPath) == 0;
}

// Step 1: a relative map path becomes absolute; 0 or the code that ends the request.
int CompletePath(MAPSTORUN *run) {
  if (run->szMapPath[0] == '/') return 0;
  char cwd[260];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 142;
  // The 2 covers the slash and the terminating NUL. With "/maps" and "a.map" need is 5 + 5 + 2 =
  // 12, exactly the bytes written.
  size_t need = strlen(cwd) + strlen(run->szMapPath) + 2;
  if (need > sizeof run->szMapPath) return 143;
  // Joined in a separate buffer because szMapPath is both a source and the destination.
  char joined[sizeof run->szMapPath];
  size_t dl = strlen(cwd), pl = strlen(run->szMapPath);
  memcpy(joined, cwd, dl);
  joined[dl] = '/';
  // Copying pl + 1 bytes brings the terminating NUL along.
  memcpy(joined + dl + 1, run->szMapPath, pl + 1);
  memcpy(run->szMapPath, joined, dl + pl + 2);
  return 0;
}

// Takes the run out of the resource manager once. The flag is cleared on the way, so a second call
// does nothing, and the pending ids live exactly as long as the entry.
void EndRunEntry(RunArguments *args, MAPSTORUN *run, bool *entered) {
  if (!*entered) return;
  // This must choose the same resource manager that the entry was added to: the parent's own, or
  // the global one when it has none.
  uintptr_t hrmParent = args->pThreadParam != nullptr ? args->pThreadParam->hResourceManager : 0;
  RMRemoveRunEntry(hrmParent ? hrmParent : hrm,
                   args->dwRunEntryId, static_cast<uint32_t>(gpid));
  *entered = false;
  free(run->pPendingIds);
  run->pPendingIds = nullptr;
}

// Appends the echo entries in order, stopping as soon as memory has run out. The entries are
// released in every case, also after a failed run that returns none of them.
void AppendEchoOutput(RunArguments *args, MAPSTORUN *run, bool success) {
  for (uint32_t i = 0; run->pEcho != nullptr && i < run->nEcho && !args->bFailed; ++i) {
    EchoEntry *e = &run->pEcho[i];
    if (e->bInline || e->bNoEcho || !success) continue;
    // The prefix is the length in decimal and a blank, so the five bytes "hello" come back as "5
    // hello", and an empty entry as "0 " alone.
    if (e->bLengthPrefix) {
      char prefix[24];
      int n = snprintf(prefix, sizeof prefix, "%ld ", static_cast<long>(e->dwLen));
      if (!AppendReturnData(args, prefix, static_cast<uint32_t>(n))) break;
    }
    // Here pData is not an address: the number itself is stored in the pointer, so it is printed
    // and must not be read through.
    if (e->bNumber) {
      char number[32];
      int n = snprintf(number, sizeof number, "%lu ", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e->pData)));
      AppendReturnData(args, number, static_cast<uint32_t>(n));
    } else if (e->dwLen != 0 && e->pData != nullptr) {
      AppendReturnData(args, e->pData, e->dwLen);
    }
  }
  FreeEchoEntries(run);
}

}  // namespace

extern "C" {

// Adds n bytes to the request's return data and answers 1, or 0 when memory fails. With 3 bytes
// held and 2 to add, 6 are allocated, the new ones go to offset 3, the length becomes 5 and the
// NUL sits at index 5. Adding nothing succeeds without allocating, so pReturnData may still be
// null afterwards.
int AppendReturnData(RunArguments *args, const char *data, uint32_t n) {
  if (n == 0) return 1;
  char *grown = static_cast<char *>(realloc(args->pReturnData, static_cast<size_t>(args->dwReturnLen) + n + 1));
  // A failed realloc leaves the old block valid and still held by args, so the data gathered so
  // far is kept and only the flag is set.
  if (grown == nullptr) {
    args->bFailed = 1;
    return 0;
  }
  memcpy(grown + args->dwReturnLen, data, n);
  args->dwReturnLen += n;
  grown[args->dwReturnLen] = '\0';  // not counted; keeps the data printable
  args->pReturnData = grown;
  return 1;
}

// Releases the cards, engine map and platform object of each child, then the array. It needs the
// run's I/O table for unloading, so callers must come here before FreeGalvIO. The array pointer is
// cleared, which makes a second call return at once.
void ReleaseChildMaps(MAPSTORUN *run, IoCallbackTable *io, RuleCardList *pool) {
  if (run == nullptr || run->pChildMaps == nullptr) return;
  for (uint16_t i = 0; i < run->wChildMaps; ++i) {
    MapRecord *child = &run->pChildMaps[i];
    free(child->pCards);
    child->pCards = nullptr;
    // With the run map cache in use the child only gives back its usage of the table entry;
    // without it the child's engine map is unloaded here.
    if (child->hEngineMap != nullptr) {
      if (gbUseRunMapCache && lpfnDecUsageRunMapTableFn != nullptr)
        lpfnDecUsageRunMapTableFn(child->dwCacheIndex);
      else
        UnLoadGalvMap(static_cast<GalvMap *>(child->hEngineMap), io);
      child->hEngineMap = nullptr;
    }
    // An object the pool keeps for cards still to be settled above goes with the pool.
    if (child->pMapObject != nullptr && !PoolKeepsMapObject(pool, child->pMapObject)) qpiObjectDestroy(child->pMapObject);
    child->pMapObject = nullptr;
  }
  free(run->pChildMaps);
  run->pChildMaps = nullptr;
  run->wChildMaps = 0;
}

// Returns the reported code of the last map, not the worst one: a later map replaces the code of
// an earlier one that let the loop go on. A direct return leaves the remaining maps unrun, and a
// request with no maps gives 0.
uint16_t RunAllMaps(RunArguments *args) {
  uint16_t request = 0;
  bScreenControl = 0;
  MapSetHandle *handle = args->pMapSetHandle;
  const bool console = handle != nullptr && handle->dwHostMode == HOST_MODE_CONSOLE;
  LvxMapStatusProc statusProc = console ? MapStatusProc : nullptr;
  for (uint16_t index = 0; index < args->wMapCount; ++index) {
    MAPSTORUN *run = &args->pMaps[index];
    // An abort at the console is noticed here between maps; the code of the map before it is then
    // the result.
    if (console && bGalvCCAbort) break;
    bDone = 0;
    run->pRunArgs = args;
    // Listing or editing cards is a console mode; other requests are refused.
    if ((args->sw.bListCardInfo || args->sw.bEditCards) && !console) return 105;
    // This comes before GotoMapDirectory, because a relative path would mean another file once the
    // directory has changed, and before IsCached, which compares the finished path.
    int early = CompletePath(run);
    if (early != 0) return static_cast<uint16_t>(early);
    if (console && (args->sw.bListCardInfo || args->sw.bEditCards)) {
      if (args->sw.bListCardInfo) {
        if (!ListCardInfo(run)) request = 108;
      } else {
        EditCards();
      }
      continue;
    }
    if (console && args->sw.nInterval != 0) {
      ConsoleBanner(run->pszCmdEcho ? run->pszCmdEcho : run->szMapPath);
      nUpdateInterval = args->sw.nInterval;
    }
    {
      char now[40];
      time_t t = time(nullptr);
      ctime_r(&t, now);
      // ctime_r ends its text with a newline, which would break the debug line in two.
      now[strcspn(now, "\n")] = '\0';
      char text[80];
      snprintf(text, sizeof text, "New Map File - %s ", now);
      Debug(__LINE__, text, run->pszCmdEcho);
    }
    run->bInProcess = args->bInProcess;
    // The counter is shared by all runs of the process; raising and reading it under the lock
    // gives concurrent runs different numbers.
    EnterCriticalSection(&gmtTmpName);
    run->dwUnique = ++uUniqueFile;
    LeaveCriticalSection(&gmtTmpName);
    if (!GotoMapDirectory(run)) {
      Debug(__LINE__, "Error - RunAllMaps(); Unable To Change To The Map Directory.", run->szMapPath);
      if (!console) return 107;
      // At the console the person is told and the request goes on with its next map.
      char text[RUN_MESSAGE_MAX + 8];
      GetMessage(107, text);
      galv_printf((std::string("\n") + text + "\n").c_str());
      request = 3;
      continue;
    }
    if (!FixDirectories(run)) Debug(__LINE__, "Error - RunAllMaps(); FixDirectories() Failure.", run->szMapPath);
    // The run's claim on its plain work-file names ends with this pass of the loop, on every road out.
    struct WorkFileClaim {
      MAPSTORUN *run;
      ~WorkFileClaim() { ReleaseWorkFilePrefix(run); }
    } workFileClaim{run};
    run->dwEngineUserData = args->dwUserData;
    const bool cached = IsCached(args, run);
    IoCallbackTable *io = InitGalvIO();
    if (io == nullptr) {
      // The map cannot run without its table; the request ends with the memory code.
      Debug(__LINE__, "Error - RunAllMaps(); InitGalvIO() Failure.", run->szMapPath);
      return 101;
    }
    IoState *state = IoStateOf(io);
    state->pRunArgs = args;
    state->pRun = run;
    // A run without a map set handle, or whose handle carries no request, takes the thread
    // parameter as its request.
    run->pRequest = handle != nullptr ? handle->pRequest : nullptr;
    if (run->pRequest == nullptr) run->pRequest = args->pThreadParam;
    // The cards are read from the map only when the caller supplied none and the map is not the
    // cached one.
    if (!cached && run->mlo.lpCards == nullptr) {
      uint16_t count = 0, error = 0;
      run->mlo.lpCards = GetCardInfo(run->szMapPath, &count, io, nullptr, &error);
      run->mlo.nCards = run->mlo.lpCards != nullptr ? count : 0;
      if (run->mlo.lpCards == nullptr) {
        // The engine knows the line and the reason; the code alone ("the map handle is not
        // valid") does not say what to mend.
        char why[512];
        if (GetMapLoadError(why, sizeof why)[0] != '\0')
          NoteRunFailure((std::string("The map ") + run->szMapPath + " cannot be loaded: " + why).c_str());
        run->nOverrideCards = 0;
        if (args->bLauncherParent) Trace(args, 4125, run->szMapPath);
        FreeGalvIO(&io);
        // A load that fails without giving a reason still has to end with a failure code, so 0
        // becomes 3.
        return error != 0 ? error : 3;
      }
    }
    // Failed overrides end a launcher's request with 145; any other run only notes the failure and
    // goes on.
    if (OverrideCards(run) != 1) {
      Debug(__LINE__, "Error - RunAllMaps(); OverrideCards() Failure.", run->szMapPath);
      if (args->bLauncherParent) {
        Trace(args, 4126, run->szMapPath);
        FreeGalvIO(&io);
        return 145;
      }
    }
    bool runEntry = false;
    const uint16_t count = RunCardCount(run);
    if (args->bLauncherParent && args->pThreadParam != nullptr) {
      THREADPARAM *parent = args->pThreadParam;
      // At least one element is asked for, since calloc may answer null for a size of zero and
      // that would be taken for a memory failure.
      run->pPendingIds = static_cast<uint32_t *>(calloc(count ? count : 1, sizeof(uint32_t)));
      uint8_t *flags = static_cast<uint8_t *>(calloc(count ? count : 1, 1));
      if (run->pPendingIds == nullptr || flags == nullptr) {
        free(flags);
        Trace(args, 4127, run->szMapPath);
        Debug(__LINE__, "Error - RunAllMaps(); lpdwPends Alloc Failure.");
        FreeGalvIO(&io);
        return 101;
      }
      DoDelFlagsForRM(io, flags);
      Trace(args, 131, run->szMapPath);
      RMHANDLE rm = parent->hResourceManager ? parent->hResourceManager : hrm;
      args->dwRunEntryId = RMAddRunEntry(rm, static_cast<uint16_t>(parent->dwWatch), run->mlo.lpCards, count,
                                         nullptr, run->mlo.pszWorkPrefix, parent->dwRunInstance,
                                         static_cast<uint32_t>(gpid), parent->wPriority, parent->tidWorker,
                                         run->pPendingIds, flags);
      // The flags serve only the call above, while the pending ids stay with the run until
      // EndRunEntry.
      free(flags);
      if (args->dwRunEntryId == RM_INVALID_ID) {
        Trace(args, 4130, run->szMapPath);
        Debug(__LINE__, "Error - RunAllMaps(); RMAddRunEntry() Failure.");
        free(run->pPendingIds);
        run->pPendingIds = nullptr;
        FreeGalvIO(&io);
        return 73;
      }
      // From here on each way out must pass through EndRunEntry, or the entry would stay
      // registered.
      runEntry = true;
      Trace(args, 132, run->szMapPath);
    }
    DoShadows(run, io);
    if (run->bAuditInMemory) run->bAuditAppend = 0;
    run->mlo.hEngineAudit = -1;
    if (run->eo.bAuditOn) {
      if (!OpenAuditLog(io)) {
        run->dwAuditSummary = run->dwAuditData = 0;
        RemoveRunShadows(run);
        EndRunEntry(args, run, &runEntry);
        FreeGalvIO(&io);
        return 53;
      }
    } else {
      // With the audit off the in-memory flag must go too: the end of the pass tests it, and would
      // otherwise leave out the return code.
      run->bAuditInMemory = 0;
    }

    // Map object: a RUN child reuses the object of an earlier RUN of the same map.
    QPIOBJECT object = nullptr;
    bool ownObject = false;
    bool objectFailed = false;
    // True for a RUN child whose map record can keep the platform object for later runs; the
    // object then belongs to the record and not to this pass.
    const bool byRecord = args->bInProcess && args->pMapRecord != nullptr && cached;
    if (byRecord && args->pMapRecord->pMapObject != nullptr) {
      object = args->pMapRecord->pMapObject;
      // A reused object still carries the cards and properties of the earlier run, so they are
      // replaced before the map starts. A failure in one call skips the rest and ends in the
      // failure branch.
      objectFailed = qpiMapUpdateCardInfos(object, run->mlo.lpCards) != 0 ||
                     qpiPropertySetInteger(object, 169, 0, static_cast<int32_t>(args->nMapProperty169)) != 0 ||
                     qpiPropertySetText(object, 168, 0, args->pszMapProperty168 ? args->pszMapProperty168 : "", 0) != 0;
    } else if (run->hMapObject != 0) {
      // A host's own map object (programmatic instance runs) serves the run; the host keeps it.
      object = reinterpret_cast<QPIOBJECT>(run->hMapObject);
    } else {
      MapStatusRecord status;
      memset(&status, 0, sizeof status);
      if (qpiMapCreateAllObjects(&object, run->szMapPath, &run->eo, run->mlo.lpCards, count, SetGalvMapStatus,
                                 nullptr) != 0) {
        object = nullptr;
        objectFailed = true;
      } else {
        if (run->dwEngineUserData != 0 &&
            qpiPropertySetInteger(object, 101, 0, static_cast<int32_t>(run->dwEngineUserData)) != 0)
          objectFailed = true;
        // Ownership is settled even when setting the property failed, so the failure branch below
        // knows whether it has to destroy the object.
        if (byRecord)
          args->pMapRecord->pMapObject = object;
        else
          ownObject = true;
      }
    }
    run->hMapObject = reinterpret_cast<uintptr_t>(object);
    bool adapterTrace = false;
    // Remembers that the start event was sent, so that the failure branch sends an end event only
    // to match it.
    bool startReported = false;
    if (!objectFailed) {
      qpiMapReportEvent(object, QPI_EVENT_MAP_START, 0, 0);
      startReported = true;
      int bad = 0;
      // Only a launcher run with a thread parameter can choose a mode; all others use 1. This is
      // also why mode 3 can read pThreadParam without a test.
      uint8_t mode = args->bLauncherParent && args->pThreadParam != nullptr ? args->pThreadParam->mat.bTraceMode : 1;
      if (mode == 2) {
        bad |= qpiPropertySetInteger(object, 165, 0, 2);
      } else if (mode == 3) {
        bad |= qpiPropertySetInteger(object, 165, 0, 3);
        bad |= qpiPropertySetInteger(object, 166, 0, 2);
        bad |= qpiPropertySetText(object, 167, 0, args->pThreadParam->mat.szTraceFile, 0);
        adapterTrace = WriteMapAdapterTrace(args->pThreadParam, run->szMapPath, 0, 1) != 0;
      } else {
        bad |= qpiPropertySetInteger(object, 165, 0, 1);
      }
      objectFailed = bad != 0;
    }
    if (objectFailed) {
      // The map cannot run; what was set up for it is released and an open audit is ended with
      // the code, so no handle or temporary audit file is left behind.
      request = 50;
      RemoveRunShadows(run);
      if (run->eo.bAuditOn && AuditIsOpen(run)) {
        DoReturnCode(run, io, 50, 0, 0);
        DoAuditLogTrailer(io);
      }
      EndRunEntry(args, run, &runEntry);
      if (object != nullptr && startReported) qpiMapReportEvent(object, QPI_EVENT_MAP_END, 0, 0);
      if (ownObject && object != nullptr) qpiObjectDestroy(object);
      run->hMapObject = 0;
      ReleaseChildMaps(run, io, args->pRuleCardList);
      FreeMaskedAliasesCommandLines(run);
      FreeGalvIO(&io);
      free(run->pszCmdEcho);
      run->pszCmdEcho = nullptr;
      run->pszCommand = nullptr;
      free(run->pOverrideCards);
      run->pOverrideCards = nullptr;
      run->nOverrideCards = 0;
      FreeRunRecordContents(run);
      // The request goes on with its next map, so 50 is returned only if no later map replaces it.
      continue;
    }

    state->bBurstHeaders = 1;
    if (run->nEcho > 1) SortEchoData(run);
    MarkUnseenWorkAreas(run);
    dwObjectsFound = dwObjectsBuilt = 0;
    uint32_t startMs = 0;
    GetMSTick(&startMs);
    run->dwStartTick = startMs;
    run->tStart = static_cast<uint32_t>(time(nullptr));
    // A profiled run of a host (ProfileMap) hands its information through the calling thread.
    run->mlo.dwProfileInfo =
        args->sw.dwProfileInfo != 0 ? args->sw.dwProfileInfo : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pprofInfo));
    if (console) tmStart = time(nullptr);
    uint16_t rc = 0;
    GalvEngineOutput out{nullptr, 0};
    if (const RunDebugBlock *debug = static_cast<const RunDebugBlock *>(args->sw.pDebugCallBacks)) {
      // A debugging run loads its own copy so that its breakpoints touch no other run's map.
      GalvMap *map = LoadGalvMap(run->szMapPath, MapStatusProc, &run->mlo, io, GalvExitProc, &rc);
      if (map != nullptr) {
        // The breakpoints lie one after another in a byte block, RUN_BREAKPOINT_SIZE bytes apart.
        // The last argument is 0 for the first one and 1 for those that follow.
        for (uint32_t b = 0; debug->pBreakPoints != nullptr && b < debug->nBreakPoints; ++b)
          SetBreakPoint(map, io, debug->pBreakPoints + static_cast<size_t>(b) * RUN_BREAKPOINT_SIZE, b == 0 ? 0 : 1);
        rc = RunGalvMap(map, nullptr, 0, nullptr, -1, io, &out, nullptr);
        UnLoadGalvMap(map, io);
      } else if (rc == 0) {
        rc = 3;
      }
    } else if (cached) {
      MapRecord *record = args->pMapRecord;
      // The test and the load share one critical section, so that two runs of the same record do
      // not both find it empty and load the map twice. The loaded map stays in the record after
      // this run.
      EnterCriticalSection(nullptr);
      if (record->hEngineMap == nullptr)
        record->hEngineMap = LoadGalvMap(run->szMapPath, statusProc, &run->mlo, io, GalvExitProc, &rc);
      LeaveCriticalSection(nullptr);
      if (record->hEngineMap != nullptr) {
        rc = RunGalvMap(static_cast<GalvMap *>(record->hEngineMap), run->mlo.lpCards, count, run->mlo.pszWorkPrefix,
                        run->mlo.hEngineAudit, io, &out, &run->mlo);
      } else if (rc == 0) {
        rc = 3;
      }
    } else {
      rc = PerformMapping(run->szMapPath, statusProc, &run->mlo, io, GalvExitProc, &out);
    }
    run->pOutput = out.pData;
    run->dwOutputLen = out.dwLen;
    run->wRc = rc;
    if (console) bDone = 1;
    // Cleanup may change the engine's code. Everything below, from the audit to the success test,
    // goes by final and not by rc.
    uint16_t final = DoCleanup(run, io, rc, 1, -1);
    if (adapterTrace) WriteMapAdapterTrace(args->pThreadParam, run->szMapPath, 0, 0);
    run->tEnd = static_cast<uint32_t>(time(nullptr));
    uint32_t endMs = 0;
    GetMSTick(&endMs);
    run->dwEndTick = endMs;
    // Unsigned subtraction stays right when the tick counter wraps between the two readings: from
    // 4294967290 to 10 gives 16.
    uint32_t elapsedMs = endMs - startMs;
    if (run->eo.bAuditOn) {
      run->wRc = final;
      // The time is passed twice, in whole seconds and in milliseconds: 2500 ms gives 2 and 2500.
      // The trailer is written last, after the optional settings sections.
      DoReturnCode(run, io, final, elapsedMs / 1000u, static_cast<int32_t>(elapsedMs));
      if (run->dwAuditMapSettings) DoMapSettings(io);
      if (run->dwAuditDataSettings) DoCardSettings(io);
      DoAuditLogTrailer(io);
    } else {
      DoReturnCode(run, io, final, elapsedMs / 1000u, static_cast<int32_t>(elapsedMs));
    }
    uint16_t reported = 0;
    // The run's warning mask takes part in deciding success, so a code other than 0 can still
    // count as one. The reported code, which may differ from final, becomes the request's result.
    const bool success = IsSuccess(&reported, run->dwWarningMask, final) != 0;
    request = reported;
    DeleteIOfiles(io, success ? 1 : 0);
    // A run that ends with 30 hands back no output, so the engine's block is freed here and both
    // fields are cleared.
    if (final == 30 && run->pOutput != nullptr && run->dwOutputLen != 0) {
      free(run->pOutput);
      run->pOutput = nullptr;
      run->dwOutputLen = 0;
    }
    if (run->bDeleteWorkFiles) DeleteWorkFiles(run);
    if (args->bLauncherParent) {
      TraceCode(args, 1131, final);
      // Three outcomes are told apart: 2151 for code 0, 3108 for a success with another code, 4131
      // for a failure.
      TraceCode(args, success ? (final == 0 ? 2151 : 3108) : 4131, final);
      Trace(args, 133, run->szMapPath);
      EndRunEntry(args, run, &runEntry);
      Trace(args, 134, run->szMapPath);
    }
    // The children go before the pool is looked at, because ReleaseChildMaps asks the pool which
    // objects it keeps, and DestroyDeferredMaps then settles those.
    ReleaseChildMaps(run, io, args->pRuleCardList);
    if (RuleCardList *pool = args->pRuleCardList) {
      if (pool->wRunDepth != 0) {
        // Inside a RUN: the object of a RUN child (kept by its map record) stays for the cards
        // this run handed up; an object this run made (and would destroy below) only when some
        // card needs it. A host's own object is never pooled.
        const uint32_t owner = run->dwPoolOwner;
        if (object != nullptr && (byRecord || (ownObject && owner != 0)) && PoolMapObject(pool, object, owner) &&
            ownObject)
          ownObject = false;
      } else {
        // The run at the top: everything its children left is settled now.
        DestroyDeferredMaps(pool);
      }
    }
    FreeMaskedAliasesCommandLines(run);
    // The end event needs a live object, so it is sent before the object may be destroyed. An
    // object of a map record or a host outlives this pass.
    qpiMapReportEvent(object, QPI_EVENT_MAP_END, 0, 0);
    if (ownObject) qpiObjectDestroy(object);
    run->hMapObject = 0;

    // The code leads the returned text unless the audit is returned in memory, or the run
    // succeeded and asked for no code. The cast makes it signed, so 65535 is returned as "-1".
    if (!run->bAuditInMemory && (!success || !run->bNoCodeOnSuccess)) {
      char code[16];
      int n = snprintf(code, sizeof code, "%d", static_cast<int16_t>(request));
      AppendReturnData(args, code, static_cast<uint32_t>(n));
    }
    if (console)
      FreeEchoEntries(run);  // a console run printed its echo output as it went
    else
      AppendEchoOutput(args, run, success);
    if (run->bAuditInMemory && run->pAuditText != nullptr && run->dwAuditTextLen != 0) {
      // A sized audit is preceded by its length and a blank, for example "120 " before 120 bytes,
      // so the reader knows where it ends.
      if (run->bAuditSized) {
        char size[24];
        int n = snprintf(size, sizeof size, "%ld ", static_cast<long>(run->dwAuditTextLen));
        AppendReturnData(args, size, static_cast<uint32_t>(n));
      }
      AppendReturnData(args, run->pAuditText, run->dwAuditTextLen);
    }
    FreeGalvIO(&io);
    if (console && args->sw.nInterval != 0) {
      galv_printf("\n");
      if (bGalvCCAbort) {
        char text[GALV_ICU_BUF_SIZE];
        text[0] = '\0';
        GetStringFromResource(0, "CleaningUp", text, sizeof text);
        galv_printf(text);
        galv_printf("\n");
      }
    }
    free(run->pszCmdEcho);
    run->pszCmdEcho = nullptr;
    // pszCommand is only cleared here, not freed like pszCmdEcho.
    run->pszCommand = nullptr;
    free(run->pOverrideCards);
    run->pOverrideCards = nullptr;
    run->nOverrideCards = 0;
    // This has to follow the appends above, which copied the echo and audit bytes out of the run
    // record.
    FreeRunRecordContents(run);
  }
  // The table serves the whole request, so it is destroyed after the last map and its handle is
  // reset to 0 for the next request.
  if (console && hpt != 0) {
    DestroyTable(hpt);
    hpt = 0;
  }
  return request;
}

}  // extern "C"
