// The console front end of map runs: help topics from the message bundle, the card listing of
// -L, the progress line of the engine's status calls, the Ctrl-C flag, and the closing routine of
// the console program. A console request is one whose map-set handle has the console mode set.
#pragma once

#include <stdint.h>
#include <time.h>

#include "core/map_run_record.h"

#ifdef __cplusplus
extern "C" {
#endif

// A help topic: its lines are the bundle texts "UCSHelp<first>" ... "UCSHelp<first + count - 1>".
typedef struct HelpTopic {
  int32_t nFirst;
  int32_t nCount;
} HelpTopic;

enum {
  HELP_GENERAL = 0, HELP_AUDIT, HELP_EDIT, HELP_IGNORE, HELP_INPUT, HELP_LIST, HELP_OUTPUT, HELP_PAGING,
  HELP_RATE, HELP_TRACE, HELP_WORK, HELP_VALIDATION, HELP_COMMAND_FILES, HELP_RETRY, HELP_TOPICS
};
extern const HelpTopic galvhelp[HELP_TOPICS];

extern volatile int bGalvCCAbort;   // Ctrl-C was pressed
extern time_t tmStart;              // start of the current console map
extern time_t tmIntervalLast;       // last change of the engine's update spacing
extern uint32_t nUpdateInterval;    // status calls left before the next change

// Prints every line of a topic, each followed by a line feed; sets bUsage.
void DoHelp(int topic);
// pos points after "-?": an optional '\' and a topic letter. Prints that topic and returns 1;
// 0 (nothing printed) without a known letter.
int DoExtendedHelpUsage(const char *pos);
// Lists the cards of the record's map instead of running it; 1, or 0 when they cannot be read.
int ListCardInfo(MAPSTORUN *run);
// The edit-cards step: nothing to do; 1.
int EditCards(void);
// Status procedure of console runs: keeps the object counts, prints the progress line and changes
// the engine's update spacing; 0 asks the engine to stop (Ctrl-C or the launcher stopping).
int MapStatusProc(void *ioState, const char *text, uint32_t *status);
// Status procedure of map objects: 1 while the launcher's stop flag is clear.
int SetGalvMapStatus(void);
// SIGINT handler of console runs: only sets bGalvCCAbort.
void CCHandler(int signal);
// Closes the process-wide resources in order and ends the process with status (or with the
// registry's close code when status is 0 and the registry could not be closed).
void mainExit(int status) __attribute__((noreturn));

// The banner of a console map with a progress rate: application name, version, notice and the
// map's echo text.
void ConsoleBanner(const char *echo);

// Runs a console request (the option language) on the calling thread: help, card listings and
// progress go to the terminal. Returns the request's return code.
int RunConsoleRequest(const char *command);

#ifdef __cplusplus
}
#endif
