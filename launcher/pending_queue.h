// Per-watch queue of run requests waiting to start: requests still missing inputs and ready
// requests waiting for their time slot or a free worker. The lists own heap copies.
#pragma once

#include <stdint.h>

#include "core/thread_param.h"

#ifdef __cplusplus
extern "C" {
#endif

// Puts a heap copy of tp on the watch's list and returns it, or null when it cannot be copied or
// is refused. tp is released either way: its card arrays are freed, the block too when bHeap is set.
THREADPARAM *LinkPendingThread(THREADPARAM *tp, uint32_t watch);
// The two steps of LinkPendingThread, for a caller that must decide under the watch's csPending
// whether an arrival joins a listed request or is listed itself. MakePendingCopy, without the lock:
// the heap copy of tp, marked pending, or null when memory is short (tp is released either way).
THREADPARAM *MakePendingCopy(THREADPARAM *tp);
// With the watch's csPending held: links a copy from MakePendingCopy; the copy, or null when it is
// refused (a second run for the same file), and then released.
THREADPARAM *LinkPendingCopy(THREADPARAM *copy, uint32_t watch);
// Inserts copy into the name-ordered list by the name of the watch's first trigger input; copy, or
// null when refused (a second run for the same file). Caller holds the watch's csPending.
THREADPARAM *LinkPendingThreadByName(THREADPARAM *copy, uint32_t watch);
// Without insert: 1 with *out = the request whose card holds name. With insert: 1 when *out was
// inserted. Caller holds the watch's csPending.
int FindPendingThreadByName(THREADPARAM **out, const char *name, uint32_t watch, uint16_t card, int insert);
// Takes tp off the watch's list (the caller frees it); 1. Caller holds the watch's csPending.
int UnlinkPendingThread(THREADPARAM *tp, uint32_t watch);

// The arrival index: beside the arrival-ordered list each watch keeps, per input card, its queued
// requests by the name or key they wait for or already hold, so that an arriving file finds the
// request it joins without walking the list. All of these are called with the watch's csPending held.
//
// What a file arriving for card can be: 0 no queued request takes it (certain); 1 *out is the only
// request that can; -1 undecided (more than one candidate, or a request that takes any file), walk.
int LookupPendingArrival(THREADPARAM **out, uint32_t watch, int card, const char *name, int trigger,
                         const char *text, uint32_t length);
// tp was handed to a caller that changes its cards in place; it is indexed anew at the next lookup.
void NotePendingTaken(THREADPARAM *tp, uint32_t watch);
// Cards of the watch's queued requests were changed in place; the index is rebuilt at the next lookup.
void NotePendingChanged(uint32_t watch);

#ifdef __cplusplus
}
#endif
