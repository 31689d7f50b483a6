// End of a card and end of a burst: progress, gathering of memory cards, hand-over of adapter
// output, scope clean-up and the reset of every card for the next burst.
#pragma once

#include <stdint.h>

#include "cardio/io_state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t galvEndCard(void *state, int32_t handle, uint32_t bytes, int32_t burst, uint16_t status);
int32_t galvEndBurst(void *state, uint16_t status, int16_t restart);

#ifdef __cplusplus
}
#endif
