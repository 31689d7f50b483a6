// Entry, start-up, main loop and orderly exit of the launcher process.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int launcherMain(int argc, char **argv);
int startupInit(void);                      // 0, or the status code of the first failing step
void launcherExit(int status) __attribute__((noreturn));
void terminateLauncher(void);
int SetMapStatus(void);                     // 1 while not stopping, else 0
void closeLdebugFiles(void);
void *PauseThread(void *unused);

// Exported hooks without a caller in the launcher.
int FreeLastTriggerFiles(void);
void logLauncherConfigParams(void);
int DoDebugRM(void);
int DoDebugCM(void);
void DoDebug(void);
void DoDebug2(void);
void DoDebug3(void);
void DoDebug4(void);
void DoDebug5(void);
void DoDebug6(void);
int testResume(void);
int testSuspend(void);
void checkSizes(void);

#ifdef __cplusplus
}
#endif
