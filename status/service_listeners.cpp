/*
 * Runs the TCP listeners of the status, monitor and control services and provides the socket
 * helpers for their connections. InitSocketStuff goes first, since it allocates the tables and
 * settles the ports that the listeners read through their ListenerKind. Each listener binds,
 * accepts and starts one thread per connection, counted in gnConnections until
 * galvServiceConnectionEnded gives the count back. Waits in galvSocketReady also watch a wake
 * descriptor, so a stop does not have to sit out a time-out. GalvStatTerminate frees the tables
 * and closes the status and monitor listening sockets.
 */
#include "status/service_listeners.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/create_thread.h"
#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/launcher_settings.h"
#include "core/report_log.h"
#include "core/suspended_threads.h"
#include "core/trace_log.h"
#include "platform/qpi/allocator.h"
#include "runtime/debug_records.h"
#include "runtime/stop_wake.h"
#include "runtime/thread_data.h"
#include "status/connection_threads.h"
#include "status/event_tables.h"
#include "status/peer_user.h"

extern "C" {
// The three ports are held in network byte order; use ntohs before printing or comparing them.
uint16_t portno = 0;
uint16_t portnoMon = 0;
uint16_t portnoCtrl = 0;
char gszGalvLaunchStat[81] = {0};
char gszGalvLaunchMon[81] = {0};
char szHNbuff[80] = {0};
int buseNetName = 0;
int gSock = -1;
int gSockMon = -1;
int sockCtrl = -1;
char *lpMonitorBuf = nullptr;
int *pmonSock = nullptr;
int nMonSockCount = 0, nMonSockMax = 0;
int *pctrlSocks = nullptr;
int nCtrlSockCount = 0, nCtrlSockMax = 0;
QPI_CRITICAL_SECTION csCtrlSock;
}

