// The trigger table's callback (fired files and adapter events become run requests on the
// watches' pending lists) and the start-up of the file-trigger plug-in and the triggers.
#pragma once

#include <stdint.h>

#include <lvx/exit_param.h>
#include <lvx/trigger_event.h>

#include "core/system_file.h"
#include "core/thread_param.h"

#ifdef __cplusplus
extern "C" {
#endif

int InitAdapters(void);
void LaunchAdapter(TriggerEvent *event);
// 0 with *out = the pending request that takes the input; the watch's csPending is then HELD and
// the caller leaves it once done with the request. 0 with *duplicate = 1: that request already
// holds this name (lock not held). 1: a new request is needed (lock not held).
int NewGalvThreadParamEx(THREADPARAM **out, uint32_t watch, int card, const char *name, int trigger,
                         const char *text, uint32_t length, int *duplicate);
int ResolveWildCardsEx(THREADPARAM *tp, const EVENT_TRIGGER *watch, int card, const char *text, uint32_t length);
int ResolveWildCards(THREADPARAM *tp, const EVENT_TRIGGER *watch, int card);
int MatchMask(const char *mask, const char *name);
int Asterisk(const char **mask, const char **name);

#ifdef __cplusplus
}
#endif
