// EXIT rules that name an external program: the program runs without a shell, its standard
// output becomes the rule's data.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct IoState;
struct tagExitParamStruct;

// Run-driver codes GalvExit leaves in lRC.
enum {
  GALVEXIT_RC_NO_MEMORY = 101,     // "IoMemAllocErr"
  GALVEXIT_RC_NO_OUTPUT_MEM = 102, // "IoNoMemStreamErr"
  GALVEXIT_RC_TEMP_NAME = 109,     // "IoTempNameErr"
  GALVEXIT_RC_CREATE_TEMP = 110,   // "IoCreateTempFileErr"
  GALVEXIT_RC_WRITE_TEMP = 113,    // "IoWriteTempErr"
  GALVEXIT_RC_OPEN_PIPE = 119,     // "IoOpenPipeErr"
  GALVEXIT_RC_PIPE_CLOSE = 120     // "IoPipeCloseErr"
};

// Runs `program` (its words: the program and leading arguments) with `arguments` split into
// words and the block's input (dwInLen bytes) as one more argument; or, when the arguments begin
// with "file=" (any case), with only the name of a private temporary file holding the input.
// pOutData/dwOutLen get the program's standard output. 1 when it exits with 0, else 0 (lRC
// holds the code).
int GalvExit(struct IoState *state, const char *program, const char *arguments, struct tagExitParamStruct *block);

#ifdef __cplusplus
}
#endif
