// Texts of map return codes: the engine's codes (100 and below) and the run driver's (101 to 191).
#pragma once

#include <lvx/exit_param.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { RUN_MESSAGE_MAX = 97 };  // longest text; callers provide at least 99 bytes

// Writes the text of code into text (at least 99 bytes): at most 97 characters, terminated.
void GetMessage(int code, char *text);

// Message key of a driver code 101..191, or null when the code has none.
const char *GetRunDriverKey(int code);

// The message text of the block's return code into its message field ("%s" filled with name).
int DoReturnMsg(tagExitParamStruct *block, unsigned warningMask, const char *name);

#ifdef __cplusplus
}
#endif
