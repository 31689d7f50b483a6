// Commit and rollback of a run's cards and kept rule cards at the end of a card, burst or run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/rule_card.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MAPSTORUN;
struct IoCallbackTable;

// Adds object to the list's deferred maps unless it is there already; 1, or 0 when memory is short.
int DeferMapObject(struct RuleCardList *list, void *object, uint32_t handedUp);
// Destroys every deferred map object of the list and frees the array.
void DestroyDeferredMaps(struct RuleCardList *list);
// The list's deferred maps are also the pool of map objects that RUN children leave to the run at
// the top (a child whose adapter cards were handed up keeps its object until they are settled).
// A child run's end while a RUN is in progress: an object already pooled takes owner when owner
// is not 0; another goes into the last free entry or a new one, with owner. 1, or 0 when memory is
// short.
int PoolMapObject(struct RuleCardList *list, void *object, uint32_t owner);
// A RUN child's object as its parent releases it: 1 when the pool holds it with a non-zero owner
// (the pool destroys it later); else 0, and a pooled entry with owner 0 is freed (the caller
// destroys the object).
int PoolKeepsMapObject(struct RuleCardList *list, void *object);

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
