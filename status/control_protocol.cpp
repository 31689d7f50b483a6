/*
 * Serves control connections, one thread each: a loop waits for a four-byte command word, reads
 * whatever body that command has, and answers on the same socket. The peer's user is looked up
 * once, before the loop, and decides whether commands that change something are obeyed or answered
 * with zeros; reading commands are open to every peer. Body readers return false when the stream
 * position is lost or a receive failed, which ends the connection, and true once the whole frame
 * is consumed, even if it was refused. Stop, pause and resume only set shared flags and wake or
 * resume threads. Open sockets are also kept in a locked table, through which updates are sent to
 * the other clients.
 */
#include "status/control_protocol.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cardio/io_callbacks.h"
#include "core/launcher_globals.h"
#include "core/launcher_locks.h"
#include "core/launcher_settings.h"
#include "core/suspended_threads.h"
#include "core/system_file.h"
#include "core/trace_log.h"
#include "core/watch_table.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/stop_wake.h"
#include "runtime/thread_data.h"
#include "status/connection_io.h"
#include "status/peer_user.h"
#include "status/service_listeners.h"
#include "core/status_record.h"
#include "status/wire_fields.h"

using wire::putU32;
using wire::putU16;
using wire::getU32;
using wire::getU16;

namespace {

// Every wait for more bytes of a frame, and each idle round, is bounded by this.
constexpr long kWaitSeconds = 5;
// A set-logging frame of the wrong length is skipped up to this size; beyond it the frame
// boundary cannot be trusted and the connection ends.
constexpr uint32_t kMaxSkippedFrame = 4096;
constexpr size_t kNameField = sizeof(((MAPADAPTERTRACE *)nullptr)->szTraceFile);

// Ties the record size in the header to the struct: 268 - 4 - 1 - 1 leaves 262 bytes for the name,
// so a change to szTraceFile fails to build instead of shifting the fields on the wire.
static_assert(GALV_CTRL_TRACE_RECORD == 4 + 1 + 1 + kNameField, "wire form of MAPADAPTERTRACE");

void trace(int id, const char *detail, int line) { CVLogMsg(id, detail, -1, __FILE__, line); }

void note(int line, int err, const char *text) { fnDoDebug(__FILE__, line, err, text, nullptr, 1); }

// Clamps the watch count to GALV_MAX_WATCHES, so that an index below the result stays within that
// limit when it is used on ttr.
uint32_t loadedWatches() { return se.dwCount < uint32_t(GALV_MAX_WATCHES) ? se.dwCount : uint32_t(GALV_MAX_WATCHES); }

// Receives exactly n bytes, each wait bounded; false when the connection must end, logging why
// a failed receive ended it.
bool receive(int fd, void *buffer, size_t n, int line) {
    int err;
    // err is set only for WaitFailed and RecvFailed, and only those two cases read it.
    ReadResult rx = ReadExact(fd, buffer, n, kWaitSeconds, &err);
    char text[64];
    switch (rx) {
    case ReadResult::Ok: return true;
    case ReadResult::Closed:
        snprintf(text, sizeof text, "no status-sock %d", fd);
        trace(2135, text, line);
        break;
    case ReadResult::WaitFailed:
    case ReadResult::RecvFailed:
        snprintf(text, sizeof text, "%d", err);
        trace(4105, text, line);
        break;
    case ReadResult::TimedOut:
        snprintf(text, sizeof text, "err=%d socket=%d ret=%d", ETIMEDOUT, fd, 0);
        trace(4105, text, line);
        break;
    // The bytes did arrive, but the threads are stopping, so the connection ends without a trace
    // and the command is not carried out.
    case ReadResult::Stopped: break;
    }
    return false;
}

// The length word that follows a command word.
bool receiveLength(int fd, uint32_t *length, int line) {
    uint8_t word[4];
    if (!receive(fd, word, sizeof word, line)) return false;
    *length = getU32(word);
    return true;
}

// Replies go through Send_Packet: its bounded wait and partial-send loop also carry a trace
// table larger than the socket's send buffer.
void reply(int fd, const void *buffer, size_t length, int line) {
    Send_Packet(fd, buffer, length, MSG_NOSIGNAL, line);
}

// The answer to a command that was refused or could not be carried out. Commands that echo their
// own word on success cannot be confused with it, because command codes start at 1.
void replyZeros(int fd, int line) {
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    reply(fd, zeros, sizeof zeros, line);
}

// The suspended flag is tested and the thread resumed under one lock. Callers clear
// gnPauseLauncher first, so that main does not wake while the pause is still requested.
void resumeMainIfSuspended() {
    EnterCriticalSection(&gmtThreadResume);
    if (gbMainIsSuspended == 1) ResumeThread(tidMain);
    LeaveCriticalSection(&gmtThreadResume);
}

// Decodes one wire record; false when its file name may not be stored.
bool decodeTraceRecord(const uint8_t *at, MAPADAPTERTRACE *out) {
    // Clears the whole struct first, so that bytes the wire form does not carry are zero when the
    // record is copied into ttr.
    memset(out, 0, sizeof *out);
    out->dwWatch = getU32(at);
    out->bTraceMode = at[4];
    out->bAppendMode = at[5];
    memcpy(out->szTraceFile, at + 6, kNameField);
    // The peer need not have sent a terminator. It is forced in before the trim, which relies on
    // strlen, and leaves at most 261 characters of name.
    out->szTraceFile[kNameField - 1] = '\0';
    removeStartEndSpaces(out->szTraceFile);
    return galvTraceFileNameAllowed(out->szTraceFile) != 0;
}

// Mirrors decodeTraceRecord: watch at offset 0, the two modes at 4 and 5, the name from 6. The
// last name byte is always written as zero, whatever the stored field holds.
void encodeTraceRecord(uint8_t *at, const MAPADAPTERTRACE &m) {
    putU32(at, m.dwWatch);
    at[4] = m.bTraceMode;
    at[5] = m.bAppendMode;
    memcpy(at + 6, m.szTraceFile, kNameField);
    at[6 + kNameField - 1] = '\0';
}

// The commands' bodies. Each returns false when the connection must end.

// Who may change the launcher: its own user and root. A peer whose user cannot be found is
// served only when the control service was opened beyond the loopback on purpose.
struct Peer {
    bool mayChange;
    bool known;
    uid_t uid;
};

// Compares with the effective user of this process. When the lookup fails, uid stays 0 but known
// is false, so that 0 is not taken for root.
Peer identifyPeer(int fd) {
    Peer p{false, false, 0};
    p.known = galvPeerUid(fd, &p.uid) != 0;
    if (p.known)
        p.mayChange = p.uid == geteuid() || p.uid == 0;
    else
        p.mayChange = !galvControlOnLoopback();
    return p;
}

// Only writes the trace; the caller still has to send the zero reply.
void traceRefused(int fd, uint32_t command, const Peer &peer, int line) {
    char text[96];
    if (peer.known)
        snprintf(text, sizeof text, "command %u from user %u on socket %d", command, static_cast<unsigned>(peer.uid), fd);
    else
        snprintf(text, sizeof text, "command %u from an unknown user on socket %d", command, fd);
    trace(4133, text, line);
}

// The file a watch's adapter trace goes to: the name under the directory of the watch's map.
std::string traceFilePath(uint32_t watch, const char *name) {
    const EVENT_TRIGGER *w = GetWatchEvent(watch);
    // strnlen bounds the copy to the field, in case the map name fills it without a terminator.
    std::string map = w != nullptr ? std::string(w->szMapFile, strnlen(w->szMapFile, sizeof w->szMapFile)) : "";
    size_t slash = map.rfind('/');
    std::string dir = slash == std::string::npos ? "" : map.substr(0, slash + 1);
    // A relative or missing directory is placed under the home directory. With home "/opt/galv"
    // and name "t.txt", map "maps/a.map" gives "/opt/galv/maps/t.txt", and a map without a slash
    // gives "/opt/galv//"-style joining with an empty directory, which names the same place as
    // "/opt/galv/t.txt".
    if (dir.empty() || dir[0] != '/') dir = std::string(gszGalvHomeDir) + "/" + dir;
    return dir + name;
}

// A trace setting may not name a file that the trace would overwrite or follow.
bool traceFileUsable(const MAPADAPTERTRACE &m) {
    // Only mode 3 with a name given is checked against the file system; other settings pass as
    // they are.
    if (m.bTraceMode != 3 || m.szTraceFile[0] == '\0') return true;
    std::string path = traceFilePath(m.dwWatch, m.szTraceFile);
    int check = CheckMapAdapterTraceFile(path.c_str());
    if (check == MAT_FILE_OK) return true;
    std::string text = "adapter trace file " + path + " " + MapAdapterTraceCheckText(check);
    trace(4129, text.c_str(), __LINE__);
    note(__LINE__, 0, ("Error- ControlSockThread(): Refused: " + text).c_str());
    return false;
}

// Handles a whole set-trace frame. The length counts the command and length words too, so with 2
// watches loaded the longest frame is 12 + 2 x 268 = 548 bytes, of which 540 are still to be read
// here. The watch count is taken once, so that the length check, the file check and the store all
// use the same limit.
bool setTraceSettings(int fd, const Peer &peer) {
    uint32_t length;
    if (!receiveLength(fd, &length, __LINE__)) return false;
    uint64_t watches = loadedWatches();
    uint64_t most = 12 + uint64_t(GALV_CTRL_TRACE_RECORD) * watches;
    if (length < 12 || length > most) {
        char text[64];
        snprintf(text, sizeof text, "%u vs %llu", length, static_cast<unsigned long long>(most));
        trace(4124, text, __LINE__);
        replyZeros(fd, __LINE__);
        // The body is still unread, and its bytes would be taken for commands, so the connection
        // ends.
        return false;
    }
    size_t body = length - 8;
    uint8_t *buffer = static_cast<uint8_t *>(malloc(body));
    if (!buffer) {
        trace(4123, "control port", __LINE__);
        replyZeros(fd, __LINE__);
        return false;
    }
    if (!receive(fd, buffer, body, __LINE__)) {
        free(buffer);
        return false;
    }
    if (!peer.mayChange) {
        // The whole frame is read, so that the next command starts where the client thinks.
        traceRefused(fd, GALV_CTRL_SET_TRACE, peer, __LINE__);
        replyZeros(fd, __LINE__);
        free(buffer);
        return true;
    }
    uint64_t count = getU32(buffer);
    // The count comes from the peer and is checked against the bytes really received before any
    // record is touched. It is widened to 64 bits so that the product cannot wrap. A count smaller
    // than the body allows is accepted, and the surplus bytes are ignored.
    if (4 + uint64_t(GALV_CTRL_TRACE_RECORD) * count > body) {
        replyZeros(fd, __LINE__);
        free(buffer);
        return true;
    }
    // All records are checked before any is stored, so a refused frame changes nothing.
    MAPADAPTERTRACE *records = static_cast<MAPADAPTERTRACE *>(calloc(count ? count : 1, sizeof(MAPADAPTERTRACE)));
    if (!records) {
        trace(4123, "control port", __LINE__);
        replyZeros(fd, __LINE__);
        free(buffer);
        return true;
    }
    bool allowed = true;
    for (uint64_t k = 0; k < count && allowed; ++k)
        allowed = decodeTraceRecord(buffer + 4 + k * GALV_CTRL_TRACE_RECORD, &records[k]);
    if (!allowed) {
        note(__LINE__, 0, "Error- ControlSockThread(): Adapter Trace File Must Be A Plain File Name.");
        replyZeros(fd, __LINE__);
    } else {
        for (uint64_t k = 0; k < count && allowed; ++k)
            if (records[k].dwWatch < watches) allowed = traceFileUsable(records[k]);
        if (!allowed) {
            replyZeros(fd, __LINE__);
        } else {
            for (uint64_t k = 0; k < count; ++k)
                if (records[k].dwWatch < watches) ttr[records[k].dwWatch].mat = records[k];
            uint8_t echo[4];
            putU32(echo, GALV_CTRL_SET_TRACE);
            reply(fd, echo, sizeof echo, __LINE__);
        }
    }
    free(records);
    free(buffer);
    return true;
}

// Replies with the command, the total length, the count and then one record per loaded watch, in
// the layout that setTraceSettings accepts, so a client can edit the reply and send it back under
// the other command word.
void getTraceSettings(int fd) {
    uint32_t watches = loadedWatches();
    size_t length = 12 + size_t(GALV_CTRL_TRACE_RECORD) * watches;
    uint8_t *buffer = static_cast<uint8_t *>(calloc(1, length));
    if (!buffer) {
        trace(4123, "control port", __LINE__);
        replyZeros(fd, __LINE__);
        return;
    }
    putU32(buffer, GALV_CTRL_GET_TRACE);
    putU32(buffer + 4, static_cast<uint32_t>(length));
    putU32(buffer + 8, watches);
    for (uint32_t i = 0; i < watches; ++i) {
        MAPADAPTERTRACE m = ttr[i].mat;
        encodeTraceRecord(buffer + 12 + size_t(i) * GALV_CTRL_TRACE_RECORD, m);
    }
    reply(fd, buffer, length, __LINE__);
    free(buffer);
}

// Replaces the three logging switches together. The 12-byte body holds three 16-bit switches; its
// last 6 bytes are read but not used.
bool setLogging(int fd, const Peer &peer) {
    uint32_t length;
    if (!receiveLength(fd, &length, __LINE__)) return false;
    if (length != GALV_CTRL_LOGGING_FRAME) {
        char text[48];
        snprintf(text, sizeof text, "%d vs %d", static_cast<int>(length), GALV_CTRL_LOGGING_FRAME);
        trace(4124, text, __LINE__);
        replyZeros(fd, __LINE__);
        // The rest of the frame is read and dropped, so that it is not taken for commands.
        if (length < 8 || length > kMaxSkippedFrame) return false;
        uint8_t scratch[kMaxSkippedFrame];
        // The 8 bytes of command and length are already consumed: a length of 30 leaves 22 to
        // skip, and a length of 8 leaves none. The connection then goes on with the next command.
        return receive(fd, scratch, length - 8, __LINE__);
    }
    uint8_t body[GALV_CTRL_LOGGING_FRAME - 8];
    if (!receive(fd, body, sizeof body, __LINE__)) return false;
    if (!peer.mayChange) {
        traceRefused(fd, GALV_CTRL_SET_LOGGING, peer, __LINE__);
        replyZeros(fd, __LINE__);
        return true;
    }
    uint16_t oldFlags[3], newFlags[3];
    memcpy(oldFlags, loggingFlags, sizeof oldFlags);
    for (int c = 0; c < 3; ++c) newFlags[c] = getU16(body + 2 * c);
    uint8_t echo[4];
    putU32(echo, GALV_CTRL_SET_LOGGING);
    reply(fd, echo, sizeof echo, __LINE__);
    // Once while the old switches are in force (a switch going off is still logged), once after.
    LogLoggingFlags(oldFlags, newFlags);
    memcpy(loggingFlags, newFlags, sizeof newFlags);
    LogLoggingFlags(oldFlags, newFlags);
    return true;
}

void getLogging(int fd) {
    // Zero-filled, because the switches end at offset 14 and the last 6 bytes of the frame are
    // sent as they are.
    uint8_t *buffer = static_cast<uint8_t *>(calloc(1, GALV_CTRL_LOGGING_FRAME));
    if (!buffer) {
        trace(4123, "control port - logging flags", __LINE__);
        replyZeros(fd, __LINE__);
        return;
    }
    putU32(buffer, GALV_CTRL_GET_LOGGING);
    putU32(buffer + 4, GALV_CTRL_LOGGING_FRAME);
    for (int c = 0; c < 3; ++c) putU16(buffer + 8 + 2 * c, loggingFlags[c]);
    reply(fd, buffer, GALV_CTRL_LOGGING_FRAME, __LINE__);
    free(buffer);
}

void serveControl(int fd) {
    const Peer peer = identifyPeer(fd);
    int misses = 0;
    // A connection that sends nothing for the idle time-out ends: idle connections would
    // otherwise hold the service's connection slots for good.
    const auto idleLimit = std::chrono::seconds(gnControlIdleTimeout);
    auto lastRequest = std::chrono::steady_clock::now();
    for (;;) {
        const auto idle = std::chrono::steady_clock::now() - lastRequest;
        if (idle >= idleLimit) {
            char text[80];
            snprintf(text, sizeof text, "control: socket %d sent nothing for %d s; closed", fd, gnControlIdleTimeout);
            trace(4105, text, __LINE__);
            return;
        }
        // Rounded up, so that the wait is at least 1 second while any idle time is left. With a
        // limit of 60 s and 57.4 s gone, 2.6 s becomes a 3 s round; with more left, rounds are
        // capped at kWaitSeconds.
        const long left = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(idleLimit - idle).count());
        IdleWait wait = WaitForRequest(fd, left < kWaitSeconds ? left : kWaitSeconds, &misses, __FILE__, __LINE__);
        if (wait == IdleWait::End) return;
        if (wait == IdleWait::Again) continue;
        // The idle clock restarts as soon as a request is waiting, before its command is read or
        // known to be valid.
        lastRequest = std::chrono::steady_clock::now();
        uint8_t word[4];
        if (!receive(fd, word, sizeof word, __LINE__)) return;
        uint32_t command = getU32(word);
        // The word is also traced in host byte order, which shows up a client that does not send
        // big-endian: on a little-endian host, a correct command 4 is traced as "4 (67108864)".
        uint32_t raw;
        memcpy(&raw, word, sizeof raw);
        char text[64];
        snprintf(text, sizeof text, "control command %d (%d)", static_cast<int>(command), static_cast<int>(raw));
        trace(2136, text, __LINE__);
        switch (command) {
        case GALV_CTRL_STOP:
        case GALV_CTRL_PAUSE:
        case GALV_CTRL_RESUME:
            if (!peer.mayChange) {
                traceRefused(fd, command, peer, __LINE__);
                replyZeros(fd, __LINE__);
                break;
            }
            // Acknowledged before it acts: a stop must still reach the client.
            reply(fd, word, sizeof word, __LINE__);
            // Command codes are one above the handler's kinds: stop 1 becomes 0, pause 2 becomes
            // 1, resume 3 becomes 2.
            ServiceHandler(static_cast<int>(command) - 1);
            break;
        case GALV_CTRL_STATE: {
            uint8_t state[4];
            putU32(state, galvStat.dwState);
            reply(fd, state, sizeof state, __LINE__);
            break;
        }
        case GALV_CTRL_SET_TRACE:
            if (!setTraceSettings(fd, peer)) return;
            break;
        case GALV_CTRL_GET_TRACE: getTraceSettings(fd); break;
        case GALV_CTRL_SET_LOGGING:
            if (!setLogging(fd, peer)) return;
            break;
        case GALV_CTRL_GET_LOGGING: getLogging(fd); break;
        default: break; // 9, 10 and unknown commands are not answered
        }
    }
}

} // namespace

