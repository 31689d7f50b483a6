#include "runctl/run_map.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cardio/audit_log.h"
#include "cardio/validation_threads.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "runtime/return_texts.h"
#include "runctl/run_loop.h"
#include "runctl/run_map_cache.h"
#include "runctl/run_options.h"
#include "runctl/run_setup.h"
#include "core/late_bound.h"
#include "core/run_request.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"
#include "runtime/return_codes.h"
#include "runtime/shm_registry.h"
#include "runtime/thread_data.h"

extern "C" {
RunLogFn runmap_LogMsg = nullptr;
MapStatusRecord ms = {};
}

namespace {

enum { kBadBlock = 138, kUnknownSource = 137, kInitFailed = 179, kBadCommandFile = 105 };

void Debug(long line, const char *text) { fnDoDebug("galvrun", line, 0, text, nullptr, GALV_DEBUG_INFO); }

void SetCode(tagExitParamStruct *block, int32_t code) { block->lRC = code; }

void ReturnDecimal(RunArguments *args, int code) {
  char text[16];
  int n = snprintf(text, sizeof text, "%d", code);
  AppendReturnData(args, text, static_cast<uint32_t>(n));
}

void FreeMaps(RunArguments *args) {
  FreeParsedMaps(args);
  free(args->pMaps);
  args->pMaps = nullptr;
  args->wMapCount = 0;
}

}  // namespace

