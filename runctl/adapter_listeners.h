// Adapter listeners for host programs: each listener is a small map object made from a template
// map held in memory, whose one input card is set to the requested adapter and command text and
// armed in the trigger table; when the table fires it, the host's callback gets the listener's id,
// the adapter name and a copy of the event text. Public declarations: include/lvx/map_host.h.
#pragma once

#include <stdint.h>

#include <lvx/map_host.h>
#include <lvx/trigger_event.h>

#include "platform/qpi/qpi.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { LISTENER_GROWTH = 50, LISTENER_ADAPTER_NAME = 50 };

typedef struct ListenerSlot {
  AdapterListenerFn pfnCallback;
  void *pMapObject;
  uint32_t bInUse;
  uint16_t wAdapter;
  char szAdapter[LISTENER_ADAPTER_NAME];
} ListenerSlot;

// The slot table: a listener's id is its index + 1. Under lfiCS.
extern ListenerSlot *lfi;
extern int lfiMax;
extern int lfiCnt;
extern QPI_CRITICAL_SECTION lfiCS;

// The trigger callback of the listeners (called on the trigger table's threads).
void lfCallback(TriggerEvent *event);

#ifdef __cplusplus
}
#endif