namespace {

// Tells GalvStatTerminate whether csCtrlSock exists, as InitSocketStuff can return before creating
// it.
bool csCtrlSockReady = false;

void trace(int id, const char *detail, int line) { CVLogMsg(id, detail, -1, __FILE__, line); }

void traceErrno(int id, int err, int line) {
    char text[40];
    snprintf(text, sizeof text, "error %d", err);
    trace(id, text, line);
}

void note(int line, int err, const char *text) { fnDoDebug(__FILE__, line, err, text, nullptr, 1); }

// Takes one thread off the admin count, both when a listener ends and when a connection thread
// that was already counted could not be started.
void adminThreadEnds() {
    EnterCriticalSection(&gmtThreadCount);
    gnAdminThreadNo = gnAdminThreadNo - 1;
    LeaveCriticalSection(&gmtThreadCount);
}

// The result is in network order on both paths: the looked-up port already is, and the fallback is
// converted. An empty name or a failed lookup gives the fallback, so 2225 is returned as the bytes
// 08 B1.
uint16_t servicePort(const char *name, uint16_t fallback) {
    if (name[0]) {
        void *entry = nullptr;
        if (galvGetServiceByName(name, "tcp", &entry) == 0 && entry) {
            uint16_t port;
            memcpy(&port, entry, sizeof port); // first field: the port, network order
            free(entry);
            return port;
        }
    }
    return htons(fallback);
}

// Holds what differs between the services so that serve can be shared. The socket and port are
// pointers to the globals, which means the port is read when the listener binds, after
// InitSocketStuff has set it.
struct ListenerKind {
    const char *name;         // in the bind failure text
    const char *service;      // in start-up errors
    const char *reuseText;    // SO_REUSEADDR failure
    const char *selectText;   // readiness failure
    const char *threadName;   // connection thread
    const char *threadFail;   // connection thread start failure
    LPTHREAD_START_ROUTINE connection;
    int *listenSocket;
    uint16_t *port;
    bool linger;
    bool monitor;
    int index;                // GALV_SVC_*
};

// Counts the listeners that are past their bind attempt. A failed bind counts too, so one service
// that cannot start does not hold the number back.
volatile int gnListenersReady = 0;
// Indexed by GALV_SVC_*. Listeners raise the counts and connection threads lower them without a
// lock, hence the atomic operations.
int gnConnections[GALV_SVC_COUNT] = {0, 0, 0};

void listenerReady() { __atomic_add_fetch(&gnListenersReady, 1, __ATOMIC_SEQ_CST); }

// Waits up to ms, or less when the launcher stops.
void pauseUnlessStopping(int ms) {
    struct pollfd p = {galvStopWakeFd(), POLLIN, 0};
    // Without a wake descriptor poll gets no entries and simply sleeps for ms.
    if (!gnStopLauncher) poll(&p, p.fd >= 0 ? 1 : 0, ms);
}

// A control connection of the launcher's own user or root is served over the connection limit,
// so that other users' connections can never lock them out of stopping or pausing it.
bool OwnerOrRoot(const ListenerKind &kind, int socket) {
    uid_t uid;
    // The order of the tests matters: uid is set only when galvPeerUid succeeds, and a peer whose
    // user is unknown, such as one on another machine, gets no exception from the limit.
    return kind.index == GALV_SVC_CONTROL && galvPeerUid(socket, &uid) != 0 && (uid == geteuid() || uid == 0);
}

// Compares text and resolves nothing, so a host name other than localhost counts as not loopback
// even when it maps to 127.0.0.1.
bool isLoopback(const char *address) {
    return strcmp(address, "::1") == 0 || strncmp(address, "127.", 4) == 0 || strcasecmp(address, "localhost") == 0;
}

// A start-up error (one line on stderr, one entry of the report log): the launcher goes on without it.
void reportCannotListen(const ListenerKind &kind, const char *address, const char *why) {
    char text[200];
    snprintf(text, sizeof text, "%s service on %s port %u: %s", kind.service, address,
             static_cast<unsigned>(ntohs(*kind.port)), why);
    LLogStartupError(LLOG_SU_SERVICE, text);
    note(__LINE__, 0, text);
}

// Tries the resolved addresses in turn and keeps the first that binds, so a service listens on one
// socket only. Returns -1 when none does, with one start-up error carrying the last error seen.
// When a stop cuts the retries short, it sets *stopped and reports nothing.
int bindListener(const ListenerKind &kind, bool *stopped) {
    const char *node = galvServiceBindAddress(kind.index);
    char service[16];
    snprintf(service, sizeof service, "%u", static_cast<unsigned>(ntohs(*kind.port)));
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *list = nullptr;
    int gai = getaddrinfo(node, service, &hints, &list);
    if (gai != 0) {
        reportCannotListen(kind, node, gai_strerror(gai));
        return -1;
    }
    int bound = -1;
    int lastError = 0;
    for (struct addrinfo *ai = list; ai && bound < 0; ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            lastError = errno;
            traceErrno(4105, errno, __LINE__);
            continue;
        }
        int zero = 0, one = 1;
        // "::" takes IPv4 clients as well.
        if (ai->ai_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) note(__LINE__, errno, kind.reuseText);
        if (kind.linger) {
            // With a linger time of zero, closing a connection discards unsent data and resets it
            // instead of waiting.
            struct linger lg = {1, 0};
            if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
                note(__LINE__, errno, "Error- GalvStatSockThread(): Unable To Set Linger Option.");
        }
        int attempt = 0;
        for (;;) {
            if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0) {
                bound = s;
                break;
            }
            int err = errno;
            // An address in use is tried again after each of ten half-second pauses, that is up to
            // 11 binds over about 5 seconds per address, which gives a previous holder time to let
            // go. Other errors move on to the next address at once.
            if (err == EADDRINUSE && attempt < 10) {
                ++attempt;
                pauseUnlessStopping(500);
                if (gnStopLauncher) {
                    close(s);
                    freeaddrinfo(list);
                    *stopped = true;
                    return -1;
                }
                continue;
            }
            lastError = err;
            char text[80];
            snprintf(text, sizeof text, "SOCKET: %s(); bind failed", kind.name);
            note(__LINE__, err, text);
            traceErrno(4105, err, __LINE__);
            close(s);
            break;
        }
    }
    freeaddrinfo(list);
    if (bound < 0) reportCannotListen(kind, node, strerror(lastError));
    return bound;
}

// A streak of refused or failed accepts is logged once, when it starts.
struct Streak {
    bool on = false;
    void report(int id, const char *text, int line) {
        if (on) return;
        on = true;
        trace(id, text, line);
    }
    void end() { on = false; }
};

