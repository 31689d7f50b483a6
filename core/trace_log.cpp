/*
 * Turns numbered messages into lines of a shared log file. InitLogMsgs loads the texts into one
 * array ordered by range, INILoggingFlags opens the stream and sets the switches, and CVLogMsg
 * then looks up an id, checks its switch and appends the line. Until both have run nothing is
 * written, since either the stream or the catalogue is still empty. Opening, writing and closing
 * the stream happen under gmtDebug, and blumoLogClosed keeps it shut once it has been closed or
 * could not be opened.
 */
#include "core/trace_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/launcher_settings.h"
#include "platform/ini/ini_reader.h"
#include "platform/qpi/allocator.h"
#include "platform/qpi/qpi.h"
#include "runtime/critical_sections.h"
#include "runtime/file_modes.h"
#include "runtime/message_texts.h"

extern "C" {
LOGMSGINFO esLog[LVX_LOG_MAX_MSGS + 1];
uint32_t nlogOffset[LVX_LOG_RANGES + 1];
uint32_t nhighestLogOffset = 0;
uint16_t loggingFlags[3] = {0, 0, 0};
FILE *flog = nullptr;
int blumoLogClosed = 0;
}

namespace {
int traceLogOpenErrno = 0;
}

namespace {

// Range bases in catalogue order.
const int kRangeBase[LVX_LOG_RANGES] = {100,  300,  500,  1100, 1300, 1500, 2100, 2300, 2500,
                                        3100, 3300, 3500, 4100, 4300, 4500, 5100, 5300, 5500};

// Takes the hundreds digit of an id; together with the thousands digit read by SeverityLetter,
// 4112 becomes the tag LVXLN4112E.
const char *ComponentCode(char digit) {
    switch (digit) {
    case '1': return "LN";
    case '3': return "RM";
    case '5': return "CM";
    default: return "";
    }
}

const char *SeverityLetter(char digit) {
    switch (digit) {
    case '0': return "T";
    case '1': return "D";
    case '2': return "I";
    case '3': return "W";
    case '4': return "E";
    case '5': return "F";
    default: return "";
    }
}

// Range index of an id by thresholds: each range runs up to the next range's base - 1.
int RangeOf(int id) {
    // Searched from the top, so the first base not above the id wins: 3103 passes 3300 and stops
    // at 3100, index 9. Anything below 300 lands in range 0, even an id under 100, which
    // GetLogMessageOffset then refuses.
    for (int k = LVX_LOG_RANGES - 1; k > 0; --k)
        if (id >= kRangeBase[k]) return k;
    return 0;
}

} // namespace

