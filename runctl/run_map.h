// The run request entry: a map-run command line in an exit parameter block runs in-process on the
// caller's thread, and the return code, its message and the return data come back in the block.
#pragma once

#include <stdint.h>

#include <lvx/exit_param.h>
#include <lvx/map_status.h>

#include "runtime/return_texts.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*RunLogFn)(int id, const char *text, int instance, const char *sourceFile, int line);

extern RunLogFn runmap_LogMsg;       // log callback of the current launcher parent, or null
extern MapStatusRecord ms;           // the driver's map status record

// Runs the request in block; all results are in the block.
int RunMap(tagExitParamStruct *block);
// Forwards a trace line to the parent's log callback; 1, or 0 when there is none.
int run_CVLogMsg(int32_t id, const char *detail, int32_t instance, const char *sourceFile, int32_t line);
// The driver's status procedure: keeps the objects-found and objects-built words; 1 go on.
int MapStatusProc(void *ioState, const char *text, uint32_t *record);

#ifdef __cplusplus
}
#endif
