// A kept rule card of a run (RuleCard) and the run's list of them (RuleCardList), settled by the
// clean-up at the end of a card, burst or run.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RuleCard {
  void *pMapObject;
  void *pCardObject;
  void *pAdapterObject;
  void *pTempCard;          // temporary card record of a rule exit, null for a handed-up card
  uint32_t dwReserved;
  uintptr_t pContext;
  uintptr_t dwAdapterState1; // adapter number 0: target path (heap text)
  uintptr_t dwAdapterState2; // adapter number 0: shadow path (heap text)
  uint32_t dwFetch;
  uint32_t bDiscardOnFail;
  uint32_t dwDepth;
  uint32_t bDone;
  uint32_t dwCallKind;
  uint16_t wExitIndex;
  uint16_t wAdapterType;    // 0: a shadow file to commit
} RuleCard;

// One entry of a RuleCardList's deferred maps: a run's map object, destroyed when the run that
// owns the list ends, and whether that run handed adapter cards up to the list.
typedef struct DeferredMap {
  void *pMapObject;
  uint32_t bHandedUp;
} DeferredMap;

typedef struct RuleCardList {
  DeferredMap *pDeferredMaps;
  RuleCard *pRuleCards;
  uint16_t wRunDepth;
  uint16_t wRuleCards;
  uint16_t wDeferredMaps;
  uint16_t wReserved;
} RuleCardList;

#ifdef __cplusplus
}
#endif
