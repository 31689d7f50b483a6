// Client of the directory-monitor program qdirmon (<home>/bin/qdirmon): started with two pipes, it
// is sent the scan delay and the directories, asked for the next changed directory, and stopped.
// Only the main thread calls these.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { GALV_DIRMON_START = 0, GALV_DIRMON_QUERY = 1, GALV_DIRMON_STOP = 2 };

extern int gfdToMon[2];   // launcher writes [1]; the child reads [0] as its standard input
extern int gfdFromMon[2]; // the child writes [1] as its standard output; launcher reads [0]

// Start (count directory names in the array *dirs, e.g. tCnt and &pchangeHandle), query, stop.
// Start and query return the index of the next changed directory, or -1; stop returns 0; any other
// command -1.
int getChangedDir(int command, int count, char ***dirs);

// Heap copy of dir when it exists, else null (the caller frees the copy).
char *dirMonitorCheck(const char *dir);

#ifdef __cplusplus
}
#endif
