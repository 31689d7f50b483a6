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
// Inserts copy into the name-ordered list by the name of the watch's first trigger input; copy, or
// null when refused (a second run for the same file). Caller holds the watch's csPending.
THREADPARAM *LinkPendingThreadByName(THREADPARAM *copy, uint32_t watch);
// Without insert: 1 with *out = the request whose card holds name. With insert: 1 when *out was
// inserted. Caller holds the watch's csPending.
int FindPendingThreadByName(THREADPARAM **out, const char *name, uint32_t watch, uint16_t card, int insert);
// Takes tp off the watch's list (the caller frees it); 1. Caller holds the watch's csPending.
int UnlinkPendingThread(THREADPARAM *tp, uint32_t watch);

#ifdef __cplusplus
}
#endif