// Body of a listener thread, from bind to the final close. It ends on a stop, on a failed wait or
// when the listening socket itself is unusable; trouble with a single connection only leads to the
// next accept.
void serve(const ListenerKind &kind) {
    initThreadSpecificData(&gpnTsd);
    bool stopped = false;
    int s = bindListener(kind, &stopped);
    // Readiness is announced before the bind result is looked at, so anything waiting for it also
    // gets past a listener that failed.
    if (kind.monitor) gbGalvMonProcIsReady = 1;
    listenerReady();
    if (s < 0) {
        adminThreadEnds();
        return;
    }
    *kind.listenSocket = s;
    // Bursts of connections wait in the kernel's queue instead of being dropped for a retry.
    if (listen(s, SOMAXCONN) != 0) {
        traceErrno(4105, errno, __LINE__);
        // Skips the accept loop; the socket is still in *kind.listenSocket, so the code after the
        // loop closes it.
        s = -1;
    }
    Streak shortOfDescriptors, overLimit, threadFailures;
    while (s >= 0) {
        if (gnStopLauncher == 1 && gnStopSocThreadsNow == 1) break;
        if (galvReadyToRead(&s, 0) != 0) {
            if (!gnStopLauncher) {
                traceErrno(4105, errno, __LINE__);
                note(__LINE__, errno, kind.selectText);
            }
            break;
        }
        int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            int err = errno;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory: the connection stays queued; try again shortly.
                char text[80];
                snprintf(text, sizeof text, "%s: accept failed, error %d; retrying", kind.service, err);
                shortOfDescriptors.report(4105, text, __LINE__);
                // The queued connection keeps the socket readable, so without a pause the loop
                // would spin.
                pauseUnlessStopping(100);
                continue;
            }
            // These errors concern the listening socket itself, and another accept would fail in
            // the same way.
            if (err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP) {
                traceErrno(4105, err, __LINE__);
                break;
            }
            continue; // the peer gave up (ECONNABORTED, EPROTO, ...) or a signal came
        }
        shortOfDescriptors.end();
        char text[80];
        snprintf(text, sizeof text, "socket %d", c);
        trace(2130, text, __LINE__);
        // The limit applies per service: with a limit of 10, the eleventh status connection is
        // closed whatever the monitor service has open. Only the listener raises its own count, so
        // with one thread per service it cannot grow between this test and the increment below.
        if (__atomic_load_n(&gnConnections[kind.index], __ATOMIC_SEQ_CST) >= gnMaxServiceConnections &&
            !OwnerOrRoot(kind, c)) {
            snprintf(text, sizeof text, "%s: %d connections; closing socket %d", kind.service, gnMaxServiceConnections,
                     c);
            overLimit.report(4128, text, __LINE__);
            close(c);
            continue;
        }
        overLimit.end();
        // The descriptor travels in its own heap block because c is gone by the next turn of the
        // loop. Once the thread has started, both the block and the descriptor belong to it.
        int *arg = static_cast<int *>(malloc(sizeof(int)));
        if (!arg) {
            close(c);
            pauseUnlessStopping(100);
            continue;
        }
        *arg = c;
        pthread_t tid;
        EnterCriticalSection(&gmtThreadCount);
        // Both counts go up before the thread starts, since a short connection could end, and
        // lower them, before StartLauncherThread returns.
        gnAdminThreadNo = gnAdminThreadNo + 1;
        LeaveCriticalSection(&gmtThreadCount);
        __atomic_add_fetch(&gnConnections[kind.index], 1, __ATOMIC_SEQ_CST);
        if (StartLauncherThread(kind.threadName, kind.connection, arg, 0, &tid) != 0) {
            // Saved first, because the clean-up calls below may change errno.
            int err = errno;
            __atomic_sub_fetch(&gnConnections[kind.index], 1, __ATOMIC_SEQ_CST);
            adminThreadEnds();
            free(arg);
            close(c);
            // The listener goes on: a thread may start once others have ended.
            if (!threadFailures.on) note(__LINE__, err, kind.threadFail);
            threadFailures.report(4105, kind.threadFail, __LINE__);
            pauseUnlessStopping(100);
            continue;
        }
        threadFailures.end();
    }
    // The status and monitor sockets are closed by GalvStatTerminate; a listener that ends by
    // itself closes its own.
    int own = *kind.listenSocket;
    // The global is cleared before the close, so GalvStatTerminate does not close the same number
    // again.
    if (own >= 0 && (kind.index == GALV_SVC_CONTROL || !gnStopLauncher)) {
        *kind.listenSocket = -1;
        close(own);
    }
    adminThreadEnds();
}

} // namespace

