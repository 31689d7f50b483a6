// q9file: the file-journal plug-in, loaded by name (libq9file.so). Each entry takes the exit parameter
// block as its one argument and reports through lRC (0 done, negative refused) and szMessage.
#pragma once

#include "lvx/exit_param.h"
#include "lvx/q9file_journal.h"

extern "C" {
// pszMapPath: the journal directory (must exist). The journal is <dir>/q9file.journal.
void SetJournalDir(tagExitParamStruct* block);
// One request of a run: dwUserData run instance, pInData its JournalBlock, wScope the operation,
// wCardIndex the output entry for an update. Appends one line to the journal. Thread-safe.
void JournalFileTrigger(tagExitParamStruct* block);
// pContext: the Q9FileSettings record; copied, and noted in the plug-in's log when one is named.
void SetQ9FileExtras(tagExitParamStruct* block);
}

// The journal's file name inside the journal directory.
inline constexpr const char kQ9JournalFileName[] = "q9file.journal";
