/*
 * Turns environment variables into the process-wide debug, locking, size and directory settings,
 * then prepares semaphores and the shared registry from them. galvEnvSetup has to run before
 * galvIPC_Setup, which acts on the two switches the former stores. The settings are read through
 * galvGetEnv, whose results (copied, unset, too long) decide between fallback, default and
 * failure. The remaining helpers join, split and upper-case strings, reserve temporary file names
 * and delete a file from the temporary directory.
 */
#include "runtime/env_settings.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/qpi/qpi.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/message_texts.h"
#include "runtime/process_semaphores.h"
#include "runtime/shm_registry.h"

extern "C" {
char gszGalvTmpDir[GALV_PATH_SIZE] = {0};
// galvEnvSetup fills the arrays by name while removeErrorLog reads through the pointer, so the two
// must keep referring to the same storage.
char *gpszGalvTmpDir = gszGalvTmpDir;
char gszGalvHomeDir[GALV_PATH_SIZE] = {0};
char *gpszGalvHomeDir = gszGalvHomeDir;
}

namespace {

constexpr long kMinDebugFileSize = 524288;
constexpr long kMaxDebugFileSize = 10000000;
constexpr size_t kSwitchSize = 6;  // switches hold at most 5 characters
constexpr size_t kSizeSize = 9;    // the size limit holds at most 8 characters
constexpr size_t kMaxPath = 259;

// The LVX_ variable when it is set (even to ""), else its GALV_ fallback.
int getEnvWithFallback(const char *name, const char *fallback, char *buffer, size_t size)
{
    int rc = galvGetEnv(name, buffer, size);
    // Only "unset" moves on to the fallback; a value that is too long keeps its -1, so the GALV_
    // variable cannot mask it.
    if (rc == 1)
        rc = galvGetEnv(fallback, buffer, size);
    return rc;
}

bool pathExists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// variable: the environment variable whose directory was refused, named with its value.
int envFailure(int code, const char *key, int print, const char *variable = nullptr)
{
    if (print) {
        // Uses the shared szicuBuf, so this belongs to single-threaded start-up. The pieces go out
        // through separate galv_printf calls, which take plain text, so a percent sign in the
        // variable's value is harmless.
        GetStringFromResource(0, key, szicuBuf, sizeof szicuBuf);
        galv_printf(szicuBuf);
        if (variable != nullptr) {
            const char *value = getenv(variable);
            galv_printf(value != nullptr ? " " : " (not set)");
            if (value != nullptr) galv_printf(value);
        }
        galv_printf("\n");
    }
    return code;
}

} // namespace

extern "C" int galvGetEnv(const char *name, char *buffer, size_t size)
{
    if (size == 0)
        size = GALV_PATH_SIZE;
    // Clearing the whole buffer first leaves an empty string for both unset and overlong values;
    // galvEnvSetup relies on this when it looks at value[0] after an unset switch.
    memset(buffer, 0, size);
    const char *value = getenv(name);
    if (value == nullptr)
        return 1;
    size_t len = strlen(value);
    // One byte is kept for the terminator: with size 6 a value of 5 characters is copied and one
    // of 6 is refused, never truncated.
    if (len > size - 1)
        return -1;
    memcpy(buffer, value, len);
    return 0;
}

extern "C" int galvGetEnvTmpDir(const char *name, char *buffer)
{
    int rc = galvGetEnv(name, buffer, GALV_PATH_SIZE);
    if (rc == -1)
        return -1;
    // The default replaces an unset or empty value only; an overlong one has already failed above.
    if (rc == 1 || buffer[0] == '\0')
        strcpy(buffer, "/tmp");
    return pathExists(buffer) ? 0 : -1;
}

extern "C" int galvGetEnvHomeDir(const char *name, char *buffer)
{
    int rc = galvGetEnv(name, buffer, GALV_PATH_SIZE);
    if (rc != 0 || buffer[0] == '\0')
        return -1;
    return pathExists(buffer) ? 0 : -1;
}

