#include "core/launcher_settings.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/report_log.h"
#include "core/trace_log.h"
#include "platform/ini/ini_reader.h"
#include "platform/qpi/allocator.h"
#include "runtime/env_settings.h"
#include "runtime/file_modes.h"

extern "C" {
char szINIfile[LVX_INI_PATH_SIZE] = {0};
void *ghProf = nullptr;
// Also the mode without an INI file: the status files must stay readable by the scripts.
uint32_t logFilePermissions = LVX_DEFAULT_FILE_MODE;
int gbDebug1 = 0, gbDebug2 = 0, gbDebug3 = 0, gbDebug4 = 0, gbDebug5 = 0, gbDebug6 = 0;
int gbDebugRM = 0;
int gnMaxThreads = 80;
uint32_t gdwPauseTimeout = 5000;
int gnTriggerTime = 1;
char gszLLogOptions[LVX_LLOG_OPTIONS_SIZE] = {0};
int nInitPendingHigh = 0, nInitPendingLow = 0, bInitPendingMet = 0;
int gnDirmonScanDelay = 300;
int gnWatchMaxThreads = 0, gnDisableMaxThreads = 0;
char szResNameCfgFile[LVX_NAME_SIZE] = {0};
char szQ9FileJournalDir[LVX_NAME_SIZE] = {0};
int bJournalQ9File = 0;
char gszQivsDebugFile[LVX_DEBUG_FILE_SIZE] = {0};
char szQ9FileLog[LVX_NAME_SIZE] = {0};
uint32_t dwMaxFileLoop = 0, dwWatchDirSleep = 0, dwDirScanWaitTime = 0;
uint32_t dwInitPendingIdleMS = 0;
int bMapAdapterTraceOff = 0;
char gszBindAddress[64] = "127.0.0.1";
char gszControlBindAddress[64] = "";
int gnMaxServiceConnections = 256;
int gnControlIdleTimeout = 60;
int32_t dwRunMapTableMax = 0;
int gbUseRunMapCache = 0;
GSLNAME *pszGSL = nullptr;
int nNumGSLs = 0;
uint16_t portnoMP = 0, portnoMonMP = 0, portnoCtrlMP = LVX_DEFAULT_CTRL_PORT;
int bglobalRM = 0;
}

namespace {

char gIniWork[LVX_INI_WORK_SIZE];
bool gIniFlagRefused = false; // the -N= value did not fit szINIfile

// Largest INI text value we look at; anything longer than its field is refused anyway.
constexpr size_t kIniTextMax = 4096;

bool IsBlank(char c) { return c != '\0' && isspace((unsigned char)c); }

// A value at p: quoted ('...' with '' for one quote, running to the end without a closing quote)
// or up to white space. Returns the position right after the value (after the closing quote).
const char *ReadValue(const char *p, std::string &out) {
    out.clear();
    if (*p == '\'') {
        ++p;
        while (*p) {
            if (*p == '\'') {
                if (p[1] == '\'') { out += '\''; p += 2; continue; }
                return p + 1;
            }
            out += *p++;
        }
        return p;
    }
    while (*p && !IsBlank(*p)) out += *p++;
    return p;
}

// Copies value into a field of fieldSize bytes; refused (field unchanged) when it does not fit.
bool StoreField(char *field, size_t fieldSize, const std::string &value, const char *what) {
    if (value.size() >= fieldSize) {
        ReportRefusedValue(what, value.c_str());
        return false;
    }
    memcpy(field, value.c_str(), value.size() + 1);
    return true;
}

// Reads a text key into field; a value longer than the field is refused and the field emptied.
void ReadTextKey(const char *section, const char *key, char *field, size_t fieldSize) {
    static char buf[kIniTextMax + 1];
    size_t n = myGetPrivateProfileString(section, key, "", buf, sizeof buf, ghProf);
    field[0] = '\0';
    if (n >= fieldSize) {
        std::string what = std::string("INI key ") + section + "/" + key;
        ReportRefusedValue(what.c_str(), buf);
        return;
    }
    memcpy(field, buf, n);
    field[n] = '\0';
}

// "LogFilePermissions": an octal mode used as given; absent or unparsable gives 0666, and so does
// a mode that leaves the owner without read and write (0 among them): the launcher must be able to
// reopen and append to its own files. A working mode is never widened.
uint32_t ParseFileMode(const char *text) {
    while (IsBlank(*text)) ++text;
    if (!*text) return LVX_DEFAULT_FILE_MODE;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 8);
    if (end == text || *text == '-' || *text == '+') return LVX_DEFAULT_FILE_MODE;
    while (IsBlank(*end)) ++end;
    if (*end || v > 07777) return LVX_DEFAULT_FILE_MODE;
    if ((v & 0600) != 0600) {
        fprintf(stderr, "Launcher: LogFilePermissions=%s leaves the owner without read and write; 0666 is used\n",
                text);
        return LVX_DEFAULT_FILE_MODE;
    }
    return (uint32_t)v;
}

