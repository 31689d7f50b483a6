// The failing card of a failed map run, recorded in the run record before the failure is counted
// so that the status service's failure entry names the card and its adapter return code.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct IoCallbackTable;
struct MAPSTORUN;

// Sets the run's dwActivity to the adapter return code and dwActivityCard to the 1-based number of
// the first card (in card order) whose I/O record holds a negative adapter return code; both 0
// when there is none. Touches only the calling worker's run; takes no lock. Returns 1.
int PMIOtoLPTP(struct IoCallbackTable *io, struct MAPSTORUN *run);

#ifdef __cplusplus
}
#endif
