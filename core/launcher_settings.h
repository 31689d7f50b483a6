// Launcher settings: the INI file (sections "Launcher", "Resource Manager", "Q9File") and the
// command-line flags. Written only during start-up, read without locks afterwards.
// Order at start: GetINIfile, loadSettingsFromConfig, GetCommandLineFlags, so a flag overrides
// the INI value read before it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LVX_INI_PATH_SIZE = 261,     // szINIfile
    LVX_LLOG_OPTIONS_SIZE = 520, // gszLLogOptions
    LVX_NAME_SIZE = 262,         // szResNameCfgFile, szQ9FileJournalDir, szQ9FileLog, pszGSL entries
    LVX_DEBUG_FILE_SIZE = 260,   // gszQivsDebugFile
    LVX_INI_WORK_SIZE = 1024,    // work area handed to the INI reader
    LVX_DEFAULT_CTRL_PORT = 2224,
    LVX_DEFAULT_FILE_MODE = 0666,
    LVX_MAX_SCAN_DELAY_MS = 60000 // DirmonScanDelay: a longer pause between scans is refused
};

typedef char GSLNAME[LVX_NAME_SIZE];

extern char szINIfile[LVX_INI_PATH_SIZE];
extern void *ghProf;                 // INI reader handle while open (0 = not opened)
extern uint32_t logFilePermissions;  // mode of the log and status files
extern int gbDebug1, gbDebug2, gbDebug3, gbDebug4, gbDebug5, gbDebug6;
extern int gbDebugRM;                // resource-manager debug switch ("Resource Manager" DebugN)
extern int gnMaxThreads;
extern uint32_t gdwPauseTimeout;     // stored only
extern int gnTriggerTime;
extern char gszLLogOptions[LVX_LLOG_OPTIONS_SIZE];
extern int nInitPendingHigh, nInitPendingLow, bInitPendingMet;
extern int gnDirmonScanDelay;
extern int gnWatchMaxThreads, gnDisableMaxThreads;
extern char szResNameCfgFile[LVX_NAME_SIZE];
extern char szQ9FileJournalDir[LVX_NAME_SIZE];
extern int bJournalQ9File;
extern char gszQivsDebugFile[LVX_DEBUG_FILE_SIZE];
extern char szQ9FileLog[LVX_NAME_SIZE];
extern uint32_t dwMaxFileLoop, dwWatchDirSleep, dwDirScanWaitTime;
extern uint32_t dwInitPendingIdleMS;
extern int bMapAdapterTraceOff;
// Address the status and monitor services listen on ("127.0.0.1", "::1", "0.0.0.0", "::" for both
// families, or a host address).
extern char gszBindAddress[64];
// Address of the control service; empty: the loopback address (::1 when BindAddress is ::1).
extern char gszControlBindAddress[64];
// Connections each service serves at once; one more is closed as soon as it is accepted.
extern int gnMaxServiceConnections;
extern int gnControlIdleTimeout; // seconds a control connection may send nothing before it is closed
extern int32_t dwRunMapTableMax;     // "RunMapCacheMaxNum" as read (clamped by the cache itself)
extern int gbUseRunMapCache;
extern GSLNAME *pszGSL;              // system files named on the command line
extern int nNumGSLs;
extern uint16_t portnoMP, portnoMonMP, portnoCtrlMP; // status, monitor, control (0 = not given)
extern int bglobalRM;

// Empties iniFile (LVX_INI_PATH_SIZE bytes) and copies the value of the first "-N=" (else "-n=").
void GetINIfile(const char *commandLine, char *iniFile);
// Reads LVX_HOME_DIR and the INI file; 0 when the file was opened (left open in ghProf), -1 not.
int loadSettingsFromConfig(void);
// Reads flags and system-file names; 1, or 0 when the system-file list cannot grow.
int GetCommandLineFlags(const char *commandLine);
// Releases the system-file list (pszGSL, nNumGSLs).
void FreeCommandLineGSLs(void);

// Compares two signed 32-bit times: -1 when a < b, 0 equal, 1 when a > b. Kept for outside callers.
int galvCompareFileTime(int32_t a, int32_t b);

#ifdef __cplusplus
}
#endif