extern "C" int galvEnvSetup(int print)
{
    char value[GALV_PATH_SIZE];

    // Size limit of a debug file: never fails.
    long limit = kMinDebugFileSize;
    // Unset or longer than 8 characters leaves the minimum in place. Otherwise the number is
    // clamped: "1000" becomes 524288, "99999999" becomes 10000000, and text without a leading
    // number counts as 0 and is raised to the minimum.
    if (getEnvWithFallback("LVX_DBG_FILE_SIZE", "GALV_DBG_FILE_SIZE", value, kSizeSize) == 0) {
        limit = atol(value);
        if (limit < kMinDebugFileSize)
            limit = kMinDebugFileSize;
        if (limit > kMaxDebugFileSize)
            limit = kMaxDebugFileSize;
    }
    glMaxDebugFileSize = (int32_t)limit;

    int rc = getEnvWithFallback("LVX_DEBUG", "GALV_DEBUG", value, kSwitchSize);
    if (rc == -1)
        return envFailure(GALV_ERR_ENV_DEBUG, "ErrorEnvGalvDebug", print);
    // Only the first letter counts, so "T", "true" and "TRUE" switch it on, while "1", "yes",
    // empty and unset switch it off.
    gnGalvDoDebug = (value[0] == 'T' || value[0] == 't') ? 1 : 0;

    rc = getEnvWithFallback("LVX_FILE_LOCKING", "GALV_FILE_LOCKING", value, kSwitchSize);
    if (rc == -1)
        return envFailure(GALV_ERR_ENV_FILE_LOCK, "ErrorEnvFileLock", print);
    gnGalvDoFileLocks = (value[0] == 'T' || value[0] == 't') ? 1 : 0;

    // The directories come last, so when one is refused the size limit and both switches have
    // already taken effect.
    if (galvGetEnvTmpDir("LVX_TMP_DIR", gszGalvTmpDir) != 0)
        return envFailure(GALV_ERR_TMP_DIR, "ErrorTmpDir", print, "LVX_TMP_DIR");
    if (galvGetEnvHomeDir("LVX_HOME_DIR", gszGalvHomeDir) != 0)
        return envFailure(GALV_ERR_HOME_DIR, "ErrorHomeDir", print, "LVX_HOME_DIR");
    return 0;
}

extern "C" int galvIPC_Setup(void)
{
    if (gnGalvDoDebug) {
        // A failed creation leaves the id -1: the debug records that need it are then dropped.
        initProcCriticalSection(GALV_SEM_PROJECT_DEBUG, &gnDebugSemID);
        initProcCriticalSection(GALV_SEM_PROJECT_RMGR, &gnRmgrSemID);
    }
    if (!gnGalvDoFileLocks)
        return 0;
    // The registry's semaphore is set up before openShm, and its own outcome is not returned; only
    // the result of openShm decides between 0 and 1.
    initProcCriticalSection(GALV_SEM_PROJECT_SHM, &gnShmSemID);
    return openShm() != 0 ? 1 : 0;
}

extern "C" char *concatStrings(char **result, const char *first, const char *second, const char *third)
{
    *result = nullptr;
    if (first == nullptr)
        first = "";
    if (third == nullptr)
        third = "";
    if (second == nullptr || second[0] == '\0') {
        fnDoDebug(__FILE__, __LINE__, errno, "", nullptr, GALV_DEBUG_INFO);
        return nullptr;
    }
    // The lengths are taken once and reused as copy offsets: "a", "bc" and null give 1 + 2 + 0 + 1
    // = 4 bytes, with the terminator at index 3.
    size_t a = strlen(first), b = strlen(second), c = strlen(third);
    char *p = static_cast<char *>(GlobalAllocPtr(0, a + b + c + 1));
    if (p == nullptr) {
        fnDoDebug(__FILE__, __LINE__, errno, "concatString(): Unable To Do Malloc.", nullptr, GALV_DEBUG_INFO);
        return nullptr;
    }
    memcpy(p, first, a);
    memcpy(p + a, second, b);
    memcpy(p + a + b, third, c);
    p[a + b + c] = '\0';
    *result = p;
    return p;
}

static bool isStripSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Cuts the first token out of input: " ab cd" yields "ab" and leaves input as " ab" followed by a
// terminator and "cd". Input of nothing but white space succeeds with an empty token.
extern "C" int fnStripWhite(char *input, char *output, size_t outSize)
{
    if (input == nullptr || output == nullptr || outSize == 0) {
        fnDoDebug(__FILE__, __LINE__, errno, "", nullptr, GALV_DEBUG_INFO);
        return -1;
    }
    char *start = input;
    while (*start && isStripSpace(*start))
        ++start;
    char *end = start;
    while (*end && !isStripSpace(*end))
        ++end;
    size_t len = (size_t)(end - start);
    // Tested before input is modified, so a refused token leaves input intact. An outSize of 3
    // accepts two characters at most.
    if (len >= outSize) {
        output[0] = '\0';
        fnDoDebug(__FILE__, __LINE__, 0, "fnStripWhite(): Token Too Long For Output.", nullptr, GALV_DEBUG_INFO);
        return -1;
    }
    *end = '\0';
    // memmove rather than memcpy, since output may overlap input when a caller strips in place.
    memmove(output, start, len);
    output[len] = '\0';
    return 0;
}

