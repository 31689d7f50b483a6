// The run record of one map run (MAPSTORUN) and its argument record (RunArguments). A launcher
// worker fills its record from the watch with LauncherInitStuff; the map-run driver fills its own.
#pragma once

#include <stdint.h>

#include <lvx/cardinfo.h>
#include <lvx/exeopts.h>
#include <lvx/map_load_options.h>

#include "core/rule_card.h"
#include "runtime/critical_sections.h"

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;
struct EchoEntry;
struct CardRunSlot;
struct MapRecord;
struct MapSetHandle;

enum { GALV_PATH_FIELD = 292 };

// One echoed data item of a run.
typedef struct EchoEntry {
  char *pData;          // heap data, or a number when bNumber is set
  uint32_t dwLen;
  uint32_t bInline;     // inline input data made by the merge; never handed back
  uint32_t bNoEcho;
  uint32_t bCallerOwned;
  uint32_t dwReserved1;
  uint32_t bLengthPrefix;
  uint32_t bNumber;
  uint16_t wCardNo;
  uint16_t wReserved2;
} EchoEntry;

enum { SOURCE_NOT_SEEN = 0, SOURCE_REGULAR = 1, SOURCE_REGULAR_EMPTY = 2, SOURCE_OTHER = 3 };

// The per-card run slot of a run: the adapter objects and state of one card.
typedef void (*CardDeleteFn)(struct tagExitParamStruct *block);

typedef struct CardRunSlot {
  void *pCardObject;
  void *pAdapterObject;
  CardDeleteFn pfnDelete;
  uintptr_t dwAdapterContext;
  void *pDBInfo;
  char *pszShadow;      // shadow path, database override text or adapter text (heap)
  uint32_t dwWorkBytes;
  uint32_t dwRetryCount;
  uint32_t dwRetryInterval;
  uint32_t dwDirIndex;
  int32_t nIoIndex;
  int32_t nExitIndex;
  uint32_t dwCommandOffset;
  uint32_t bInput;
  uint32_t dwRollback;
  uint32_t bActive;
  uint32_t bWorkMade;    // this run opened or created the card's work file
  uint32_t bRMServed;
  uintptr_t dwAdapterState1;
  uintptr_t dwAdapterState2;
  uint16_t wScope;
  uint16_t wBackupFlags;
  uint32_t dwInputSetting;
  uint32_t dwLastBackupBurst;
  uint32_t hBackup;
  uint32_t dwBurstMode;
  uint32_t bWarningsFail;
  uint32_t bOpened;
  uint32_t bKept;
  uint16_t wOnSuccess;  // 0 keep or create, 1 delete or do not create, 2 only with content, 4 append
  uint16_t wJournalIndex;
  uint16_t wBackupFlagsSaved;
  uint16_t bShadowGone; // the shadow was renamed onto its target: nothing is left to remove
  // The descriptor an output's shadow was created with, plus one (0 none): the card's open takes
  // it, so the new, empty shadow is neither reopened nor truncated.
  int32_t nShadowFd;
  // What the end of the run saw of an input file when it looked at it (a SOURCE_* value): the
  // delete step does not ask the file system again.
  uint32_t dwSourceSeen;
  // Nothing was at the target when the shadow was made: its commit first tries a rename that does
  // not replace.
  uint32_t bTargetAbsent;
} CardRunSlot;

// The two masked display copies of one run card (card text, backup path), either null. A run card's
// CARDINFO.pAliasCopies holds the 1-based index of its pair in the run's side table, 0 none.
typedef struct AliasCopyPair {
  char *pszMaskedText;
  char *pszMaskedBackup;
} AliasCopyPair;

// Request-wide switches of the option language. They live in the request so that RUN rules of maps
// on different workers, parsed and run at the same time, never see each other's settings.
typedef struct RunSwitches {
  uint32_t bListCardInfo;   // -L: list the cards instead of running (console requests)
  uint32_t bEditCards;      // -E: edit-cards request (console requests)
  uint32_t bHasInterval;    // -R gave a rate
  uint32_t nInterval;       // console progress rate; 0 shows none
  uint32_t bAbort;          // the parse failed
  uint32_t bByAddress;      // data by address (-IP/-OP) allowed: only the programmatic interface sets it
  void *pDebugCallBacks;    // debugging block of a debugging run, or null
  uint32_t dwProfileInfo;   // profile information handed to the engine
} RunSwitches;

typedef struct RunArguments {
  struct MAPSTORUN *pMaps;
  struct THREADPARAM *pThreadParam;
  struct IoState *pParentIoState;
  void *pAliasTable;
  const char *pAliasContext;
  RuleCardList *pRuleCardList;
  uint32_t bInProcess;
  uint32_t *pHostStatus;   // the host's 44-byte map status record
  RuleCardList rcl;
  uint32_t bLauncher;
  uintptr_t hTriggerTable;
  uint8_t *pHost;          // 88-byte host block; u32 at 48 is the host mode, 1 = console
  uint8_t bFlags;          // 0x1 in-process, 0x2 launcher, 0x8 host block given
  // Driver fields, zero in launcher runs.
  void *pfnLogMsg;
  char *pParseBuffer;
  uint32_t dwParentValue;
  void *pObjectPool;
  void *pInstanceState;
  void *pfnStatusProc;
  uint8_t abObjectPool[16];
  char *pReturnData;
  struct MapRecord *pMapRecord;
  uint32_t dwReturnLen;
  uint32_t dwUserData;
  const char *pCommandEnd;
  uint32_t dwRunEntryId;
  uint32_t bLauncherParent;
  uint32_t bFailed;
  uint16_t wParentWord;
  uint16_t wParseError;
  uint16_t wMapCount;
  char szCommandFile[262];
  struct MapSetHandle *pMapSetHandle;
  uint8_t byRequestFlags;
  char szBadOption[10];
  char *pszMapProperty168;
  uint32_t nMapProperty169;
  RunSwitches sw;
} RunArguments;

