/* Records the launcher hands to the file-journal plug-in q9file: the journal block of a run with its
 * input and output tables (JournalFileTrigger, through pInData) and the plug-in settings record
 * (SetQ9FileExtras, through pContext). Stated field order in natural x86_64 layout. The plug-in reads
 * them only during the call and keeps no pointer to them afterwards. */
#ifndef LVX_Q9FILE_JOURNAL_H
#define LVX_Q9FILE_JOURNAL_H

#include <stdint.h>
#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* wScope of a journal request: the operation. */
#define LVX_JOURNAL_OP_START 1u
#define LVX_JOURNAL_OP_UPDATE 2u
#define LVX_JOURNAL_OP_END 3u

/* wStatus of an output entry. */
#define LVX_JOURNAL_STATUS_STARTED 0u
#define LVX_JOURNAL_STATUS_COMMITTING 5u /* just before the temporary file is put in place */
#define LVX_JOURNAL_STATUS_COMMITTED 6u  /* once it is in place */

/* A card's wJournalIndex (and the run's wAuditJournal) when it is not journalled. */
#define LVX_JOURNAL_NO_INDEX 65535u

/* One journalled input (a trigger file deleted after a successful run). */
typedef struct JournalInputEntry {
  const char* pszName; /* the run card's szCardText, valid for the run's life */
  uint32_t dwSize;     /* bytes when the run starts; 0 when the file cannot be examined */
  uint32_t dwTime;     /* modification (or status-change) time, seconds since 1970; 0 when unknown */
} JournalInputEntry;

/* One journalled output (a file target, or the audit log). */
typedef struct JournalOutputEntry {
  const char* pszTarget; /* the target's file name */
  const char* pszTemp;   /* the temporary file that will be put in place of the target */
  uint16_t wStatus;      /* LVX_JOURNAL_STATUS_* */
  uint16_t wOnSuccess;   /* run-slot form: 0 create, 1 do not create, 2 only with content */
  uint32_t dwReserved;   /* 0 */
} JournalOutputEntry;

/* The journal block of a run, held in its THREADPARAM. */
typedef struct JournalBlock {
  uint32_t dwReserved; /* 0 */
  uint16_t wJournalInputs;
  uint16_t wJournalOutputs;
  JournalInputEntry* pJournalInputs;
  JournalOutputEntry* pJournalOutputs;
  uint32_t bJournalOpen; /* 1 while the run's journal is active */
} JournalBlock;

/* The plug-in settings record of SetQ9FileExtras. */
typedef struct Q9FileSettings {
  const char* pszQ9FileLog;   /* the plug-in's log file name; null or empty: no log */
  const char* pszPIDandTIME;  /* the launcher's run tag */
  uint32_t dwMaxFileLoop;     /* INI FileListenCount */
  uint32_t dwWatchDirSleep;   /* INI ListenSleepTime */
  uint32_t dwDirScanWaitTime; /* INI DirScanWaitTime */
  uint32_t dwTriggerTime;     /* INI TriggerTime (gnTriggerTime) */
} Q9FileSettings;

LVX_ASSERT_SIZE(JournalInputEntry, 16);
LVX_ASSERT_OFFSET(JournalInputEntry, dwSize, 8);
LVX_ASSERT_OFFSET(JournalInputEntry, dwTime, 12);
LVX_ASSERT_SIZE(JournalOutputEntry, 24);
LVX_ASSERT_OFFSET(JournalOutputEntry, pszTemp, 8);
LVX_ASSERT_OFFSET(JournalOutputEntry, wStatus, 16);
LVX_ASSERT_OFFSET(JournalOutputEntry, wOnSuccess, 18);
LVX_ASSERT_OFFSET(JournalOutputEntry, dwReserved, 20);
LVX_ASSERT_SIZE(JournalBlock, 32);
LVX_ASSERT_OFFSET(JournalBlock, wJournalInputs, 4);
LVX_ASSERT_OFFSET(JournalBlock, wJournalOutputs, 6);
LVX_ASSERT_OFFSET(JournalBlock, pJournalInputs, 8);
LVX_ASSERT_OFFSET(JournalBlock, pJournalOutputs, 16);
LVX_ASSERT_OFFSET(JournalBlock, bJournalOpen, 24);
LVX_ASSERT_SIZE(Q9FileSettings, 32);
LVX_ASSERT_OFFSET(Q9FileSettings, pszPIDandTIME, 8);
LVX_ASSERT_OFFSET(Q9FileSettings, dwMaxFileLoop, 16);
LVX_ASSERT_OFFSET(Q9FileSettings, dwTriggerTime, 28);

#ifdef __cplusplus
}
#endif

#endif
