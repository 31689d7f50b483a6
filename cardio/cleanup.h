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
