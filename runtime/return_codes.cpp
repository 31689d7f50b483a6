/*
 * Sorts map return codes into success, warning and failure and turns them into message keys and
 * texts. Classification works on the low 16 bits: the code is looked up in the warning table, and
 * its position there selects the two mask bits that decide the outcome. For a text, the code first
 * becomes a key and the key is then looked up in the process bundle. The tables are constant, so
 * the bundle handle is the one piece of shared state.
 */
#include "runtime/return_codes.h"

#include "platform/bundle/message_bundle.h"
#include "runtime/message_texts.h"

namespace {

// Keys of codes 0..77; codes 37..48 have none of their own.
const char *const kKeys[78] = {
    "MapCompleted", "MapUserAborted", "MapNoMemory", "MapOpenMapFailed", "MapReadMapFailed",
    "MapReadInputFailed", "MapBadMmh", "MapBadCardNo", "MapInputInvalid", "MapOpenOutputFailed",
    "MapInternalError", "MapBuildOutputFailed", "MapOpenInputFailed", "MapOpenWorkFailed", "MapOutputInvalid",
    "MapWrongCompiler", "MapDiskWriteError", "MapDiskReadError", "MapPageUseCtError", "MapNoOptions",
    "MapReopenFailed", "MapInputNoConsumed", "MapPageSizeTooSmall", "MapCantReuseWorkFile", "MapDatabaseError",
    "MapFileAttributeError", "MapOutputInErrorWarn", "MapOutContainsErrWarn", "MapInContainsErrWarn",
    "MapUnknownInOutWarn", "MapFailFunction", "MapNeedJapanese", "MapBadMih", "MapMihInUse",
    "MapNeedMorePagesW", "MapNeedMorePagesE", "MapOpenScratchFailed",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 37..48
    "MapRunTooDeep",
    "MapNoMemory", "MapCardOverrideBad", "MapIoInitFailure", "MapOpenAuditFail", "MapNoCmdLine",
    "MapRecursiveCmdFile", "MapBadCmdLine", "MapBadCmdLineW", "MapBadCmdLineB", "MapBadCmdLineR",
    "MapBadCmdLineA", "MapBadCmdLineP", "MapBadCmdLineY", "MapBadCmdLineT", "MapBadCmdLineG",
    "MapBadCmdLineI", "MapEchoSizeInvalid", "MapInputAdptInvalid", "MapBadCmdLineO", "MapOutputAdptInvalid",
    "MapCmdLineMemFail", "MapBadCmdLineD", "MapBadCmdLineF", "MapResourceMgrFail", "MapBadCmdLineZ",
    "MapInputAdptFail", "MapOutputAdptFail", "MapInvalidMapName"};

// Warning codes in the order of their mask bits (failure bit n, silence bit 16 + n).
const uint16_t kWarnings[8] = {14, 18, 21, 26, 27, 28, 29, 34};

// The position found is also the bit number in the warning mask, so the table order must stay
// fixed. Code 21 gives 2, hence bits 2 and 18.
int warningIndex(uint16_t code)
{
    for (int i = 0; i < 8; ++i)
        if (kWarnings[i] == code)
            return i;
    return -1;
}

} // namespace

extern "C" int IsWarningCode(int32_t code)
{
    return warningIndex((uint16_t)code) >= 0;
}

extern "C" int IsSuccess(uint16_t *reported, uint32_t mask, int32_t code)
{
    uint16_t c = (uint16_t)code;
    uint16_t dummy;
    if (reported == nullptr)
        reported = &dummy;
    *reported = c;
    if (c == 0)
        return 1;
    int i = warningIndex(c);
    if (i < 0)
        return 0;
    // The failure bit is tested first and so wins over the silence bit. Code 14 with bit 0 set is
    // reported as 65522, which is -14 as a signed 16-bit value.
    if (mask & (1u << i)) {
        *reported = (uint16_t)(0u - c);
        return 0;
    }
    if (mask & (1u << (16 + i)))
        *reported = 0;
    return 1;
}

extern "C" const char *GetStatusKey(int32_t code)
{
    // Narrowing to signed 16 bits lets a reported 65522 become -14 and then 14, so it finds the
    // same key as the original warning.
    int c = (int16_t)code;
    if (c < 0)
        c = -c; // -32768 becomes 32768: no key
    if (c == 1000)
        return "MapIdle";
    if (c == 1001)
        return "MapRunning";
    // Codes 37 to 48 hold null here and fall through to the unknown key.
    if (c < 78 && kKeys[c] != nullptr)
        return kKeys[c];
    return "MapUnknownError";
}

extern "C" char *GetIcuResourceString(const char *key, char *buffer, int size)
{
    int32_t available = size;
    int32_t err = 0;
    return lumoICU_getCharString(dih, key, buffer, &available, &err);
}

extern "C" int GetStatusString(int32_t code, char *buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return 1;
    GetIcuResourceString(GetStatusKey(code), buffer, size);
    buffer[size - 1] = '\0';
    return 1;
}
