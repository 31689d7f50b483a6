// Fatal-signal handling: the abort report ABORT-<pid>.txt in the home directory, the crash
// directory with crash.log and a stack trace, the site abort script, and the signal-installation
// helpers used throughout the launcher.
#pragma once

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*GalvSignalHandler)(int);
typedef void (*GalvSignalHandler2)(int, siginfo_t *, void *);

extern volatile int snNumCall;   // fatal-signal handler calls in this process
extern char *gpszProgramName;    // shown in the abort report; set by main

// Empty mask and SA_RESTART (SIGALRM: no restart, so an alarm interrupts a read); 0 / -1.
int galvSignal(int signal, GalvSignalHandler handler);
// The same with SA_SIGINFO: the handler gets the signal information and the machine context.
int galvSignal2(int signal, GalvSignalHandler2 handler);

void sigSegvHandler(int signal, siginfo_t *information, void *context);
void sigAbortHandler(int signal, siginfo_t *information, void *context);
void sigBusHandler(int signal, siginfo_t *information, void *context);
void sigIllHandler(int signal, siginfo_t *information, void *context);
void sigPipeHandler(int signal);
void galvRegSigHandlers(void);

// Writes the abort report; 1 when it held run information, else 0. Then the crash log.
int galvExceptHandler(const char *signalName, int signal, siginfo_t *information, void *context);
// Crash log, abort script and core directory. signal 0: a call outside the fault path.
void galvStackTrace(int signal, siginfo_t *information, void *context);
// Up to 64 return addresses to descriptor; with a context the fourth becomes the faulting address.
void linux_stack_trace(int descriptor, void *context);
// The part of path after its last "/" (a "/" in the first position does not count).
char *galvProgramName(char *path);
// Provokes the fault chosen by FORCE_CORE_TYPE (tests of the crash path).
void forceCoreDump(void);

#ifdef __cplusplus
}
#endif
