// The pid file and the exit-status file in the home directory, for the scripts that start,
// watch and stop the launcher. Both hold a "%ld" number followed by one NUL byte, no line end.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { LVX_PIDFILE_PATH_SIZE = 260 };

extern char szpidFile[LVX_PIDFILE_PATH_SIZE];

// Base name of the pid file for a trace-log name: ".launcherPID" or ".<base>PID". out >= 260.
void PidFileBaseName(const char *debugLogName, char *out, unsigned long outSize);
// One launcher per home: the lock is held on <home>/.launcherLock, one name whatever the flags
// that name the pid file, which holds the process id too.
extern char szPidLockFile[LVX_PIDFILE_PATH_SIZE];
// Builds the pid file's name and takes the home's exclusive lock, kept until removePidFile or the
// end of the process. 0 locked (a stale lock of a dead launcher is taken over), 1 another live
// process holds it (*holder = the number in the lock file, 0 when unreadable), -1 failure.
int claimPidFile(long *holder);
// 1 when claimPidFile took over the lock of a launcher that died: *pid = its process id,
// *written = when it wrote its pid (seconds since the epoch); else 0.
int StalePidFile(long *pid, long *written);
int makePidFile(void);    // 0 / -1; writes the process id into the lock file and the pid file
int removePidFile(void);  // 0; removes the pid file, then the lock file and its lock
long getPidNo(void);      // process id from <home>/.launcherPID, or -1
int updateLExitStatFile(long status); // 1 / 0
int getLExitStat(long *status);       // 1 / 0

#ifdef __cplusplus
}
#endif
