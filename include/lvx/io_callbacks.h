/* IoCallbackTable: the engine I/O callback table, 25 pointer-sized slots, slot n at byte 8n.
 * Every routine takes the run's IoState (slot 12, opaque to the engine) first, except slot 24.
 * Handles are small integers: 2 and up from the card layer, 1 from in-memory image routines, -1 failure. */
#ifndef LVX_IO_CALLBACKS_H
#define LVX_IO_CALLBACKS_H

#include <stdint.h>
#include "lvx/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lays down the binary contract through which the engine reaches file, thread, lock and text
   services of a run. A caller picks a slot and passes the table's own pIoState back as first
   argument, as in t->galvRead(t->pIoState, handle, buffer, count), so the table and its state have
   to stay together. The typedefs fix each slot's signature, the struct fixes its place, and the
   assertions at the end stop the build if a place moves. */
#define LVX_IO_SLOTS 25

typedef int32_t (*LvxGalvOpenFn)(void* state, const char* name, uint16_t wIOType, uint16_t flags);   /* 0 */
typedef int32_t (*LvxGalvCreatFn)(void* state, const char* name, uint16_t wIOType, uint16_t flags);  /* 1 */
typedef int32_t (*LvxGalvSeekFn)(void* state, int32_t handle, int32_t offset, uint16_t whence);      /* 2 */
typedef int32_t (*LvxGalvReadFn)(void* state, int32_t handle, void* buffer, uint32_t count);         /* 3 */
typedef int32_t (*LvxGalvWriteFn)(void* state, int32_t handle, const void* buffer, uint32_t count);  /* 4 */
typedef int32_t (*LvxGalvCloseFn)(void* state, int32_t handle, int32_t keepOpen);                    /* 5 */
typedef int32_t (*LvxGalvRenameFn)(void* state, const char* oldName, const char* newName, uint16_t kind); /* 6 */
typedef int32_t (*LvxGalvRemoveFn)(void* state, const char* name, uint16_t kind);                    /* 7 */
typedef int32_t (*LvxGalvEndCardFn)(void* state, int32_t handle, uint32_t bytes, int32_t burst,
                                    uint16_t status);                                                /* 8 */
typedef int32_t (*LvxGalvEndBurstFn)(void* state, uint16_t status, int16_t restart);                 /* 9 */
typedef int32_t (*LvxGalvECSFn)(void* state);                                                        /* 10 */
typedef int32_t (*LvxGalvLCSFn)(void* state);                                                        /* 11 */
/* Same parameter and return types as slot 2, so offset and result are 32 bits wide here as well,
   and the compiler cannot tell the two routines apart if they are assigned to each other's slots. */
typedef int32_t (*LvxSeek64Fn)(void* state, int32_t handle, int32_t offset, uint16_t whence);        /* 14 */
/* A validation routine: one argument, result not used. */
typedef void (*LvxThreadRoutine)(void* argument);
/* The routine returns nothing, so a result has to travel through argument, which must stay valid
   until the routine has finished with it. */
typedef uint32_t (*LvxThreadStartFn)(void* state, LvxThreadRoutine routine, void* argument);          /* 15 */
typedef uint32_t (*LvxThreadEndFn)(void* state, uint32_t id);                                         /* 16 */
typedef void (*LvxResetIOFn)(void* state);                                                           /* 22 */
/* ids points to count consecutive 32-bit values, the same width that ThreadStart returns. */
typedef int32_t (*LvxThreadsWaitFn)(void* state, const uint32_t* ids, uint32_t count);               /* 23 */
/* No IoState argument: reserved (callers pass 0), key, buffer of size bytes; returns the text to use. */
typedef char* (*LvxGetStringFromResourceFn)(int32_t reserved, const char* key, char* buffer, int32_t size); /* 24 */

/* Position is the contract: a new member in the middle would shift the later ones by 8 bytes and
   make callers jump through the wrong pointer. */
