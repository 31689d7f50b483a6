/*
 * Loads shared libraries on demand and keeps the resolved functions in one growing array. FindExit
 * searches the array and, on a miss, has AllocExit open the library and append an entry, all under
 * gmtExit; ExitFunctionAt then turns the index into an address. An index stays valid as entries
 * are added, but a pointer into the array does not, since growing may move it. InitLibExit has to
 * run before the first lookup and FreeLibExit after the last.
 */
#include "cardio/exit_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "cardio/run_failure_note.h"
#include "core/launcher_locks.h"
#include "runtime/debug_records.h"
#include "core/status_record.h"

ExitTableEntry *pExit = nullptr;
int nExitCnt = 0;

namespace {

// The last `keep` characters of a name, as the debug records show it.
const char *Tail(const char *name, size_t keep) {
  size_t n = strlen(name);
  return n > keep ? name + (n - keep) : name;
}

void Debug(long line, int err, const char *message, const char *extra) {
  fnDoDebug(__FILE__, line, err, message, extra, GALV_DEBUG_INFO);
}

}  // namespace

extern "C" {

// Resets the table without freeing or closing anything, so it belongs before the first entry is
// made.
int InitLibExit(void) {
  EnterCriticalSection(&gmtExit);
  pExit = nullptr;
  nExitCnt = 0;
  LeaveCriticalSection(&gmtExit);
  return 1;
}

// Expects gmtExit to be held and both names to fit their fields. On success the new entry is the
// last one, which is how FindExit knows its index.
int AllocExit(const char *library, const char *function) {
  errno = 0;
  void *handle = nullptr;
  uint32_t shared = 0;
  // Handles are shared by the library text alone: after (libA, f), a request for (libA, g) reuses
  // the handle with shared set to 1, so one open is matched by one close.
  for (int i = 0; i < nExitCnt; ++i) {
    if (strcmp(pExit[i].szLibrary, library) == 0) {
      handle = pExit[i].hLibrary;
      shared = 1;
      break;
    }
  }
  bool opened = false;
  if (handle == nullptr) {
    handle = dlopen(library, RTLD_LAZY);
    if (handle == nullptr) {
      // dlerror gives its text once and then returns null, so the pointer is kept for both
      // messages below.
      const char *why = dlerror();
      if (why != nullptr) {
        char *copy = strdup(why);
        if (copy == nullptr) {
          Debug(__LINE__, ENOMEM, "AllocExit(); Failure in malloc().", nullptr);
          return 0;
        }
        Debug(__LINE__, 0, "System Error Msg: ", copy);
        free(copy);
      }
      char text[100];
      snprintf(text, sizeof text, "library: %s; unable to open.", Tail(library, 59));
      Debug(__LINE__, 0, text, nullptr);
      NoteRunFailure((std::string("The exit library ") + library + " cannot be loaded: " + (why ? why : "")).c_str());
      return 0;
    }
    opened = true;
  }
  // Clears an older loader error, so that the text read after a failed dlsym belongs to that call.
  dlerror();
  void *symbol = dlsym(handle, function);
  if (symbol == nullptr) {
    const char *why = dlerror();
    NoteRunFailure((std::string("The exit library ") + library + " has no function " + function +
                    (why ? std::string(": ") + why : std::string()))
                       .c_str());
    // The cut to 59 characters makes the longest message 18 + 59 + 19 = 96 characters, within the
    // 100 bytes.
    char text[100];
    snprintf(text, sizeof text, "library function: %s; unable to locate.", Tail(function, 59));
    Debug(__LINE__, 0, text, nullptr);
    // The library stays open without an entry; a later request for the pair tries again.
    return 0;
  }
  ExitTableEntry *grown;
  if (nExitCnt == 0) {
    grown = static_cast<ExitTableEntry *>(calloc(1, sizeof(ExitTableEntry)));
    if (grown == nullptr) {
      Debug(__LINE__, ENOMEM, "AllocExit(); Failure in malloc().", nullptr);
      // Only a handle opened by this call is closed; a shared one still serves the earlier entry.
      if (opened) dlclose(handle);
      return 0;
    }
  } else {
    // On failure realloc leaves the old array alone, and pExit still points to it.
    grown = static_cast<ExitTableEntry *>(realloc(pExit, (size_t)(nExitCnt + 1) * sizeof(ExitTableEntry)));
    if (grown == nullptr) {
      Debug(__LINE__, ENOMEM, "AllocExit(); Failure in re-alloc().", nullptr);
      if (opened) dlclose(handle);
      return 0;
    }
  }
  pExit = grown;
  ExitTableEntry *e = &pExit[nExitCnt];
  memset(e, 0, sizeof *e);
  snprintf(e->szLibrary, sizeof e->szLibrary, "%s", library);
  snprintf(e->szFunction, sizeof e->szFunction, "%s", function);
  e->bSharedHandle = shared;
  e->hLibrary = handle;
  e->pfnExit = reinterpret_cast<LvxExitFunction>(symbol);
  ++nExitCnt;
  return 1;
}

int FindExit(const char *library, const char *function) {
  if (library == nullptr || function == nullptr) return -1;
  // Large enough for the longest names: 259 and 39 characters make at most 349 with the fixed
  // text.
  char text[400];
  // Names are keys of fixed fields; one that does not fit would be cut into another name.
  if (strlen(library) >= EXIT_LIBRARY_FIELD || strlen(function) >= EXIT_FUNCTION_FIELD) {
    snprintf(text, sizeof text, "FindExit(): Name Too Long - Lib: [%s], Func: [%s].", Tail(library, 59),
             Tail(function, 59));
    Debug(__LINE__, ENAMETOOLONG, text, nullptr);
    return -1;
  }
  // Held across search and load, so two threads asking for the same new pair cannot both add it.
  EnterCriticalSection(&gmtExit);
  for (int i = 0; i < nExitCnt; ++i) {
    if (strcmp(pExit[i].szLibrary, library) == 0 && strcmp(pExit[i].szFunction, function) == 0) {
      LeaveCriticalSection(&gmtExit);
      return i;
    }
  }
  snprintf(text, sizeof text, "FindExit(); Calling AllocExit(); Lib: [%s], Func: [%s].", library, function);
  Debug(__LINE__, 0, text, nullptr);
  if (AllocExit(library, function)) {
    // Read before the lock is released; afterwards another thread may have appended its own entry.
    int index = nExitCnt - 1;
    LeaveCriticalSection(&gmtExit);
    return index;
  }
  LeaveCriticalSection(&gmtExit);
  snprintf(text, sizeof text, "FindExit(): Entry Not Created - Lib: [%s], Func: [%s].", library, function);
  Debug(__LINE__, 0, text, nullptr);
  return -1;
}

// An index of -1 gives null, so a failed FindExit can be passed straight in. The lock covers just
// the read, not the later call of the function.
LvxExitFunction ExitFunctionAt(int index) {
  LvxExitFunction fn = nullptr;
  EnterCriticalSection(&gmtExit);
  if (index >= 0 && index < nExitCnt) fn = pExit[index].pfnExit;
  LeaveCriticalSection(&gmtExit);
  return fn;
}

LvxExitFunction GetExitFunction(const char *library, const char *function) {
  return ExitFunctionAt(FindExit(library, function));
}

// There is no check against the entry count, so index must be below it. The handle stays in the
// entry, and closing it twice is up to the caller to avoid.
int FreeLibrary(ExitTableEntry *table, int index) {
  if (table == nullptr || index < 0 || table[index].hLibrary == nullptr) return 0;
  return dlclose(table[index].hLibrary) == 0 ? 1 : 0;
}

void FreeLibExit(void) {
  // Map threads may still be inside an exit function; unloading under them would crash them.
  while (__atomic_load_n(&galvStat.dwMapsRunning, __ATOMIC_ACQUIRE) != 0) {
    // Looks again every 100 ms until the count of running maps is 0.
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  EnterCriticalSection(&gmtExit);
  if (nExitCnt > 0) {
    for (int i = 0; i < nExitCnt; ++i)
      if (pExit[i].bSharedHandle == 0) FreeLibrary(pExit, i);
    free(pExit);
  }
  pExit = nullptr;
  nExitCnt = 0;
  LeaveCriticalSection(&gmtExit);
}

}  // extern "C"
