// Sections of the report log: the header, one configuration section per watch, the start-up
// outcome, one section per map run that ends in an error or a warning, and the exit statistics.
// Each writer builds its section in the report-log buffer under gmtLauncherLog and appends it
// whole; each returns 1 when its section is selected (whatever the write gave), else 0.
#pragma once

#include <stdint.h>

#include "core/system_file.h"

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;

// Written once at start-up when any section is selected.
int LLogHeader(void);
// The configuration of one watch (watchIndex counts over all system files from 0); the first
// watch also gets the configuration heading.
int LLogCfg(EVENT_TRIGGER *watch, const char *systemFileName, const char *systemName, uint32_t watchIndex);
// The separator closing the configuration sections of one system file.
int LLogConfigEnd(void);
// success 1: state, path warnings of every loaded watch and what start-up refused without
// stopping; 0: state and the collected errors.
int LLogStartUp(uint32_t success);

// A run that failed (isError != 0) or ended with a warning; nothing while the launcher stops.
// returnCode is the code as reported after the warning mask.
// The cause (a text) that the next map-error section of this thread names under its return code;
// for runs that end before their map runs.
void LLogSetRunCause(const char *cause);
// A file that arrived for a trigger input and was not run (why: reason), when map errors are logged.
int LLogRefusedTrigger(uint32_t watchIndex, const char *name, const char *reason);
int LLogWarningsAndErrors(struct THREADPARAM *run, int32_t elapsedMilliseconds, uint32_t isError,
                          uint16_t returnCode);
// Up time, maps started and failed and the run time of successful maps.
int LLogExitStatistics(void);
// A decimal count of seconds as "d:hh:mm:ss", "hh:mm:ss" or "mm:ss" (first field two wide when
// it is the hours or minutes) into out (at least 32 bytes). Always 1.
int FormatTimeString(const char *text, char *out);

#ifdef __cplusplus
}
#endif