// A setting outside least..most is refused with a message and the default used: a wait beyond its
// bound would hold start-up or a stop for hours, and one under it would do nothing useful.
int BoundedSetting(const char *key, int value, int fallback, int least, int most, const char *unit) {
    if (value >= least && value <= most) return value;
    char text[200];
    snprintf(text, sizeof text, "INI key Launcher/%s=%d is outside %d to %d %s; %d is used", key, value, least, most,
             unit, fallback);
    CVLogMsg(3103, text, -1, __FILE__, __LINE__);
    fprintf(stderr, "Launcher: %s\n", text);
    return fallback;
}

// The "LauncherLog" value as options: a bare file name after '=' is put in the home directory.
// A quoted name is left as it is: LLogInit puts a bare quoted name in the home directory itself.
bool ConvertLauncherLog(const char *value, char *out, size_t outSize) {
    std::string result;
    const char *eq = strchr(value, '=');
    if (!eq) {
        result = value;
    } else {
        result.assign(value, (size_t)(eq - value));
        result += '=';
        const char *rest = eq + 1;
        if (*rest != '\'' && !strchr(rest, '/')) {
            result += gszGalvHomeDir;
            result += '/';
        }
        result += rest;
    }
    if (!result.empty() && result.back() == '\n') result.pop_back();
    out[0] = '\0';
    return StoreField(out, outSize, result, "report-log options (LauncherLog)");
}

void ReadLauncherKeys() {
    const char *L = "Launcher";
    // Resource-manager debug switch: the first non-zero of Debug0..Debug9.
    for (int i = 0; i <= 9 && gbDebugRM == 0; ++i) {
        char key[16];
        snprintf(key, sizeof key, "Debug%d", i);
        gbDebugRM = myGetPrivateProfileInt("Resource Manager", key, 0, ghProf);
    }

    char mode[30];
    myGetPrivateProfileString(L, "LogFilePermissions", "", mode, sizeof mode, ghProf);
    logFilePermissions = ParseFileMode(mode);

    InitLogMsgs();

    int *debugs[6] = {&gbDebug1, &gbDebug2, &gbDebug3, &gbDebug4, &gbDebug5, &gbDebug6};
    for (int i = 0; i < 6; ++i) {
        char key[16];
        snprintf(key, sizeof key, "Debug%d", i + 1);
        *debugs[i] = myGetPrivateProfileInt(L, key, 0, ghProf) != 0 ? 1 : 0;
    }
    gnMaxThreads = myGetPrivateProfileInt(L, "MaxThreads", 80, ghProf);
    gdwPauseTimeout = (uint32_t)myGetPrivateProfileInt(L, "PauseTimeout", 5000, ghProf);
    gnTriggerTime = myGetPrivateProfileInt(L, "TriggerTime", 1, ghProf);

    char launcherLog[261];
    ReadTextKey(L, "LauncherLog", launcherLog, sizeof launcherLog);
    memset(gszLLogOptions, 0, sizeof gszLLogOptions);
    ConvertLauncherLog(launcherLog, gszLLogOptions, sizeof gszLLogOptions);
    LLogInit(gszLLogOptions, 1);

    nInitPendingHigh = myGetPrivateProfileInt(L, "InitPendingHigh", 0, ghProf);
    nInitPendingLow = myGetPrivateProfileInt(L, "InitPendingLow", 0, ghProf);
    gnDirmonScanDelay = BoundedSetting("DirmonScanDelay", myGetPrivateProfileInt(L, "DirmonScanDelay", 300, ghProf),
                                       300, 0, LVX_MAX_SCAN_DELAY_MS, "milliseconds");
    gnWatchMaxThreads = myGetPrivateProfileInt(L, "WatchMaxThreads", 0, ghProf);
    gnDisableMaxThreads = myGetPrivateProfileInt(L, "DisableMaxThreads", 0, ghProf);
    ReadTextKey(L, "ResourceCfgFile", szResNameCfgFile, sizeof szResNameCfgFile);

    ReadTextKey("Q9File", "Journaling", szQ9FileJournalDir, sizeof szQ9FileJournalDir);
    bJournalQ9File = szQ9FileJournalDir[0] ? 1 : 0;
    ReadTextKey(L, "DebugLog", gszQivsDebugFile, sizeof gszQivsDebugFile);
    ReadTextKey("Q9File", "Logging", szQ9FileLog, sizeof szQ9FileLog);
    dwMaxFileLoop = (uint32_t)myGetPrivateProfileInt("Q9File", "FileListenCount", 25, ghProf);
    dwWatchDirSleep = (uint32_t)myGetPrivateProfileInt("Q9File", "ListenSleepTime", 50, ghProf);
    dwDirScanWaitTime = (uint32_t)myGetPrivateProfileInt("Q9File", "DirScanWaitTime", 50, ghProf);

    dwInitPendingIdleMS = (uint32_t)myGetPrivateProfileInt(L, "InitPendingIdleMS", 1, ghProf);
    if (dwInitPendingIdleMS > 10000) dwInitPendingIdleMS = 10000;
    bMapAdapterTraceOff = myGetPrivateProfileInt(L, "MapAdapterTraceOff", 0, ghProf);
    ReadTextKey(L, "BindAddress", gszBindAddress, sizeof gszBindAddress);
    if (!gszBindAddress[0]) snprintf(gszBindAddress, sizeof gszBindAddress, "127.0.0.1");
    ReadTextKey(L, "ControlBindAddress", gszControlBindAddress, sizeof gszControlBindAddress);
    gnMaxServiceConnections = myGetPrivateProfileInt(L, "MaxServiceConnections", 256, ghProf);
    if (gnMaxServiceConnections < 1) gnMaxServiceConnections = 256;
    gnControlIdleTimeout = BoundedSetting(
        "ControlIdleTimeout", myGetPrivateProfileInt(L, "ControlIdleTimeout", 60, ghProf), 60, 1, 86400, "seconds");
    dwRunMapTableMax = myGetPrivateProfileInt(L, "RunMapCacheMaxNum", 0, ghProf);
    gbUseRunMapCache = dwRunMapTableMax == -1 ? 0 : 1;
}

