// The programmatic run interface: map sets loaded once (from a file or an in-memory image) and run
// many times with card data in memory, engine instances of a set, command handles that keep a
// map loaded between RunMap requests, and the status procedure of these runs. Every run goes
// through CallRunMap, which builds a one-map request for RunAllMaps. Public declarations:
// include/lvx/map_host.h.
#pragma once

#include <stdint.h>

#include <lvx/map_host.h>

#include "cardio/io_state.h"
#include "core/run_request.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the status procedure of one run remembers between its calls.
typedef struct PapiRunState {
  IoState io;               // a context that PAPIStatusProc answers 1 for (no run behind it)
  uint32_t dwLastReported;  // last object count reported, 0 at the start of a burst
  int32_t dwLastPhase;      // last phase reported (1 input, 0 output), -1 none
  uint32_t dwBurst;         // the I/O state's burst count when it was last seen
} PapiRunState;

struct MapInstance {
  MapRecord *pMapRecord;    // the set's record
  void *pEngineInstance;    // GetInstance
  PapiRunState state;       // the instance's state area
};

// The bookkeeping of this interface, under gmtInitPAPI.
extern int cntInitPAPI;
extern int bDidInitAPI;
extern int bgalvNewInitAPI;
extern CRITICAL_SECTION gmtInitPAPI;
// Set while a debugging or profiled run of the calling thread is set up (read by the run loop).
extern thread_local void *lpGlobalDebugCallBacks;
extern thread_local void *pprofInfo;

// Runs one map through RunAllMaps: with a set's handle, or with an instance (then mapObject, when
// given, is the run's platform map object). Codes: 65535 without handle or instance, 7 for a card
// number the map does not have, 50 and 70 for memory failures, else the run's code.
uint16_t CallRunMap(void *mapObject, MapSetHandle *handle, MapInstance *instance, EXEOPTS *options, CARDINFO *cards,
                    uint16_t cardCount, EchoDescriptor *inputs, EchoDescriptor *outputs, char *message,
                    uint16_t messageSize);

#ifdef __cplusplus
}
#endif