extern "C" {

// Ids within a range must run without a gap from base + 1, because the lookup computes an entry's
// place from its id. The first id without a text ends its range, and later ones in that range are
// not loaded.
void InitLogArray(void) {
    memset(esLog, 0, sizeof(esLog));
    uint32_t entry = 0;
    for (int k = 0; k < LVX_LOG_RANGES; ++k) {
        // The start of each range is recorded while filling: a range the bundle lacks entirely
        // then simply has no entries instead of shifting the ranges after it.
        nlogOffset[k] = entry;
        int base = kRangeBase[k];
        for (int id = base + 1; entry < LVX_LOG_MAX_MSGS; ++id) {
            // Ids stay below 10000 (bases up to 5500), so the key is always four digits.
            char key[5] = {(char)('0' + id / 1000 % 10), (char)('0' + id / 100 % 10), (char)('0' + id / 10 % 10),
                           (char)('0' + id % 10), '\0'};
            LOGMSGINFO *e = &esLog[entry];
            e->text[0] = '\0';
            GetStringFromResource(0, key, e->text, (int)sizeof e->text);
            e->text[sizeof e->text - 1] = '\0';
            // entry is not advanced, so the next range reuses this slot.
            if (e->text[0] == '\0') break;
            e->id = (uint32_t)id;
            std::string tag = std::string("LVX") + ComponentCode(key[1]) + key + SeverityLetter(key[0]);
            memcpy(e->tag, tag.c_str(), tag.size() + 1); // at most 3 + 2 + 4 + 1 characters
            ++entry;
        }
    }
    // Fits even in a full catalogue, as the array has one entry more than LVX_LOG_MAX_MSGS.
    memset(&esLog[entry], 0, sizeof esLog[entry]);
    nlogOffset[LVX_LOG_RANGES] = entry;
    nhighestLogOffset = entry;
}

void InitLogMsgs(void) { InitLogArray(); }

int GetLogMessageOffset(int id, const uint16_t flags[3]) {
    int k = RangeOf(id);
    int base = kRangeBase[k];
    if (id <= base) return -1;
    // For 4112 the base is 4100, so the entry is the 12th of its range, at offset 11; its switch
    // is bit 4, value 16, in the launcher's word.
    uint32_t index = nlogOffset[k] + (uint32_t)(id - base - 1);
    // The start of the next range is the end of this one; the extra last element of nlogOffset
    // serves the final range.
    if (k + 1 <= LVX_LOG_RANGES && index >= nlogOffset[k + 1]) return -1;
    if (index > nhighestLogOffset) return -1;
    if (esLog[index].id != (uint32_t)id) return -1;
    int component = (base % 1000 == 100) ? 0 : (base % 1000 == 300) ? 1 : 2;
    int bit = 1 << (base / 1000);
    return (flags[component] & bit) ? (int)index : -2;
}

int ctimeString(char *out) {
    out[0] = '\0';
    time_t now = time(nullptr);
    if (now == (time_t)-1) return -1;
    char buf[64];
    if (!ctime_r(&now, buf)) return -1;
    // Leaves out the newline that ctime_r puts at position 24, which would break the log line in
    // two.
    memcpy(out, buf, 24);
    out[24] = '\0';
    return 0;
}

int CVLogMsg(int id, const char *detail, int instance, const char *sourceFile, int line) {
    // A cheap first test without the lock, so that messages cost little while no log is open.
    if (blumoLogClosed || !flog) return 0;
    int index = GetLogMessageOffset(id, loggingFlags);
    if (index < 0) return 0;
    const LOGMSGINFO *e = &esLog[index];
    if (!detail) detail = "";
    if (!sourceFile) sourceFile = "";

    char when[32];
    ctimeString(when);
    unsigned tid = qpiThreadId();
    static const char kFormat[] = "%s - %s - tid:%6d inst:%6d - %s : %s (%s:%d)\n";

    // The line is sized from all of its fields, so a long source name or detail is never cut.
    int need = snprintf(nullptr, 0, kFormat, e->tag, when, (int)tid, instance, e->text, detail, sourceFile, line);
    char fallback[1200];
    char *lineBuf = nullptr;
    size_t len = 0;
    // Formatting and allocation are done before the lock is taken, so other threads wait only for
    // the write itself.
    if (need >= 0) lineBuf = (char *)GlobalAllocPtr(GPTR, (size_t)need + 1);
    if (lineBuf) {
        snprintf(lineBuf, (size_t)need + 1, kFormat, e->tag, when, (int)tid, instance, e->text, detail, sourceFile, line);
        len = (size_t)need;
    } else {
        int n = snprintf(fallback, sizeof fallback, kFormat, e->tag, when, (int)tid, instance, e->text,
                         "FAILED TO ALLOCATE MEMORY", sourceFile, line);
        // snprintf returns the full length even when it had to cut, so a result of 1200 or more
        // becomes 1199, the characters really in the buffer. The next line then restores the
        // newline lost by the cut.
        len = n < 0 ? 0 : ((size_t)n < sizeof fallback ? (size_t)n : sizeof fallback - 1);
        if (len > 0 && fallback[len - 1] != '\n') fallback[len - 1] = '\n';
    }

    int written = 0;
    EnterCriticalSection(&gmtDebug);
    // Tested again under the lock: TerminateLUMOLog closes the stream under the same lock.
    if (!blumoLogClosed && flog) {
        // One write per line under the lock keeps lines of different threads from mixing, and the
        // flush hands each to the system at once.
        fwrite(lineBuf ? lineBuf : fallback, 1, len, flog);
        fflush(flog);
        written = 1;
    }
    LeaveCriticalSection(&gmtDebug);
    free(lineBuf);
    return written;
}

int LogLoggingFlags(const uint16_t oldFlags[3], const uint16_t newFlags[3]) {
    static const int kComponentBase[3] = {100, 300, 500};
    int result = 0;
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < 6; ++s) {
            int bit = 1 << s;
            int wasOn = (oldFlags[c] & bit) != 0;
            int isOn = (newFlags[c] & bit) != 0;
            if (wasOn == isOn) continue;
            // Switching on errors for the resource manager gives 4 * 1000 + 300 + 1 = 4301,
            // switching them off 4302. Since CVLogMsg filters by loggingFlags, an "on" message
            // appears only if the new switches are already stored there, an "off" message only if
            // the old ones still are.
            int id = s * 1000 + kComponentBase[c] + (isOn ? 1 : 2);
            result = CVLogMsg(id, "", -1, __FILE__, __LINE__);
        }
    }
    return result;
}

