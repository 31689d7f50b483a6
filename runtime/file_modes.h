// Modes of the files the launcher creates for itself (pid, exit status, report log, trace and debug
// logs): created with the configured mode so that the process's umask applies, and an existing
// file only ever narrowed to that mode, never widened.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The configured mode ("LogFilePermissions"); 0666 until the settings are read.
extern uint32_t gdwLogFileMode;

// open(path, flags | O_CREAT | O_CLOEXEC, mode), then galvNarrowFileMode; -1 with errno on failure.
int galvOpenLogFile(const char *path, int flags, uint32_t mode);
// Clears the permission bits of fd that mode does not hold; 0, or -1 when fstat or fchmod fails.
int galvNarrowFileMode(int fd, uint32_t mode);

#ifdef __cplusplus
}
#endif
