// Runs one map through the card layer with the process set up like the launcher for file locking:
// environment, debug file, semaphores and the registry. Prints "rc N" with the map's return code.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/launcher_globals.h"
#include "run_fixture.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/process_semaphores.h"
#include "runtime/shm_registry.h"

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  gpidNo = getpid();
  gnUidNo = static_cast<int>(geteuid());
  if (galvEnvSetup(0) != 0) return 3;
  if (gnGalvDoDebug) {
    initProcCriticalSection(GALV_SEM_PROJECT_DEBUG, &gnDebugSemID);
    char name[64];
    snprintf(name, sizeof name, "/ioDebug_%d.log", gpidNo);
    ghGalvDebugInfo = fnOpenDebug(name);
  }
  initProcCriticalSection(GALV_SEM_PROJECT_SHM, &gnShmSemID);
  ghGalvShm = fnOpenShmFile("/.galvShm");
  ghGalvPid = fnOpenShmFile("/.galvPid");
  if (ghGalvShm <= 0 || ghGalvPid <= 0) return 4;
  if (openShm() != 0) return 5;
  int rc;
  {
    cardio_test::MapRun run(argv[1]);
    if (!run.Prepare()) return 6;
    rc = run.Run(nullptr);
  }
  printf("rc %d\n", rc);
  fflush(stdout);
  closeShm(1);
  return 0;
}
