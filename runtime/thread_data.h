// Per-thread API reference numbers (printed in debug records and abort reports) and the
// generic per-thread slot, both in POSIX thread-specific data.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The generic slot's block: the caller's pointer and a word that stays 0.
typedef struct GenTsdBlock {
    void *pData;
    uintptr_t dwReserved;
} GenTsdBlock;

extern pthread_key_t gkeyNum;    // key of the reference blocks
extern pthread_key_t gkeyGenTsd; // key of the generic slot
extern int gpnOncePerKey;        // 1 once gkeyNum exists
extern int gnInitTsdIsDone;      // 1 after the first initialisation
extern uint32_t *gpnTsd;         // block of the thread that initialised last (a hint only)

// Gives the calling thread its reference block (if it has none) with a fresh number 1..65535.
int initThreadSpecificData(uint32_t **block);     // 0 / -1
int threadGetSpecificData(uint32_t **block);      // 0, -1 when the thread has none
int threadSetSpecificData(uint32_t *block);       // 0 or the system's error number
void newApiRef(uint32_t *number);                 // next number; call under gmtThreadData

int genTsdKeyCreate(void);      // 0, or 188 with a debug record
int genTsdDestructor(void);     // deletes gkeyGenTsd
int genTsdAlloc(void *pointer); // 1 / 0
int setGenTsd(void *pointer);   // 1 / 0
int getGenTsd(GenTsdBlock **block); // 1 when the thread has a block (stored in *block), else 0 (null)

#ifdef __cplusplus
}
#endif
