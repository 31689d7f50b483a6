#include "core/late_bound.h"

extern "C" {

RunLogProc lpfnRunLogMsg = nullptr;
PendingLookupProc lpfnFindPendingThreadByName = nullptr;

}  // extern "C"
