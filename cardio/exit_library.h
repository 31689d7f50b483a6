// The exit-library table: every (library, function) pair that exit rules and adapters call is
// loaded and resolved once and kept for the life of the process. Callers hold a table index or
// the function's address.
#pragma once

#include <stdint.h>

#include <lvx/exit_param.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { EXIT_LIBRARY_FIELD = 260, EXIT_FUNCTION_FIELD = 40 };

typedef struct ExitTableEntry {
  LvxExitFunction pfnExit;
  void *hLibrary;
  uint32_t bSharedHandle;                 // 1: handle taken over from an earlier entry
  char szLibrary[EXIT_LIBRARY_FIELD];     // as the caller passed it; key of the handle search
  char szFunction[EXIT_FUNCTION_FIELD];
} ExitTableEntry;

// Guarded by gmtExit. Entries are never removed while the process runs.
extern ExitTableEntry *pExit;
extern int nExitCnt;

// Empties the table; returns 1.
int InitLibExit(void);
// Index of the entry for (library, function), loading and resolving it on first use; -1 when the
// library cannot be opened, the function is missing, a name does not fit its field or memory is
// short (each with a debug record).
int FindExit(const char *library, const char *function);
// Adds the entry for (library, function); 1 or 0. Runs under gmtExit (inside FindExit).
int AllocExit(const char *library, const char *function);
// The function of FindExit's entry, or null.
LvxExitFunction GetExitFunction(const char *library, const char *function);
// The function of entry `index`, read under gmtExit; null when index is not an entry.
LvxExitFunction ExitFunctionAt(int index);
// Closes the library handle of one entry; 1 when the loader reports success, else 0.
int FreeLibrary(ExitTableEntry *table, int index);
// atexit handler: waits until no map runs, then closes every library the table opened (only the
// entries that opened a handle close it) and empties the table.
void FreeLibExit(void);

#ifdef __cplusplus
}
#endif
