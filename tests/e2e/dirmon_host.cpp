// A host program of liblauncher that hands the launcher one directory for the directory monitor
// (the launcher itself never sets one), so that the monitor's road runs in a real process.
#include <stdlib.h>
#include <string.h>

#include "core/launcher_globals.h"
#include "launcher/launcher_main.h"

int main(int argc, char **argv) {
    const char *home = getenv("LVX_HOME_DIR");
    pchangeHandle = static_cast<char **>(malloc(sizeof(char *)));
    pchangeHandle[0] = strdup(home ? home : "/tmp");
    tCnt = 1;
    return launcherMain(argc, argv);
}
