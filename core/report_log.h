// Report log: readable sections about the launcher's life, appended whole to one plain-text file
// (launcher.txt in the home directory unless configured). One section buffer, guarded by
// gmtLauncherLog; the file is reopened for every section.
//
// A section writer: LLogBeginSection(); LLogAppend...(); LLogEndSection(). Texts that are only
// looked up and formatted may be prepared before the begin.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LLOG_MAP_ERRORS = 1,
    LLOG_MAP_WARNINGS = 2,
    LLOG_CONFIG = 4,
    LLOG_STARTUP = 8,
    LLOG_EXIT_STATS = 16
};

enum {
    LLOG_LOC_SIZE = 261,
    LLOG_BUF_SIZE = 1048576,
    LLOG_KEY_TEXT_SIZE = 200, // bundle texts of the sections
    LLOG_VALUE_SIZE = 30,     // szyes, szno, sznone
    LLOG_SUERR_TEXT_SIZE = 1024 // a map path with the engine's line and reason
};

// Kinds of start-up errors.
enum {
    LLOG_SU_NOMAP = 1,
    LLOG_SU_NODIR = 2,
    LLOG_SU_VERSION = 3,
    LLOG_SU_ADAPTER = 4,
    LLOG_SU_INVALID_GSL = 5,
    LLOG_SU_CANT_READ_GSL = 6,
    LLOG_SU_CANT_OPEN_GSL = 7,
    LLOG_SU_NO_SYSTEMS = 8,
    LLOG_SU_MAP_IO_COUNT = 9,
    LLOG_SU_NO_INI = 10,
    LLOG_SU_CAUSE = 11,  // any other cause: the text says it whole
    LLOG_SU_SERVICE = 12 // a service that cannot listen; the launcher runs on without it
};

typedef struct STARTUPERROR {
    char text[LLOG_SUERR_TEXT_SIZE];
    uint16_t kind;
} STARTUPERROR;

extern uint16_t wLLogType; // selection bits; 0 = report log off
extern char szLLogLoc[LLOG_LOC_SIZE];
extern char *lpLLogBuf;
extern STARTUPERROR *pLLogSUerr;
extern uint32_t dwLLogSUerrCnt;
extern char szyes[LLOG_VALUE_SIZE], szno[LLOG_VALUE_SIZE], sznone[LLOG_VALUE_SIZE];
extern const char szLLogSeparator[]; // 78 '='
extern const char szLLogCfgSep[];    // 6 blanks and 66 '-'

// Parses the option letters (C E H S W, any case) and "=location", settles the file, allocates
// the buffer and, when any section is selected, removes the previous file. reset != 0 clears the
// selection first. 1, or 0 when the buffer cannot be had (the report log is then off).
int LLogInit(const char *options, uint32_t reset);
// hold != 0: later LLogInit calls only mark the previous file for removal; hold 0 removes a marked
// file and ends the hold.
void LLogHoldRemoval(int hold);
int LLogFree(void);
// Appends the buffer's text to the file; the caller holds gmtLauncherLog. 1 written, 0 failed.
int LLogWrite(void);

// Records a start-up error for the start-up section and writes it as one line on standard error
// ("Launcher: start-up error: " and the kind's text with the error's text).
int LLogAddErrorToStartup(const char *text, uint16_t kind);
// The bundle key of a start-up error kind (LnchLogStartupUnknown for a kind without one).
const char *LLogStartupErrorKey(uint16_t kind);
// The one way to report a start-up error from any thread: one line on standard error, an entry of
// the start-up error list, and, once the start-up section has been written, a section of its own.
// 1 recorded, 0 when the list could not grow (the line is written all the same).
int LLogStartupError(uint16_t kind, const char *text);
// The lines of the start-up errors from index `from` on, into the section being built.
void LLogAppendStartupErrors(uint32_t from);
// Set by the start-up section's writer once it has written one.
extern int gbLLogStartupWritten;
int LLogAddMapErrorToStartup(const char *mapPath);
int LLogAddDirErrorToStartup(const char *directory);
int LLogAddVerErrorToStartup(const char *systemFile);
int LLogAddAdptErrorToStartup(const char *logLine);
int LLogAddInvalidGSLErrorToStartup(const char *systemFile);
int LLogAddCantReadGSLErrorToStartup(const char *systemFile);
int LLogAddCantOpenGSLErrorToStartup(const char *systemFile);
// where: the directory and pattern that matched no system file (shown after the text).
int LLogAddNoSystemsErrorToStartup(const char *where);
int LLogAddMapIOcountErrorToStartup(const char *mapPath);
int LLogAddNoIniToStartup(const char *iniFile);

// Display name of a card type into out (at least 40 bytes).
int LLogGetDataType(char *out, uint16_t cardType);
// Status text of a map return code into out.
int LLogReturnMsg(uint16_t returnCode, char *out, int size);
// "S.mmm" of a duration into out (at least 16 bytes): 1500 -> 1.500, 42 -> 0.042.
int LLogGetSeconds(int32_t milliseconds, char *out);
// Directory part of path (before its last '/', not counting a '/' in the first place) into out,
// which must hold strlen(path) + 1 bytes.
int GetDirectoryFromPath(const char *path, char *out);
// Name of a kind of path (1 input .. 5 trace) into out (at least LLOG_KEY_TEXT_SIZE bytes).
int GetWarningType(char *out, uint16_t kind);
// Path warnings of the start-up section; the caller holds gmtLauncherLog.
int ReportUnknownPathWarning(const char *directory, uint32_t watchIndex, uint16_t kind);
int ReportRelativePathWarning(const char *directory, uint32_t watchIndex, uint16_t kind);

// Section helpers. Begin takes gmtLauncherLog and empties the buffer; End writes and releases.
// Appends are bounded by the buffer: a section that outgrows it is cut at the buffer's end.
void LLogBeginSection(void);
int LLogEndSection(void);
void LLogAppend(const char *text);
void LLogAppendf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The bundle text of key (as a printf format with the arguments), then `newlines` line ends.
void LLogAppendKey(const char *key, int newlines, ...);
// The separator and two line ends.
void LLogAppendSeparator(void);
// Bundle text of key into out (LLOG_KEY_TEXT_SIZE bytes); returns out.
char *LLogGetKeyText(const char *key, char *out);

#ifdef __cplusplus
}
#endif
