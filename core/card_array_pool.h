// Card arrays of run requests (THREADIO, one per card) from slabs that every thread shares.
// A burst of arrivals queues thousands of requests at once; from the allocator each array would
// grow the arriving thread's heap a page at a time, one system call per queued run. A slab holds
// tens of arrays of one card count and comes and goes in one mapping.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct THREADIO;

// A zeroed array of count entries, or null when memory is short.
struct THREADIO *TakeCardArray(size_t count);
// Gives back an array of TakeCardArray (null is ignored); any thread may give back any array.
void GiveBackCardArray(struct THREADIO *array);

#ifdef __cplusplus
}
#endif
