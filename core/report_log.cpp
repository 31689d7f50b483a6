/*
 * Composes the launcher's report log in one fixed-size buffer and appends it to a file section by
 * section. LLogInit reads the options, settles the file path and allocates the buffer. A section
 * then runs from LLogBeginSection, which takes the lock and empties the buffer, through the append
 * functions to LLogEndSection, which writes the text and gives the lock back. Start-up errors are
 * gathered in a growing list for the start-up section, and once that section is out,
 * LLogStartupError writes a later one as a section of its own.
 */
#include "core/report_log.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/launcher_locks.h"
#include "core/launcher_settings.h"
#include "core/trace_log.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/qpi/allocator.h"
#include "runtime/env_settings.h"
#include "runtime/file_modes.h"
#include "runtime/message_texts.h"
#include "runtime/return_codes.h"

extern "C" {
// Set of LLOG_ bits choosing what is reported. LLogInit clears it when the location is refused or
// the buffer cannot be allocated, which turns the log off.
uint16_t wLLogType = 0;
char szLLogLoc[LLOG_LOC_SIZE] = {0};
char *lpLLogBuf = nullptr;
STARTUPERROR *pLLogSUerr = nullptr;
uint32_t dwLLogSUerrCnt = 0;
char szyes[LLOG_VALUE_SIZE] = {0};
char szno[LLOG_VALUE_SIZE] = {0};
char sznone[LLOG_VALUE_SIZE] = {0};
const char szLLogSeparator[] = "==============================================================================";
const char szLLogCfgSep[] = "      ------------------------------------------------------------------";
}

// sizeof counts the terminator as well, hence one more than the visible characters.
static_assert(sizeof(szLLogSeparator) == 79, "78 equals signs");
static_assert(sizeof(szLLogCfgSep) == 73, "6 blanks and 66 hyphens");

