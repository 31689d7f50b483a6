// Shadow files of a run's cards: naming, preparation and commit, plus the other shadow texts of a
// run slot (database override copies and adapter library texts).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MAPSTORUN;
struct THREADPARAM;
struct IoState;
struct IoCallbackTable;
struct RuleCard;
struct tagExitParamStruct;

enum { DB_OVERRIDE_SIZE = 2051, ADAPTER_SHADOW_SIZE = 2150 };
enum { SHADOW_RENAME_FAILED = -99998 };

// Short (8.3) shadow names: -1 not read yet, 1 short, 0 long. Set once from LVX_USE83SHADOWFILES.
extern int16_t gsUse83Names;
// Reads LVX_USE83SHADOWFILES into gsUse83Names when not read yet; returns the value (1 or 0).
int UseShortShadowNames(void);

// Names (and creates, exclusively) the shadow of every file card; 1, or 0 at the first failure.
int DoShadows(struct MAPSTORUN *run, struct IoCallbackTable *io);
// The same for a launcher run: file cards are those whose THREADIO type is 0.
int DoShadowsES(struct THREADPARAM *request, struct IoCallbackTable *io);
// Removes (and forgets) the shadow files of every file card of a run that ends before its map ran.
void RemoveRunShadows(struct MAPSTORUN *run);
// Why the last CheckForShadowFile of this thread failed ("" when it did not), e.g. the directory
// in which the shadow could not be made and the system's error text.
const char *LastShadowFailure(void);
// The system's error number of that failure on this thread; 0 when it had none.
int LastShadowFailureErrno(void);
// Names and records the shadow of one card, copying an updated input into it; 1 done (also when
// the card needs no shadow), 0 failure.
int CheckForShadowFile(struct MAPSTORUN *run, struct IoState *ioState, int card);
// Copies source into shadow (made anew); 1, or 0 (a partial shadow is removed).
int CopyShadowFile(struct MAPSTORUN *run, struct IoState *ioState, const char *source,
                   const char *shadow);
// Commits one shadow onto target: rename, or append when append is set, replace is not and the
// target exists. run may be null (rule cards); card is used only with a run. 0, or -99998; a
// failed commit keeps the shadow so that it can be retried.
int32_t RenameShadowFile(struct IoState *ioState, struct MAPSTORUN *run, const char *shadow,
                         const char *target, int replace, int append, int card);
// Commits or discards the shadow of a deferred rule file card and frees its two path texts;
// 0, or -99998 when the commit failed.
int32_t DoShadowRenamePAC(struct IoState *ioState, struct RuleCard *rule, int failed);

// Stores a copy of text as card's database override text; 1, or 0 when memory is short.
int DoDBoverride(struct MAPSTORUN *run, int card, const char *text);
// "library,function,card text" of an adapter card; 1, or 0 when the adapter is unknown, the
// text does not fit or memory is short.
int GetAdapterShadow(struct MAPSTORUN *run, int card, uint16_t type);
// The delete routine of run slots that need none.
void DummyDelete(struct tagExitParamStruct *block);

#ifdef __cplusplus
}
#endif
