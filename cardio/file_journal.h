// File-journal requests of a launcher run: the run's journal block with its input and output tables,
// and the start, update and end requests sent to the plug-in's JournalFileTrigger entry.
#pragma once

#include <stdint.h>

#include <lvx/exit_param.h>
#include <lvx/q9file_journal.h>

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;

// The plug-in's JournalFileTrigger, set by the plug-in's start-up when journaling is on; null: no
// request is sent.
extern LvxExitFunction lpfnJournalFileTrigger;

// Builds the journal of a run just before its map runs (shadow files and audit file exist) and
// sends the start request. 1, or 0 when a table cannot be allocated (the run then has no journal).
int InitializeQ9FileJournal(struct THREADPARAM *run);
// Sets an output entry's status (5 before, 6 after its temporary file is put in place) and sends an
// update. Nothing when run is null, its journal is not active or the index is LVX_JOURNAL_NO_INDEX.
// Always 1.
int UpdateQ9FileJournal(struct THREADPARAM *run, uint16_t status, uint16_t journalIndex);
// Sends the end request after the run's cleanup and releases the tables. Always 1.
int TerminateQ9FileJournal(struct THREADPARAM *run);

#ifdef __cplusplus
}
#endif
