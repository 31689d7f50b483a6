// Debug records and the small diagnostic files of the runtime (abort log, maps debug file,
// text file in the home directory, the registry's bookkeeping files), and console output.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int gnGalvDoDebug;          // debug records on (1) / off (0)
extern int gnGalvDoFileLocks;      // cross-process file locking on (1) / off (0)
extern int32_t glMaxDebugFileSize; // 2048 until galvEnvSetup sets 524288..10000000
extern int gpidNo;                 // process id, stored at start

// File descriptors, -1 while closed.
extern int ghGalvDebugInfo;   // kind 1
extern int ghGalvDebugDirMon; // kind 2 (never opened)
extern int ghGalvDebugRmgr;   // kind 3 (never opened)
extern int ghGalvDebugMaps;   // maps debug file
extern int ghGalvAbortLog;    // abort log
extern int ghEventLog;        // text file in the home directory
extern int ghGalvShm;         // registry bookkeeping file .galvShm
extern int ghGalvPid;         // registry bookkeeping file .galvPid

extern int row; // lines printed by galv_printf since the last prompt

enum { GALV_DEBUG_INFO = 1, GALV_DEBUG_DIRMON = 2, GALV_DEBUG_RMGR = 3 };

// Appends one record to the file of `kind`: 0 when written or debugging is off, -1 when refused
// (bad kind, file not open) or a lock could not be taken or released.
int fnDoDebug(const char *sourceFile, long line, long errnum, const char *message, const char *extra,
              int kind);
// Writes one record to fd (the caller holds the kind's locks); -1 when fd is -1, else 0.
int fnDD(const char *sourceFile, long line, long errnum, const char *message, const char *extra, int fd);
// "Thu Dec 17 09:19:17.123456 2026" into buffer (at least 33 bytes); 0, or -1 with "" on clock failure.
int ctimeMS(char *buffer);
// To standard error, paged while bScreenControl is on; returns 0. text is not a format.
int galv_printf(const char *text);

// Names passed in begin with "/"; the first character is dropped when the path is built.
// Files in the temporary directory are opened with O_NOFOLLOW and must be regular files.
int fnOpenDebug(const char *name);                  // fd; 0 when debugging is off; -1
int fnOpenAbortLog(void);                           // 0 (fd in ghGalvAbortLog) or -1
int fnOpenTxt(const char *name);                    // fd in the home directory or -1
int fnOpenQivsDebug(const char *path, int inTmpDir); // fd or -1
int fnOpenShmFile(const char *name);                // fd; 0 when file locking is off; -1

int fnCloseDebug(int *fd);      // only when debugging is on; 0
void fnCloseAbortLog(void);
int fnCloseTxt(int *fd);        // 0
int fnCloseQivsDebug(int *fd);  // 0
int fnCloseShmFile(int *fd);    // only when file locking is on; 0

// Appends "<ctime>\n<text>\n\n" to the abort log when it is open, then closes it.
void fnDoAbortLog(const char *text);

#ifdef __cplusplus
}
#endif
