/* Callback records handed to the trigger table (RMSetCallbacks) and to the resource manager
 * (RM_RMSetCallbacks). Each record starts with its size in bytes: sizeof of our layout. The
 * components keep a copy of the record. */
#ifndef LVX_RM_CALLBACKS_H
#define LVX_RM_CALLBACKS_H

#include <stdint.h>
#include "lvx/layout_check.h"
#include "lvx/trigger_event.h"

#ifdef __cplusplus
extern "C" {
#endif

/* LaunchAdapter(event): called on the trigger table's threads; returns nothing. */
typedef void (*LvxTriggerCallback)(TriggerEvent* event);
/* SNMPThreshChangedEx(type, value) -> 1. */
typedef int (*LvxThreshChangedCallback)(uint16_t type, uint32_t value);
/* SNMPSendDetailsEx(buffer, unused, length) -> 0. */
typedef int (*LvxSendDetailsCallback)(void* buffer, uint32_t unused, uint32_t length);
/* SetMapStatus() -> 1 go on, 0 stop calling back. */
typedef int (*LvxMapStatusCallback)(void);
/* CVLogMsg(id, detail, instance, sourceFile, line) -> 1 when a line was written. */
typedef int (*LvxLogMsgCallback)(int32_t id, const char* detail, int32_t instance, const char* sourceFile,
                                 int32_t line);

typedef struct RmTriggerCallbacks {
  uint32_t dwSize;                        /* sizeof(RmTriggerCallbacks) */
  LvxTriggerCallback pfnTrigger;          /* LaunchAdapter */
  LvxThreshChangedCallback pfnThreshold;  /* SNMPThreshChangedEx */
  LvxSendDetailsCallback pfnDetails;      /* SNMPSendDetailsEx */
  LvxMapStatusCallback pfnMapStatus;      /* SetMapStatus */
} RmTriggerCallbacks;

typedef struct RmManagerCallbacks {
  uint32_t dwSize;                        /* sizeof(RmManagerCallbacks) */
  LvxThreshChangedCallback pfnThreshold;
  LvxSendDetailsCallback pfnDetails;
} RmManagerCallbacks;

LVX_ASSERT_SIZE(RmTriggerCallbacks, 40);
LVX_ASSERT_OFFSET(RmTriggerCallbacks, pfnTrigger, 8);
LVX_ASSERT_OFFSET(RmTriggerCallbacks, pfnThreshold, 16);
LVX_ASSERT_OFFSET(RmTriggerCallbacks, pfnDetails, 24);
LVX_ASSERT_OFFSET(RmTriggerCallbacks, pfnMapStatus, 32);
LVX_ASSERT_SIZE(RmManagerCallbacks, 24);
LVX_ASSERT_OFFSET(RmManagerCallbacks, pfnThreshold, 8);
LVX_ASSERT_OFFSET(RmManagerCallbacks, pfnDetails, 16);

#ifdef __cplusplus
}
#endif

#endif