namespace {

const char kDefaultName[] = "launcher.txt";

// While held, the previous file is only marked for removal: a launcher that may yet find another
// one running on its home must not remove that one's report log.
bool gRemovalHeld = false;
// Set by LLogInit when it would have removed the file during a hold. LLogHoldRemoval(0) then
// carries the removal out.
bool gRemovalPending = false;

// Length of the section text held in the buffer.
size_t BufferLength() { return lpLLogBuf ? strnlen(lpLLogBuf, LLOG_BUF_SIZE) : 0; }

// Appends n bytes, cut at the buffer's end (the last byte stays the terminator).
void AppendBytes(const char *text, size_t n) {
    if (!lpLLogBuf || !text) return;
    size_t used = BufferLength();
    // One byte is kept back for the terminator. A full buffer leaves room 0, and further text is
    // dropped without an error.
    size_t room = LLOG_BUF_SIZE - 1 - used;
    if (n > room) n = room;
    memcpy(lpLLogBuf + used, text, n);
    lpLLogBuf[used + n] = '\0';
}

void AppendV(const char *format, va_list ap) {
    if (!lpLLogBuf || !format) return;
    size_t used = BufferLength();
    size_t room = LLOG_BUF_SIZE - used; // vsnprintf keeps the terminator inside
    // The result is not needed: text that does not fit is cut, and the next append measures the
    // used length afresh.
    vsnprintf(lpLLogBuf + used, room, format, ap);
}

// Settles szLLogLoc from the parsed location; false when the path does not fit.
bool SettleLocation(const std::string &location) {
    std::string path;
    std::string home = gszGalvHomeDir;
    bool inHome = location.empty() || location.find('/') == std::string::npos;
    if (inHome && home.empty()) {
        struct stat st;
        // Without a home directory only a named directory or path can hold the file.
        if (location.empty() || stat(location.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    // With home "/h", an empty location gives "/h/launcher.txt" and "run.log" gives "/h/run.log".
    // An existing directory "/logs" gives "/logs/launcher.txt", and any other name with a slash is
    // taken as it stands. The directory test comes first, so a bare name that is a directory under
    // the current one is used there and not under home.
    if (location.empty()) {
        path = home + "/" + kDefaultName;
    } else {
        struct stat st;
        if (stat(location.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            path = location + "/" + kDefaultName;
        else if (location.find('/') == std::string::npos)
            path = home + "/" + location;
        else
            path = location;
    }
    // size() leaves out the terminator, so a path exactly as long as the field does not fit
    // either.
    if (path.size() >= sizeof szLLogLoc) {
        ReportRefusedValue("report-log location", path.c_str());
        return false;
    }
    memcpy(szLLogLoc, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

extern "C" {

// A descriptor kept in reserve for the report log (callers hold gmtLauncherLog): a run that fails
// because the process is out of descriptors is still reported.
static int gReserveFd = -1;

// Returns 0 only when the buffer cannot be allocated. A refused location also returns 1, with the
// log switched off. Without reset, the letters in options add to the types already chosen.
int LLogInit(const char *options, uint32_t reset) {
    if (reset) wLLogType = 0;
    szLLogLoc[0] = '\0';
    if (!options) options = "";

    std::string location;
    // Letters may stand before or after the location: "CE=/tmp/a.log S" selects configuration, map
    // errors and start-up, and sets the path.
    for (const char *p = options; *p; ++p) {
        switch (*p) {
        case 'C': case 'c': wLLogType |= LLOG_CONFIG; break;
        case 'E': case 'e': wLLogType |= LLOG_MAP_ERRORS; break;
        case 'H': case 'h': wLLogType |= LLOG_EXIT_STATS; break;
        case 'S': case 's': wLLogType |= LLOG_STARTUP; break;
        case 'W': case 'w': wLLogType |= LLOG_MAP_WARNINGS; break;
        case '=':
            // A later '=' replaces the location given by an earlier one.
            location.clear();
            if (p[1] == '\'') {
                // Quoted: up to the next lone quote; two quotes stand for one. The closing quote
                // is then read as an unknown character and skipped.
                const char *q = p + 2;
                while (*q) {
                    if (*q == '\'') {
                        if (q[1] == '\'') { location += '\''; q += 2; continue; }
                        break;
                    }
                    location += *q++;
                }
                // Without a closing quote p goes back to the last character, so that the loop's
                // ++p lands on the terminator and not behind it.
                p = (*q) ? q : q - 1;
            } else {
                const char *q = p + 1;
                while (*q && !isspace((unsigned char)*q)) location += *q++;
                // Stops one character early because the loop steps on by itself. An empty value
                // leaves p on the '='.
                p = q - 1;
            }
            break;
        default: break;
        }
    }

    GetStringFromResource(0, "LnchLogYes", szyes, (int)sizeof szyes);
    GetStringFromResource(0, "LnchLogNo", szno, (int)sizeof szno);
    GetStringFromResource(0, "LnchLogNone", sznone, (int)sizeof sznone);

    if (!SettleLocation(location)) {
        // A location that cannot be held is refused: no file at a place nobody asked for.
        szLLogLoc[0] = '\0';
        wLLogType = 0;
    }

    // A repeated call starts afresh: the old buffer goes, and so do the start-up errors gathered
    // so far.
    free(lpLLogBuf);
    lpLLogBuf = (char *)GlobalAllocPtr(GPTR, LLOG_BUF_SIZE);
    if (!lpLLogBuf) {
        ReportError("Launcher memory allocation error for Launcher Log");
        wLLogType = 0;
        return 0;
    }
    free(pLLogSUerr);
    pLLogSUerr = nullptr;
    dwLLogSUerrCnt = 0;
    gRemovalPending = false;
    // The old file is removed only when something will be reported. LLogWrite appends, so without
    // this step the new log would follow the old one.
    if (wLLogType != 0 && szLLogLoc[0]) {
        if (gReserveFd < 0) gReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (gRemovalHeld)
            gRemovalPending = true;
        else
            unlink(szLLogLoc);
    }
    return 1;
}

// A hold has to be set before LLogInit to have an effect. Lifting it removes the file at most
// once, since the pending mark is cleared with it.
void LLogHoldRemoval(int hold) {
    gRemovalHeld = hold != 0;
    if (!gRemovalHeld && gRemovalPending && wLLogType != 0 && szLLogLoc[0]) unlink(szLLogLoc);
    if (!gRemovalHeld) gRemovalPending = false;
}

// The location and the types stay set, but without a buffer the append functions do nothing and
// LLogWrite returns 0.
int LLogFree(void) {
    free(lpLLogBuf);
    lpLLogBuf = nullptr;
    free(pLLogSUerr);
    pLLogSUerr = nullptr;
    dwLLogSUerrCnt = 0;
    return 1;
}

// The caller must hold gmtLauncherLog, which guards both the buffer and the reserve descriptor.
// The buffer keeps its text afterwards; LLogBeginSection is what empties it.
int LLogWrite(void) {
    if (!lpLLogBuf || !szLLogLoc[0]) return 0;
    if (gReserveFd < 0) gReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int fd = galvOpenLogFile(szLLogLoc, O_WRONLY | O_APPEND, logFilePermissions);
    // Giving up the reserve helps only against a shortage of descriptors, so any other error fails
    // at once. The open is tried a second time and no more.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && gReserveFd >= 0) {
        close(gReserveFd);
        gReserveFd = -1;
        fd = galvOpenLogFile(szLLogLoc, O_WRONLY | O_APPEND, logFilePermissions);
    }
    if (fd < 0) return 0;
    size_t len = BufferLength();
    const char *p = lpLLogBuf;
    int ok = 1;
    // write may take only part of the text, so the loop goes on with the rest. An interrupted call
    // is repeated, while a result of 0 counts as failure and cannot make the loop spin.
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { ok = 0; break; }
        p += n;
        len -= (size_t)n;
    }
    close(fd);
    // Taken again at once: the descriptor just closed is free for it.
    if (gReserveFd < 0) gReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return ok;
}

// The table is indexed by the error kind, so its order must follow the LLOG_SU_ values. A kind
// past the end gets the key for an unknown error.
const char *LLogStartupErrorKey(uint16_t kind) {
    static const char *const kKeys[] = {"LnchLogStartupUnknown", "LnchLogStartupNoMap",    "LnchLogStartupNoDir",
                                        "LnchLogStartupMismatch", "LnchLogStatupAdapInit",  "LnchLogStartupInvGSL",
                                        "LnchLogStartupReadGSL", "LnchLogStartupOpenGSL",  "LnchLogStartupNoSystems",
                                        "LnchLogStartupCardCount", "LnchLogStartupNoINI",  "LnchLogStartupCause",
                                        "LnchLogStartupService"};
    return kind < sizeof kKeys / sizeof kKeys[0] ? kKeys[kind] : kKeys[0];
}

// Prints the error to stderr before storing it, so it is still seen when the list cannot grow and
// 0 is returned. It takes no lock itself.
int LLogAddErrorToStartup(const char *text, uint16_t kind) {
    if (!text) text = "";
    {
        // The kind's text with the error's text in place of its %s, or after it.
        char keyText[LLOG_KEY_TEXT_SIZE];
        std::string line = LLogGetKeyText(LLogStartupErrorKey(kind), keyText);
        // A text made only of blanks becomes empty here, and the line is then just the error's
        // text.
        line.erase(0, line.find_first_not_of(' '));
        // "Cannot open %s" with "a.sys" becomes "Cannot open a.sys". The text is put in by plain
        // replacement, so a percent sign in a file name is not read as a conversion.
        size_t at = line.find("%s");
        if (at != std::string::npos)
            line.replace(at, 2, text);
        else if (*text)
            line = line.empty() ? std::string(text) : line + " " + text;
        fprintf(stderr, "Launcher: start-up error: %s\n", line.c_str());
        fflush(stderr);
    }
    STARTUPERROR *grown;
    if (!pLLogSUerr)
        grown = (STARTUPERROR *)GlobalAllocPtr(GPTR, sizeof(STARTUPERROR));
    else
        grown = (STARTUPERROR *)UGlobalReAllocPtr(pLLogSUerr, sizeof(STARTUPERROR) * (dwLLogSUerrCnt + 1), GHND);
    if (!grown) {
        char msg[LLOG_KEY_TEXT_SIZE];
        ReportError(LLogGetKeyText("LnchLogAllocationError", msg));
        return 0;
    }
    // The block may have moved, so pointers to earlier records are no longer valid.
    pLLogSUerr = grown;
    STARTUPERROR *rec = &pLLogSUerr[dwLLogSUerrCnt];
    memset(rec, 0, sizeof *rec);
    snprintf(rec->text, sizeof rec->text, "%s", text);
    rec->kind = kind;
    ++dwLLogSUerrCnt;
    return 1;
}

// While this is 0, LLogStartupError only stores errors for the start-up section to list. Once it
// is nonzero, each new error also gets a section of its own.
int gbLLogStartupWritten = 0;

// Belongs between LLogBeginSection and LLogEndSection, as it reads the list and fills the buffer.
// Passing 0 lists everything, a higher value skips the records before it.
void LLogAppendStartupErrors(uint32_t from) {
    char key[LLOG_KEY_TEXT_SIZE];
    for (uint32_t i = from; i < dwLLogSUerrCnt && pLLogSUerr; ++i) {
        const STARTUPERROR &e = pLLogSUerr[i];
        std::string text(e.text, strnlen(e.text, sizeof e.text));
        // These kinds form one unbroken range and share a layout: the heading, then the name on
        // its own line behind two tabs.
        if (e.kind >= LLOG_SU_NOMAP && e.kind <= LLOG_SU_CANT_OPEN_GSL) {
            LLogAppend(LLogGetKeyText(LLogStartupErrorKey(e.kind), key));
            LLogAppend("\n\t\t");
            LLogAppend(text.c_str());
            LLogAppend("\n");
        } else if (e.kind == LLOG_SU_NO_SYSTEMS) {
            LLogAppend(LLogGetKeyText("LnchLogStartupNoSystems", key));
            if (!text.empty()) LLogAppend((" " + text).c_str());
            LLogAppend("\n\n");
        } else if (e.kind == LLOG_SU_MAP_IO_COUNT || e.kind == LLOG_SU_NO_INI || e.kind == LLOG_SU_CAUSE ||
                   e.kind == LLOG_SU_SERVICE) {
            // Here the key's text serves as the format and takes the error's text as its argument.
            LLogAppendKey(LLogStartupErrorKey(e.kind), 2, text.c_str());
        } else {
            LLogAppend(LLogGetKeyText("LnchLogStartupUnknown", key));
            LLogAppend("\n\n");
        }
    }
}

int LLogStartupError(uint16_t kind, const char *text) {
    // The list is read under the report log's lock by the start-up section; listener threads
    // report from their own threads.
    EnterCriticalSection(&gmtLauncherLog);
    // The count before adding is also the index of the new record, so the section below does not
    // repeat earlier errors.
    const uint32_t before = dwLLogSUerrCnt;
    int added = LLogAddErrorToStartup(text, kind);
    LeaveCriticalSection(&gmtLauncherLog);
    if (!added || !gbLLogStartupWritten || !(wLLogType & LLOG_STARTUP)) return added;
    time_t now = time(nullptr);
    char when[64] = {0};
    ctime_r(&now, when);
    // ctime_r ends its text with a newline. It is cut off so that the key's own newline count
    // decides the spacing.
    when[strcspn(when, "\n")] = '\0';
    char key[LLOG_KEY_TEXT_SIZE];
    LLogBeginSection();
    LLogAppend(LLogGetKeyText("LnchLogStartupStatus", key));
    LLogAppend("\n\n");
    LLogAppendKey("LnchLogCfgTime", 2, when);
    LLogAppend(LLogGetKeyText("LnchLogStartupErrors", key));
    LLogAppend("\n");
    LLogAppendStartupErrors(before);
    LLogAppend("\n");
    LLogAppendSeparator();
    LLogEndSection();
    return added;
}

// This and the similar functions below return 1 even if the record could not be stored, and they
// take no lock.
int LLogAddMapErrorToStartup(const char *mapPath) { LLogAddErrorToStartup(mapPath, LLOG_SU_NOMAP); return 1; }
int LLogAddDirErrorToStartup(const char *directory) { LLogAddErrorToStartup(directory, LLOG_SU_NODIR); return 1; }
int LLogAddVerErrorToStartup(const char *systemFile) { LLogAddErrorToStartup(systemFile, LLOG_SU_VERSION); return 1; }
int LLogAddAdptErrorToStartup(const char *logLine) { LLogAddErrorToStartup(logLine, LLOG_SU_ADAPTER); return 1; }
int LLogAddInvalidGSLErrorToStartup(const char *systemFile) {
    LLogAddErrorToStartup(systemFile, LLOG_SU_INVALID_GSL);
    return 1;
}
int LLogAddCantReadGSLErrorToStartup(const char *systemFile) {
    LLogAddErrorToStartup(systemFile, LLOG_SU_CANT_READ_GSL);
    return 1;
}
int LLogAddCantOpenGSLErrorToStartup(const char *systemFile) {
    LLogAddErrorToStartup(systemFile, LLOG_SU_CANT_OPEN_GSL);
    return 1;
}
int LLogAddNoSystemsErrorToStartup(const char *where) {
    // "maps" becomes "Looked for maps". A null or empty name leaves the text empty, and the
    // section then shows the heading alone.
    const std::string text = where && *where ? std::string("Looked for ") + where : std::string();
    LLogAddErrorToStartup(text.c_str(), LLOG_SU_NO_SYSTEMS);
    return 1;
}
int LLogAddMapIOcountErrorToStartup(const char *mapPath) {
    LLogAddErrorToStartup(mapPath, LLOG_SU_MAP_IO_COUNT);
    return 1;
}
int LLogAddNoIniToStartup(const char *iniFile) { LLogAddErrorToStartup(iniFile, LLOG_SU_NO_INI); return 1; }

// out must hold 40 bytes. Three types have fixed names; the others are asked of the adapter
// catalogue, with the text for an unknown type when that returns 0.
int LLogGetDataType(char *out, uint16_t cardType) {
    switch (cardType) {
    case 0: strcpy(out, "File"); return 1;
    case 6: strcpy(out, "Application"); return 1;
    case 5: strcpy(out, "Database"); return 1;
    default: break;
    }
    int error = 0;
    out[0] = '\0';
    if (GetAdptString(out, cardType, 0, 40, &error) == 0) GetStringFromResource(0, "LnchLogUnknown", out, 40);
    out[39] = '\0';
    return 1;
}

int LLogReturnMsg(uint16_t returnCode, char *out, int size) {
    // The 16-bit code is read as signed before widening, so 65535 is looked up as -1.
    GetStatusString((int32_t)(int16_t)returnCode, out, size);
    return 1;
}

int LLogGetSeconds(int32_t milliseconds, char *out) {
    const char *sign = "";
    // The wider type lets the smallest 32-bit value be negated without overflow.
    long long v = milliseconds;
    if (v < 0) { sign = "-"; v = -v; }
    char digits[24];
    snprintf(digits, sizeof digits, "%lld", v);
    size_t n = strlen(digits);
    // The last three digits are the fraction: 12345 gives "12.345", 42 gives "0.042" and -1500
    // gives "-1.500". The longest result, "-2147483.648", needs 13 bytes with its terminator.
    if (n >= 4) {
        sprintf(out, "%s%.*s.%s", sign, (int)(n - 3), digits, digits + n - 3);
    } else {
        sprintf(out, "%s0.%03lld", sign, v);
    }
    return 1;
}

int GetDirectoryFromPath(const char *path, char *out) {
    out[0] = '\0';
    if (!path) return 1;
    size_t n = strlen(path);
    // Searches backwards and stops before index 0. "/a/b" gives "/a", while "/b" and "b" both give
    // an empty string.
    for (size_t i = n; i-- > 1;) {
        if (path[i] == '/') {
            memcpy(out, path, i);
            out[i] = '\0';
            break;
        }
    }
    return 1;
}

int GetWarningType(char *out, uint16_t kind) {
    static const char *const kKeys[] = {nullptr, "LnchLogWarningInput", "LnchLogWarningOutput", "LnchLogWarningAudit",
                                        "LnchLogWarningWorkfile", "LnchLogWarningTrace"};
    out[0] = '\0';
    // A kind outside 1 to 5 leaves out empty. For the others out must hold LLOG_KEY_TEXT_SIZE
    // bytes, because LLogGetKeyText writes to the last of them.
    if (kind >= 1 && kind <= 5) LLogGetKeyText(kKeys[kind], out);
    return 1;
}

int ReportUnknownPathWarning(const char *directory, uint32_t watchIndex, uint16_t kind) {
    char type[LLOG_KEY_TEXT_SIZE];
    GetWarningType(type, kind);
    // Watches are counted from 0 inside and from 1 in the log, so index 0 is shown as 1.
    LLogAppendKey("LnchLogUnknownPath", 0, (int)(watchIndex + 1), type);
    LLogAppend("\n");
    LLogAppend(directory ? directory : "");
    LLogAppend("\n");
    return 1;
}

int ReportRelativePathWarning(const char *, uint32_t, uint16_t) { return 1; }

// The lock stays held on return, so every path that begins a section must reach LLogEndSection, or
// other threads wait for good.
void LLogBeginSection(void) {
    EnterCriticalSection(&gmtLauncherLog);
    if (lpLLogBuf) lpLLogBuf[0] = '\0';
}

int LLogEndSection(void) {
    // The result is saved before the lock is released, and the release happens even when writing
    // failed.
    int rc = LLogWrite();
    LeaveCriticalSection(&gmtLauncherLog);
    return rc;
}

void LLogAppend(const char *text) {
    if (text) AppendBytes(text, strlen(text));
}

void LLogAppendf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    AppendV(format, ap);
    va_end(ap);
}

// The key's text is used as a printf format, so the arguments must agree in number and type with
// the conversions in that message.
void LLogAppendKey(const char *key, int newlines, ...) {
    char format[LLOG_KEY_TEXT_SIZE];
    LLogGetKeyText(key, format);
    va_list ap;
    va_start(ap, newlines);
    AppendV(format, ap);
    va_end(ap);
    for (int i = 0; i < newlines; ++i) LLogAppend("\n");
}

void LLogAppendSeparator(void) {
    LLogAppend(szLLogSeparator);
    LLogAppend("\n\n");
}

char *LLogGetKeyText(const char *key, char *out) {
    // Emptied first so that out is a valid string even if the lookup writes nothing.
    out[0] = '\0';
    GetStringFromResource(0, key, out, LLOG_KEY_TEXT_SIZE);
    out[LLOG_KEY_TEXT_SIZE - 1] = '\0';
    return out;
}

} // extern "C"
