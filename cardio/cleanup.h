// Commit and rollback of a run's cards and kept rule cards at the end of a card, burst or run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MAPSTORUN;
struct IoCallbackTable;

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

// Adds object to the list's deferred maps unless it is there already; 1, or 0 when memory is short.
int DeferMapObject(struct RuleCardList *list, void *object, uint32_t handedUp);
// Destroys every deferred map object of the list and frees the array.
void DestroyDeferredMaps(struct RuleCardList *list);

typedef struct RuleCardList {
  DeferredMap *pDeferredMaps;
  RuleCard *pRuleCards;
  uint16_t wRunDepth;
  uint16_t wRuleCards;
  uint16_t wDeferredMaps;
  uint16_t wReserved;
} RuleCardList;

// Appends a copy of card to the list (the array grows by one entry); 1, or 0 when memory is short.
int AppendRuleCard(RuleCardList *list, const RuleCard *card);

// Settles a scope of the run (final 1: the whole run; card -1: all cards, else the 0-based card
// index): commits on success, rolls back on failure, and returns the run's return code after
// clean-up (75 or 76 when a commit of a successful run failed).
uint16_t DoCleanup(struct MAPSTORUN *run, struct IoCallbackTable *table, int32_t code, int final,
                   int card);

// "<map directory>/<map name without extension>.dbl" into buffer (size bytes); 1, or 0 when it
// does not fit (buffer then empty).
int GetDBTraceFileName(struct MAPSTORUN *run, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif
