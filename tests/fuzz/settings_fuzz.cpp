// Fuzz target: the command line and the INI file as start-up reads them (GetINIfile,
// loadSettingsFromConfig, GetCommandLineFlags). Input: the command line, a NUL, the INI text.
#include <stdint.h>
#include <string.h>

#include <string>

#include "launcher/launcher_settings.h"
#include "launcher/report_log.h"
#include "platform/ini/ini_reader.h"
#include "runtime/env_settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Every setting back to its load-time value, so that one input does not shape the next.
void ResetSettings() {
    szINIfile[0] = '\0';
    ghProf = nullptr;
    logFilePermissions = 0666;
    gbDebug1 = gbDebug2 = gbDebug3 = gbDebug4 = gbDebug5 = gbDebug6 = 0;
    gbDebugRM = 0;
    gnMaxThreads = 80;
    gdwPauseTimeout = 5000;
    gnTriggerTime = 1;
    memset(gszLLogOptions, 0, sizeof gszLLogOptions);
    nInitPendingHigh = nInitPendingLow = bInitPendingMet = 0;
    gnDirmonScanDelay = 300;
    gnWatchMaxThreads = gnDisableMaxThreads = 0;
    szResNameCfgFile[0] = szQ9FileJournalDir[0] = szQ9FileLog[0] = '\0';
    bJournalQ9File = 0;
    gszQivsDebugFile[0] = '\0';
    dwMaxFileLoop = dwWatchDirSleep = dwDirScanWaitTime = 0;
    dwInitPendingIdleMS = 0;
    bMapAdapterTraceOff = 0;
    dwRunMapTableMax = 0;
    gbUseRunMapCache = 0;
    FreeCommandLineGSLs();
    portnoMP = portnoMonMP = 0;
    portnoCtrlMP = LVX_DEFAULT_CTRL_PORT;
    bglobalRM = 0;
    wLLogType = 0;
    szLLogLoc[0] = '\0';
    LLogFree();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lvxfuzz::OpenTraceLog();
    const std::string &home = lvxfuzz::Home();
    static const std::string ini = home + "/config/lvx.ini";
    size_t pos = 0;
    std::string commandLine = lvxfuzz::TakeText(data, size, &pos);
    if (!lvxfuzz::WriteBytes(ini, data + pos, size - pos)) return 0;

    ResetSettings();
    snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s", home.c_str());
    GetINIfile(commandLine.c_str(), szINIfile);
    // A hostile -N= may name any file (a device that never ends, say): read ours in its place.
    if (szINIfile[0] != '\0') snprintf(szINIfile, sizeof szINIfile, "%s", ini.c_str());
    loadSettingsFromConfig();
    GetCommandLineFlags(commandLine.c_str());

    if (ghProf) myClosePrivateProfile(ghProf);
    ResetSettings();
    lvxfuzz::RecycleTraceLog();
    return 0;
}
