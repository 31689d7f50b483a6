// Fuzz target: a compiled system file, read as the launcher reads a file named on its command
// line (ReadLauncherFile -> processGslFile), with every watch and card released afterwards.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/launcher_globals.h"
#include "core/launcher_settings.h"
#include "core/report_log.h"
#include "launcher/system_file_reader.h"
#include "core/watch_table.h"
#include "platform/alias/resource_alias.h"
#include "runtime/critical_sections.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Aliases the card names and locations of a file may refer to (@{name}): short, secret, one
// whose value fills most of a card or location field, and one of the file's own context.
void LoadAliases() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    const std::string file = lvxfuzz::Home() + "/config/alias.cfg";
    const std::string text = "in = /data/in\n*pw = s3cret\nlong = /" + std::string(250, 'L') + "\n" +
                             "huge = /" + std::string(2040, 'H') + "\n[fuzz.gsl]\nctx = rel/ctx\n[*]\n";
    if (!lvxfuzz::WriteBytes(file, text.data(), text.size())) abort();
    uint16_t err = 0;
    mrah = LoadResourceNameAliases(file.c_str(), 1, &err, 0);
    if (!mrah) abort();
}

// Every watch and card the reader keeps must stand in the file: no record may be made up
// from bytes past a section's end or the file's end.
void CheckBackedByFile(size_t size) {
    uint64_t least = 0;
    for (uint32_t w = 0; w < se.dwCount && w < GALV_MAX_WATCHES; ++w) {
        if (ttr[w].szSystemFile[0] == '\0') continue; // not read to its end
        const EVENT_TRIGGER &et = (*se.ppEvents)[w];
        least += 4 + GSL_ET_SIZE_V22 + (uint64_t)(et.wNumInputs + et.wNumOutputs) * GSL_MOC_SIZE_V22;
    }
    if (least > size) {
        fprintf(stderr, "system file of %zu bytes gave records of at least %llu bytes\n", size,
                (unsigned long long)least);
        abort();
    }
}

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
    LoadAliases();
    static const std::string path = lvxfuzz::Home() + "/systems/fuzz.gsl";
    if (!lvxfuzz::WriteBytes(path, data, size)) return 0;

    // The configuration section of the report log describes every watch read: its texts and
    // numbers come from the file as well.
    LLogInit("C", 1);

    static GSLNAME name;
    snprintf(name, sizeof name, "%s", path.c_str());
    pszGSL = &name;
    nNumGSLs = 1;
    ReadLauncherFile(&se);
    if (se.ppEvents && *se.ppEvents) CheckBackedByFile(size);
    pszGSL = nullptr;
    nNumGSLs = 0;

    ReleaseWatches();
    LLogFree(); // the section buffer and the start-up errors the file caused
    wLLogType = 0;
    szLLogLoc[0] = '\0';
    lvxfuzz::RecycleTraceLog();
    return 0;
}
