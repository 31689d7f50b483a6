// Control service: one thread per control connection, serving the commands that stop, pause and
// resume the launcher, read its state, read and set the watches' map adapter trace settings, and
// read and set the trace-message logging switches. All integers on the wire are big-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Control commands (the first word of every frame).
enum {
    GALV_CTRL_STOP = 1,
    GALV_CTRL_PAUSE = 2,
    GALV_CTRL_RESUME = 3,
    GALV_CTRL_STATE = 4,
    GALV_CTRL_SET_TRACE = 5,   // u32 5, u32 L, u32 N, N x 268-byte records
    GALV_CTRL_GET_TRACE = 6,
    GALV_CTRL_SET_LOGGING = 7, // u32 7, u32 20, u16 x 3, 6 bytes ignored
    GALV_CTRL_GET_LOGGING = 8
};

enum {
    GALV_CTRL_TRACE_RECORD = 268, // MAPADAPTERTRACE on the wire
    GALV_CTRL_LOGGING_FRAME = 20
};

// ServiceHandler kinds.
enum { GALV_SERVICE_STOP = 0, GALV_SERVICE_PAUSE = 1, GALV_SERVICE_RESUME = 2 };

// Connection thread; takes a heap block holding the connection's descriptor, which it copies and
// frees. Ends when the peer closes, a receive or wait fails, or both stop flags are set.
void *ControlSockThread(void *arg);

// Sets the launcher's stop and pause flags; main and the pause thread carry them out.
void ServiceHandler(int kind);

// Connection list pctrlSocks under csCtrlSock. 1 done, 0 refused (both stop flags, no memory).
int AddControlSocket(int socket);
int RemoveControlSocket(int socket);
// Sends buffer to every registered connection but exceptSocket; results ignored.
int SendControlUpdate(int exceptSocket, const void *buffer, size_t length);

// Fills every watch's map adapter trace setting with its start value.
void InitMapAdapterTraceFlags(void);

// Removes leading and trailing white space in place; returns text.
char *removeStartEndSpaces(char *text);

// 1 when name may be stored as a watch's adapter trace file: a plain base name (empty allowed),
// which the run places under the map's directory; no "/" and no "..".
int galvTraceFileNameAllowed(const char *name);

#ifdef __cplusplus
}
#endif