// Up to maxDigits decimal digits at *pp (advanced past them); -1 when no digit follows.
long ReadDigits(const char **pp, int maxDigits) {
    const char *p = *pp;
    if (!isdigit((unsigned char)*p)) return -1;
    long v = 0;
    for (int i = 0; i < maxDigits && isdigit((unsigned char)*p); ++i) v = v * 10 + (*p++ - '0');
    *pp = p;
    return v;
}

bool AppendSystemFile(const std::string &name) {
    if (name.size() >= LVX_NAME_SIZE) {
        ReportRefusedValue("system file name", name.c_str());
        return true; // refused, not a memory failure
    }
    GSLNAME *grown;
    if (!pszGSL)
        grown = (GSLNAME *)GlobalAllocPtr(GPTR, sizeof(GSLNAME));
    else
        grown = (GSLNAME *)UGlobalReAllocPtr(pszGSL, sizeof(GSLNAME) * (size_t)(nNumGSLs + 1), GHND);
    if (!grown) return false;
    pszGSL = grown;
    memset(pszGSL[nNumGSLs], 0, sizeof(GSLNAME));
    memcpy(pszGSL[nNumGSLs], name.c_str(), name.size() + 1);
    ++nNumGSLs;
    return true;
}

const char *FlagPorts(const char *p) {
    portnoMP = portnoMonMP = portnoCtrlMP = 0;
    uint16_t *ports[3] = {&portnoMP, &portnoMonMP, &portnoCtrlMP};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*p != ',') break;
            ++p;
        }
        const char *start = p;
        long v = ReadDigits(&p, 6);
        if (v < 0) break;
        if (v > 65535)
            ReportRefusedValue("service port (-S)", std::string(start, (size_t)(p - start)).c_str());
        else
            *ports[i] = (uint16_t)v;
    }
    return p;
}

const char *FlagDebug(const char *p) {
    int *debugs[6] = {&gbDebug1, &gbDebug2, &gbDebug3, &gbDebug4, &gbDebug5, &gbDebug6};
    while (*p && !IsBlank(*p) && *p != '=') {
        if (*p >= '1' && *p <= '6') *debugs[*p - '1'] = 1;
        ++p;
    }
    if (*p == '=') {
        std::string name;
        p = ReadValue(p + 1, name);
        StoreField(gszQivsDebugFile, sizeof gszQivsDebugFile, "/" + name, "trace-log file (-D)");
    }
    return p;
}

const char *FlagLauncherLog(const char *p) {
    std::string options;
    while (*p && !IsBlank(*p) && *p != '=') options += *p++;
    if (*p == '=') {
        options += *p++;
        if (*p == '\'') {
            // The quoted name goes in with its quotes; LLogInit reads it.
            options += *p++;
            while (*p) {
                if (*p == '\'') {
                    if (p[1] == '\'') { options += "''"; p += 2; continue; }
                    options += *p++;
                    break;
                }
                options += *p++;
            }
        } else {
            while (*p && !IsBlank(*p)) options += *p++;
        }
    }
    if (StoreField(gszLLogOptions, sizeof gszLLogOptions, options, "report-log options (-L)")) LLogInit(gszLLogOptions, 0);
    return p;
}

} // namespace

