/* tagExitParamStruct: the one parameter block between the launcher and code that is not its own
 * (engine exits, exit libraries, adapters, the file-journal plug-in, the run driver, parser modules).
 * Stated field order in natural x86_64 layout; dwSize holds sizeof(tagExitParamStruct).
 * The byte ranges the launcher never uses are kept as reserved fields so that every block it builds
 * (zeroed first) keeps them zero and outside code may keep using them. */
#ifndef LVX_EXIT_PARAM_H
#define LVX_EXIT_PARAM_H

#include <stdint.h>
#include "lvx/layout_check.h"
#include "lvx/map_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LVX_EXIT_MESSAGE_LEN 99
#define LVX_EXIT_DATAFILE_LEN 260
#define LVX_EXIT_RESERVED_TAIL 264

/* lRC values the launcher itself sets. */
#define LVX_EXIT_RC_NOT_AVAILABLE (-99999)
#define LVX_EXIT_RC_SHADOW_RENAME (-99998)

/* bRunFlags bits of a RUN call. */
#define LVX_RUNFLAG_IN_PROCESS 0x01u
#define LVX_RUNFLAG_LAUNCHER_PARENT 0x02u
#define LVX_RUNFLAG_MAPSET_HANDLE 0x08u

typedef struct tagExitParamStruct {
  uint32_t dwSize;          /* sizeof(tagExitParamStruct) */
  uint32_t dwInLen;         /* bytes at pInData */
  uint32_t dwOutLen;        /* bytes at pOutData (callee) */
  uint32_t dwUserData;      /* run instance number */
  void* pContext;           /* call context (MapSetHandle, parser index, adapter context, settings) */
  char* pszCommand;         /* command or argument text */
  void* pInData;            /* input data */
  void* pOutData;           /* output data, malloc'ed by the callee, freed by the caller */
  uint32_t dwRetryCount;
  uint32_t dwRetryInterval; /* seconds */
  uint32_t dwRollback;
  uint32_t dwKeep;          /* bit 0: transaction stays open */
  int32_t lRC;              /* 0 ok, >0 warning, <0 failure */
  char szMessage[LVX_EXIT_MESSAGE_LEN]; /* not necessarily terminated inside the field */
  uint8_t bRunFlags;        /* RUN input flags; 0 after a 99-character message (its terminator) */
  char szDataFile[LVX_EXIT_DATAFILE_LEN];
  void* pMapObject;         /* engine/platform map object */
  void* pParserInfo;        /* tagExtParserInfo*, or slot 13 of the I/O table */
  uint32_t dwReserved1;     /* unused by the launcher */
  uintptr_t dwAdapterState1; /* adapter state word; RUN: parent's RuleCardList* */
  uintptr_t dwAdapterState2; /* adapter state word; RUN: trigger-table handle */
  uint32_t dwReserved2;     /* unused by the launcher */
  LvxMapStatusProc pfnStatusProc; /* MapStatusProc */
  uint32_t* pStatusRecord;  /* the 44-byte status record */
  uint32_t dwReserved3;     /* unused by the launcher */
  char* pszMapPath;         /* running map; journal directory for SetJournalDir */
  uint16_t wCardIndex;
  uint16_t wOnSuccess;      /* 1 keep/create, 2 delete/not create, 4 only with content, 8 append */
  uint16_t wScope;          /* 1 map, 2 burst, 4 card; journal operation */
  uint16_t wReserved4;      /* unused by the launcher */
  uint32_t dwCallKind;
  uint32_t dwBurstMode;
  uint32_t dwRuleCall;
  uint32_t dwFetch;
  uint32_t dwAdapterResult;
  uint8_t abReserved[LVX_EXIT_RESERVED_TAIL]; /* unused by the launcher; zero in blocks it builds */
} tagExitParamStruct;

typedef tagExitParamStruct EXITPARAMSTRUCT;

/* Every function of an exit library, adapter or plug-in takes the block as its one argument. */
typedef void (*LvxExitFunction)(tagExitParamStruct* block);

#define LVX_EXIT_PARAM_SIZE ((uint32_t)sizeof(tagExitParamStruct))

