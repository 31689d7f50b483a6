/*
 * Holds the map-run procedure pointers, null until something sets them.
 */
#include "core/run_request.h"

extern "C" {

RunMapLookupFn lpfnRunMapTableFn = nullptr;
RunMapReleaseFn lpfnDecUsageRunMapTableFn = nullptr;
RunMapEntryFn lpfnRunMapEntry = nullptr;

}  // extern "C"
