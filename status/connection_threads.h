// Connection threads of the three services: one per accepted connection.
#pragma once

// The control connection thread lives with its protocol.
#include "status/control_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each takes a heap block holding the connection's descriptor, which it copies and frees.
void *StatSockThread(void *arg);
void *MonitorSockThread(void *arg);

#ifdef __cplusplus
}
#endif
