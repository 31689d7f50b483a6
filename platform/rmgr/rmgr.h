/* Resource manager (handle hrm) and trigger table (handle hpt): public interface of libgalvrmgr.
 * Handles are opaque pointer-sized values, 0 = failure. All calls are thread-safe. */
#ifndef LVX_PLATFORM_RMGR_H
#define LVX_PLATFORM_RMGR_H

#include <stdint.h>

#include "lvx/cardinfo.h"
#include "lvx/rm_callbacks.h"
#include "lvx/trigger_event.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t RMHANDLE;

#define RM_INVALID_ID 0xFFFFFFFFu

/* ---- Resource manager ---- */
RMHANDLE RMInit(const char* iniPath, LvxLogMsgCallback log, int32_t one, int32_t globalManager, int32_t reserved);
int32_t RM_RMSetCallbacks(RMHANDLE hrm, const RmManagerCallbacks* callbacks);
/* -> pending id (never 0), RM_INVALID_ID on failure. */
uint32_t RMAddPendingEntry(RMHANDLE hrm, uint16_t watch, uint16_t cardType, const char* cardName, uint16_t priority,
                           uint16_t deleteMode, uint32_t pid);
/* Takes the trigger table's (or the manager's) handle: pending ids form one space; unknown ids are ignored.
 * -> 0 removed, 1 unknown id, -1 bad handle. */
int32_t RMRemovePendingEntry(RMHANDLE handle, uint32_t pendingId, uint32_t pid);
/* The listed pending ids (0 = none) become part of the run entry. -> run id (never 0), RM_INVALID_ID on failure. */
uint32_t RMAddRunEntry(RMHANDLE hrm, uint16_t watch, const CARDINFO* cards, uint16_t cardCount, const char* auditPath,
                       const char* workPrefix, uint32_t instance, uint32_t pid, uint16_t priority,
                       uintptr_t workerThread, const uint32_t* pendingIds, const uint8_t* deleteFlags);
/* -> 0 removed, 1 unknown id, -1 bad handle. */
int32_t RMRemoveRunEntry(RMHANDLE hrm, uint32_t runId, uint32_t pid);
int32_t RMDestroy(RMHANDLE hrm, uint32_t pid);
int32_t RM_RMGetStats(RMHANDLE hrm, uint32_t* galvStat);
void* RM_RMGetDetails(RMHANDLE hrm, uint32_t pid, uint16_t type, uint32_t uptime, uint32_t* length, uint32_t reserved);
void RM_RMFreeDetails(void* details);

/* Resource transfer for adapters the resource manager serves. handle: the trigger table (or manager).
 * keep: in/out keep byte. -> 0 or more on success, negative on failure (text in RMGetLastError). */
int32_t RMGetResource(RMHANDLE handle, void* adapterObject, uint8_t* keep);
int32_t RMPutResource(RMHANDLE handle, void* adapterObject, uint8_t* keep);
/* Text of the calling thread's last failure ("" when none). */
const char* RMGetLastError(void);

/* ---- Trigger table ---- */
RMHANDLE InitTable(const char* iniPath, LvxLogMsgCallback log);
/* Stops and joins the table's threads; waits for callbacks in progress. -> 0, -1 bad handle. */
int32_t DestroyTable(RMHANDLE hpt);
/* Keeps a copy of the record. -> 0, -1 bad handle or record. */
int32_t RMSetCallbacks(RMHANDLE hpt, const RmTriggerCallbacks* callbacks);
/* Arms the triggers of the newest live table. objects[i] is watch i's trigger object: the qpi map object
 * of qpiMapCreateAllObjects (hTrigger), whose card records are read once here (qpiMapGetCardInfos). The
 * trigger inputs are the input cards whose dwTextFromWatch is set. A null object has no triggers.
 * The objects must outlive DestroyTable. -> 0 armed, non-zero failure. */
int32_t RMInitTriggers(uint32_t count, void** objects);
/* Disarms the object's triggers: no callback for them is made after this returns (one in progress
 * may still run), and arrivals queued for them are dropped. Before destroying an armed object.
 * -> 0, -1 when no table knows it. */
int32_t RMReleaseTriggers(void* object);
int32_t RMPauseTriggers(void);
int32_t RMContinueTriggers(void);
int32_t RMPauseTrigger(void* object);
int32_t RMContinueTrigger(void* object);
int32_t RMGetStats(RMHANDLE hpt, uint32_t* galvStat);
/* Framed reply {u32 length, u32 type, u32 count, u32 uptime} + records, big-endian; free with RMFreeDetails. */
void* RMGetDetails(RMHANDLE hpt, uint16_t type, uint32_t uptime, uint32_t* length, uint32_t reserved);
void RMFreeDetails(void* details);

/* ---- Test hooks (only tests call these) ---- */
/* Fires an adapter event (type > 99) for watch/card on one of the table's threads. -> 0 queued. */
int32_t RMTestFireAdapterEvent(RMHANDLE hpt, uint32_t type, uint16_t watch, uint16_t card, const char* text,
                               const char* wildText);
/* Calls the threshold / details callback of a table or manager from a thread of the component,
 * waits for it and returns its result (-1 when there is no callback or handle). */
int32_t RMTestCallThreshold(RMHANDLE handle, uint16_t type, uint32_t value);
int32_t RMTestCallDetails(RMHANDLE handle, const void* buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