extern "C" const char *galvServiceBindAddress(int service) {
    if (service == GALV_SVC_CONTROL) {
        if (gszControlBindAddress[0]) return gszControlBindAddress;
        return strcmp(gszBindAddress, "::1") == 0 ? "::1" : "127.0.0.1";
    }
    if (buseNetName) return szHNbuff;
    return gszBindAddress[0] ? gszBindAddress : "127.0.0.1";
}

extern "C" int galvControlOnLoopback(void) { return isLoopback(galvServiceBindAddress(GALV_SVC_CONTROL)); }

extern "C" int galvListenersReady(void) { return __atomic_load_n(&gnListenersReady, __ATOMIC_SEQ_CST); }

extern "C" int galvServiceConnections(void) {
    int total = 0;
    for (int i = 0; i < GALV_SVC_COUNT; ++i) {
        int n = __atomic_load_n(&gnConnections[i], __ATOMIC_SEQ_CST);
        // A count that is not positive is left out, so it cannot reduce the sum of the others.
        if (n > 0) total += n;
    }
    return total;
}

// To be called once for each counted connection, when its thread ends; a second call would let one
// more connection through the limit. An unknown service number is ignored.
extern "C" void galvServiceConnectionEnded(int service) {
    if (service >= 0 && service < GALV_SVC_COUNT) __atomic_sub_fetch(&gnConnections[service], 1, __ATOMIC_SEQ_CST);
}

// *entry must be null on entry, which guards against losing a block the caller still holds. On
// success it receives a zeroed 16-byte block that starts with the port in network order, and the
// caller frees it.
extern "C" int galvGetServiceByName(const char *name, const char *protocol, void **entry) {
    if (*entry != nullptr) {
        note(__LINE__, 0, "Error: GetServiceByName(): out pointer not null");
        return -1;
    }
    struct servent result, *found = nullptr;
    char buffer[1024];
    // getservbyname_r also returns 0 when the service does not exist, so found has to be tested as
    // well. Its result points into the local buffer, which is why the port is copied out.
    if (getservbyname_r(name, protocol, &result, buffer, sizeof buffer, &found) != 0 || !found) {
        char text[140];
        snprintf(text, sizeof text, "Error: GetServiceByName(): [%.100s]", name);
        note(__LINE__, 0, text);
        return -1;
    }
    void *block = calloc(1, 16);
    if (!block) {
        note(__LINE__, errno, "Error: galvGetServiecByName() - pGalvSe 'malloc' Error.");
        return -1;
    }
    uint16_t port = static_cast<uint16_t>(found->s_port);
    memcpy(block, &port, sizeof port);
    *entry = block;
    return 0;
}

// Allocates in stages and returns at the first failure, after which the later pointers are still
// null and the event tables have not been created. The critical section is set up before
// pctrlSocks, the table it protects.
extern "C" void InitSocketStuff(void) {
    trace(129, "", __LINE__);
    note(__LINE__, 0, "SOCKET: InitSocketStuff(); starting init");
    lpMonitorBuf = static_cast<char *>(GlobalAllocPtr(1, GALV_MONITOR_BUF_SIZE));
    nMonSockCount = 0;
    nMonSockMax = GALV_SOCK_TABLE_START;
    if (!lpMonitorBuf) {
        trace(4113, "monitor buf", __LINE__);
        note(__LINE__, 0, "SOCKET: InitSocketStuff(); monitor memory allocation failed");
        return;
    }
    char text[160];
    snprintf(text, sizeof text, "Launcher Monitor Service: %s.", gszGalvLaunchMon);
    note(__LINE__, 0, text);
    snprintf(text, sizeof text, "Launcher Status Service: %s.", gszGalvLaunchStat);
    note(__LINE__, 0, text);
    pmonSock = static_cast<int *>(GlobalAllocPtr(1, sizeof(int) * GALV_SOCK_TABLE_START));
    if (!pmonSock) {
        trace(4113, "monitor socket", __LINE__);
        note(__LINE__, 0, "SOCKET: InitSocketStuff(); memory allocation failed for mon socks");
        return;
    }
    portno = servicePort(gszGalvLaunchStat, 2225);
    portnoMon = servicePort(gszGalvLaunchMon, 2226);
    // A non-zero port setting wins over the service name. With no name and portnoMP 0 the status
    // port is 2225; with portnoMP 3000 it is 3000. Control has no name lookup, only its setting or
    // 2224.
    if (portnoMP) portno = htons(portnoMP);
    if (portnoMonMP) portnoMon = htons(portnoMonMP);
    portnoCtrl = htons(portnoCtrlMP ? portnoCtrlMP : 2224);
    if (gethostname(szHNbuff, sizeof szHNbuff) != 0) szHNbuff[0] = 0;
    // gethostname may leave a truncated name without a NUL.
    szHNbuff[sizeof szHNbuff - 1] = 0;
    trace(2107, szHNbuff, __LINE__);
    snprintf(text, sizeof text, "status %d, monitor %d, control %d", ntohs(portno), ntohs(portnoMon), ntohs(portnoCtrl));
    trace(2106, text, __LINE__);
    qpiCriticalSectionInitialize(&csCtrlSock);
    csCtrlSockReady = true;
    nCtrlSockCount = 0;
    nCtrlSockMax = GALV_SOCK_TABLE_START;
    pctrlSocks = static_cast<int *>(GlobalAllocPtr(1, sizeof(int) * GALV_SOCK_TABLE_START));
    if (!pctrlSocks) {
        trace(4113, "control socket", __LINE__);
        return;
    }
    InitEventLogStuff();
    trace(130, "", __LINE__);
}