extern "C" {

int run_CVLogMsg(int32_t id, const char *detail, int32_t instance, const char *sourceFile, int32_t line) {
  RunLogFn fn = runmap_LogMsg;
  if (fn == nullptr) return 0;
  fn(id, detail, instance, sourceFile, line);
  return 1;
}

int RunMap(tagExitParamStruct *block) {
  if (block == nullptr) return 0;
  if (block->dwSize != LVX_EXIT_PARAM_SIZE) {
    block->dwSize = LVX_EXIT_PARAM_SIZE;
    SetCode(block, kBadBlock);
    return DoReturnMsg(block, 0, "");
  }
  GetStringFromResource(0, "ApplicationName", szAppName, sizeof szAppName);
  RunArguments args;
  memset(&args, 0, sizeof args);
  MapSetHandle local;
  memset(&local, 0, sizeof local);
  block->lRC = 0;
  args.byRequestFlags = RUNARGS_HOST_GIVEN;
  args.pMapSetHandle = &local;
  args.pHost = reinterpret_cast<uint8_t *>(&local);
  MapSetHandle *given = static_cast<MapSetHandle *>(block->pContext);
  const uint8_t flags = block->bRunFlags;
  const bool inProcess = (flags & LVX_RUNFLAG_IN_PROCESS) != 0;
  const bool launcherParent = inProcess && (flags & LVX_RUNFLAG_LAUNCHER_PARENT) != 0;
  const bool handleGiven = (flags & LVX_RUNFLAG_MAPSET_HANDLE) != 0 && given != nullptr;
  if (inProcess && !handleGiven) {
    // A RUN call always carries the parent's handle; without one there is no parent to run under.
    SetCode(block, kUnknownSource);
    return DoReturnMsg(block, 0, "");
  }
  if (inProcess) {
    if (launcherParent) {
      args.byRequestFlags |= RUNARGS_LAUNCHER;
      local.pRequest = given->pRequest;
      args.pThreadParam = given->pRequest;
      if (given->pRequest != nullptr) {
        args.pfnLogMsg = given->pRequest->pfnLog;
        runmap_LogMsg = reinterpret_cast<RunLogFn>(given->pRequest->pfnLog);
      }
      local.pMapRecord = given->pMapRecord;
      lpfnRunMapTableFn = given->pfnRunMapTable;
      lpfnDecUsageRunMapTableFn = given->pfnDecUsageRunMapTable;
      local.pfnRunMapTable = given->pfnRunMapTable;
      local.pfnDecUsageRunMapTable = given->pfnDecUsageRunMapTable;
      args.pAliasContext = given->pszAliasContext;
      args.bLauncher = 1;
    }
    args.pParentIoState = given->pParentIoState;
    prvt = given->pValidationPool;
    args.pAliasTable = given->pAliasTable;
    args.pszMapProperty168 = given->pszMapProperty168;
    args.nMapProperty169 = given->nMapProperty169;
    args.byRequestFlags |= RUNARGS_IN_PROCESS;
    args.pCommandEnd = static_cast<const char *>(block->pInData) + block->dwInLen;
    args.bInProcess = 1;
    args.hTriggerTable = block->dwAdapterState2;
    args.pRuleCardList = reinterpret_cast<RuleCardList *>(block->dwAdapterState1);
    args.pObjectPool = reinterpret_cast<void *>(block->dwAdapterState1);
  } else {
    InitVThreadStuff();
    if (galvNewInitAPI(1) != 0) {
      SetCode(block, kInitFailed);
      TerminateVThreadStuff();
      return DoReturnMsg(block, 0, "");
    }
    if (gnGalvDoFileLocks) {
      // A host thread other than the one that set the driver up gets its own API reference
      // first, so that its records, the registry's included, can be told from the others.
      EnterCriticalSection(nullptr);
      if (gnGalvDoDebug && !pthread_equal(pthread_self(), gtidNo)) initThreadSpecificData(&gpnTsd);
      LeaveCriticalSection(nullptr);
      int code = openShm();
      if (code != 0) {
        SetCode(block, code);
        Debug(__LINE__, "Error - RunMap(); Unable To Open Shared Memory, Exiting.");
        TerminateVThreadStuff();
        return DoReturnMsg(block, 0, "");
      }
    }
    if (flags != 0 && !(flags & LVX_RUNFLAG_MAPSET_HANDLE)) {
      SetCode(block, kUnknownSource);
      goto standaloneEnd;
    }
    {
      char now[40];
      time_t t = time(nullptr);
      ctime_r(&t, now);
      now[strcspn(now, "\n")] = '\0';
      char text[80];
      snprintf(text, sizeof text, "API RUNNING: %s", now);
      Debug(__LINE__, text);
    }
    args.pObjectPool = args.abObjectPool;
    args.bInProcess = 0;
    args.hTriggerTable = hpt;
    args.pRuleCardList = &args.rcl;
  }
  args.pMapRecord = (flags & LVX_RUNFLAG_MAPSET_HANDLE) && given != nullptr ? given->pMapRecord : nullptr;
  {
    args.szCommandFile[0] = '\0';
    // Data by address belongs to a host calling in this process; a RUN rule's text never has it.
    args.sw.bByAddress = inProcess ? 0 : 1;
    // The command text is taken as at most dwInLen bytes; a copy makes it terminated.
    size_t len = block->pInData != nullptr ? strnlen(static_cast<const char *>(block->pInData), block->dwInLen) : 0;
    char *command = block->pInData != nullptr ? static_cast<char *>(malloc(len + 1)) : nullptr;
    if (command != nullptr) {
      memcpy(command, block->pInData, len);
      command[len] = '\0';
      args.pCommandEnd = nullptr;
    }
    if (block->pInData != nullptr && command == nullptr) {
      args.bFailed = 1;
      args.wParseError = 70;
    } else {
      ParseArgs(command, &args, 0);
    }
    bool failed = false;
    if (args.bFailed) {
      FreeMaps(&args);
      SetCode(block, args.wParseError);
      DoReturnMsg(block, 0, "");
      // "0" for a help request (-?), which runs nothing without being a failure.
      ReturnDecimal(&args, args.wParseError);
      failed = true;
    } else if (args.szCommandFile[0] != '\0') {
      int code = GetArgsFromFile(&args);
      if (code != 0) {
        SetCode(block, code);
        FreeMaps(&args);
        DoReturnMsg(block, 0, "");
        failed = true;
      } else if (args.bFailed) {
        // The file's parse error is told as a text's is: its code and its decimal text.
        const int code = args.wParseError != 0 ? static_cast<int>(args.wParseError) : static_cast<int>(kBadCommandFile);
        FreeMaps(&args);
        SetCode(block, code);
        DoReturnMsg(block, 0, "");
        if (args.wParseError != 0) ReturnDecimal(&args, code);
        failed = true;
      }
    }
    if (!failed) {
      if (launcherParent) {
        args.bLauncherParent = 1;
        args.wParentWord = 0;  // our block carries no 16-bit launcher word
      }
      args.dwUserData = block->dwUserData;
      if (inProcess) {
        block->szMessage[0] = '\0';
        snprintf(szTitleNameRun, sizeof szTitleNameRun, "%s", "RUN Function for " LVX_PLATFORM_TITLE);
      } else {
        snprintf(szTitleName, sizeof szTitleName, "%s", "Platform API for " LVX_PLATFORM_TITLE);
      }
      if (args.wMapCount != 0) SetCode(block, static_cast<int16_t>(RunAllMaps(&args)));
      free(args.pParseBuffer);
      args.pParseBuffer = nullptr;
      FreeMaps(&args);
    } else {
      free(args.pParseBuffer);
      args.pParseBuffer = nullptr;
    }
    free(command);
    block->pOutData = args.pReturnData;
    block->dwOutLen = args.dwReturnLen;
  }
  if (!inProcess) {
  standaloneEnd:
    TerminateVThreadStuff();
    if (gnGalvDoFileLocks) {
      if (block->lRC == 0) Debug(__LINE__, "Info - RunMap(): Map Completed Successfully.");
      if (closeShm(0) != 0) Debug(__LINE__, "Error - RunMap(); Unable To Close Shared Memory, Exiting.");
    }
    Debug(__LINE__, "API Closing Connection.");
  }
  if (launcherParent) {
    if (block->lRC == 0) Debug(__LINE__, "Info - RunMap(): Map Completed Successfully.");
    Debug(__LINE__, "LAUNCHER Closing Connection.");
  }
  return DoReturnMsg(block, 0, "");
}

}  // extern "C"

namespace {

// The card layer's RUN exit starts its child through this pointer; registered when the library is
// loaded, so that the launcher, a host program and the tests all have it.
[[maybe_unused]] const bool gRunMapRegistered = (lpfnRunMapEntry = RunMap, true);
// The card layer's trace lines of a run under a launcher parent.
[[maybe_unused]] const bool gRunLogRegistered = (lpfnRunLogMsg = run_CVLogMsg, true);
// The status procedure and record the card layer puts in adapters' and rule exits' blocks.
[[maybe_unused]] const bool gMapStatusRegistered = (lpfnMapStatusProc = MapStatusProc, lpMapStatusRecord = &ms, true);

}  // namespace
