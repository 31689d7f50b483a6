// Shared by the status and monitor fuzz targets: the service tables set up once with two watches,
// and one connection served over a socket pair, the client's bytes written by a second thread in
// pieces whose sizes follow the input's first byte, the replies read and dropped as they come.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace lvxfuzz {

// Serves one connection with routine (StatSockThread, MonitorSockThread) on the bytes after
// data[0]; data[0] seeds the piece sizes (1 to 8 bytes). Returns when the connection ended.
void ServeInPieces(void *(*routine)(void *), const uint8_t *data, size_t size);

} // namespace lvxfuzz