// Combines the process id with a system-generated unique part, then claims the result with an
// exclusive create. With process id 42 and unique part lvxAb12Cd, dir "/var/x" gives
// "/var/x/42lvxAb12Cd.tmp", a null dir gives the system directory plus "/42lvxAb12Cd", and an
// empty dir gives the bare relative name. On failure a usable output buffer holds an empty string.
extern "C" int fnGetTmpNam(const char *dir, char *output, size_t outSize)
{
    if (output == nullptr || outSize == 0) {
        fnDoDebug(__FILE__, __LINE__, EINVAL, "", nullptr, GALV_DEBUG_INFO);
        return -1;
    }
    output[0] = '\0';
    EnterCriticalSection(&gmtTmpName);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The system's unique name: its file is removed again, the composed name is what counts.
        char unique[] = P_tmpdir "/lvxXXXXXX";
        int fd = mkostemp(unique, O_CLOEXEC);
        if (fd < 0) {
            // errno is saved first because leaving the critical section may change it; the record
            // is written only after the lock is released.
            int err = errno;
            LeaveCriticalSection(&gmtTmpName);
            fnDoDebug(__FILE__, __LINE__, err, "", nullptr, GALV_DEBUG_INFO);
            return -1;
        }
        close(fd);
        unlink(unique);

        char *slash = strrchr(unique, '/');
        const char *base = unique;
        const char *sysDir = "";
        if (slash != nullptr) {
            *slash = '\0';
            sysDir = unique;
            base = slash + 1;
        }

        int n;
        if (dir == nullptr)
            n = snprintf(output, outSize, "%s/%d%s", sysDir, gpidNo, base);
        else if (dir[0] != '\0')
            n = snprintf(output, outSize, "%s%s%d%s.tmp", dir, dir[strlen(dir) - 1] == '/' ? "" : "/", gpidNo,
                         base);
        else
            n = snprintf(output, outSize, "%d%s", gpidNo, base);
        // snprintf returns the length it needed, so n equal to outSize already means the
        // terminator did not fit and the name was cut.
        if (n < 0 || (size_t)n >= outSize) {
            output[0] = '\0';
            LeaveCriticalSection(&gmtTmpName);
            fnDoDebug(__FILE__, __LINE__, ENAMETOOLONG, "", nullptr, GALV_DEBUG_INFO);
            return -1;
        }

        // Reserve the composed name, so that no other thread or process is handed it too.
        fd = open(output, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The descriptor is closed but the empty file stays; its existence is what makes another
        // exclusive create of the same name fail.
        if (fd >= 0) {
            close(fd);
            LeaveCriticalSection(&gmtTmpName);
            return 0;
        }
        // A name already taken leads to another attempt with a new unique part, up to 100 in all;
        // other errors, such as a missing directory, would recur and end the search at once.
        if (errno != EEXIST) {
            int err = errno;
            output[0] = '\0';
            LeaveCriticalSection(&gmtTmpName);
            fnDoDebug(__FILE__, __LINE__, err, "", nullptr, GALV_DEBUG_INFO);
            return -1;
        }
    }
    output[0] = '\0';
    LeaveCriticalSection(&gmtTmpName);
    fnDoDebug(__FILE__, __LINE__, EEXIST, "", nullptr, GALV_DEBUG_INFO);
    return -1;
}

// Converts in place and returns the same pointer. The cast to unsigned char matters because
// toupper is undefined for negative char values other than EOF.
extern "C" char *_fstrupr(char *text)
{
    if (text == nullptr)
        return text;
    for (char *p = text; *p; ++p)
        *p = (char)toupper((unsigned char)*p);
    return text;
}

extern "C" int removeErrorLog(const char *name)
{
    if (name == nullptr)
        return -1;
    size_t dirLen = strlen(gpszGalvTmpDir), nameLen = strlen(name);
    // The sum may reach 259, which with the terminator fills path exactly; no separator is
    // inserted, so name has to bring its own slash.
    if (dirLen + nameLen > kMaxPath)
        return 1;
    char path[kMaxPath + 1];
    memcpy(path, gpszGalvTmpDir, dirLen);
    memcpy(path + dirLen, name, nameLen + 1);
    return remove(path);
}
