// Stream routines that let the engine read a compiled map held in memory: they take the place of
// the open, seek, read and close slots of an I/O callback table while a map image is read. The
// image's pointer, size and read position live in the first card I/O record of the table's state.
#pragma once

#include <stdint.h>

#include <lvx/io_callbacks.h>

#ifdef __cplusplus
extern "C" {
#endif

// Handle 1, position 0.
int32_t rungalOpen(void *state, const char *name, uint16_t type, uint16_t flags);
// whence 0 from the start, 1 from the position, 2 back from the end; the position is kept inside
// the image. Returns the new position.
int32_t rungalSeek(void *state, int32_t handle, int32_t offset, uint16_t whence);
// Copies at most the bytes left after the position; the number copied.
int32_t rungalRead(void *state, int32_t handle, void *buffer, uint32_t count);
// 0.
int32_t rungalClose(void *state, int32_t handle, int32_t keepOpen);

// Points the table's open, seek, read and close slots at the routines above, over size bytes at
// image (kept by the caller until the table is freed).
void UseImageStreams(IoCallbackTable *table, const void *image, uint32_t size);

#ifdef __cplusplus
}
#endif