extern "C" void GalvStatTerminate(void) {
    free(lpMonitorBuf);
    lpMonitorBuf = nullptr;
    free(pmonSock);
    pmonSock = nullptr;
    nMonSockCount = 0;
    FreeMonitorStartText();
    // The table is freed inside the section, and the section is destroyed only after it has been
    // left. Clearing the flag makes a repeated call skip this part.
    if (csCtrlSockReady) {
        qpiCriticalSectionEnter(&csCtrlSock);
        free(pctrlSocks);
        pctrlSocks = nullptr;
        nCtrlSockCount = 0;
        qpiCriticalSectionLeave(&csCtrlSock);
        qpiCriticalSectionDestroy(&csCtrlSock);
        csCtrlSockReady = false;
    }
    FreeEventLogStuff();
    if (gSock >= 0) {
        int s = gSock;
        gSock = -1;
        close(s);
    }
    if (gSockMon >= 0) {
        int s = gSockMon;
        gSockMon = -1;
        close(s);
    }
}

extern "C" void *GalvStatProcThread(void *) {
    // The only service with linger switched on.
    static const ListenerKind kind = {"GalvStatProcThread",
                                      "status",
                                      "Error- GalvStatSockThread(): Unable To Set Port Addr. Reuse Option.",
                                      "Error: GalvStatProcThread()- Failed Select.",
                                      "StatSockThread",
                                      "Error: In Creating StatSock Thread.",
                                      StatSockThread,
                                      &gSock,
                                      &portno,
                                      true,
                                      false,
                                      GALV_SVC_STATUS};
    serve(kind);
    return nullptr;
}

extern "C" void *GalvMonProcThread(void *) {
    // The monitor flag makes serve set gbGalvMonProcIsReady once the bind has been tried.
    static const ListenerKind kind = {"GalvMonProcThread",
                                      "monitor",
                                      "Error- GalvMonSockThread(): Unable To Set Port Addr. Reuse Option.",
                                      "Error: GalvMonProcThread()- Failed Select.",
                                      "MonitorSockThread",
                                      "Error: In Creating MonitorSockThread.",
                                      MonitorSockThread,
                                      &gSockMon,
                                      &portnoMon,
                                      false,
                                      true,
                                      GALV_SVC_MONITOR};
    serve(kind);
    return nullptr;
}

extern "C" void *GalvControlProcThread(void *) {
    // Done before serve, so the trace flags are set up before the first control connection is
    // accepted.
    InitMapAdapterTraceFlags();
    static const ListenerKind kind = {"GalvControlProcThread",
                                      "control",
                                      "Error- GalvControlSockThread(): Unable To Set Port Addr. Reuse Option.",
                                      "Error: GalvControlProcThread()- Failed Select.",
                                      "ControlSockThread",
                                      "Error: In Creating ControlSockThread.",
                                      ControlSockThread,
                                      &sockCtrl,
                                      &portnoCtrl,
                                      false,
                                      false,
                                      GALV_SVC_CONTROL};
    serve(kind);
    return nullptr;
}

