// One-time set-up of a process that runs maps without the launcher's main (a host program, or a
// standalone RunMap request), its undoing at exit, and two queries that read a compiled map's card
// table or database information without running it.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <lvx/cardinfo.h>
#include <lvx/exeopts.h>

#include "runtime/critical_sections.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int gbGalvAPIinited;        // the set-up is complete (also set by the launcher's start-up)
extern CRITICAL_SECTION gmtInitAPI;
extern pthread_t gtidNo;           // the thread that ran the set-up

// Opens the bundle, reads the environment, opens the debug, abort and bookkeeping files, creates
// the locks, semaphores and registry, and, with withTriggerTable 1, the trigger table (hpt). Once
// per process: later calls answer 0 at once. 0, or the failure's return code (179 when the message
// bundle cannot be opened); a failed set-up runs again on the next call.
int galvNewInitAPI(int withTriggerTable);
// Undoes the set-up; registered with atexit by galvNewInitAPI.
void galvNewExitAPI(void);
// Entries kept for hosts written against older interfaces: fixed behaviour.
int GalvInitAPI(void);         // 0
void galvInitAPI_Once(void);   // nothing
int GalvExitAPI(void);         // DestroyTable(hpt)

// Reads the card table of the map at path: *cards (caller frees with free) and *count, the options
// into options (1224 bytes, may be null), the engine's error into *error. *cards must be null on
// entry. 1 when the table was read, else 0.
int GetCardIOs(const char *path, CARDINFO **cards, uint16_t *count, EXEOPTS *options, uint16_t *error);
// The database information of the map's database card whose text is card: *info (malloc'ed, the
// caller frees it). *info must be null on entry. 1 when it was read, else 0.
int GetDatabaseInfo(const char *path, const char *card, char **info);

#ifdef __cplusplus
}
#endif
