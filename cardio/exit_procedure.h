// The exit procedure handed to the map engine: resolves resource aliases in an exit's texts,
// reports the exit to the run's activity state and routes it by exit code.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct IoState;
struct tagExitParamStruct;

// Exit codes of the engine.
enum {
  GALV_EXIT_EXIT = 1,
  GALV_EXIT_DDEQUERY = 2,
  GALV_EXIT_RUN = 3,
  GALV_EXIT_DBQUERY = 4,
  GALV_EXIT_DBLOOKUP = 5,
  GALV_EXIT_GET = 6,
  GALV_EXIT_PUT = 7,
  GALV_EXIT_PARSER = 8,
  GALV_EXIT_FUNCTION = 9
};

// (run's IoState, exit code, library text or null for the parser exit, argument text, block):
// 1 success, 0 failure; details in the block.
int GalvExitProc(void *ioState, uint16_t code, char *lib, char *arg, struct tagExitParamStruct *block);
// Resolves aliases of the texts in place and settles dwInLen; returns 1.
int DoResAliasExits(struct IoState *state, uint16_t code, char *lib, char *arg, struct tagExitParamStruct *block);
// Carries out the exit once the texts are final; 1 or 0.
int GalvExitProcEx(struct IoState *state, uint16_t code, char *lib, char *arg, struct tagExitParamStruct *block);
int DDEQuery(void);

// lRC -99999 with the text of "AdptAdaptNotFound".
void SetExitNotAvailable(struct tagExitParamStruct *block);
// Copies text into szMessage, terminated within the field.
void SetExitMessage(struct tagExitParamStruct *block, const char *text);

#ifdef __cplusplus
}
#endif
