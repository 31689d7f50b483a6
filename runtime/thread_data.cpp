/*
 * Keeps two heap blocks per thread under two POSIX keys, with free as the key destructor, so a
 * thread's blocks go when it exits. The number key is made on first use by initThreadSpecificData,
 * which holds gmtThreadData because the key and the counter are shared. The generic key needs an
 * explicit order: genTsdKeyCreate, then genTsdAlloc in each thread that wants a slot, then
 * setGenTsd and getGenTsd, and genTsdDestructor at the end.
 */
#include "runtime/thread_data.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/qpi/qpi.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"

extern "C" {
pthread_key_t gkeyNum;
pthread_key_t gkeyGenTsd;
int gpnOncePerKey = 0;
int gnInitTsdIsDone = 0;
uint32_t *gpnTsd = nullptr;
}

namespace {
uint32_t apiRefCounter = 0;  // under gmtThreadData
bool genKeyCreated = false;  // gkeyGenTsd exists
constexpr uint32_t kMaxApiRef = 65535;
} // namespace

extern "C" void newApiRef(uint32_t *number)
{
    // Runs 1 to 65535 and then starts at 1 again, so 0 is not handed out and numbers can repeat
    // after a wrap.
    apiRefCounter = apiRefCounter >= kMaxApiRef ? 1 : apiRefCounter + 1;
    *number = apiRefCounter;
}

extern "C" int initThreadSpecificData(uint32_t **block)
{
    if (EnterCriticalSection(&gmtThreadData) != 0)
        return -1;
    if (!gpnOncePerKey) {
        if (pthread_key_create(&gkeyNum, free) != 0) {
            LeaveCriticalSection(&gmtThreadData);
            return -1;
        }
        gpnOncePerKey = 1;
    }

    // A thread that already has a block keeps it and gets a new number in place, so pointers to
    // the block stay valid.
    uint32_t *current = static_cast<uint32_t *>(pthread_getspecific(gkeyNum));
    bool fresh = false;
    if (current == nullptr) {
        current = static_cast<uint32_t *>(GlobalAllocPtr(0, sizeof(uint32_t)));
        if (current == nullptr) {
            // Only this thread goes without a number; the key and every other thread's block stay.
            LeaveCriticalSection(&gmtThreadData);
            return -1;
        }
        fresh = true;
    }
    newApiRef(current);

    int result = 0;
    if (pthread_setspecific(gkeyNum, current) != 0) {
        // A fresh block has no other holder after the failure. An older one is still installed
        // under the key and must not be freed.
        if (fresh)
            free(current);
        result = -1;
    } else if (block != nullptr) {
        *block = current;
    }
    gnInitTsdIsDone = 1;
    LeaveCriticalSection(&gmtThreadData);
    return result;
}

extern "C" int threadGetSpecificData(uint32_t **block)
{
    if (!gpnOncePerKey)
        return -1;
    uint32_t *current = static_cast<uint32_t *>(pthread_getspecific(gkeyNum));
    if (current == nullptr)
        return -1;
    *block = current;
    return 0;
}

// The block must be one that free can release, since the key destructor frees it at thread exit. A
// block set earlier is not freed by the replacement.
extern "C" int threadSetSpecificData(uint32_t *block)
{
    if (!gpnOncePerKey)
        return EINVAL;
    return pthread_setspecific(gkeyNum, block);
}

// Must not run again before genTsdDestructor: a second key would overwrite gkeyGenTsd and cut off
// the blocks stored under the first.
extern "C" int genTsdKeyCreate(void)
{
    int rc = pthread_key_create(&gkeyGenTsd, free);
    if (rc != 0) {
        char text[128];
        snprintf(text, sizeof text, "Error - genTsdKeyCreate(): Key Create Failure; Error: %ld.", (long)rc);
        fnDoDebug(__FILE__, __LINE__, 0, text, nullptr, GALV_DEBUG_INFO);
        return 188;
    }
    genKeyCreated = true;
    return 0;
}

extern "C" int genTsdDestructor(void)
{
    fnDoDebug(__FILE__, __LINE__, 0, "Info - genTsdDestructor(): Freeing Tsd Key.", nullptr, GALV_DEBUG_INFO);
    if (!genKeyCreated)
        return EINVAL;
    // Deleting a key runs no destructors, so blocks that running threads still hold are not
    // released by this call.
    int rc = pthread_key_delete(gkeyGenTsd);
    if (rc == 0)
        genKeyCreated = false;
    return rc;
}

// Reuses the thread's block if there is one. Only the block belongs to this code: the destructor
// frees it but not what pData points to.
extern "C" int genTsdAlloc(void *pointer)
{
    if (pointer == nullptr || !genKeyCreated)
        return 0;
    GenTsdBlock *block = static_cast<GenTsdBlock *>(pthread_getspecific(gkeyGenTsd));
    bool fresh = false;
    if (block == nullptr) {
        block = static_cast<GenTsdBlock *>(GlobalAllocPtr(0, sizeof(GenTsdBlock)));
        if (block == nullptr) {
            fnDoDebug(__FILE__, __LINE__, errno, "Error - genTsdAlloc(): Malloc failure.", nullptr,
                      GALV_DEBUG_INFO);
            return 0;
        }
        fresh = true;
    }
    block->pData = pointer;
    int rc = pthread_setspecific(gkeyGenTsd, block);
    if (rc != 0) {
        char text[128];
        snprintf(text, sizeof text, "Error - genTsdAlloc(): THREAD_SET_SPECIFIC failure, Error Code: %ld.",
                 (long)rc);
        fnDoDebug(__FILE__, __LINE__, 0, text, nullptr, GALV_DEBUG_INFO);
        if (fresh)
            free(block);
        return 0;
    }
    return 1;
}

// Unlike genTsdAlloc this makes no block, so it fails in a thread that has not called genTsdAlloc.
extern "C" int setGenTsd(void *pointer)
{
    if (pointer == nullptr)
        return 0;
    GenTsdBlock *block =
        genKeyCreated ? static_cast<GenTsdBlock *>(pthread_getspecific(gkeyGenTsd)) : nullptr;
    if (block == nullptr) {
        fnDoDebug(__FILE__, __LINE__, errno, "Error - setGenTsd(): Unable To Get Tsd.", nullptr, GALV_DEBUG_INFO);
        return 0;
    }
    block->pData = pointer;
    if (pthread_setspecific(gkeyGenTsd, block) != 0) {
        fnDoDebug(__FILE__, __LINE__, errno, "Error - setGenTsd(): THREAD_SET_SPECIFIC failure.", nullptr,
                  GALV_DEBUG_INFO);
        return 0;
    }
    return 1;
}

// Hands out the live block, not a copy. A null argument just asks whether the thread has one.
extern "C" int getGenTsd(GenTsdBlock **block)
{
    GenTsdBlock *current =
        genKeyCreated ? static_cast<GenTsdBlock *>(pthread_getspecific(gkeyGenTsd)) : nullptr;
    if (block != nullptr)
        *block = current;
    return current != nullptr ? 1 : 0;
}
