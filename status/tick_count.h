// The millisecond clock of the monitor records: wraps at 2^32, compared by unsigned difference.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t GetTickCount(void);

#ifdef __cplusplus
}
#endif
