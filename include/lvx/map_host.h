/* The interface for host programs linked against liblauncher.so: run compiled maps in the host's
 * own process with card data in memory, run map-run command lines with a map kept loaded, read a
 * map's cards without running it, and be called back when an adapter's event source fires.
 *
 * A host calls InitPAPI once before the other functions and ExitPAPI when it is done (the two
 * nest). Map sets: LoadMapSet reads a compiled map from a file or from an image in memory, and
 * RunMapSet runs it any number of times; an instance (LoadMapInstance) gives one thread its own
 * engine instance of the set. Card numbers in echo items are 1-based among the map's inputs, or
 * among its outputs; an output item with card number 0 asks for the audit log in memory.
 * Return codes are the map's (texts: the message buffer of a run); 7 is a card number the map
 * does not have. See examples/map_host.c. */
#ifndef LVX_MAP_HOST_H
#define LVX_MAP_HOST_H

#include <stdint.h>

#include "lvx/cardinfo.h"
#include "lvx/exeopts.h"
#include "lvx/exit_param.h"
#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One card's data. Inputs: the host's data (kept by the host during the run). Outputs: filled by
 * the run, pointing into the descriptor's data block. */
typedef struct EchoItem {
  char* pData;        /* i386 0 */
  uint32_t dwLen;     /* i386 4: bytes */
  uint16_t wCardNo;   /* i386 8 */
  uint16_t wReserved;
} EchoItem;

/* The echo items of a run. For outputs, pData is the whole return data after the run; the host
 * owns it and releases it with FreeEchoData. */
typedef struct EchoDescriptor {
  char* pData;        /* i386 0 */
  EchoItem* pItems;   /* i386 4 */
  uint16_t wCount;    /* i386 8 */
  uint16_t wReserved;
  uint32_t dwReserved;
} EchoDescriptor;

LVX_ASSERT_SIZE(EchoItem, 16);
LVX_ASSERT_OFFSET(EchoItem, dwLen, 8);
LVX_ASSERT_OFFSET(EchoItem, wCardNo, 12);
LVX_ASSERT_SIZE(EchoDescriptor, 24);
LVX_ASSERT_OFFSET(EchoDescriptor, pItems, 8);
LVX_ASSERT_OFFSET(EchoDescriptor, wCount, 16);

/* Opaque: a loaded map set (or command handle) and an engine instance of one. */
typedef struct MapSetHandle MapSetHandle;
typedef struct MapInstance MapInstance;

/* The status procedure of map-set runs: (I/O state or context, unused, engine status record) ->
 * 1 go on, 0 stop. */
typedef int (*PAPIStatusFn)(void* state, const char* unused, uint32_t* status);

/* Host callback of an adapter listener: its id, the adapter name and a copy of the event text
 * that lives until the callback returns. Called on the trigger table's threads. */
typedef void (*AdapterListenerFn)(int id, const char* adapter, const char* text);

/* ---- set-up ---- */
/* 0 ok, 1 trigger table or alias-file failure, 179 set-up failure, or the registry's code. */
int InitPAPI(const char* aliasFile);
void ExitPAPI(void);
/* Reloads the resource-name aliases: 0, or 1 when there is no alias table or the reload failed. */
int RefreshResourceNames(const char* aliasFile);

/* ---- map sets ---- */
/* image and imageSize both non-zero: the compiled map is read from memory (path then only names
 * it). Outputs: the map's options (1224 bytes) and cards (8072 bytes each) with their count, owned
 * by the set until FreeMapSet; *error 65535 for a memory failure, else the engine's code. */
MapSetHandle* LoadMapSet(const char* path, EXEOPTS** options, CARDINFO** cards, uint16_t* count, uint16_t* error,
                         const void* image, uint32_t imageSize);
int FreeMapSet(MapSetHandle* set, EXEOPTS* options);
/* Runs the set once with the given options and cards (the host's array is left unchanged). */
uint16_t RunMapSet(MapSetHandle* set, EXEOPTS* options, CARDINFO* cards, uint16_t count, EchoDescriptor* inputs,
                   EchoDescriptor* outputs, char* message, uint16_t messageSize);
MapInstance* LoadMapInstance(MapSetHandle* set);
/* Also gives the status procedure and the instance's context for it. */
MapInstance* LoadMapInstanceEx(MapSetHandle* set, PAPIStatusFn* statusProc, void** context);
int FreeMapInstance(MapInstance* instance);
/* mapObject: a platform map object of the host's, or null. */
uint16_t RunMapInstance(MapInstance* instance, void* mapObject, EXEOPTS* options, CARDINFO* cards, uint16_t count,
                        EchoDescriptor* inputs, EchoDescriptor* outputs, char* message, uint16_t messageSize);
/* breakpoints: a u32 count followed by that many 288-byte entries. */
uint16_t DebugMapInstance(MapInstance* instance, void* mapObject, EXEOPTS* options, CARDINFO* cards, uint16_t count,
                          EchoDescriptor* inputs, EchoDescriptor* outputs, char* message, uint16_t messageSize,
                          const void* breakpoints);
/* Releases an output descriptor's data block and clears its items. 1. */
int FreeEchoData(EchoDescriptor* outputs);
int PAPIStatusProc(void* state, const char* unused, uint32_t* status);

/* ---- command lines with a map kept loaded ---- */
/* A block's pInData holds a map-run command line (its length in dwInLen, dwSize = sizeof the
 * block); the code comes back in lRC and szMessage, return data in pOutData/dwOutLen (free it). */
int RunMap(tagExitParamStruct* block);
MapSetHandle* InitializeRunMapInstance(const char* path);
void RunMapUsesInstance(tagExitParamStruct* block, MapSetHandle* handle, int use);
int FreeRunMapInstance(MapSetHandle* handle);
void ProfileMap(tagExitParamStruct* block, void* profileInfo);

/* ---- map queries (no run) ---- */
/* *cards and *info must be null on entry; the caller frees the result with free. 1 when read. */
int GetCardIOs(const char* path, CARDINFO** cards, uint16_t* count, EXEOPTS* options, uint16_t* error);
int GetDatabaseInfo(const char* path, const char* card, char** info);

/* ---- adapter listeners (after InitPAPI) ---- */
int InitListeners(void);  /* 0, or -1 */
int ExitListeners(void);  /* 0 */
/* The adapter by name (catalogue name or short name) and its command text; the listener id (1 or
 * more), 0 on failure (also for an adapter the catalogue does not know). */
int RegisterAdapterListener(const char* adapter, const char* command, AdapterListenerFn callback);
/* 0, or -1 for an id without a listener. */
int UnregisterAdapterListener(int id);
int PauseAdapterListener(int id);
int ResumeAdapterListener(int id);

#ifdef __cplusplus
}
#endif

#endif
