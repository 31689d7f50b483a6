// Trace-message log: numbered diagnostic lines, filtered per component and severity.
// Message id = severity * 1000 + component (100 launcher, 300 resource manager, 500 connections
// manager) + n. Texts come from the message bundle under the id written as four digits.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LVX_LOG_MAX_MSGS = 500, // catalogue entries (an all-zero end mark follows the last)
    LVX_LOG_RANGES = 18,
    LVX_LOG_TAG_SIZE = 20,
    LVX_LOG_TEXT_SIZE = 100
};

// Switch bits of a component's word.
enum {
    LVX_LOG_TRACE = 1,
    LVX_LOG_DEBUG = 2,
    LVX_LOG_INFO = 4,
    LVX_LOG_WARNING = 8,
    LVX_LOG_ERROR = 16,
    LVX_LOG_FATAL = 32
};

typedef struct LOGMSGINFO {
    uint32_t id;
    char tag[LVX_LOG_TAG_SIZE];   // e.g. "LVXLN2140I"
    char text[LVX_LOG_TEXT_SIZE]; // bundle text of the id's key
} LOGMSGINFO;

extern LOGMSGINFO esLog[LVX_LOG_MAX_MSGS + 1];
extern uint32_t nlogOffset[LVX_LOG_RANGES + 1]; // first index of each range, then the end mark
extern uint32_t nhighestLogOffset;              // index of the end mark
extern uint16_t loggingFlags[3];                // [0] launcher, [1] resource manager, [2] connections manager
extern FILE *flog;
extern int blumoLogClosed; // set when the log was closed or could not be opened

// Writes one line when the message is known and switched on; 1 written, 0 not.
// Callable from any thread; also the log callback of the resource manager and trigger table.
int CVLogMsg(int id, const char *detail, int instance, const char *sourceFile, int line);
// Builds the catalogue and the range starts from the bundle.
void InitLogMsgs(void);
void InitLogArray(void);
// Opens the log (gszQivsDebugFile, appended), reads the three sections' switches from the INI
// handle and announces every switch that is on.
int INILoggingFlags(void *iniHandle);
// The errno of the failed open of the named log in the last INILoggingFlags, else 0.
int TraceLogOpenError(void);
// One message per switch that differs (x01 now on, x02 now off), tested against the switches in
// force at the time of the call. Returns the result of the last message written.
int LogLoggingFlags(const uint16_t oldFlags[3], const uint16_t newFlags[3]);
void TerminateLUMOLog(void);
// Catalogue index; -2 known but switched off; -1 unknown.
int GetLogMessageOffset(int id, const uint16_t flags[3]);
// Current time as ctime gives it, 24 characters; 0, or -1 with an empty text. out >= 26 bytes.
int ctimeString(char *out);
// Message 5116 (general error report) with text, instance -1.
int ReportError(const char *text);
// Message 3103: a setting value does not fit its field and is ignored. Also written to standard
// error, since settings are read before the log is open.
void ReportRefusedValue(const char *what, const char *value);

#ifdef __cplusplus
}
#endif
