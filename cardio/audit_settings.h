// Audit log: the MapSettings and DataSettings sections, written after the execution summary.
#pragma once

#include <lvx/io_callbacks.h>

#ifdef __cplusplus
extern "C" {
#endif

// MapSettings section when the map-settings mode asks for it under the map's result. Returns 1.
int DoMapSettings(IoCallbackTable *io);
// DataSettings section (one element per card) when the data-settings mode asks for it. Returns 1.
int DoCardSettings(IoCallbackTable *io);

#ifdef __cplusplus
}
#endif
