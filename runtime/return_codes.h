// Map return codes: success, warnings and the warning mask, message keys and texts, and the
// record of a failed adapter or exit call handed to the status service.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Activity states of a run (MAPSTORUN.dwActivity) while adapters and exits are called.
enum {
    GALV_ACT_FETCH_INPUT = 1,  // before an input fetch (card transfer kind 1)
    GALV_ACT_INPUTS = 2,       // after a call while the card counter is below the inputs
    GALV_ACT_HAND_OVER = 3,    // before an output hand-over, commit or rollback
    GALV_ACT_OUTPUTS = 4,      // after a call once the card counter reached the inputs
    GALV_ACT_RUN_EXIT = 5,     // before a RUN exit
    GALV_ACT_EXIT = 6,         // before another rule exit
    GALV_ACT_PUT_EXIT = 7      // before a rule exit of kind 2
};

// A RUN rule nested deeper than GALV_MAX_RUN_DEPTH levels (a map that runs itself, a cycle of RUN
// rules) is not run: the rule gets this code.
#define GALV_RC_RUN_TOO_DEEP 49
#define GALV_MAX_RUN_DEPTH 32

// One failed adapter or exit call (52 bytes, copied whole by the status service).
typedef struct FunctionFailureRecord {
    uint32_t dwWatch;       // watch index of the launcher run
    uint32_t dwRunInstance; // instance id of the run
    uint32_t dwKind;        // 1..6, 0 for any other kind
    int32_t lRc;            // the call's return code
    uint16_t wFlag;         // set to 1 by the status service when stored
    char szName[34];        // adapter or file name, at most 32 characters
} FunctionFailureRecord;
typedef FunctionFailureRecord FUNCTIONFAILINFO;

#ifdef __cplusplus
static_assert(sizeof(FunctionFailureRecord) == 52, "FunctionFailureRecord is 52 bytes");
static_assert(__builtin_offsetof(FunctionFailureRecord, wFlag) == 16, "flag at 16");
static_assert(__builtin_offsetof(FunctionFailureRecord, szName) == 18, "name at 18");
#endif

// 1 success, 0 failure; *reported receives the code to report (u16; a warning made a failure
// is reported as -code, a silenced one as 0).
int IsSuccess(uint16_t *reported, uint32_t mask, int32_t code);
// True for the warning codes 14, 18, 21, 26, 27, 28, 29, 34.
int IsWarningCode(int32_t code);
// Message key of a map return code (absolute value of the signed 16-bit code).
const char *GetStatusKey(int32_t code);
// Text of the code's key into buffer (size bytes, buffer[size-1] = 0); returns 1.
int GetStatusString(int32_t code, char *buffer, int size);
// lumoICU_getCharString on the process bundle; returns the library's pointer.
char *GetIcuResourceString(const char *key, char *buffer, int size);

#ifdef __cplusplus
}
#endif
