// The message bundle "lumores": opened once per process, looked up by key from every thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { GALV_ICU_BUF_SIZE = 2000 };

extern void *dih;                         // handle of the open bundle
extern char szicuBuf[GALV_ICU_BUF_SIZE];  // shared buffer of start-up and single-threaded paths

int init_lumoICU(void);  // 1 when the bundle opened without error, else 0
int close_lumoICU(void); // the library's result

// Writes the text of key into buffer and returns buffer. The text is kept two characters short
// of what size allows, so that a caller may append "\n" or "\n\n" in place. reserved is unused.
char *GetStringFromResource(int32_t reserved, const char *key, char *buffer, int32_t size);

#ifdef __cplusplus
}
#endif
