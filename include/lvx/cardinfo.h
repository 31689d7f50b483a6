/* CARDINFO: the engine's description of one card, 8072 bytes, byte-exact and pointer-free.
 * Offsets not named belong to the engine and are carried unchanged (reserved fields).
 * The last word is a 32-bit handle into a side table: in a run's array the run's alias copies,
 * in a watch's array the database information of a database card; 0 on the wire. */
#ifndef LVX_CARDINFO_H
#define LVX_CARDINFO_H

#include <stdint.h>
#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LVX_CARD_LABEL_LEN 33
#define LVX_CARD_TEXT_LEN 2051       /* at most 2050 characters */
#define LVX_CARD_RUNBLOCK_LEN 20
#define LVX_CARD_BACKUP_LEN 256
#define LVX_CARD_SCHEMA_LEN 5636     /* 2432 up to the handle at 8068 */
#define LVX_CARDINFO_SIZE 8072

/* The marker text of an echo card whose data lies in an echo entry. */
#define LVX_ECHO_MARKER "%lt;data;%gt;"

/* bCardFlags */
#define LVX_CARD_INPUT 0x01u
#define LVX_CARD_REUSE_WORK 0x02u
#define LVX_CARD_APPEND 0x04u
/* Set per run by the card layer on a card whose work area nothing keeps or reports (the run's
 * work files go at its end, the card does not reuse its work area, no audit summary, a usable work
 * directory): the engine may then go without the card's work file (a whole-file input is read
 * from its card, an output is held in memory while it fits one chunk). */
#define LVX_CARD_WORK_UNSEEN 0x08u
#define LVX_CARD_UPDATE_IN_PLACE 0x10u
/* The flags a card record carries outside the run (monitor clients); the others are the run's own marks. */
#define LVX_CARD_PUBLIC_FLAGS (LVX_CARD_INPUT | LVX_CARD_REUSE_WORK | LVX_CARD_APPEND | LVX_CARD_UPDATE_IN_PLACE)

/* wCardType */
#define LVX_CARD_FILE 0
#define LVX_CARD_ECHO 4
#define LVX_CARD_DB 5
#define LVX_CARD_APP 6
#define LVX_CARD_PARENT 22
#define LVX_CARD_STREAM 31
#define LVX_CARD_ADAPTER_FIRST 100

/* wOverrideBits */
#define LVX_OVR_ROLLBACK 0x001u
#define LVX_OVR_ONSUCCESS 0x002u
#define LVX_OVR_RETRY 0x004u
#define LVX_OVR_INTEGRAL 0x008u
#define LVX_OVR_SCOPE 0x010u
#define LVX_OVR_INPUT_SETTING 0x020u
#define LVX_OVR_IGNORE_WARNINGS 0x040u
#define LVX_OVR_BACKUP 0x080u
#define LVX_OVR_VALIDATION 0x100u

/* Offsets inside abRunBlock. Before a run (override records): */
#define LVX_RB_RETRY_ATTEMPTS 0   /* u32 */
#define LVX_RB_RETRY_INTERVAL 4   /* u32 */
#define LVX_RB_ROLLBACK 8         /* u32 */
#define LVX_RB_ONSUCCESS 12       /* u16, run-slot form */
#define LVX_RB_REPLACE_FLAGS 14   /* u8 */
/* After a run (end-of-run data): */
#define LVX_RB_TIMESTAMP 0        /* u32 seconds */
#define LVX_RB_BYTES 4            /* u32 */
#define LVX_RB_INSTANCE 8         /* u32, first card, monitor */
#define LVX_RB_TICKS 12           /* u32, first card, monitor */
#define LVX_RB_WATCH 16           /* u16, first card, monitor */
#define LVX_RB_RC 18              /* u16, first card, monitor */

