/*
 * Sets up the environment and the map run that the clean-up tests work on. One class writes a
 * temporary adapter catalogue and points the environment at it; the other writes a map file,
 * prepares it and drives it. Prepare comes first; RunEngine and Cleanup are separate steps on the
 * same run record and callback table, and a test may skip the engine and hand Cleanup a code of
 * its own. Handles made on the way stay in members until the destructor returns them.
 */
#include "cleanup_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cardio/audit_log.h"
#include "cardio/cleanup.h"
#include "cardio/shadow_files.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/qpi/qpi.h"
#include "platform/rmgr/rmgr.h"

namespace cardio_test {

namespace {

std::string WriteMapFile(const std::string &dir, const std::string &text) {
  std::string path = dir + "/m.qmc";
  WriteFile(path, text);
  return path;
}

}  // namespace

KeepAdapterHome::KeepAdapterHome() : dir_(MakeTempDir()) {
  mkdir((dir_ + "/config").c_str(), 0700);
  WriteFile(dir_ + "/config/adapters.txt", "150|Keep|KEEP|cleanupkeep|KeepGet|KeepPut|\n"
                "152|Managed|MANAGED|cleanupkeep|KeepGet|KeepPut|6\n");
  setenv("LVX_HOME_DIR", dir_.c_str(), 1);
  setenv("CLEANUP_KEEP_LOG", (dir_ + "/keep.log").c_str(), 1);
  setenv("LVX_CARDIO_RETRY_MS", "1", 1);
  AdptTestReloadTable();
}

KeepAdapterHome::~KeepAdapterHome() {
  // rmdir takes only an empty directory, so the catalogue file goes first.
  unlink((dir_ + "/config/adapters.txt").c_str());
  rmdir((dir_ + "/config").c_str());
  RemoveTree(dir_);
}

std::string KeepAdapterHome::Log() const { return ReadFile(dir_ + "/keep.log"); }

CleanRun::CleanRun(const std::string &dir, const std::string &mapText)
    : mapPath_(WriteMapFile(dir, mapText)), map_(mapPath_) {}

CleanRun::~CleanRun() {
  // map_ is destroyed after this body, so table() is still valid here.
  if (engineMap_ != nullptr) UnLoadGalvMap(static_cast<GalvMap *>(engineMap_), table());
  if (triggerTable_ != 0) DestroyTable(triggerTable_);
  if (mapObject_ != nullptr) qpiObjectDestroy(static_cast<QPIOBJECT>(mapObject_));
}

bool CleanRun::Prepare(bool shadows, bool mapObjects) {
  if (!map_.Prepare()) return false;
  MAPSTORUN *r = run();
  if (mapObjects) {
    QPIOBJECT map = nullptr;
    if (qpiMapCreateAllObjects(&map, mapPath_.c_str(), &r->eo, r->mlo.lpCards, RunCardCount(r), nullptr, nullptr) !=
        QPI_OK)
      return false;
    mapObject_ = map;
    r->hMapObject = reinterpret_cast<uintptr_t>(map);
    triggerTable_ = InitTable(nullptr, nullptr);
    if (triggerTable_ == 0) return false;
    r->pRunArgs->hTriggerTable = triggerTable_;
  }
  return !shadows || DoShadows(r, table()) == 1;
}

uint16_t CleanRun::RunEngine() {
  MAPSTORUN *r = run();
  state()->bBurstHeaders = 1;
  // "/x/m.qmc" gives "/x/w". The string is a member because the run keeps a pointer to its
  // characters.
  prefix_ = mapPath_.substr(0, mapPath_.rfind('/')) + "/w";
  r->mlo.pszWorkPrefix = const_cast<char *>(prefix_.c_str());
  uint16_t rc = 0;
  GalvMap *map = LoadGalvMap(mapPath_.c_str(), nullptr, &r->mlo, table(), nullptr, &rc);
  // A failed load that left rc at 0 becomes 3, so it cannot pass for success.
  if (map == nullptr) return rc ? rc : 3;
  engineMap_ = map;
  GalvEngineOutput out{nullptr, 0};
  rc = RunGalvMap(map, r->mlo.lpCards, RunCardCount(r), prefix_.c_str(), -1, table(), &out, &r->mlo);
  r->pOutput = out.pData;
  r->dwOutputLen = out.dwLen;
  return rc;
}

uint16_t CleanRun::Cleanup(uint16_t rc, int final, int card) { return DoCleanup(run(), table(), rc, final, card); }

CardIoRecord *CleanRun::record(int card) {
  int index = FindIOindex(table(), card);
  // Index 0 counts as no record, like a negative one.
  return index > 0 ? &state()->pCardIo[index] : nullptr;
}

}  // namespace cardio_test