// Non-blocking mode is what makes the send time-out work: Send_Packet waits in poll, and a
// blocking send could hang beyond both the time-out and a stop. The buffer size is a request that
// the kernel may cut down silently, and a failure is only traced.
extern "C" void SetSocketOptions(int socket) {
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags >= 0) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    int size = 786431;
    if (setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        char text[80];
        snprintf(text, sizeof text, "bufsize=%d, socket=%d, errno=%d", size, socket, errno);
        trace(4105, text, __LINE__);
    }
}

// Waits until the socket is readable (kind 1) or writable (kind 2). Returns a positive value when
// ready, 0 on time-out and -1 with errno set on failure, with ECANCELED meaning a stop. An
// interrupted or falsely woken wait starts again with the full time.
extern "C" int galvSocketReady(int socket, int kind, long seconds, long microseconds) {
    if (kind != 1 && kind != 2) {
        trace(4105, "galvSocketReady unsupported type", __LINE__);
        fprintf(stderr, "SOCKET: design fatal error - unsuported type for galvSocketReady\n");
        exit(1);
    }
    for (;;) {
        // The end of the service threads ends the wait at once.
        struct pollfd p[2] = {{socket, static_cast<short>(kind == 1 ? POLLIN : POLLOUT), 0},
                              {galvServiceEndWakeFd(), POLLIN, 0}};
        // poll counts in milliseconds: 5 seconds become 5000, and a remainder below 1000
        // microseconds is lost.
        int rc = poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(seconds * 1000 + microseconds / 1000));
        if (rc < 0 && errno == EINTR) {
            trace(4105, "galvSocketReady -- EINTR", __LINE__);
            continue;
        }
        // Tested before rc, so a stop wins even when the socket is ready.
        if (gnStopLauncher == 1 && gnStopSocThreadsNow == 1) {
            errno = ECANCELED;
            return -1;
        }
        // No events on the socket means that only the wake descriptor fired. An error or hang-up
        // does show in revents, so a broken socket is returned as ready and the next send or
        // receive reports the error.
        if (rc > 0 && p[0].revents == 0) {
            galvDrainStopWake(); // woken but not stopping: a reset test run
            continue;
        }
        return rc;
    }
}

// The environment is read once, at the first call, and later changes have no effect. A value of 60
// gives 60 seconds; 10, 301 or text that is not a number gives 5.
extern "C" int galvSendTimeout(void) {
    static int timeout = [] {
        const char *value = getenv("TIMEOUT_SLOWNET");
        if (!value) return 5;
        int n = atoi(value);
        return (n >= 30 && n <= 300) ? n : 5;
    }();
    return timeout;
}

// Returns 0 once every byte has been handed to the kernel and -1 otherwise. After a -1 part of the
// packet may already be out, so the stream cannot be continued with another packet. The time-out
// covers each wait, not the whole transfer, so a slow client that keeps reading is not cut off.
extern "C" int Send_Packet(int socket, const void *buffer, size_t length, int flags, int tag) {
    const char *p = static_cast<const char *>(buffer);
    int timeout = galvSendTimeout();
    while (length > 0) {
        int ready = galvSocketReady(socket, 2, timeout, 0);
        if (ready <= 0) {
            char text[100];
            snprintf(text, sizeof text, "err=%d socket=%d ret=%d timeout=%d", errno, socket, ready, timeout);
            trace(4105, text, __LINE__);
            return -1;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the SIGPIPE sent
        // otherwise ends the process by default.
        ssize_t sent = send(socket, p, length, flags | MSG_NOSIGNAL);
        if (sent < 0) {
            // Nothing was sent in these cases, so the loop waits again with the same position and
            // length.
            if (errno == EAGAIN || errno == EINTR) continue;
            char text[60];
            snprintf(text, sizeof text, "ERR = %d Line=%d", errno, tag);
            trace(4105, text, __LINE__);
            return -1;
        }
        // If send takes 600 of 1000 bytes, 400 remain and the next round starts 600 bytes further
        // on.
        length -= static_cast<size_t>(sent);
        p += sent;
        if (length > 0) {
            char text[100];
            snprintf(text, sizeof text, "SENDMORE = %d size=%d sock=%d Line=%d", static_cast<int>(sent),
                     static_cast<int>(length), socket, tag);
            trace(1128, text, __LINE__);
        }
    }
    return 0;
}