extern "C" {

void GetINIfile(const char *commandLine, char *iniFile) {
    iniFile[0] = '\0';
    gIniFlagRefused = false;
    if (!commandLine) return;
    const char *at = strstr(commandLine, "-N=");
    if (!at) at = strstr(commandLine, "-n=");
    if (!at) return;
    std::string value;
    ReadValue(at + 3, value);
    if (!StoreField(iniFile, LVX_INI_PATH_SIZE, value, "INI file (-N=)")) gIniFlagRefused = true;
}

int loadSettingsFromConfig(void) {
    nInitPendingHigh = nInitPendingLow = bInitPendingMet = 0;
    ghProf = nullptr;
    const char *home = getenv("LVX_HOME_DIR");
    if (!home) {
        printf("Fatal error: LVX_HOME_DIR not set\n");
        fflush(stdout);
        return -1;
    }
    if (strlen(home) >= sizeof gszGalvHomeDir) {
        ReportRefusedValue("home directory (LVX_HOME_DIR)", home);
        return -1;
    }
    strcpy(gszGalvHomeDir, home);
    gpszGalvHomeDir = gszGalvHomeDir;

    gbDebug1 = gbDebug2 = gbDebug3 = gbDebug4 = gbDebug5 = gbDebug6 = 0;
    gnMaxThreads = 80;
    gdwPauseTimeout = 5000;
    gnTriggerTime = 1;
    gnDirmonScanDelay = 300;
    gnWatchMaxThreads = 0;
    gnDisableMaxThreads = 0;
    gbDebugRM = 0;

    if (!gIniFlagRefused) {
        if (szINIfile[0]) {
            ghProf = myOpenPrivateProfile(szINIfile, gIniWork, sizeof gIniWork);
        } else {
            std::string path = std::string(gszGalvHomeDir) + "/config/lvx.ini";
            if (path.size() >= sizeof szINIfile) {
                ReportRefusedValue("INI file path", path.c_str());
                return -1;
            }
            ghProf = myOpenPrivateProfile(path.c_str(), gIniWork, sizeof gIniWork);
            strcpy(szINIfile, path.c_str());
        }
    }
    if (ghProf) ReadLauncherKeys();
    gdwLogFileMode = logFilePermissions; // the debug logs of the runtime follow the same mode

    if (gnWatchMaxThreads == 0) {
        gnWatchMaxThreads = gnMaxThreads;
        gnDisableMaxThreads = 0;
    }
    return ghProf ? 0 : -1;
}

int GetCommandLineFlags(const char *commandLine) {
    FreeCommandLineGSLs();
    portnoCtrlMP = LVX_DEFAULT_CTRL_PORT;
    bglobalRM = 0;
    if (!commandLine) return 1;

    const char *p = commandLine;
    std::string value;
    for (;;) {
        while (IsBlank(*p)) ++p;
        if (!*p) break;
        if (*p != '-') {
            p = ReadValue(p, value);
            if (!AppendSystemFile(value)) return 0;
            continue;
        }
        char flag = (char)toupper((unsigned char)p[1]);
        const char *v = p + 2;
        switch (flag) {
        case 'C': {
            bool quoted = *v == '\'';
            v = ReadValue(v, value);
            // After a quoted name the character that follows the closing quote goes too.
            if (quoted && *v) ++v;
            StoreField(szResNameCfgFile, sizeof szResNameCfgFile, value, "alias file (-C)");
            p = v;
            break;
        }
        case 'D': p = FlagDebug(v); break;
        case 'G': bglobalRM = 1; p = v; break;
        case 'L': p = FlagLauncherLog(v); break;
        case 'M': {
            long n = ReadDigits(&v, 4);
            if (n >= 0) gnMaxThreads = (int)n;
            p = v;
            break;
        }
        case 'N':
            if (*v == '=') ++v;
            p = ReadValue(v, value);
            break;
        case 'P': {
            long n = ReadDigits(&v, 4);
            if (n >= 0) gdwPauseTimeout = (uint32_t)n;
            p = v;
            break;
        }
        case 'S': p = FlagPorts(v); break;
        case 'T': {
            long n = ReadDigits(&v, 4);
            if (n >= 0) gnTriggerTime = (int)n;
            if (gnTriggerTime > 60) gnTriggerTime = 60;
            p = v;
            break;
        }
        default:
            // Only the '-' is taken; the rest of the word is read next as a system-file name.
            ++p;
            break;
        }
    }
    return 1;
}

void FreeCommandLineGSLs(void) {
    free(pszGSL);
    pszGSL = nullptr;
    nNumGSLs = 0;
}

int galvCompareFileTime(int32_t a, int32_t b) { return a < b ? -1 : (a == b ? 0 : 1); }

} // extern "C"
