// The RUN exit: a RUN rule of a running map runs a child map in-process on the same thread through
// the map-run driver and hands back the child's return code, message and returned data.
#pragma once

#include <lvx/exit_param.h>

#ifdef __cplusplus
extern "C" {
#endif

struct IoState;

// Runs the child map named by child with the rule's options (in block->pInData from byte 264);
// 1 when the child's return code succeeds, else 0. The output stays in the block.
int DoRunExit(struct IoState *state, char *child, char *arg, tagExitParamStruct *block);

#ifdef __cplusplus
}
#endif