typedef struct CARDINFO {
  uint16_t wCardNo;                          /* 0 */
  uint16_t wCardType;                        /* 2 */
  uint8_t bCardFlags;                        /* 4 */
  char szCardLabel[LVX_CARD_LABEL_LEN];      /* 5 */
  char szCardText[LVX_CARD_TEXT_LEN];        /* 38 */
  uint8_t abRunBlock[LVX_CARD_RUNBLOCK_LEN]; /* 2089 */
  uint8_t abEngine2109[3];                   /* 2109, engine's */
  uint32_t dwIntegral;                       /* 2112: 0 = in bursts */
  uint32_t dwTextFromWatch;                  /* 2116 */
  uint32_t dwBackupOn;                       /* 2120 */
  uint32_t dwBackupAlways;                   /* 2124 */
  uint32_t dwBackupInMapDir;                 /* 2128 */
  uint32_t dwBackupAppend;                   /* 2132 */
  uint32_t dwRollback;                       /* 2136 */
  uint32_t dwRetryOn;                        /* 2140 */
  uint32_t dwIgnoreWarnings;                 /* 2144 */
  uint16_t wOnSuccess;                       /* 2148 */
  uint16_t wScope;                           /* 2150 */
  uint16_t wRetryAttempts;                   /* 2152 */
  uint16_t wRetryInterval;                   /* 2154 */
  uint32_t dwInputSetting;                   /* 2156 */
  uint32_t dwBackupDefaultName;              /* 2160 */
  uint16_t wBackupType;                      /* 2164 */
  uint16_t wOverrideBits;                    /* 2166 */
  uint8_t bValidation;                       /* 2168: 4 = no schema validation */
  uint8_t abEngine2169[7];                   /* 2169, engine's */
  char szBackupPath[LVX_CARD_BACKUP_LEN];    /* 2176 */
  char szSchemaLocation[LVX_CARD_SCHEMA_LEN]; /* 2432: schema location of an XML card */
  uint32_t pAliasCopies;                     /* 8068: 32-bit side-table handle, 0 = none */
} CARDINFO;

/* Bytes read and written in place by field offset (e.g. abRunBlock words) use memcpy. */

LVX_ASSERT_SIZE(CARDINFO, LVX_CARDINFO_SIZE);
LVX_ASSERT_OFFSET(CARDINFO, wCardNo, 0);
LVX_ASSERT_OFFSET(CARDINFO, wCardType, 2);
LVX_ASSERT_OFFSET(CARDINFO, bCardFlags, 4);
LVX_ASSERT_OFFSET(CARDINFO, szCardLabel, 5);
LVX_ASSERT_OFFSET(CARDINFO, szCardText, 38);
LVX_ASSERT_OFFSET(CARDINFO, abRunBlock, 2089);
LVX_ASSERT_OFFSET(CARDINFO, dwIntegral, 2112);
LVX_ASSERT_OFFSET(CARDINFO, dwTextFromWatch, 2116);
LVX_ASSERT_OFFSET(CARDINFO, dwBackupOn, 2120);
LVX_ASSERT_OFFSET(CARDINFO, dwBackupAlways, 2124);
LVX_ASSERT_OFFSET(CARDINFO, dwBackupInMapDir, 2128);
LVX_ASSERT_OFFSET(CARDINFO, dwBackupAppend, 2132);
LVX_ASSERT_OFFSET(CARDINFO, dwRollback, 2136);
LVX_ASSERT_OFFSET(CARDINFO, dwRetryOn, 2140);
LVX_ASSERT_OFFSET(CARDINFO, dwIgnoreWarnings, 2144);
LVX_ASSERT_OFFSET(CARDINFO, wOnSuccess, 2148);
LVX_ASSERT_OFFSET(CARDINFO, wScope, 2150);
LVX_ASSERT_OFFSET(CARDINFO, wRetryAttempts, 2152);
LVX_ASSERT_OFFSET(CARDINFO, wRetryInterval, 2154);
LVX_ASSERT_OFFSET(CARDINFO, dwInputSetting, 2156);
LVX_ASSERT_OFFSET(CARDINFO, dwBackupDefaultName, 2160);
LVX_ASSERT_OFFSET(CARDINFO, wBackupType, 2164);
LVX_ASSERT_OFFSET(CARDINFO, wOverrideBits, 2166);
LVX_ASSERT_OFFSET(CARDINFO, bValidation, 2168);
LVX_ASSERT_OFFSET(CARDINFO, szBackupPath, 2176);
LVX_ASSERT_OFFSET(CARDINFO, szSchemaLocation, 2432);
LVX_ASSERT_OFFSET(CARDINFO, pAliasCopies, 8068);
LVX_STATIC_ASSERT(sizeof(((CARDINFO*)0)->pAliasCopies) == 4, "CARDINFO handle is 32-bit");

#ifdef __cplusplus
}
#endif

#endif
