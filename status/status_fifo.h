// FIFO status service: a local alternative to the status port. Up to two local clients ask through
// the server FIFO "LSTATUS_FIFO" in <home>/data and get the 124-byte status record (host order)
// written into their own FIFO in the same directory. Not started by the launcher's start-up.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    GALV_FIFO_NAME_FIELD = 20, // client FIFO name, at most 19 characters, NUL-terminated
    GALV_FIFO_REQUEST = 24,    // name field, then i32 command (host order)
    GALV_FIFO_SEND_STATUS = 1,
    GALV_FIFO_LEAVE = 2,
    GALV_FIFO_CLIENTS = 2
};

// Creates <home>/data (mode 0777) when missing and the FIFO name in it (mode | S_IFIFO; the process
// id appended when withPid is 1). 0 with *path the FIFO's path (malloc'ed, the caller frees it) when
// it was made or a FIFO of that name exists; -1 otherwise. *path must be null on entry.
int makeFifo(const char *name, char **path, mode_t mode, int withPid);

// The service thread: an administrative thread, which lowers the administrative count when it ends.
void *GalvStatPipeProc(void *unused);

#ifdef __cplusplus
}
#endif
