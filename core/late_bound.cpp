/*
 * Defines the hook pointers, null until their owners register a target.
 */
#include "core/late_bound.h"

extern "C" {

RunLogProc lpfnRunLogMsg = nullptr;
PendingLookupProc lpfnFindPendingThreadByName = nullptr;
LvxMapStatusProc lpfnMapStatusProc = nullptr;
MapStatusRecord *lpMapStatusRecord = nullptr;

}  // extern "C"
