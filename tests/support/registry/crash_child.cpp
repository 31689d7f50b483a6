// Faults under the launcher's fatal-signal handlers. argv[1] chooses how:
//   segv      null dereference on the main thread, no run context
//   thread    null dereference on a second thread
//   run       null dereference with a run context (a run with one input and one output card)
//   norun     null dereference with a run context whose request pointer is null
//   force     forceCoreDump() with FORCE_CORE_TYPE from the environment (a raised signal)
//   nohome    as segv, with the home directory gone (the report goes to the current directory)
//   append    as segv, with an earlier report of this pid already in the home directory
//   foreign   as segv, after making <tmp>/launcher_<pid> a directory everyone may write to
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cardio/adapter_data.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "core/crash_handler.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/shm_registry.h"
#include "runtime/thread_data.h"

static int *volatile nowhere = nullptr;

__attribute__((noinline, no_sanitize("address", "undefined"))) static void fault(void)
{
    *nowhere = 42;
}

static void *faultThread(void *)
{
    fault();
    return nullptr;
}

int main(int argc, char **argv)
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    gpidNo = getpid();
    gnUidNo = static_cast<int>(geteuid());
    if (galvEnvSetup(0) != 0)
        return 2;
    const char *mode = argc > 1 ? argv[1] : "segv";
    gpszProgramName = galvProgramName(argv[0]);
    uint32_t *ref = nullptr;
    initThreadSpecificData(&ref);
    genTsdKeyCreate();
    galvSignal(SIGPIPE, sigPipeHandler);
    galvSignal2(SIGSEGV, sigSegvHandler);
    galvSignal2(SIGABRT, sigAbortHandler);
    galvSignal2(SIGBUS, sigBusHandler);
    galvSignal2(SIGILL, sigIllHandler);

    static THREADPARAM tp;
    static MAPSTORUN run;
    static CARDINFO cards[2];
    static CardRunSlot slots[2];
    if (strcmp(mode, "run") == 0) {
        cards[0].bCardFlags = 1;
        cards[0].wCardType = 1;
        snprintf(cards[0].szCardText, sizeof cards[0].szCardText, "in.txt");
        cards[1].wCardType = 0;
        snprintf(cards[1].szCardText, sizeof cards[1].szCardText, "out.txt");
        slots[0].bActive = 1;
        run.mlo.lpCards = cards;
        run.mlo.nCards = 2;
        run.nInputs = 1;
        run.pCardSlots = slots;
        run.wExitType = 3;
        snprintf(run.szMapPath, sizeof run.szMapPath, "/maps/demo.mmc");
        tp.pMapsToRun = &run;
        tp.pszSection = const_cast<char *>("Main");
        tp.dwWatch = 9999; // no such watch: empty component
        genTsdAlloc(&tp);
    } else if (strcmp(mode, "norun") == 0) {
        // A block whose pointer is null: the slot exists, the run does not.
        genTsdAlloc(&tp);
        setGenTsd(&tp);
        GenTsdBlock *block = nullptr;
        if (getGenTsd(&block) && block)
            block->pData = nullptr;
    } else if (strcmp(mode, "append") == 0) {
        char earlier[600];
        snprintf(earlier, sizeof earlier, "%s/ABORT-%d.txt", gszGalvHomeDir, gpidNo);
        FILE *f = fopen(earlier, "w");
        if (f) {
            fputs("earlier report\n", f);
            fclose(f);
        }
    } else if (strcmp(mode, "foreign") == 0) {
        char planted[600];
        snprintf(planted, sizeof planted, "%s/launcher_%d", gszGalvTmpDir, gpidNo);
        mkdir(planted, 0777);
        chmod(planted, 0777);
    } else if (strcmp(mode, "nohome") == 0) {
        char gone[GALV_PATH_SIZE + 8];
        snprintf(gone, sizeof gone, "%s/gone", gszGalvHomeDir);
        snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%.*s", GALV_PATH_SIZE - 1, gone);
    }

    if (strcmp(mode, "force") == 0) {
        forceCoreDump();
        printf("returned\n");
        return 0;
    }
    if (strcmp(mode, "thread") == 0) {
        pthread_t t;
        pthread_create(&t, nullptr, faultThread, nullptr);
        pthread_join(t, nullptr);
        return 0;
    }
    fault();
    return 0;
}
