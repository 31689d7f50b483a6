/* EXEOPTS: the map's execution options, the engine's 1224-byte record; byte-exact, pointer-free.
 * Named fields sit at the offsets the launcher and the run driver read and write; the rest is the
 * engine's and is carried unchanged. lvxExeU32/lvxExeU16 read a word at a byte offset for code that
 * works from an offset table. */
#ifndef LVX_EXEOPTS_H
#define LVX_EXEOPTS_H

#include <stdint.h>
#include <string.h>
#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LVX_EXEOPTS_SIZE 1224
/* Counts the terminator, so a NUL-terminated path in one of these buffers has at most 263
   characters. */
#define LVX_EXE_LOCATION_LEN 264

/* dwWorkFileKind */
#define LVX_WORK_NORMAL 0
/* The kinds are whole values, not bits: compare for equality, since normal is 0 and no mask can
   find it. */
#define LVX_WORK_UNIQUE 1
#define LVX_WORK_MEMORY 2

/* Bit of dwAuditData selecting the too-long/too-short size-validation wording. */
#define LVX_AUDIT_SIZE_WORDING 0x10000u

/* The order leaves no hidden padding: two 16-bit words fill bytes 0 to 3, 32-bit words run from 4
   to 143, eight 16-bit words from 144 to 159, and the byte arrays follow. A field changed in width
   or place shifts those behind it, and TIMETORUN embeds the record by value, so its later members
   would move too. */
typedef struct EXEOPTS {
  uint16_t wInTraceKind;         /* 0: 2 one card, 3 a range */
  uint16_t wOutTraceKind;        /* 2: 2 one card */
  uint32_t dwInTraceFrom;        /* 4 */
  uint32_t dwInTraceTo;          /* 8 */
  uint32_t dwWarningMask;        /* 12 */
  uint32_t dwWorkFileKind;       /* 16: 0 normal, 1 unique, 2 memory */
  uint32_t bAuditOn;             /* 20: audit switch */
  uint32_t bAuditUnique;         /* 24 */
  /* Two settings share this word: 0x10002 means mode 2 with the size wording on. Mask with 0xFFFF
     before comparing the mode, and keep bit 16 when storing a new one. */
  uint32_t dwAuditData;          /* 28: mode in low 16 bits, bit 16 size wording */
  uint32_t bAuditAppend;         /* 32 */
  uint32_t dwAuditSummary;       /* 36 */
  uint32_t dwAuditMapSettings;   /* 40 */
  uint32_t dwAuditDataSettings;  /* 44 */
  uint32_t dwAuditBurst;         /* 48 */
  uint32_t bAuditInMapDir;       /* 52 */
  uint32_t bTraceOn;             /* 56 */
  uint32_t bTraceInMapDir;       /* 60 */
  uint32_t bAuditDefaultName;    /* 64 */
  uint32_t dwEngine68;           /* 68 */
  uint32_t bTraceInputs;         /* 72 */
  uint32_t bTraceOutputs;        /* 76 */
  uint32_t bTraceSummary;        /* 80 */
  uint32_t bValidationStop;      /* 84 */
  uint32_t dwValidationRestrict; /* 88: 1 or 2 */
  uint32_t bIgnorePresentation;  /* 92 */
  uint32_t bIgnoreSize;          /* 96 */
  uint32_t bDeleteWorkFiles;     /* 100 */
  uint32_t bWorkInMapDir;        /* 104 */
  uint32_t bBurstRestart;        /* 108 */
  uint32_t bAuditInMemory;       /* 112 */
  uint32_t bAuditSized;          /* 116 */
  uint32_t bRetryOn;             /* 120 */
  uint32_t bValidationOn;        /* 124: (custom) validation switch */
  uint32_t bSlidingCenturyOn;    /* 128 */
  uint32_t bOneWarningAction;    /* 132 */
  uint32_t dwEngine136;          /* 136 */
  uint32_t bTraceDefaultName;    /* 140 */
  uint16_t wSlidingCentury;      /* 144 */
  uint16_t wInTraceCard;         /* 146 */
  uint16_t wOutTraceCard;        /* 148 */
  uint16_t wRetryCount;          /* 150 */
  uint16_t wRetryInterval;       /* 152: seconds */
  uint16_t wPageSizeKiB;         /* 154 */
  uint16_t wPageCount;           /* 156 */
  uint16_t wBurstRestartCount;   /* 158 */
  /* The three locations and the engine's block behind them are 264 bytes each: 160, 424, 688 and
     952, ending at 1216 where wMapAdapterTrace starts. */
  char szAuditLocation[LVX_EXE_LOCATION_LEN]; /* 160 */
  char szTraceLocation[LVX_EXE_LOCATION_LEN]; /* 424 */
  char szWorkDir[LVX_EXE_LOCATION_LEN];       /* 688 */
  uint8_t abEngine952[264];      /* 952 */
  uint16_t wMapAdapterTrace;     /* 1216: set at watch load */
  /* Spelled out because alignment alone would round 1218 up only to 1220, four bytes short of the
     record's size. */
  uint8_t abEngine1218[6];       /* 1218 */
} EXEOPTS;

/* Copies the bytes instead of casting the pointer, so an offset need not be aligned and no
   aliasing rule is broken. Nothing checks the offset: it is in bytes, not words, and may be at
   most 1220 for the four bytes to stay inside the record. */
static inline uint32_t lvxExeU32(const EXEOPTS* eo, size_t offset) {
  uint32_t v;
  memcpy(&v, (const unsigned char*)eo + offset, sizeof v);
  return v;
}
/* Replaces all four bytes. At offset 28 that covers the audit mode and the size-wording bit
   together, so read the word first to change just one of them. */