LVX_ASSERT_SIZE(tagExitParamStruct, 808);
LVX_ASSERT_OFFSET(tagExitParamStruct, dwSize, 0);
LVX_ASSERT_OFFSET(tagExitParamStruct, pContext, 16);
LVX_ASSERT_OFFSET(tagExitParamStruct, lRC, 64);
LVX_ASSERT_OFFSET(tagExitParamStruct, szMessage, 68);
LVX_ASSERT_OFFSET(tagExitParamStruct, bRunFlags, 167);
LVX_ASSERT_OFFSET(tagExitParamStruct, szDataFile, 168);
LVX_ASSERT_OFFSET(tagExitParamStruct, pMapObject, 432);
LVX_ASSERT_OFFSET(tagExitParamStruct, pszMapPath, 504);
LVX_ASSERT_OFFSET(tagExitParamStruct, dwAdapterResult, 536);
LVX_ASSERT_ORDER(tagExitParamStruct, dwSize, dwInLen);
LVX_ASSERT_ORDER(tagExitParamStruct, dwInLen, dwOutLen);
LVX_ASSERT_ORDER(tagExitParamStruct, dwOutLen, dwUserData);
LVX_ASSERT_ORDER(tagExitParamStruct, dwUserData, pContext);
LVX_ASSERT_ORDER(tagExitParamStruct, pContext, pszCommand);
LVX_ASSERT_ORDER(tagExitParamStruct, pszCommand, pInData);
LVX_ASSERT_ORDER(tagExitParamStruct, pInData, pOutData);
LVX_ASSERT_ORDER(tagExitParamStruct, pOutData, dwRetryCount);
LVX_ASSERT_ORDER(tagExitParamStruct, dwRetryCount, dwRetryInterval);
LVX_ASSERT_ORDER(tagExitParamStruct, dwRetryInterval, dwRollback);
LVX_ASSERT_ORDER(tagExitParamStruct, dwRollback, dwKeep);
LVX_ASSERT_ORDER(tagExitParamStruct, dwKeep, lRC);
LVX_ASSERT_ORDER(tagExitParamStruct, lRC, szMessage);
LVX_ASSERT_ORDER(tagExitParamStruct, szMessage, bRunFlags);
LVX_ASSERT_ORDER(tagExitParamStruct, bRunFlags, szDataFile);
LVX_ASSERT_ORDER(tagExitParamStruct, szDataFile, pMapObject);
LVX_ASSERT_ORDER(tagExitParamStruct, pMapObject, pParserInfo);
LVX_ASSERT_ORDER(tagExitParamStruct, pParserInfo, dwReserved1);
LVX_ASSERT_ORDER(tagExitParamStruct, dwReserved1, dwAdapterState1);
LVX_ASSERT_ORDER(tagExitParamStruct, dwAdapterState1, dwAdapterState2);
LVX_ASSERT_ORDER(tagExitParamStruct, dwAdapterState2, dwReserved2);
LVX_ASSERT_ORDER(tagExitParamStruct, dwReserved2, pfnStatusProc);
LVX_ASSERT_ORDER(tagExitParamStruct, pfnStatusProc, pStatusRecord);
LVX_ASSERT_ORDER(tagExitParamStruct, pStatusRecord, dwReserved3);
LVX_ASSERT_ORDER(tagExitParamStruct, dwReserved3, pszMapPath);
LVX_ASSERT_ORDER(tagExitParamStruct, pszMapPath, wCardIndex);
LVX_ASSERT_ORDER(tagExitParamStruct, wCardIndex, wOnSuccess);
LVX_ASSERT_ORDER(tagExitParamStruct, wOnSuccess, wScope);
LVX_ASSERT_ORDER(tagExitParamStruct, wScope, wReserved4);
LVX_ASSERT_ORDER(tagExitParamStruct, wReserved4, dwCallKind);
LVX_ASSERT_ORDER(tagExitParamStruct, dwCallKind, dwBurstMode);
LVX_ASSERT_ORDER(tagExitParamStruct, dwBurstMode, dwRuleCall);
LVX_ASSERT_ORDER(tagExitParamStruct, dwRuleCall, dwFetch);
LVX_ASSERT_ORDER(tagExitParamStruct, dwFetch, dwAdapterResult);
LVX_ASSERT_ORDER(tagExitParamStruct, dwAdapterResult, abReserved);
LVX_ASSERT_ALIGNED(tagExitParamStruct, pContext);
LVX_ASSERT_ALIGNED(tagExitParamStruct, pMapObject);
LVX_ASSERT_ALIGNED(tagExitParamStruct, dwAdapterState1);
LVX_ASSERT_ALIGNED(tagExitParamStruct, pfnStatusProc);
LVX_ASSERT_ALIGNED(tagExitParamStruct, pszMapPath);
LVX_ASSERT_ALIGNED(tagExitParamStruct, lRC);
LVX_ASSERT_ALIGNED(tagExitParamStruct, wScope);

#ifdef __cplusplus
}
#endif

#endif