enum { RUNARGS_IN_PROCESS = 0x1, RUNARGS_LAUNCHER = 0x2, RUNARGS_HOST_GIVEN = 0x8 };
enum { HOST_MODE_OFFSET = 48, HOST_MODE_CONSOLE = 1 };

typedef struct MAPSTORUN {
  RunArguments *pRunArgs;
  struct THREADPARAM *pRequest;
  CARDINFO *pOverrideCards;
  struct EchoEntry *pEcho;
  struct CardRunSlot *pCardSlots;
  uint32_t *pPendingIds;
  struct MapRecord *pChildMaps;
  char *pszCommand;
  char *pAuditText;
  char *pszAuditShadow;
  char *pszMaskedAudit, *pszMaskedTrace, *pszMaskedWorkDir;
  uintptr_t hMapObject;
  uint32_t dwBurstWord1, dwBurstWord2;
  char *pOutput;
  uint32_t dwOutputLen;
  EXEOPTS eo;
  uint32_t dwRunInstance;
  uint32_t dwBurstStartTick;
  uint32_t dwAuditTextLen;
  uint32_t dwStartTick;
  uint32_t dwLastTick;
  uint32_t dwWarningMask;
  uint32_t tStart;
  int32_t nOverrideCards;
  uint32_t iNextEcho;
  uint32_t nEcho;
  int32_t nInputs;
  uint32_t iOpenCard;
  uint32_t nRetries, nRetryInterval;
  uint32_t dwUnique;
  uint32_t bInProcess;
  uint32_t bDeleteWorkFiles;
  uint32_t bUniqueWorkFiles;
  uint32_t bWorkInMemory;
  uint32_t dwAuditSummary, dwAuditData, dwAuditMapSettings, dwAuditDataSettings;
  uint32_t bBurstMode;
  uint32_t dwActivity, dwActivityCard;
  char szCallee[33];
  uint32_t dwAuditBurst;
  uint32_t dwAuditPosOpen, dwAuditPosTag;
  uint32_t bAuditConditional;
  uint32_t bAuditWritten;
  uint32_t bAuditAppend;
  uint32_t bAuditUnique;
  uint32_t bAuditInMemory, bAuditSized;
  uint32_t dwCleanup;
  uint32_t hAudit;
  uint16_t wExitType;
  uint16_t wRc;
  uint16_t wChildMaps;
  uint16_t wAuditJournal;
  uint32_t bHandedToParent;
  char szMapPath[GALV_PATH_FIELD];
  char szWorkDir[GALV_PATH_FIELD];
  char szMapDir[GALV_PATH_FIELD];
  char szTracePath[GALV_PATH_FIELD];
  char szAuditPath[GALV_PATH_FIELD];
  char szMapName[40];
  char szHfnPath[GALV_PATH_FIELD];
  char szParentProp[20];
  uint32_t dwParentProp;
  char szScratch1[2100];
  char szScratch2[2500];
  MapLoadOptions mlo;
  // Side table of the cards' masked alias copies (see AliasCopyPair).
  AliasCopyPair *pAliasPairs;
  uint32_t nAliasPairs;
  // Driver fields, zero in launcher runs.
  uint32_t bEchoReturned;
  char *pszCmdEcho;
  uint32_t dwCmdEchoSize;
  uint32_t dwObjectStatusArg;
  uint32_t dwEngineUserData;
  uint32_t dwEndTick;
  uint32_t tEnd;
  uint32_t bNoCodeOnSuccess;
  uint32_t dwPoolOwner;
  uint32_t bTraceOption;   // a -T option was given
  uint32_t bPagingOption;  // a -P option was given
} MAPSTORUN;

// Fills the record that tp->pMapsToRun points to from the request's watch; optionsOnly stops after
// the option words.
void LauncherInitStuff(struct THREADPARAM *tp, int optionsOnly);

// The card count of a run (the options block holds it; readers take the low 16 bits).
static inline uint16_t RunCardCount(const MAPSTORUN *run) { return (uint16_t)run->mlo.nCards; }

// Side table of masked alias copies: the pair of card i, creating it when create is set; null when
// there is none (or memory is short).
AliasCopyPair *GetAliasPair(MAPSTORUN *run, CARDINFO *card, int create);

// Frees what the record owns: card array, echo entries (with their data unless the caller owns it),
// run slots, pending ids, child map records, the alias side table, masked path copies, the
// in-memory audit text, the audit shadow path and the engine's output text. The record itself is
// left for its holder, zeroed of these pointers.
void FreeRunRecordContents(MAPSTORUN *run);
// Closes the kept shadow descriptor of a slot whose card never opened it.
void CloseKeptShadow(struct CardRunSlot *slot);
// Frees the masked path copies and the cards' masked alias copies (and clears them).
void FreeMaskedAliasesCommandLines(struct MAPSTORUN *run);
// Frees the echo array and the data the run owns (not caller-owned data, not numbers).
void FreeEchoEntries(struct MAPSTORUN *run);

#ifdef __cplusplus
}
#endif
