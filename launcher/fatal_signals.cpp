/*
 * Registers the launcher's handlers for a broken pipe and for four crash signals; a registration
 * that fails is noted and the others still go ahead.
 */
#include <errno.h>
#include <signal.h>

#include "launcher/startup_steps.h"
#include "core/crash_handler.h"
#include "runtime/debug_records.h"

extern "C" void InstallFatalSignalHandlers(char *argv0) {
    if (galvSignal(SIGPIPE, sigPipeHandler) != 0)
        fnDoDebug(__FILE__, __LINE__, errno, "Signal Handler - Setup Error For SIGPIPE.", nullptr, 1);
    // Assigned before the crash handlers are registered, so a crash that reaches them finds the
    // name already set.
    gpszProgramName = galvProgramName(argv0);
    // These handlers take the three-argument siginfo form, hence galvSignal2 instead of
    // galvSignal.
    struct {
        int sig;
        void (*handler)(int, siginfo_t *, void *);
        const char *failure;
    } handlers[] = {
        {SIGSEGV, sigSegvHandler, "Signal Handler - Setup Error For SIGSEGV."},
        {SIGABRT, sigAbortHandler, "Signal Handler - Setup Error For SIGABRT."},
        {SIGBUS, sigBusHandler, "Signal Handler - Setup Error For SIGBUS."},
        {SIGILL, sigIllHandler, "Signal Handler - Setup Error For SIGILL."},
    };
    for (const auto &h : handlers)
        if (galvSignal2(h.sig, h.handler) != 0) fnDoDebug(__FILE__, __LINE__, errno, h.failure, nullptr, 1);
}
