// Resolution of resource-name aliases in a text with the alias table of the run that an I/O
// state belongs to (exported for components that hold the I/O state).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct IoState;

// Resolves text into output (capacity: strlen(text) + 256); returns the alias library's result.
int GetResourceAlias(const char *text, char *output, struct IoState *ioState);

#ifdef __cplusplus
}
#endif
