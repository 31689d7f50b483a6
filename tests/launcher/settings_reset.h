// Every launcher setting back to its load-time value, so that one test (or fuzz input) does not
// shape the next. Shared by the settings tests and the settings fuzz target.
#pragma once

#include <stdio.h>
#include <string.h>

#include "core/launcher_settings.h"
#include "core/report_log.h"

namespace lvxtest {

inline void ResetSettings() {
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
    snprintf(gszBindAddress, sizeof gszBindAddress, "127.0.0.1");
    gszControlBindAddress[0] = '\0';
    gnMaxServiceConnections = 256;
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

} // namespace lvxtest
