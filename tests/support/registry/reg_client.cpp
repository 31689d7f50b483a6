// A registry user for multi-process tests. Set up like the launcher (environment, semaphore 711,
// the two bookkeeping files), then runs one command per line from standard input and answers one
// line on standard output:
//   open                 -> "rc N"             openShm()
//   close F              -> "rc N"             closeShm(F)
//   fac CMD PATH         -> "rc N result R"    galvFAC on PATH (opened once, kept open)
//   facmany CMD DIR N    -> "rc N result R"    galvFAC on N fresh files DIR/f<i> (last answer)
//   grow KIND            -> "rc N"             growShm(KIND, 0, none) under the registry lock
//   shmid                -> "id N"             this process's segment
//   pid                  -> "pid N"
//   quit                 -> ends without closing the registry (as does the end of input)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "core/launcher_globals.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/file_access.h"
#include "runtime/process_semaphores.h"
#include "runtime/shm_registry.h"

static std::map<std::string, int> files;

static int fileFor(const std::string &path)
{
    auto it = files.find(path);
    if (it != files.end())
        return it->second;
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd >= 0)
        files[path] = fd;
    return fd;
}

int main()
{
    gpidNo = getpid();
    gnUidNo = static_cast<int>(geteuid());
    int env = galvEnvSetup(0);
    if (env != 0) {
        printf("env %d\n", env);
        return 2;
    }
    if (gnGalvDoDebug) {
        initProcCriticalSection(GALV_SEM_PROJECT_DEBUG, &gnDebugSemID);
        char name[64];
        snprintf(name, sizeof name, "/ioDebug_%d.log", gpidNo);
        ghGalvDebugInfo = fnOpenDebug(name);
    }
    initProcCriticalSection(GALV_SEM_PROJECT_SHM, &gnShmSemID);
    ghGalvShm = fnOpenShmFile("/.galvShm");
    ghGalvPid = fnOpenShmFile("/.galvPid");
    if (ghGalvShm <= 0 || ghGalvPid <= 0) {
        printf("files %d %d\n", ghGalvShm, ghGalvPid);
        return 3;
    }
    fchmod(ghGalvShm, 0666);
    fchmod(ghGalvPid, 0666);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("ready %d\n", gpidNo);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "open") {
            printf("rc %d\n", openShm());
        } else if (cmd == "close") {
            int final = 1;
            in >> final;
            printf("rc %d\n", closeShm(final));
        } else if (cmd == "fac") {
            int command = 0;
            std::string path;
            in >> command >> path;
            int result = 0;
            int fd = fileFor(path);
            int rc = fd < 0 ? -2 : galvFAC(fd, command, &result, path.c_str());
            printf("rc %d result %d\n", rc, result);
        } else if (cmd == "facmany") {
            int command = 0, n = 0;
            std::string dir;
            in >> command >> dir >> n;
            int rc = 0, result = 0;
            for (int i = 0; i < n && rc == 0; ++i) {
                std::string path = dir + "/f" + std::to_string(i);
                int fd = fileFor(path);
                rc = fd < 0 ? -2 : galvFAC(fd, command, &result, path.c_str());
            }
            printf("rc %d result %d\n", rc, result);
        } else if (cmd == "grow") {
            int kind = 0;
            in >> kind;
            int rc = -2;
            if (lockProcessResource(&gmtShm, &gnShmSemID) == 0) {
                rc = growShm(kind, 0, nullptr);
                unlockProcessResource(&gmtShm, &gnShmSemID);
            }
            printf("rc %d\n", rc);
        } else if (cmd == "shmid") {
            printf("id %d\n", gnShmID);
        } else if (cmd == "pid") {
            printf("pid %d\n", gpidNo);
        } else if (cmd == "quit") {
            break;
        } else {
            printf("unknown\n");
        }
    }
    // Give back the semaphore sets as the launcher's exit does; the last user removes them.
    deleteProcCriticalSection(&gnShmSemID);
    if (gnGalvDoDebug)
        deleteProcCriticalSection(&gnDebugSemID);
    return 0;
}
