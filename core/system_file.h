// Records of a compiled system file as the launcher holds them in memory: one EVENT_TRIGGER per watch
// with its input and output card records. The in-memory form keeps the file's offsets; the two card
// array words at 0 and 16 hold native pointers (they are reserved 16-byte slots in the file).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <lvx/exeopts.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef char PNAME[34];
typedef char PFILE[262];

typedef struct MAPINPUTCARDS {
  uint32_t nRetries;
  uint32_t nRetryInterval;
  uint32_t bTrigger;
  uint32_t bReuseWorkFile;
  uint32_t dwRollback;
  uint16_t wDelete;
  uint16_t wCardType;
  char szCardName[2050];
  char szBackupName[262];
  uint32_t dwInputSetting;
  uint32_t bInBursts;
  uint32_t bWarningsFail;
  uint16_t wScope;
  uint16_t wBackupFlags;
  uint16_t wReserved;
  uint16_t bValidation;
  uint8_t abReserved[264];
} MAPINPUTCARDS;

typedef struct MAPOUTPUTCARDS {
  uint32_t nRetries;
  uint32_t nRetryInterval;
  uint32_t bAppend;
  uint32_t dwRollback;
  uint16_t wDelete;
  uint16_t wCardType;
  char szCardName[2050];
  char szBackupName[262];
  uint32_t dwInputSetting;
  uint32_t bInBursts;
  uint32_t bWarningsFail;
  uint16_t wScope;
  uint16_t wBackupFlags;
  uint16_t wReserved;
  uint16_t bValidation;
  uint8_t abReserved[264];
} MAPOUTPUTCARDS;

typedef struct TIME_TRIGGER {
  uint32_t dwOmitHours;
  uint32_t bSkipIfBusy;
  uint32_t bTimeOn;
  uint32_t dwTimeOptions;
  uint16_t wInterval;
  uint16_t wIntervalUnit;
  uint16_t wAfterHours;
  uint16_t wAfterMinutes;
  uint16_t wAfterSeconds;
  uint16_t wOnTheHour;
  uint16_t wOnTheMinute;
  uint16_t wOnTheSecond;
  uint16_t wOmitDays;
  uint16_t wReserved;
} TIME_TRIGGER;

typedef struct EVENT_TRIGGER {
  MAPINPUTCARDS *pInputCards;
  uint8_t abReserved1[8];
  MAPOUTPUTCARDS *pOutputCards;
  uint8_t abReserved2[8];
  uint32_t nMapRetries;
  uint32_t nMapRetryInterval;
  uint32_t dwMapDelay;
  uint16_t wPendingExpiry;
  uint16_t wPendingExpiryUnit;
  uint32_t dwWatchFlags;
  uint16_t wNumInputs;
  uint16_t wNumOutputs;
  uint16_t wPriority;
  uint16_t wReserved1;
  uint16_t wMaxInstances;
  uint16_t wReserved2;
  PFILE szMapFile;
  PNAME szComponent;
  TIME_TRIGGER tt;
  EXEOPTS eo;
  uint32_t dwInitPendingHigh;
  uint32_t dwInitPendingLow;
} EVENT_TRIGGER;

typedef struct SYSTEM_EVENTS {
  EVENT_TRIGGER **ppEvents; // cell holding the watch array; replaced when the array grows
  uint32_t dwCount;
  PNAME szSystem;
} SYSTEM_EVENTS;

#ifdef __cplusplus
static_assert(sizeof(MAPINPUTCARDS) == 2620, "MAPINPUTCARDS layout");
static_assert(sizeof(MAPOUTPUTCARDS) == 2616, "MAPOUTPUTCARDS layout");
static_assert(sizeof(TIME_TRIGGER) == 36, "TIME_TRIGGER layout");
static_assert(offsetof(EVENT_TRIGGER, szMapFile) == 64, "EVENT_TRIGGER layout");
static_assert(offsetof(EVENT_TRIGGER, tt) == 360, "EVENT_TRIGGER layout");
static_assert(offsetof(EVENT_TRIGGER, eo) == 396, "EVENT_TRIGGER layout");
static_assert(offsetof(EVENT_TRIGGER, dwInitPendingLow) == 1624, "EVENT_TRIGGER layout");
#endif

// The watches of all system files read, in index order.
extern SYSTEM_EVENTS se;

// Watch i of se, or null when there is none.
EVENT_TRIGGER *GetWatchEvent(uint32_t watch);

#ifdef __cplusplus
}
#endif
