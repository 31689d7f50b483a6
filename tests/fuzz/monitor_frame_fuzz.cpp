// Fuzz target: the monitor service's request handling. The input (after a first byte that seeds
// how the bytes are split) is what a client sends on one monitor connection before it closes its
// sending side: 4-byte messages, start-packet requests among them, in pieces of 1 to 8 bytes.
#include <stddef.h>
#include <stdint.h>

#include "status/monitor_protocol.h"
#include "status/service_listeners.h"
#include "tests/fuzz/service_frame_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lvxfuzz::ServeInPieces(MonitorSockThread, data, size);
    // The connection is unregistered when it ends.
    for (int i = 0; i < nMonSockCount; ++i)
        if (pmonSock[i] != -1) __builtin_trap();
    return 0;
}