static inline void lvxExeSetU32(EXEOPTS* eo, size_t offset, uint32_t v) {
  memcpy((unsigned char*)eo + offset, &v, sizeof v);
}
/* The width must match the field. With wRetryInterval 5 and wPageSizeKiB 64, this returns 5 at
   offset 152, while lvxExeU32 there would return 64 * 65536 + 5 = 4194309 on a little-endian
   machine. */
static inline uint16_t lvxExeU16(const EXEOPTS* eo, size_t offset) {
  uint16_t v;
  memcpy(&v, (const unsigned char*)eo + offset, sizeof v);
  return v;
}
/* Leaves the neighbouring 16-bit word untouched, which a 32-bit store at the same offset would
   overwrite. The highest offset that fits is 1222. */
static inline void lvxExeSetU16(EXEOPTS* eo, size_t offset, uint16_t v) {
  memcpy((unsigned char*)eo + offset, &v, sizeof v);
}

/* The size check alone would miss two swapped fields of equal width, as the total stays 1224; the
   offset checks below catch that. They also guard callers that pass plain byte offsets to the
   accessors, which do not follow a moved field. */
LVX_ASSERT_SIZE(EXEOPTS, LVX_EXEOPTS_SIZE);
LVX_ASSERT_OFFSET(EXEOPTS, wInTraceKind, 0);
LVX_ASSERT_OFFSET(EXEOPTS, wOutTraceKind, 2);
LVX_ASSERT_OFFSET(EXEOPTS, dwInTraceFrom, 4);
LVX_ASSERT_OFFSET(EXEOPTS, dwInTraceTo, 8);
LVX_ASSERT_OFFSET(EXEOPTS, dwWarningMask, 12);
LVX_ASSERT_OFFSET(EXEOPTS, dwWorkFileKind, 16);
LVX_ASSERT_OFFSET(EXEOPTS, bAuditOn, 20);
LVX_ASSERT_OFFSET(EXEOPTS, bAuditUnique, 24);
LVX_ASSERT_OFFSET(EXEOPTS, dwAuditData, 28);
LVX_ASSERT_OFFSET(EXEOPTS, bAuditAppend, 32);
LVX_ASSERT_OFFSET(EXEOPTS, dwAuditSummary, 36);
LVX_ASSERT_OFFSET(EXEOPTS, dwAuditMapSettings, 40);
LVX_ASSERT_OFFSET(EXEOPTS, dwAuditDataSettings, 44);
LVX_ASSERT_OFFSET(EXEOPTS, dwAuditBurst, 48);
LVX_ASSERT_OFFSET(EXEOPTS, bAuditInMapDir, 52);
LVX_ASSERT_OFFSET(EXEOPTS, bTraceOn, 56);
LVX_ASSERT_OFFSET(EXEOPTS, bTraceInMapDir, 60);
LVX_ASSERT_OFFSET(EXEOPTS, bAuditDefaultName, 64);
/* With bAuditDefaultName at 64, this leaves exactly four bytes for dwEngine68, which has no check
   of its own. */
LVX_ASSERT_OFFSET(EXEOPTS, bTraceInputs, 72);
LVX_ASSERT_OFFSET(EXEOPTS, bTraceOutputs, 76);
LVX_ASSERT_OFFSET(EXEOPTS, bTraceSummary, 80);
LVX_ASSERT_OFFSET(EXEOPTS, bValidationStop, 84);
LVX_ASSERT_OFFSET(EXEOPTS, dwValidationRestrict, 88);
LVX_ASSERT_OFFSET(EXEOPTS, bIgnorePresentation, 92);
LVX_ASSERT_OFFSET(EXEOPTS, bIgnoreSize, 96);
LVX_ASSERT_OFFSET(EXEOPTS, bDeleteWorkFiles, 100);
LVX_ASSERT_OFFSET(EXEOPTS, bWorkInMapDir, 104);
LVX_ASSERT_OFFSET(EXEOPTS, bBurstRestart, 108);
LVX_ASSERT_OFFSET(EXEOPTS, bAuditInMemory, 112);
LVX_ASSERT_OFFSET(EXEOPTS, bAuditSized, 116);
LVX_ASSERT_OFFSET(EXEOPTS, bRetryOn, 120);
LVX_ASSERT_OFFSET(EXEOPTS, bValidationOn, 124);
LVX_ASSERT_OFFSET(EXEOPTS, bSlidingCenturyOn, 128);
LVX_ASSERT_OFFSET(EXEOPTS, bOneWarningAction, 132);
LVX_ASSERT_OFFSET(EXEOPTS, bTraceDefaultName, 140);
LVX_ASSERT_OFFSET(EXEOPTS, wSlidingCentury, 144);
LVX_ASSERT_OFFSET(EXEOPTS, wInTraceCard, 146);
LVX_ASSERT_OFFSET(EXEOPTS, wOutTraceCard, 148);
LVX_ASSERT_OFFSET(EXEOPTS, wRetryCount, 150);
LVX_ASSERT_OFFSET(EXEOPTS, wRetryInterval, 152);
LVX_ASSERT_OFFSET(EXEOPTS, wPageSizeKiB, 154);
LVX_ASSERT_OFFSET(EXEOPTS, wPageCount, 156);
LVX_ASSERT_OFFSET(EXEOPTS, wBurstRestartCount, 158);
LVX_ASSERT_OFFSET(EXEOPTS, szAuditLocation, 160);
LVX_ASSERT_OFFSET(EXEOPTS, szTraceLocation, 424);
LVX_ASSERT_OFFSET(EXEOPTS, szWorkDir, 688);
/* Pins the end of abEngine952 as well: 952 + 264 = 1216. */
LVX_ASSERT_OFFSET(EXEOPTS, wMapAdapterTrace, 1216);

#ifdef __cplusplus
}
#endif

#endif
