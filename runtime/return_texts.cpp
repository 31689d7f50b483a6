/*
 * Produces the texts for return codes of the map engine and of the run driver, and fills the
 * message field of an exit block. Codes up to 100 are passed on to the status texts, while higher
 * ones go through the key table here, are looked up as a resource and may get a file name
 * appended. The block version builds on this, puts a name in place of a marker and then classifies
 * the code under the warning mask. All working buffers are local.
 */
#include "runtime/return_texts.h"

#include <stdio.h>
#include <string.h>

#include "runtime/debug_records.h"
#include "runtime/message_texts.h"
#include "runtime/return_codes.h"

namespace {

// Keys of codes 101..191 in code order; null where the code has none.
const char *const kKeys[91] = {
    "IoMemAllocErr",      "IoNoMemStreamErr",   "IoOpenBatchErr",     "IoReadBatchErr",    "IoInvCmdLineErr",
    "IoExecCmdErr",       "IoInvMapDirErr",     "IoMapOpenErr",       "IoTempNameErr",     "IoCreateTempFileErr",
    "IoOpenTempFileErr",  "IoReadTempErr",      "IoWriteTempErr",     "IoCreateComFileErr", "IoReadComErr",
    "IoExecComErr",       "IoOpenExitErr",      "IoReadExitErr",      "IoOpenPipeErr",     "IoPipeCloseErr",
    "IoCreateCmFileErr",  "IoWriteCmFileErr",   "IoExecCmFileErr",    "IoRedirIoFileErr",  "IoRedirIoScreenErr",
    nullptr,              "IoProcessTmpErr",    "IoInaccessibleErr",  "IoRenameTmpErr",    "IoSearchTmpErr",
    "IoInputAccessErr",   "IoShadowErr",        "IoAdapterErr",       "IoShmInitErr",      "IoSemErr",
    "IoShmRemoveErr",     "IoUnknownSrcErr",    "IoInvExitParmErr",   "IoWriteShmidErr",   "IoReadShmidErr",
    "IoEmptyShmidErr",    "IoGetCwdErr",        "IoPathToLongErr",    "IoShmAddIdErr",     "IoOverrideCardsErr",
    "IoAddRunentryErr",   "IoShmUpdFile",       "IoShmCoreDump",      "IoUidFiles",        "IoOshmGetLock",
    "IoOshmRelLock",      "IoCshmGetLock",      "IoCshmRelLock",      "IoCshmGenErr",      "IoOpenShmidErr",
    "IoShmVerErr",        "IoShmUpdErr",        "IoOpenPidErr",       "IoOpenInfoErr",     "IoOpenSemErr",
    "IoOpenMutexErr",     "IoIpcSetupErr",      "IoSigHandlerErr",    "IoNoMapsErr",       "IoEnvDebugErr",
    "IoEnvFileLockErr",   "IoEnvTmpDirErr",     "IoEnvHomeDirErr",    "IoShmCreateErr",    "IoShmAttachErr",
    "IoShmDetachErr",     "IoShmCleanErr",      "IoShmCorrErr",       "IoShmDeleteErr",    "IoShmStatErr",
    "IoShmInvUsrErr",     "IoPidUpdErr",        "IoPidReadErr",       "IoInitializeApiErr", "IoUpdateShmUid",
    "IoUPdShmUid",        "IoGalvShmErr",       "IoInvShmIdErr",      "IoInvUidErr",       "IoOldShmCleanErr",
    "IoOpenDebugErr",     "IoOpenDebug5Err",    "IoKeyCreateErr",     "IoOpenEventErr",    nullptr,
    "IoInitTableErr",
};
static_assert(sizeof kKeys / sizeof kKeys[0] == 191 - 101 + 1, "one key slot per driver code");

// The file name some texts end with.
const char *AppendedName(int code) {
  switch (code) {
    case 147: case 155: case 180: case 182: case 183: case 184: return ".galvShm";
    case 158: case 177: case 178: return ".galvPid";
    case 159: return "ioDebug.log";
    case 160: return "galvsem.log";
    case 161: return "galvmutex.log";
    case 186: return "debug.log";
    case 187: return "debug5.log";
    case 189: return "events.txt";
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

// The table starts at code 101, so code 156 reads slot 55, "IoShmVerErr". Codes outside 101 to 191
// are refused before the subtraction.
const char *GetRunDriverKey(int code) {
  if (code < 101 || code > 191) return nullptr;
  return kKeys[code - 101];
}

// Negative codes take the engine path too, so a warning reported as -14 gets its normal text.
// Higher codes without a key fall back to "IoUnknownErr". A null target is ignored.
void GetMessage(int code, char *text) {
  if (text == nullptr) return;
  if (code <= 100) {
    GetStatusString(code, text, RUN_MESSAGE_MAX + 1);
    text[RUN_MESSAGE_MAX] = '\0';
    return;
  }
  // A buffer of our own: the shared lookup buffer is not safe on concurrent RUN threads.
  char buffer[GALV_ICU_BUF_SIZE];
  // Keeps the later strlen valid even if the lookup writes nothing.
  buffer[0] = '\0';
  const char *key = GetRunDriverKey(code);
  if (key == nullptr) {
    fnDoDebug("galvrun", __LINE__, 0, "", nullptr, GALV_DEBUG_INFO);
    key = "IoUnknownErr";
  }
  GetStringFromResource(0, key, buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = '\0';
  // The name is added only when the code has a key of its own, never to the unknown text. Code 159
  // ends with "ioDebug.log".
  if (key != nullptr && GetRunDriverKey(code) != nullptr) {
    if (const char *name = AppendedName(code)) {
      size_t n = strlen(buffer);
      snprintf(buffer + n, sizeof buffer - n, "%s", name);
    }
  }
  // Cutting happens after the name was appended, so a long text can lose part of the name.
  size_t n = strnlen(buffer, RUN_MESSAGE_MAX);
  memcpy(text, buffer, n);
  text[n] = '\0';
}

}  // extern "C"

// Expects lRC to be set already. The result is the length the completion line would have, not a
// success flag.
extern "C" int DoReturnMsg(tagExitParamStruct *block, unsigned warningMask, const char *name) {
  char text[LVX_EXIT_MESSAGE_LEN + 2];
  GetMessage(block->lRC, text);
  // Only the first marker is replaced. The text is passed as an argument and not as the format, so
  // any other percent sign in it stays literal.
  if (const char *mark = strstr(text, "%s")) {
    char formatted[264];
    snprintf(formatted, sizeof formatted, "%.*s%s%s", static_cast<int>(mark - text), text, name ? name : "", mark + 2);
    // The name can make the text longer than the field, so the result is cut back to 97
    // characters.
    snprintf(text, sizeof text, "%.*s", RUN_MESSAGE_MAX, formatted);
  }
  snprintf(block->szMessage, sizeof block->szMessage, "%.*s", RUN_MESSAGE_MAX, text);
  // The completion line is formed for its length only; nothing shows it.
  uint16_t reported = 0;
  int ok = IsSuccess(&reported, warningMask, block->lRC);
  char line[200];
  // A failing warning comes back negated: lRC 14 with mask bit 0 set is read as -14 and selects
  // the warning form.
  const char *format = ok ? "Map completed (%d):  %s"
                          : (static_cast<int16_t>(reported) < 0 ? "Map failed on warning (%d):  %s"
                                                                : "Map could not complete (%d):  %s");
  return snprintf(line, sizeof line, format, static_cast<int>(static_cast<int16_t>(reported)), block->szMessage);
}
