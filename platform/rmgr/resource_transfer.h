// Data transfer for adapters the resource manager serves: the adapter's card text names a file;
// a get reads it whole into the adapter's input stream, a put writes the output stream to it.
#ifndef LVX_PLATFORM_RMGR_RESOURCE_TRANSFER_H
#define LVX_PLATFORM_RMGR_RESOURCE_TRANSFER_H

#include <cstdint>

namespace rmgr {

// Keep byte on return: bit 0 = a transaction stays open (never: each transfer is complete),
// bit 1 = (get) all the data was delivered at once. A keep byte of 3 on entry asks for the
// commit/rollback of a kept transaction, which has nothing left to do.
// -> bytes moved (>= 0), negative on failure with the text in RMGetLastError.
int32_t transferResource(void* adapterObject, uint8_t* keep, bool get);

}  // namespace rmgr

#endif
