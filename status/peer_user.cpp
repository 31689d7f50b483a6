#include "status/peer_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

// The table's form of an address: each 32-bit word of it as the kernel holds it, in hex.
void tableAddress(const uint8_t *bytes, size_t n, char *out) {
    for (size_t w = 0; w < n / 4; ++w) {
        uint32_t word;
        memcpy(&word, bytes + 4 * w, 4);
        snprintf(out + 8 * w, 9, "%08X", word);
    }
}

struct Endpoint {
    char address[33];
    unsigned port;
};

// Sets e from a socket address; an IPv4 address mapped into IPv6 also gives its IPv4 form.
bool endpointOf(const sockaddr_storage &a, Endpoint *e, Endpoint *mapped4) {
    mapped4->address[0] = 0;
    if (a.ss_family == AF_INET) {
        const sockaddr_in &v4 = reinterpret_cast<const sockaddr_in &>(a);
        tableAddress(reinterpret_cast<const uint8_t *>(&v4.sin_addr), 4, e->address);
        e->port = ntohs(v4.sin_port);
        return true;
    }
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6 &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
        tableAddress(v6.sin6_addr.s6_addr, 16, e->address);
        e->port = ntohs(v6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            tableAddress(v6.sin6_addr.s6_addr + 12, 4, mapped4->address);
            mapped4->port = e->port;
        }
        return true;
    }
    return false;
}

// The owner of the table entry whose local end is `local` and whose remote end is `remote`.
bool findOwner(const char *table, const Endpoint &local, const Endpoint &remote, uid_t *uid) {
    FILE *f = fopen(table, "re");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    if (fgets(line, sizeof line, f) != nullptr) { // header
        while (fgets(line, sizeof line, f) != nullptr) {
            char la[40], ra[40];
            unsigned lp, rp, state;
            unsigned long owner, inode;
            if (sscanf(line, " %*d: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %lu %*d %lu", la, &lp, ra,
                       &rp, &state, &owner, &inode) != 7)
                continue;
            if (lp != local.port || rp != remote.port || strcasecmp(la, local.address) != 0 ||
                strcasecmp(ra, remote.address) != 0)
                continue;
            // Only a socket some process still has open names its owner: one already closed (its
            // inode 0: FIN_WAIT, TIME_WAIT, an orphan) shows uid 0, which must never pass for root.
            if (inode == 0 || state == 6) continue;
            *uid = static_cast<uid_t>(owner);
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

} // namespace

extern "C" int galvPeerUid(int fd, uid_t *uid) {
    sockaddr_storage peer, self;
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0) return 0;
    if (peer.ss_family == AF_UNIX) {
        struct ucred cred;
        socklen_t cl = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) return 0;
        *uid = cred.uid;
        return 1;
    }
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &sl) != 0) return 0;
    Endpoint peerEnd, peer4, selfEnd, self4;
    if (!endpointOf(peer, &peerEnd, &peer4) || !endpointOf(self, &selfEnd, &self4)) return 0;
    // The peer's socket is an IPv6 one (tcp6), or an IPv4 one (tcp) when its address is mapped.
    if (findOwner("/proc/net/tcp6", peerEnd, selfEnd, uid)) return 1;
    if (peer.ss_family == AF_INET && findOwner("/proc/net/tcp", peerEnd, selfEnd, uid)) return 1;
    if (peer4.address[0] && self4.address[0] && findOwner("/proc/net/tcp", peer4, self4, uid)) return 1;
    return 0;
}
