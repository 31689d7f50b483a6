// Monitor service: every monitor connection receives a record when a map run starts (type 1) and
// when it ends (type 2, with the run's card records), and on request the start packet (type 3)
// listing the watches. Integers on the wire are big-endian; packets are framed by a 10-byte header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;

enum {
    GALV_MON_MAP_STARTED = 1,
    GALV_MON_MAP_ENDED = 2,
    GALV_MON_START_PACKET = 3,
    GALV_MON_HEADER = 10,        // u8 type, u8 0, u32 a, u32 length
    GALV_MON_START_RECORD = 288,
    GALV_MON_MAX_CARDS = 50,
    GALV_MON_AUDIT_FIELD = 260
};

// Called by the map worker at the start (start != 0) and at the end (start == 0) of every run. At
// the end the run's card records are converted to their network form in place and not restored.
void DoMonitor(struct THREADPARAM *request, int start);

// Frames payload (type 1: 288 bytes; type 2: count card records) and sends it to every monitor
// connection. A connection not writable within the send time-out is dropped; the others still
// get the packet. Other types do nothing.
void SendMonitorInfo(int type, uint32_t count, const void *payload);

// Connection list pmonSock under gmtMiscMonitor; 1 done, 0 refused (both stop flags, no memory).
int AddMonitorSocket(int socket);
// Unregisters the socket (when still registered) and closes it; called by the connection's own
// thread only, so that its descriptor is never closed under it.
int RemoveMonitorSocket(int socket);

// Connection thread; takes a heap block holding the descriptor, which it copies and frees.
void *MonitorSockThread(void *arg);

#ifdef __cplusplus
}
#endif
