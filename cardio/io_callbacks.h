// Life cycle of a run's engine I/O callback table, the handle-window routines, the work-file name
// decoder and the map adapter trace banners.
#pragma once

#include <stdint.h>

#include <lvx/io_callbacks.h>

#include "cardio/io_state.h"

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;

// A new table with its IoState and record 0, or null (debug record) when memory is short. The
// caller then sets pRun, pRunArgs and bBurstHeaders of the state.
IoCallbackTable *InitGalvIO(void);
// Frees the table with everything it owns and clears *table; null or *table null does nothing.
void FreeGalvIO(IoCallbackTable **table);
// The run's IoState of a table (slot 12), or null.
static inline IoState *IoStateOf(IoCallbackTable *table) {
  return table ? (IoState *)table->pIoState : (IoState *)0;
}
// Card number a work-file name encodes ("...I01" card 1, "...O01" the first output), 0 none.
uint16_t GetIOfromName(const char *name, int nInputs);
// Slot 22: the next open or create takes the first card slot again.
void ResetIO(void *state);

int32_t seekHandleFn(IoState *state, int32_t handle, int32_t offset, uint16_t whence);
int32_t readHandleFn(IoState *state, int32_t handle, void *buffer, uint32_t count);
int32_t closeHandleFn(IoState *state, int32_t handle);

// One START (start 1) or END (start 0) banner of the map adapter trace; exe 1 for a launcher run,
// 0 for the run driver. 1 when written, 0 when the trace is off or the file cannot be opened or
// is refused (see OpenMapAdapterTrace).
int WriteMapAdapterTrace(struct THREADPARAM *request, const char *mapPath, int exe, int start);

// Why a file may not serve as a map adapter trace file.
enum MapAdapterTraceCheck {
  MAT_FILE_OK = 0,       // absent, empty, or a trace file this launcher wrote
  MAT_FILE_LINK = 1,     // a symbolic link
  MAT_FILE_NOT_REGULAR = 2,
  MAT_FILE_FOREIGN = 3,  // holds data that is not a trace (a map, say): never overwritten
  MAT_FILE_ERROR = 4     // cannot be examined or opened; errno tells why
};
// The text of a check result, for messages.
const char *MapAdapterTraceCheckText(int check);
// 1 when the bytes start with a banner line this launcher writes at the start of a trace.
int IsMapAdapterTraceStart(const char *bytes, size_t n);
// Examines path without following a final symbolic link; a path that cannot be examined is OK.
int CheckMapAdapterTraceFile(const char *path);
// Opens path for a trace: never through a final symbolic link, only a regular file, and an
// existing file with content only when it is a trace file (emptied when truncate is 1, else
// appended to). The descriptor, or -1 with *check saying why.
int OpenMapAdapterTrace(const char *path, int truncate, int *check);

#ifdef __cplusplus
}
#endif
