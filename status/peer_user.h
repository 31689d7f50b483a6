// The local user behind a service connection: SO_PEERCRED for a Unix socket; for TCP the
// kernel's socket table (/proc/net/tcp, /proc/net/tcp6), whose entry for the peer's end of the
// connection names its owner. A peer on another machine has no entry there.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 and *uid when the peer's user is known, 0 when it is not (a remote peer, or no socket table).
int galvPeerUid(int fd, uid_t *uid);

#ifdef __cplusplus
}
#endif