int INILoggingFlags(void *iniHandle) {
    static const char *const kSections[3] = {"Launcher", "Resource Manager", "Connections Manager"};
    static const char *const kKeys[6] = {"LogTrace", "LogDebug", "LogInfo", "LogWarning", "LogError", "LogFatal"};

    EnterCriticalSection(&gmtDebug);
    if (!flog && !blumoLogClosed) {
        // Created with the configured mode under the umask; an existing log is only narrowed.
        int fd = gszQivsDebugFile[0] ? galvOpenLogFile(gszQivsDebugFile, O_RDWR | O_APPEND, logFilePermissions) : -1;
        flog = fd >= 0 ? fdopen(fd, "a+e") : nullptr;
        // Kept before close can change errno. EIO stands in for a zero errno, so that a failed
        // open of a named log is not reported as 0.
        if (!flog && gszQivsDebugFile[0]) traceLogOpenErrno = errno != 0 ? errno : EIO;
        if (!flog && fd >= 0) close(fd);
        // Later calls will not try the open again, and CVLogMsg returns at its first test.
        if (!flog) blumoLogClosed = 1;
    }
    LeaveCriticalSection(&gmtDebug);

    uint16_t words[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c)
        for (int s = 0; s < 6; ++s)
            if (myGetPrivateProfileInt(kSections[c], kKeys[s], 0, iniHandle) != 0) words[c] |= (uint16_t)(1 << s);
    // Stored before the announcement below, which would otherwise be filtered by the old switches.
    // Comparing with all off yields "on" messages alone.
    memcpy(loggingFlags, words, sizeof words);

    static const uint16_t kAllOff[3] = {0, 0, 0};
    return LogLoggingFlags(kAllOff, loggingFlags);
}

int TraceLogOpenError(void) { return traceLogOpenErrno; }

void TerminateLUMOLog(void) {
    EnterCriticalSection(&gmtDebug);
    // A second call finds flog null and closes nothing.
    if (flog && !blumoLogClosed) fclose(flog);
    flog = nullptr;
    blumoLogClosed = 1;
    LeaveCriticalSection(&gmtDebug);
}

int ReportError(const char *text) { return CVLogMsg(5116, text, -1, __FILE__, __LINE__); }

void ReportRefusedValue(const char *what, const char *value) {
    if (!what) what = "";
    if (!value) value = "";
    // The fixed words take 32 characters, the number at most 20 with a 64-bit size_t, and the
    // terminator 1, so 64 is enough.
    size_t n = strlen(what) + strlen(value) + 64;
    char *detail = (char *)malloc(n);
    if (detail) {
        snprintf(detail, n, "%s: value of %zu characters ignored: %s", what, strlen(value), value);
        CVLogMsg(3103, detail, -1, __FILE__, __LINE__);
        free(detail);
    }
    // Written even when the allocation failed or the message is switched off.
    fprintf(stderr, "Launcher: %s is too long (%zu characters); ignored\n", what, strlen(value));
}

} // extern "C"
