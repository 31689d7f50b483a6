// Fatal-signal handlers, abort report and crash log.
#include "core/crash_handler.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include "core/map_run_record.h"
#include "core/system_file.h"
#include "core/thread_param.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/thread_data.h"

static const char kSrc[] = "crash_handler.cpp";

// Counts entries into fatalSignal over all threads; only the caller that brings it to 1 writes the
// report.
volatile int snNumCall = 0;
char *gpszProgramName = nullptr;

// Counts the calls of galvStackTrace that carry a signal; calls with signal 0 are not counted and
// may repeat.
static volatile int s_traceCalls = 0;

// The faulting thread may hold the debug lock itself: a record is written only when the lock can
// be had within about a second, so the crash path never waits for ever on its own lock.
static void crashDebugAt(long line, long errnum, const char *format, ...) __attribute__((format(printf, 3, 4)));
// A macro, so that __LINE__ is the line of the caller; its arguments start with the error number,
// then the format.
#define crashDebug(...) crashDebugAt(__LINE__, __VA_ARGS__)
static void crashDebugAt(long line, long errnum, const char *format, ...)
{
    if (!gnGalvDoDebug)
        return;
    bool available = false;
    // 100 tries 10 ms apart make up the second. The lock is only probed here, not held while the
    // record is written.
    for (int i = 0; i < 100; ++i) {
        if (pthread_mutex_trylock(&gmtDebug) == 0) {
            pthread_mutex_unlock(&gmtDebug);
            available = true;
            break;
        }
        usleep(10000);
    }
    if (!available)
        return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fnDoDebug(kSrc, line, errnum, text, nullptr, GALV_DEBUG_INFO);
}

