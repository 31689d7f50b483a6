// Fuzz target: the status service's request handling. The input (after a first byte that seeds
// how the bytes are split) is what a client sends on one status connection before it closes its
// sending side; requests of every type, lengths and bodies arrive in pieces of 1 to 8 bytes.
#include <stddef.h>
#include <stdint.h>

#include "status/status_notifications.h"
#include "status/status_protocol.h"
#include "tests/fuzz/service_frame_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lvxfuzz::ServeInPieces(StatSockThread, data, size);
    // The connection's client record is released when it ends.
    for (int i = 0; i < nNumPTIs; ++i)
        if (pti[i].nClientId != -1) __builtin_trap();
    return 0;
}