typedef struct IoCallbackTable {
  LvxGalvOpenFn galvOpen;                 /* 0 */
  LvxGalvCreatFn galvCreat;               /* 1 */
  LvxGalvSeekFn galvSeek;                 /* 2 */
  LvxGalvReadFn galvRead;                 /* 3 */
  LvxGalvWriteFn galvWrite;               /* 4 */
  LvxGalvCloseFn galvClose;               /* 5 */
  LvxGalvRenameFn galvRename;             /* 6 */
  LvxGalvRemoveFn galvRemove;             /* 7 */
  LvxGalvEndCardFn galvEndCard;           /* 8 */
  LvxGalvEndBurstFn galvEndBurst;         /* 9 */
  /* Pair each call with galvLCS on error paths too; the lock covers the process, so a missed leave
     can hold up other runs. */
  LvxGalvECSFn galvECS;                   /* 10: enter the process-wide I/O lock */
  LvxGalvLCSFn galvLCS;                   /* 11: leave it */
  /* A data pointer among function pointers, so code that walks the slots must not call this one. */
  void* pIoState;                         /* 12: the run's IoState (data) */
  /* The exit block's pParserInfo can carry this value. */
  void* pSlot13;                          /* 13: 0 when built; handed on to some adapter calls */
  LvxSeek64Fn Seek64;                     /* 14 */
  LvxThreadStartFn ThreadStart;           /* 15 */
  LvxThreadEndFn ThreadEnd;               /* 16 */
  /* Keeps five slots occupied: 136 + 5 * 8 = 176, which is where ResetIO must start. */
  void* pEmpty17[5];                      /* 17..21: empty */
  LvxResetIOFn ResetIO;                   /* 22 */
  LvxThreadsWaitFn ThreadsWait;           /* 23 */
  LvxGetStringFromResourceFn GetStringFromResource; /* 24 */
} IoCallbackTable;

/* The argument is parenthesised, so an expression works: 10 + 1 gives 88, the place of galvLCS.
   The factor is a fixed 8, not the pointer size of the build. */
#define LVX_IO_SLOT_OFFSET(n) ((size_t)(n) * 8u)

/* 25 slots of 8 bytes; a build with 4-byte pointers would give 100 and stop here. */
LVX_ASSERT_SIZE(IoCallbackTable, 200);
LVX_ASSERT_OFFSET(IoCallbackTable, galvOpen, 0);
LVX_ASSERT_OFFSET(IoCallbackTable, galvCreat, 8);
LVX_ASSERT_OFFSET(IoCallbackTable, galvSeek, 16);
LVX_ASSERT_OFFSET(IoCallbackTable, galvRead, 24);
LVX_ASSERT_OFFSET(IoCallbackTable, galvWrite, 32);
LVX_ASSERT_OFFSET(IoCallbackTable, galvClose, 40);
LVX_ASSERT_OFFSET(IoCallbackTable, galvRename, 48);
LVX_ASSERT_OFFSET(IoCallbackTable, galvRemove, 56);
LVX_ASSERT_OFFSET(IoCallbackTable, galvEndCard, 64);
LVX_ASSERT_OFFSET(IoCallbackTable, galvEndBurst, 72);
LVX_ASSERT_OFFSET(IoCallbackTable, galvECS, 80);
LVX_ASSERT_OFFSET(IoCallbackTable, galvLCS, 88);
LVX_ASSERT_OFFSET(IoCallbackTable, pIoState, 96);
LVX_ASSERT_OFFSET(IoCallbackTable, pSlot13, 104);
LVX_ASSERT_OFFSET(IoCallbackTable, Seek64, 112);
LVX_ASSERT_OFFSET(IoCallbackTable, ThreadStart, 120);
LVX_ASSERT_OFFSET(IoCallbackTable, ThreadEnd, 128);
LVX_ASSERT_OFFSET(IoCallbackTable, pEmpty17, 136);
LVX_ASSERT_OFFSET(IoCallbackTable, ResetIO, 176);
LVX_ASSERT_OFFSET(IoCallbackTable, ThreadsWait, 184);
LVX_ASSERT_OFFSET(IoCallbackTable, GetStringFromResource, 192);

#ifdef __cplusplus
}
#endif

#endif