// Formats into a stack buffer and writes straight to the descriptor, so no heap or stdio state of
// the crashed process is needed for buffering.
static void writeText(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void writeText(int fd, const char *format, ...)
{
    char text[2600];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text would have had: for 3000 characters only the
    // 2599 that fit are written.
    size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    size_t done = 0;
    // A write may take part of the text or be interrupted. The loop goes on from done; any other
    // error, or a write of nothing, drops the rest silently.
    while (done < len) {
        ssize_t w = write(fd, text + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        done += static_cast<size_t>(w);
    }
}

static void restoreDefault(int signal)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signal, &sa, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Installation

int galvSignal(int signal, GalvSignalHandler handler)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART an alarm makes a blocking system call return with EINTR; after other
    // signals the system restarts such calls where it can.
    sa.sa_flags = signal == SIGALRM ? 0 : SA_RESTART;
    return sigaction(signal, &sa, nullptr) == 0 ? 0 : -1;
}

int galvSignal2(int signal, GalvSignalHandler2 handler)
{
    // backtrace loads its unwinder on first use; do that now rather than inside a handler.
    void *warm[2];
    backtrace(warm, 2);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    sigemptyset(&sa.sa_mask);
    // SA_SIGINFO selects the three-argument handler form; the fatal handlers need its siginfo and
    // the saved registers in its context.
    sa.sa_flags = (signal == SIGALRM ? 0 : SA_RESTART) | SA_SIGINFO;
    return sigaction(signal, &sa, nullptr) == 0 ? 0 : -1;
}

// While a handler is installed, writing to a closed pipe fails with EPIPE instead of ending the
// process. Unlike SIG_IGN, a handler is reset to the default in a program started by exec.
void sigPipeHandler(int signal)
{
    (void)signal;
}

void galvRegSigHandlers(void)
{
}

// The result points into path and is no copy, so path must outlive it. "/opt/bin/tool" gives
// "tool", "/tool" comes back whole, and "dir/" gives an empty string.
char *galvProgramName(char *path)
{
    if (!path)
        return path;
    char *slash = strrchr(path, '/');
    if (!slash || slash == path)
        return path;
    return slash + 1;
}

// ---------------------------------------------------------------------------------------------
// Fatal signals

static void fatalSignal(const char *who, const char *name, int signal, siginfo_t *information, void *context)
{
    int count = __atomic_add_fetch(&snNumCall, 1, __ATOMIC_SEQ_CST);
    if (count != 1) {
        crashDebug(0, "Multiple Signal Handlers called: sig=%d, cnt=%d", signal, count);
        // Gives the first caller up to 1000 seconds to finish and end the process. A thread that
        // gets a different fatal signal inside its own report waits here too, and then _exit ends
        // the process.
        for (int i = 0; i < 1000; ++i)
            sleep(1);
        _exit(1);
    }
    crashDebug(0, "%s() - received %s: %ld.", who, name, static_cast<long>(signal));
    galvExceptHandler(name, signal, information, context);
    // With the default action back in place, returning from the handler runs the faulting
    // instruction again, and this time the signal ends the process.
    restoreDefault(signal);
    // A signal that was sent rather than caused by an instruction would not come back when the
    // handler returns: raise it again so that the process ends with it.
    if (!information || information->si_code <= 0)
        raise(signal);
}

void sigSegvHandler(int signal, siginfo_t *information, void *context)
{
    fatalSignal("sigSegvHandler", "SIGSEGV", signal, information, context);
}

// The signal of abort() is a sent one, so fatalSignal raises it again; being blocked while its
// handler runs, it arrives when the handler returns.
void sigAbortHandler(int signal, siginfo_t *information, void *context)
{
    fatalSignal("sigAbortHandler", "SIGABRT", signal, information, context);
}

void sigBusHandler(int signal, siginfo_t *information, void *context)
{
    fatalSignal("sigBusHandler", "SIGBUS", signal, information, context);
}

void sigIllHandler(int signal, siginfo_t *information, void *context)
{
    fatalSignal("sigIllHandler", "SIGILL", signal, information, context);
}

// ---------------------------------------------------------------------------------------------
// Abort report

static void writeCards(int fd, const MAPSTORUN *run)
{
    const CARDINFO *cards = run->mlo.lpCards;
    if (!cards)
        return;
    // Only the low 16 bits are the card count: 0x10003 means 3 cards.
    unsigned n = run->mlo.nCards & 0xFFFFu;
    int inputs = 0;
    for (unsigned i = 0; i < n; ++i) {
        const CARDINFO &card = cards[i];
        const char *state =
            run->pCardSlots && run->pCardSlots[i].bActive ? "ACTIVE->" : "INACTIVE";
        char text[sizeof card.szCardText + 1];
        // The buffer is one byte longer than the field, so a text that fills szCardText without a
        // terminating zero still ends.
        memcpy(text, card.szCardText, sizeof card.szCardText);
        text[sizeof card.szCardText] = '\0';
        // Bit 0 marks an input. With nInputs 2, the card at index 2 is printed as Output Card 1.
        if (card.bCardFlags & 1)
            writeText(fd, "%s %s Input Card %d:  %3d %s", "\n", state, ++inputs, card.wCardType, text);
        else
            // Outputs are numbered from 1, following the run's inputs in the array.
            writeText(fd, "%s %s Output Card %d: %3d %s", "\n", state, static_cast<int>(i) + 1 - run->nInputs,
                      card.wCardType, text);
    }
}

static void writeRun(int fd, const THREADPARAM *tp)
{
    const char *nl = "\n";
    if (tp->pszSection)
        writeText(fd, "Section: %s%s", tp->pszSection, nl);
    const MAPSTORUN *run = tp->pMapsToRun;
    if (!run) {
        writeText(fd, "No information available%s", nl);
        return;
    }
    const EVENT_TRIGGER *watch = GetWatchEvent(tp->dwWatch);
    // Stays empty when the watch is not found; the extra byte ends a component name that fills its
    // field.
    char component[sizeof(PNAME) + 1] = "";
    if (watch) {
        memcpy(component, watch->szComponent, sizeof(PNAME));
        component[sizeof(PNAME)] = '\0';
    }
    writeText(fd, "Component: %s%sMap:       %s%s", component, nl, run->szMapPath, nl);
    writeCards(fd, run);
    const MAPSTORUN *child = static_cast<const MAPSTORUN *>(tp->pRunChild);
    if (child) {
        // With a child run the parent's cleanup is printed as 0, and the child's own value follows
        // after its cards.
        writeText(fd, "%s%sEXIT type: %d%sCleanup: 0%s%sRUN map: %s%s", nl, nl, run->wExitType, nl, nl, nl,
                  child->szMapPath, nl);
        writeCards(fd, child);
        writeText(fd, "%s%sRUN EXIT type: %d%sCleanup: %d%s", nl, nl, child->wExitType, nl,
                  static_cast<int>(child->dwCleanup), nl);
    } else {
        writeText(fd, "%s%sEXIT type: %d%sCleanup: %d%s%sRUN map: <none>%s", nl, nl, run->wExitType, nl,
                  static_cast<int>(run->dwCleanup), nl, nl, nl);
    }
}

// Returns 1 only when a run request was found and written. When the report file cannot be opened
// it returns 0 at once, without the stack trace.
int galvExceptHandler(const char *signalName, int signal, siginfo_t *information, void *context)
{
    const char *nl = "\n";
    uint32_t ref = 0;
    uint32_t *block = nullptr;
    // Thread data may be read only after its set-up; before that the report shows reference 0.
    if (gnInitTsdIsDone && threadGetSpecificData(&block) == 0 && block)
        ref = *block;

    struct stat st;
    // The home directory is used only if it exists, otherwise the current one: with gpidNo 4711
    // the report is ./ABORT-4711.txt.
    bool home = gszGalvHomeDir[0] && stat(gszGalvHomeDir, &st) == 0 && S_ISDIR(st.st_mode);
    char path[GALV_PATH_SIZE + 32];
    snprintf(path, sizeof path, "%s%sABORT-%d.txt", home ? gszGalvHomeDir : ".", "/", gpidNo);
    // O_NOFOLLOW makes the open fail when the name is a symbolic link. Without O_TRUNC an earlier
    // report stays, and the seek below puts the new one after it.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    lseek(fd, 0, SEEK_END);

    GenTsdBlock *gen = nullptr;
    int result = 0;
    writeText(fd, "%s -- ABORT report - %s", nl, nl);
    writeText(fd, " -- Program Name: %s%s%s", gpszProgramName ? gpszProgramName : "", nl, nl);
    writeText(fd, " -- Thread Reference: %d - %s", static_cast<int>(ref), nl);
    if (!getGenTsd(&gen) || !gen) {
        crashDebug(0, "sigSegvHandler()- Unable To Get Thread Specific Data.");
        writeText(fd, "%sSignal Received: %s%s%s", nl, signalName, nl, nl);
        writeText(fd, " -- end of ABORT report%s", nl);
    } else {
        writeText(fd, "Signal Received: %s%s%s", signalName, nl, nl);
        // pData is read as the thread's THREADPARAM without a check, so nothing of another type
        // may be stored there.
        const THREADPARAM *tp = static_cast<const THREADPARAM *>(gen->pData);
        if (!tp) {
            writeText(fd, "No Morvex CV Map Information Available%s", nl);
        } else {
            writeRun(fd, tp);
            result = 1;
        }
        writeText(fd, "%s -- end of ABORT report%s", nl, nl);
    }
    close(fd);
    galvStackTrace(signal, information, context);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Crash log

void linux_stack_trace(int descriptor, void *context)
{
    void *frames[64];
    int n = backtrace(frames, 64);
    // Frame 3 is replaced by the instruction pointer saved at the signal, so that the trace names
    // the interrupted code. REG_RIP ties this to x86-64.
    if (context && n > 3) {
        const ucontext_t *uc = static_cast<const ucontext_t *>(context);
        frames[3] = reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
    }
    // Writes straight to the descriptor; backtrace_symbols would allocate, which may hang or fail
    // when the heap is damaged.
    backtrace_symbols_fd(frames, n, descriptor);
}

// The crash directory: our own, private. An existing one is used only when it is a real directory
// of this user that nobody else can write to; otherwise a fresh one is made beside it.
static void makeCrashDir(char *dir, size_t size)
{
    // A successful mkdir proves that the directory is new and ours, so only EEXIST needs the
    // checks below.
    snprintf(dir, size, "%s/%s_%d", gszGalvTmpDir, "launcher", gpidNo);
    if (mkdir(dir, 0700) == 0)
        return;
    int err = errno;
    if (err == EEXIST) {
        struct stat st;
        // lstat does not follow links, so a symbolic link of this name fails the directory test.
        if (lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            return;
        char fresh[GALV_PATH_SIZE + 48];
        snprintf(fresh, sizeof fresh, "%s/%s_%d_XXXXXX", gszGalvTmpDir, "launcher", gpidNo);
        // mkdtemp fills in the XXXXXX with a unique suffix and creates the directory with mode
        // 0700.
        if (mkdtemp(fresh)) {
            snprintf(dir, size, "%s", fresh);
            return;
        }
        err = errno;
    }
    crashDebug(0, "Warning: galvStackTrace(): Could not create dir = %s errno = %d", dir, err);
    // dir must hold a usable path on return, so as a last resort the log goes to the current
    // directory.
    snprintf(dir, size, "./");
}

// The abort script runs with the launcher's rights: only the one in the launcher's home directory,
// by its absolute path (never a program found on the search path), and only when it is a regular
// file of the launcher's own user that no other user may change.
static bool trustedAbortScript(const char *script)
{
    struct stat st;
    // lstat looks at the link itself: a symbolic link is refused even if its target would pass.
    if (lstat(script, &st) != 0) {
        crashDebug(errno, "Abort script not run: %s cannot be found", script);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        crashDebug(0, "Abort script not run: %s is not a regular file of the launcher's user closed to other "
                      "users' writes",
                   script);
        return false;
    }
    return true;
}

static void runAbortScript(const char *sysname, const char *logPath)
{
    // The 16 spare bytes cover the slash and "_abort.sh"; sysname's size already includes the
    // terminating zero.
    char script[GALV_PATH_SIZE + sizeof(((struct utsname *)0)->sysname) + 16];
    // On Linux with home directory /opt/x this gives /opt/x/Linux_abort.sh. A path that would be
    // cut short is not run.
    if (gszGalvHomeDir[0] == '\0' ||
        snprintf(script, sizeof script, "%s/%s_abort.sh", gszGalvHomeDir, sysname) >= static_cast<int>(sizeof script))
        return;
    char pidText[16];
    snprintf(pidText, sizeof pidText, "%d", gpidNo);
    if (!trustedAbortScript(script))
        return;
    crashDebug(0, "system command : >%s %s %s<", script, pidText, "launcher");

    // No O_CREAT: galvStackTrace has already made the log, and the script's output is appended to
    // it.
    int out = open(logPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    // Tells the parent whether execv worked. Success closes the write end through O_CLOEXEC and
    // the parent reads end of file; failure sends errno.
    int report[2];
    if (out < 0 || pipe2(report, O_CLOEXEC) != 0) {
        // Saved first, because close may change errno.
        int err = errno;
        if (out >= 0)
            close(out);
        crashDebug(err, "Could not execute system command : errno=%d", err);
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        sigset_t none; // the launcher's blocked signals are not the script's
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close(report[0]);
        // Descriptors made by dup2 do not inherit close-on-exec, so the script keeps both outputs
        // on the log while out itself is closed.
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        char *argv[] = {script, pidText, const_cast<char *>("launcher"), nullptr};
        execv(script, argv);
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        // _exit leaves out the exit handlers and stdio flushing, which belong to the launcher's
        // process image copied by fork.
        _exit(127);
    }
    // The parent's write end must be closed before the read, or end of file would never come.
    close(report[1]);
    close(out);
    if (child < 0) {
        int err = errno;
        close(report[0]);
        crashDebug(err, "Could not execute system command : errno=%d", err);
        return;
    }
    int err = 0;
    ssize_t got;
    do {
        got = read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    // Collects the child so that no zombie remains, and holds the crash path until the script
    // ends, without a time limit. Its exit status is not used.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof err))
        crashDebug(err, "Could not execute system command : errno=%d", err);
}

// With a signal this is the last stage of a crash, and every return from here on first restores
// the default action. With signal 0 it only logs and leaves the signal handlers alone.
void galvStackTrace(int signal, siginfo_t *information, void *context)
{
    (void)information;
    if (signal) {
        int count = __atomic_add_fetch(&s_traceCalls, 1, __ATOMIC_SEQ_CST);
        if (count > 1) {
            crashDebug(0, "Info: galvStackTrace(): called more then once : sig=%d cnt=%d", signal, count);
            for (int i = 0; i < 1000; ++i)
                sleep(1);
            _exit(1);
        }
    }
    crashDebug(0, "In galvStackTrace");
    struct utsname un;
    if (uname(&un) != 0) {
        crashDebug(errno, "Warning: galvStackTrace(): uname failed - errno=%d", errno);
        if (signal)
            restoreDefault(signal);
        return;
    }
    char dir[GALV_PATH_SIZE + 48];
    makeCrashDir(dir, sizeof dir);
    char logPath[sizeof dir + 16];
    snprintf(logPath, sizeof logPath, "%s/crash.log", dir);
    int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        crashDebug(errno, "Could not open file errno=%d", errno);
        if (signal)
            restoreDefault(signal);
        return;
    }
    writeText(fd, "%s -> inside stack trace\n", un.sysname);
    if (signal)
        writeText(fd, "Received signal: %d\n", signal);
    else
        writeText(fd, "GalvStackTrace is called\n");
    linux_stack_trace(fd, context);
    writeText(fd, "%s -> stack trace end\n", un.sysname);
    close(fd);

    runAbortScript(un.sysname, logPath);

    if (signal) {
        // Where the system's core pattern is a relative name, the core file goes to the current
        // directory, so this puts it beside crash.log. It must come before the signal takes its
        // default action.
        if (chdir(dir) != 0)
            crashDebug(errno, "Warning - galvStackTrace(): Could not chdir dir = %s errno = %d", dir, errno);
        restoreDefault(signal);
    }
}

// ---------------------------------------------------------------------------------------------

void forceCoreDump(void)
{
    // An unset or non-numeric value counts as 0 and raises nothing. The raised signal goes through
    // an installed handler first, so the abort report is written before the process ends.
    const char *value = getenv("FORCE_CORE_TYPE");
    int type = value ? atoi(value) : 0;
    switch (type) {
    case 1:
        crashDebug(0, "Info: Forcing SIGSEGV");
        raise(SIGSEGV);
        break;
    case 2:
        crashDebug(0, "Warning: Forcing SIGBUS");
        raise(SIGBUS);
        break;
    case 3:
        crashDebug(0, "Warning: Forcing SIGILL");
        raise(SIGILL);
        break;
    // Both raise SIGSEGV like type 1, but without a debug record.
    case 4:
    case 5:
        raise(SIGSEGV);
        break;
    default:
        crashDebug(0, "Info: Skipping Forced Core Dump");
        break;
    }
}
