// Fuzz target: the command line and the INI file as start-up reads them (GetINIfile,
// loadSettingsFromConfig, GetCommandLineFlags). Input: the command line, a NUL, the INI text.
#include <stdint.h>
#include <string.h>

#include <string>

#include "core/launcher_settings.h"
#include "core/report_log.h"
#include "platform/ini/ini_reader.h"
#include "runtime/env_settings.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/launcher/settings_reset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lvxfuzz::OpenTraceLog();
    const std::string &home = lvxfuzz::Home();
    static const std::string ini = home + "/config/lvx.ini";
    size_t pos = 0;
    std::string commandLine = lvxfuzz::TakeText(data, size, &pos);
    if (!lvxfuzz::WriteBytes(ini, data + pos, size - pos)) return 0;

    lvxtest::ResetSettings();
    snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s", home.c_str());
    GetINIfile(commandLine.c_str(), szINIfile);
    // A hostile -N= may name any file (a device that never ends, say): read ours in its place.
    if (szINIfile[0] != '\0') snprintf(szINIfile, sizeof szINIfile, "%s", ini.c_str());
    loadSettingsFromConfig();
    GetCommandLineFlags(commandLine.c_str());

    if (ghProf) myClosePrivateProfile(ghProf);
    lvxtest::ResetSettings();
    lvxfuzz::RecycleTraceLog();
    return 0;
}
