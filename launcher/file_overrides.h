// File overrides of a launcher run: the watch's card settings, the arrived files' names or the
// run's commands, run slots, backup paths, masked alias copies, echo entries and card kinds.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;

// Turns the run's copy of the map's cards into the run's actual cards; 1 done, 0 failed (run slots,
// an echo entry, a database override or an adapter text could not be made, a path does not fit
// its field or a trigger's wildcard text is refused).
int DoFileOverrides(struct THREADPARAM *run);

#ifdef __cplusplus
}
#endif
