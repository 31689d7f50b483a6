// Activity state and callee name of a run around adapter and exit calls, and the report of a
// failed call to the status service.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MAPSTORUN;

// kind: 1 input side, 2 output side, 3 RUN, 4 DBQUERY, 5 DBLOOKUP, 0 none.
// origin: 1 rule exit (or commit/rollback through an exit), 2 card data transfer.
// when: 1 before the call, 2 after it. reserved is unused. name may be null.
void ReportAdapterEvent(int kind, int origin, int when, int reserved, uint16_t adapter, int32_t rc,
                        const char *name, struct MAPSTORUN *run);

// The name under which a call is shown: base name without its extension, at most `size - 1`
// characters ("/a.b/child" and "/maps/sub/child.qmc" both give "child").
void galvCalleeName(const char *name, char *out, int size);

#ifdef __cplusplus
}
#endif
