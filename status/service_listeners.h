// The three TCP services' shared machinery: ports, buffers and tables prepared at start-up, the
// listener threads (one thread per accepted connection), socket options, readiness waits and the
// packet sender with its send time-out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/qpi/qpi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Ports in network byte order.
extern uint16_t portno;     // status
extern uint16_t portnoMon;  // monitor
extern uint16_t portnoCtrl; // control

extern char gszGalvLaunchStat[81];
extern char gszGalvLaunchMon[81];
extern char szHNbuff[80];
extern int buseNetName; // bind to the host name instead of the loopback address

extern int gSock;    // status listening socket, -1 when none
extern int gSockMon; // monitor listening socket
extern int sockCtrl; // control listening socket

extern char *lpMonitorBuf;        // 2 MiB monitor packet buffer
extern int *pmonSock;             // monitor connections
extern int nMonSockCount, nMonSockMax;
extern int *pctrlSocks;           // control connections
extern int nCtrlSockCount, nCtrlSockMax;
extern QPI_CRITICAL_SECTION csCtrlSock;

enum { GALV_MONITOR_BUF_SIZE = 2097152, GALV_SOCK_TABLE_START = 10 };

// The three services, as counted and bound.
enum { GALV_SVC_STATUS = 0, GALV_SVC_MONITOR = 1, GALV_SVC_CONTROL = 2, GALV_SVC_COUNT = 3 };

// The address a service listens on: BindAddress for status and monitor (the host name when
// buseNetName is set), ControlBindAddress or the loopback address for control.
const char *galvServiceBindAddress(int service);
// 1 when the control service listens on a loopback address only.
int galvControlOnLoopback(void);
// Listeners that have bound their socket or given up.
int galvListenersReady(void);
// Connection threads alive over all services.
int galvServiceConnections(void);
// Called by a connection thread as it ends.
void galvServiceConnectionEnded(int service);

void InitSocketStuff(void);
void GalvStatTerminate(void);

void *GalvStatProcThread(void *unused);
void *GalvMonProcThread(void *unused);
void *GalvControlProcThread(void *unused);

void SetSocketOptions(int socket);
// > 0 ready, 0 time-out, -1 error. kind 1 readable, 2 writable.
int galvSocketReady(int socket, int kind, long seconds, long microseconds);
// 0 when the whole buffer was sent, -1 on time-out or error. tag names the calling site.
int Send_Packet(int socket, const void *buffer, size_t length, int flags, int tag);
// The send time-out in seconds (5, or 30..300 from TIMEOUT_SLOWNET read once).
int galvSendTimeout(void);
int galvGetServiceByName(const char *name, const char *protocol, void **entry);

#ifdef __cplusplus
}
#endif
