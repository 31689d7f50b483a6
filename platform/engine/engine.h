/* The map engine (libquorcore.so): loads and runs compiled maps through the caller's I/O callback
 * table. Map format and behaviour: platform/engine/README.md. All calls are thread-safe; a loaded
 * map may be run by several threads at once. */
#ifndef LVX_PLATFORM_ENGINE_H
#define LVX_PLATFORM_ENGINE_H

#include <stdint.h>
#include "lvx/cardinfo.h"
#include "lvx/exeopts.h"
#include "lvx/exit_param.h"
#include "lvx/io_callbacks.h"
#include "lvx/map_load_options.h"
#include "lvx/map_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The exit procedure: (IoState, exit code, library text or null for the parser exit, argument
 * text, block) -> 1 success, 0 failure. Codes: 1 EXIT, 2 DDEQUERY, 3 RUN, 4 DBQUERY, 5 DBLOOKUP,
 * 6 GET, 7 PUT, 8 external parser, 9 function library ("name->function"). */
typedef int (*LvxGalvExitProc)(void* ioState, uint16_t code, char* lib, char* arg, tagExitParamStruct* block);

/* Output pair of a run: with return code 30 a malloc'ed NUL-terminated detail text and its length
 * (the caller frees pData); otherwise {NULL, 0}. Matches MAPSTORUN's pOutput/dwOutputLen pair. */
typedef struct GalvEngineOutput {
  char* pData;
  uint32_t dwLen;
} GalvEngineOutput;

/* A loaded map (opaque). */
typedef struct GalvMap GalvMap;
/* An engine instance of a loaded map (opaque). */
typedef struct GalvInstance GalvInstance;

/* Breakpoint entry of a debugging run: 288 bytes, kept as given. */
#define GALV_BREAKPOINT_SIZE 288

/* Engine return codes beyond the map's own (texts by code in the message bundle). */
#define GALV_RC_OK 0
#define GALV_RC_USER_ABORTED 1
#define GALV_RC_NO_MEMORY 2
#define GALV_RC_OPEN_MAP 3
#define GALV_RC_READ_MAP 4
#define GALV_RC_READ_INPUT 5
#define GALV_RC_BAD_MAP 6
#define GALV_RC_BAD_CARD_NO 7
#define GALV_RC_OPEN_OUTPUT 9
#define GALV_RC_INTERNAL 10
#define GALV_RC_BUILD_OUTPUT 11
#define GALV_RC_OPEN_INPUT 12
#define GALV_RC_OPEN_WORK 13
#define GALV_RC_WRITE 16
#define GALV_RC_FAIL_FUNCTION 30

/* Reads the map; returns a zeroed, free()-able array of *count 8072-byte records, inputs first,
 * and fills *exeopts (1224 bytes) when given. Null with *err set on failure (3 open, 4 read,
 * 6 bad map text, 2 memory). */
CARDINFO* GetCardInfo(const char* mapPath, uint16_t* count, IoCallbackTable* table, EXEOPTS* exeopts,
                      uint16_t* err);

/* Database information of the database card (kind 5) whose text is cardText: a malloc'ed
 * NUL-terminated text (its db= setting, else the card text); null when there is none. */
char* GetDBInfoFromQMC(const char* mapPath, const char* cardText, IoCallbackTable* table);

/* Database information for a database card name while data is exchanged: a malloc'ed copy. */
char* GetDBInfo(const char* cardName);

/* Loads the map (read once through the table); keeps the path and both procedures, neither the
 * table nor the options. Null with *rc set on failure. */
GalvMap* LoadGalvMap(const char* mapPath, LvxMapStatusProc statusProc, const MapLoadOptions* options,
                     IoCallbackTable* table, LvxGalvExitProc exitProc, uint16_t* rc);

/* Runs a loaded map once on the calling thread. cards null: the map's own cards (count ignored);
 * a count unlike the map's gives 7. workPrefix null: "" (the layer decides memory or files).
 * auditHandle -1: none. options null: the values given at load. Returns the map return code;
 * *out gets the detail of code 30. Re-entrant on one handle. */
uint16_t RunGalvMap(GalvMap* map, CARDINFO* cards, uint16_t count, const char* workPrefix,
                    int32_t auditHandle, IoCallbackTable* table, GalvEngineOutput* out,
                    const MapLoadOptions* options);

/* Why the calling thread's last reading of a map (GetCardInfo, LoadGalvMap, GetDBInfoFromQMC)
 * failed ("line 3: unknown statement frob", "the map cannot be opened", ...) into out (size
 * bytes, always terminated); "" after a reading that succeeded. Returns out. */
char* GetMapLoadError(char* out, uint32_t size);

/* Frees a loaded map (no I/O). Only after every run of it has returned. */
void UnLoadGalvMap(GalvMap* map, IoCallbackTable* table);

/* Load, run and unload on one table; cards, prefix, count and audit handle come from options. */
uint16_t PerformMapping(const char* mapPath, LvxMapStatusProc statusProc, const MapLoadOptions* options,
                        IoCallbackTable* table, LvxGalvExitProc exitProc, GalvEngineOutput* out);

/* An instance of a loaded map; null on failure. */
GalvInstance* GetInstance(GalvMap* map, IoCallbackTable* table);
void FreeInstance(GalvInstance* instance, IoCallbackTable* table);

/* Sets a breakpoint between load and run of a debugging run: more 0 replaces the list with this
 * entry, 1 adds it. Entries are kept and logged; the engine does not stop at them. */
void SetBreakPoint(GalvMap* map, IoCallbackTable* table, const void* entry, int more);

#ifdef __cplusplus
}
#endif

#endif
