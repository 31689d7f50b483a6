// Per-card run slots of a run and the data exchange of adapter cards: input fetched at the first
// read, output handed over at the end of the card.
#pragma once

#include <stdint.h>

#include "core/map_run_record.h"

#ifdef __cplusplus
extern "C" {
#endif

struct IoState;
struct tagExitParamStruct;


struct MAPSTORUN;
struct IoCallbackTable;
struct RuleCardList;

// Fetches an adapter input card's data into record `index` (0-based, handle - 1); 1 available or
// nothing to fetch, 0 failure (the record holds the code and message).
int GetInputBuffer(const char *adapterText, struct IoState *state, int index);
// Hands an adapter output card's data over; 1 or 0 likewise.
int SetOutputBuffer(const char *adapterText, struct IoState *state, int index);
// Writes card `card`'s data (record handle `handle`, 1-based) into its backup file; append is the
// slot's append flag, final 1 at the end of the run, cleanupCard the clean-up's card argument
// (-1 all cards). 1 written, 0 not (a backup that cannot be opened switches the card's backups off).
int BackupAdapter(struct IoState *state, struct MAPSTORUN *run, struct IoCallbackTable *table, int handle,
                  int card, int append, int final, int cleanupCard);

// Helpers shared with the clean-up of adapter cards.
// 1 when the run is a console run (host block mode 1).
int IsConsoleRunRecord(const struct MAPSTORUN *run);
// The rule-card list of the run's tree, or null.
struct RuleCardList *RunRuleCardList(struct MAPSTORUN *run);
// Handle for resource-manager calls: the trigger table of the process or of the run arguments.
uintptr_t RunResourceHandle(const struct MAPSTORUN *run);
// Copies the host's status record into the process-wide status record of adapter calls.
void CopyHostStatusRecord(const struct MAPSTORUN *run);
// Fills the block's status procedure, status record, map path and run instance from the run.
void FillRunFields(struct MAPSTORUN *run, struct tagExitParamStruct *block);
// Calls the exit-library function of table entry `index` with block; 0 called, -1 no such entry.
int CallExitAt(int index, struct tagExitParamStruct *block);
// Trace message id with text through the console or the run driver's log.
void AdapterTraceLine(struct MAPSTORUN *run, int id, const char *text);
// Copies at most 99 characters of text into the block's message, terminated.
void SetBlockMessage(struct tagExitParamStruct *block, const char *text);
// Resource-manager call on adapter object: get (input) or put; the result with non-negative
// results (a byte count) taken as success 0. *keep is the keep byte in and out.
int32_t CallResourceManager(uintptr_t handle, void *adapter, int get, uint8_t *keep);

#ifdef __cplusplus
}
#endif
