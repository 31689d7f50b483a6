// Process-wide settings read from the environment at start, process semaphores and registry
// set-up, and small text and file-name utilities.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    GALV_PATH_SIZE = 260,         // size of a directory setting, terminator included
    GALV_ERR_ENV_DEBUG = 165,     // "ErrorEnvGalvDebug"
    GALV_ERR_ENV_FILE_LOCK = 166, // "ErrorEnvFileLock"
    GALV_ERR_TMP_DIR = 167,       // "ErrorTmpDir"
    GALV_ERR_HOME_DIR = 168       // "ErrorHomeDir"
};

extern char gszGalvTmpDir[GALV_PATH_SIZE];
extern char *gpszGalvTmpDir;
extern char gszGalvHomeDir[GALV_PATH_SIZE];
extern char *gpszGalvHomeDir;

// Reads LVX_DBG_FILE_SIZE, LVX_DEBUG, LVX_FILE_LOCKING (each with its GALV_ fallback, hidden when
// the LVX_ variable is set, even empty), LVX_TMP_DIR, LVX_HOME_DIR. 0 or 165..168; with print set
// a failure also writes its bundle text to standard error.
int galvEnvSetup(int print);
// size 0 means 260. 1 unset (buffer empty), -1 longer than size-1, 0 copied.
int galvGetEnv(const char *name, char *buffer, size_t size);
int galvGetEnvTmpDir(const char *name, char *buffer);  // buffer of 260; "/tmp" when unset/empty
int galvGetEnvHomeDir(const char *name, char *buffer); // buffer of 260; required
// Semaphores 712/715 (debugging on), 711 and the registry (file locking on); 0, or 1 when
// the registry cannot be opened.
int galvIPC_Setup(void);

// New zeroed block "first second third" (caller frees); null when second is empty or all are empty.
char *concatStrings(char **result, const char *first, const char *second, const char *third);
// First token of input into output (outSize bytes); input is terminated after the token. 0 / -1.
int fnStripWhite(char *input, char *output, size_t outSize);
// Fresh temporary file name into output (outSize bytes). The name is reserved by creating the
// file exclusively (empty, mode 0600); the caller opens it. 0 / -1.
int fnGetTmpNam(const char *dir, char *output, size_t outSize);
char *_fstrupr(char *text);
// Removes "<tmp dir><name>" (name begins with "/"); result of the removal, non-zero when too long.
int removeErrorLog(const char *name);

#ifdef __cplusplus
}
#endif