// The result of the registration is not used: a connection that got no slot is still served and
// only misses the updates. The socket leaves the table before it is closed, since the system may
// give the same number to a new descriptor at once. EndAdminThread comes last because the stop
// waits for that count.
extern "C" void *ControlSockThread(void *arg) {
    int fd = BeginAdminConnection(arg);
    AddControlSocket(fd);
    TraceConnectionOpened("control", fd, __FILE__, __LINE__);
    serveControl(fd);
    RemoveControlSocket(fd);
    close(fd);
    galvServiceConnectionEnded(GALV_SVC_CONTROL);
    EndAdminThread();
    return nullptr;
}

extern "C" void ServiceHandler(int kind) {
    switch (kind) {
    case GALV_SERVICE_STOP:
        // The flag is set before the wake, so that a woken thread finds it. A pause in force is
        // then lifted, because a suspended main thread could not act on the stop.
        gnStopLauncher = 1;
        galvWakeForStop();
        if (gnPauseLauncher == 1) {
            gnPauseLauncher = 0;
            resumeMainIfSuspended();
        }
        note(__LINE__, 0, "Info- ServiceHandler(): Received Shutdown Command.");
        break;
    case GALV_SERVICE_PAUSE:
        gnPauseLauncher = 1;
        note(__LINE__, 0, "Info- ServiceHandler(): Received Pause Command.");
        break;
    case GALV_SERVICE_RESUME:
        gnPauseLauncher = 0;
        resumeMainIfSuspended();
        note(__LINE__, 0, "Info- ServiceHandler(): Received Resume Command.");
        break;
    default: break;
    }
}

