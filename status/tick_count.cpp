/*
 * Builds a millisecond count from the wall clock, keeping the low 32 bits.
 */
#include "status/tick_count.h"

#include <sys/time.h>

extern "C" uint32_t GetTickCount(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}
