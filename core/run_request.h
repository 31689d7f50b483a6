// Records of one run request of the map-run driver: the map-set handle a RUN call or a host hands
// to RunMap, and the record of a loaded map it points to (RunArguments and MAPSTORUN are in
// core/map_run_record.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <lvx/cardinfo.h>
#include <lvx/exeopts.h>
#include <lvx/exit_param.h>

#include "core/map_run_record.h"

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;
struct IoState;
struct ValidationPool;

// Cache lookup and release procedures of the cache of loaded maps (run_map_cache.h).
typedef void *(*RunMapLookupFn)(const char *mapPath, uint16_t *cardCount, void *options, CARDINFO **cards,
                                unsigned *index, uint16_t *error);
typedef void (*RunMapReleaseFn)(unsigned index);

// The procedures above, set while the cache is on; null otherwise.
extern RunMapLookupFn lpfnRunMapTableFn;
extern RunMapReleaseFn lpfnDecUsageRunMapTableFn;

// The map-run entry (RunMap) the card layer starts a RUN child through. The map-run driver
// registers it when the library is loaded; null until then.
typedef int (*RunMapEntryFn)(tagExitParamStruct *block);
extern RunMapEntryFn lpfnRunMapEntry;

// The debugging block of a debugging run (RunSwitches.pDebugCallBacks): breakpoints set between
// the load and the run, each entry RUN_BREAKPOINT_SIZE bytes in the engine's form.
enum { RUN_BREAKPOINT_SIZE = 288 };
typedef struct RunDebugBlock {
  uint32_t nBreakPoints;
  const uint8_t *pBreakPoints;
} RunDebugBlock;

// A loaded map: its cards (owned), options, engine map (0 until loaded) and platform map object.
typedef struct MapRecord {
  CARDINFO *pCards;
  EXEOPTS eo;
  void *hEngineMap;
  void *pInstance;
  uint32_t dwInstanceCount;
  void *pMapObject;
  uint32_t dwCardCount;
  uint32_t dwCacheIndex;
  uint32_t dwReserved;
  char szMapPath[GALV_PATH_FIELD];
} MapRecord;

// The map-set handle. The host mode sits where the card layer reads it from RunArguments.pHost
// (HOST_MODE_OFFSET); the words before it are reserved.
typedef struct MapSetHandle {
  MapRecord *pMapRecord;
  struct THREADPARAM *pRequest;
  void *apReserved[4];
  uint32_t dwHostMode;  // 1 = console run; 0 for RUN children and programmatic runs
  uint32_t dwReserved;
  void *pAliasTable;
  const char *pszAliasContext;
  RunMapLookupFn pfnRunMapTable;
  RunMapReleaseFn pfnDecUsageRunMapTable;
  struct IoState *pParentIoState;
  struct ValidationPool *pValidationPool;
  char *pszMapProperty168;
  uint32_t nMapProperty169;
} MapSetHandle;

#ifdef __cplusplus
static_assert(offsetof(MapSetHandle, dwHostMode) == HOST_MODE_OFFSET, "host mode where the card layer reads it");
#endif

#ifdef __cplusplus
}
#endif
