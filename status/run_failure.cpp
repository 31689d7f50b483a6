/*
 * Searches a run's cards in order for the first negative adapter return code and stores that code
 * and the card's number in the run record.
 */
#include "status/run_failure.h"

#include <stdint.h>

#include "cardio/audit_log.h"
#include "cardio/io_callbacks.h"
#include "cardio/io_state.h"
#include "core/map_run_record.h"

extern "C" int PMIOtoLPTP(IoCallbackTable *io, MAPSTORUN *run) {
  if (run == nullptr) return 1;
  run->dwActivity = 0;
  run->dwActivityCard = 0;
  IoState *state = io != nullptr ? static_cast<IoState *>(io->pIoState) : nullptr;
  if (state == nullptr || state->pCardIo == nullptr) return 1;
  const uint16_t cards = RunCardCount(run);
  for (uint16_t card = 0; card < cards; ++card) {
    const int index = FindIOindex(io, card);
    // An index of 0 or one outside the I/O table counts as no record, and the search goes on.
    if (index <= 0 || index >= state->wIoCount) continue;
    const int32_t rc = state->pCardIo[index].lAdptRc;
    if (rc < 0) {
      run->dwActivityCard = static_cast<uint32_t>(card) + 1u;
      run->dwActivity = static_cast<uint32_t>(rc);
      break;
    }
  }
  return 1;
}