// Does nothing once both stops are requested. The lock covers the table's pointer, count and size
// together, since adding a socket may grow the table.
extern "C" int AddControlSocket(int socket) {
    if (BothStopsRequested()) return 0;
    qpiCriticalSectionEnter(&csCtrlSock);
    SetSocketOptions(socket);
    int added = AddToSocketTable(&pctrlSocks, &nCtrlSockCount, &nCtrlSockMax, socket) == TableAdd::Added;
    qpiCriticalSectionLeave(&csCtrlSock);
    return added;
}

extern "C" int RemoveControlSocket(int socket) {
    if (BothStopsRequested()) return 0;
    qpiCriticalSectionEnter(&csCtrlSock);
    int removed = 0;
    for (int i = 0; pctrlSocks && i < nCtrlSockCount; ++i) {
        if (pctrlSocks[i] == socket) {
            // The slot is marked free with -1 and the count stays, so the other entries keep their
            // places and AddToSocketTable can use the slot again.
            pctrlSocks[i] = -1;
            removed = 1;
            break;
        }
    }
    qpiCriticalSectionLeave(&csCtrlSock);
    return removed;
}

extern "C" int SendControlUpdate(int exceptSocket, const void *buffer, size_t length) {
    if (BothStopsRequested()) return 0;
    qpiCriticalSectionEnter(&csCtrlSock);
    for (int i = 0; pctrlSocks && i < nCtrlSockCount; ++i) {
        int s = pctrlSocks[i];
        // Sent without waiting, because the table's lock is held: one client that does not read
        // would otherwise block the updates to the others as well as every add and remove.
        if (s != -1 && s != exceptSocket) (void)send(s, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    qpiCriticalSectionLeave(&csCtrlSock);
    return 1;
}

// Overwrites whatever settings the loaded watches had. It also gives each entry its own index as
// dwWatch, which getTraceSettings sends out as stored.
extern "C" void InitMapAdapterTraceFlags(void) {
    uint32_t watches = loadedWatches();
    for (uint32_t i = 0; i < watches; ++i) {
        MAPADAPTERTRACE &mat = ttr[i].mat;
        memset(&mat, 0, sizeof mat);
        mat.dwWatch = i;
        mat.bTraceMode = bMapAdapterTraceOff ? 2 : 1;
        mat.bAppendMode = 1;
    }
}

// Finds both ends first, then moves the text once: " ab " gives start 1 and end 3, so 2 bytes move
// to the front. Text of blanks only becomes empty, and null is returned unchanged. The casts are
// needed because isspace is undefined for negative char values. The buffer must be writable.
extern "C" char *removeStartEndSpaces(char *text) {
    if (!text) return text;
    size_t start = 0;
    while (text[start] && isspace(static_cast<unsigned char>(text[start]))) ++start;
    size_t end = strlen(text + start) + start;
    while (end > start && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return text;
}

extern "C" int galvTraceFileNameAllowed(const char *name) {
    if (!name) return 0;
    // ".." is refused anywhere in the name, so "a..b" is turned down as well as "..".
    if (strchr(name, '/') || strstr(name, "..")) return 0;
    return 1;
}
