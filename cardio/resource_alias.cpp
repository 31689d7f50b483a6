/*
 * Picks the alias table and context that belong to the run behind an I/O state and leaves the
 * resolving to ResolveCommandLineAlias.
 */
#include "cardio/resource_alias.h"

#include <string.h>

#include "cardio/io_state.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "platform/alias/resource_alias.h"

extern "C" int GetResourceAlias(const char *text, char *output, struct IoState *ioState)
{
    if (text == nullptr || output == nullptr)
        return RESALIAS_E_ARG;

    MAPSTORUN *run = ioState != nullptr ? ioState->pRun : nullptr;
    // The run's own arguments take precedence; those of the state serve only when it has no run.
    RunArguments *args = run != nullptr ? run->pRunArgs : (ioState != nullptr ? ioState->pRunArgs : nullptr);

    void *table;
    const char *context = nullptr;
    if (args != nullptr && args->bInProcess) {
        // An in-process child run resolves with the table its parent handed down.
        table = args->pAliasTable;
        if (args->bLauncher)
            context = args->pAliasContext;
    } else {
        // Also the path for a null ioState, which then resolves without a context.
        table = mrah;
        if (run != nullptr && run->pRequest != nullptr)
            context = run->pRequest->pszSystemFile;
    }

    uint16_t kind = 0;
    uint16_t fail = 0;
    // The capacity is computed, not passed in, so the caller's buffer must really have that size.
    return ResolveCommandLineAlias(table, context, text, output, strlen(text) + 256, nullptr, nullptr, &kind,
                                   &fail);
}
