// Fuzz target: a compiled system file, read as the launcher reads a file named on its command
// line (ReadLauncherFile -> processGslFile), with every watch and card released afterwards.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "launcher/launcher_settings.h"
#include "launcher/report_log.h"
#include "launcher/system_file_reader.h"
#include "launcher/watch_table.h"
#include "runtime/critical_sections.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void ReleaseWatches() {
    if (se.ppEvents) {
        if (*se.ppEvents) {
            for (uint32_t w = 0; w < se.dwCount && w < GALV_MAX_WATCHES; ++w) {
                EVENT_TRIGGER &et = (*se.ppEvents)[w];
                if (ttr[w].pCardNames)
                    for (int c = 0; c < et.wNumInputs + et.wNumOutputs; ++c) free(ttr[w].pCardNames[c]);
                free(et.pInputCards);
                free(et.pOutputCards);
                free(ttr[w].pCardNames);
                free(ttr[w].pszAuditPath);
                free(ttr[w].pszTracePath);
                free(ttr[w].pszWorkDir);
                if (ttr[w].szSystemFile[0] != '\0') { // the slot was read to its end
                    DeleteCriticalSection(&ttr[w].csPending);
                    DeleteCriticalSection(&ttr[w].csRunning);
                }
                memset(&ttr[w], 0, sizeof ttr[w]);
            }
        }
        free(*se.ppEvents);
        free(se.ppEvents);
    }
    se.ppEvents = nullptr;
    se.dwCount = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lvxfuzz::OpenTraceLog();
    static const std::string path = lvxfuzz::Home() + "/systems/fuzz.gsl";
    if (!lvxfuzz::WriteBytes(path, data, size)) return 0;

    static GSLNAME name;
    snprintf(name, sizeof name, "%s", path.c_str());
    pszGSL = &name;
    nNumGSLs = 1;
    ReadLauncherFile(&se);
    pszGSL = nullptr;
    nNumGSLs = 0;

    ReleaseWatches();
    LLogFree(); // the start-up errors the file caused
    lvxfuzz::RecycleTraceLog();
    return 0;
}
