// Card file layer, data side: seek, read, write and close of the handles a run opened.
#pragma once

#include <stdint.h>

#include "cardio/io_state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t galvSeek(void *state, int32_t handle, int32_t offset, uint16_t whence);
int32_t galvRead(void *state, int32_t handle, void *buffer, uint32_t count);
int32_t galvWrite(void *state, int32_t handle, const void *buffer, uint32_t count);
int32_t galvClose(void *state, int32_t handle, int32_t keepOpen);
int32_t Seek64(void *state, int32_t handle, int32_t offset, uint16_t whence);
int32_t galvTruncate(void *state, int32_t handle, uint32_t length);

#ifdef __cplusplus
}
#endif
