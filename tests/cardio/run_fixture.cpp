/*
 * Drives one map run against the real card layer and supplies the small file helpers for it. The
 * MapRun constructor links the run record, its arguments and the I/O table, Prepare fills in the
 * card information and echo data, and Run loads the map, executes it and cleans up. Prepare has to
 * succeed before Run, which hands the engine the cards stored there.
 */
#include "run_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cardio/cleanup.h"

namespace cardio_test {

std::string MakeTempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cardio_XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return buf.data();
}

void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> ListDir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

void RemoveTree(const std::string &dir) {
  // Handles a flat directory only: unlink does not remove subdirectories, and rmdir needs the
  // directory to be empty.
  for (const std::string &n : ListDir(dir)) unlink((dir + "/" + n).c_str());
  rmdir(dir.c_str());
}

MapRun::MapRun(const std::string &mapPath) : mapPath_(mapPath) {
  run_ = static_cast<MAPSTORUN *>(calloc(1, sizeof(MAPSTORUN)));
  table_ = InitGalvIO();
  // The record and its arguments point at each other, and the table's state points at both, so
  // callbacks can reach the run from the table alone.
  run_->pRunArgs = &args_;
  args_.pMaps = run_;
  IoState *s = IoStateOf(table_);
  s->pRun = run_;
  s->pRunArgs = &args_;
  snprintf(run_->szMapPath, sizeof run_->szMapPath, "%s", mapPath.c_str());
  std::string dir = mapPath.substr(0, mapPath.rfind('/'));
  snprintf(run_->szMapDir, sizeof run_->szMapDir, "%s", dir.c_str());
  snprintf(run_->szMapName, sizeof run_->szMapName, "m");
}

MapRun::~MapRun() {
  // The table goes first, while the run record its state points to still exists.
  FreeGalvIO(&table_);
  FreeRunRecordContents(run_);
  free(run_);
}

bool MapRun::Prepare(std::vector<EchoInit> echoes) {
  uint16_t count = 0, err = 0;
  CARDINFO *cards = GetCardInfo(mapPath_.c_str(), &count, table_, &run_->eo, &err);
  if (cards == nullptr) return false;
  run_->mlo.lpCards = cards;
  run_->mlo.nCards = count;
  run_->mlo.hEngineAudit = -1;
  // These settings are read from run_->eo, which was passed to GetCardInfo above, so they must
  // follow that call.
  run_->bWorkInMemory = run_->eo.dwWorkFileKind == LVX_WORK_MEMORY;
  run_->dwWarningMask = run_->eo.dwWarningMask;
  if (!echoes.empty()) {
    run_->pEcho = static_cast<EchoEntry *>(calloc(echoes.size(), sizeof(EchoEntry)));
    run_->nEcho = static_cast<uint32_t>(echoes.size());
    for (size_t i = 0; i < echoes.size(); ++i) {
      EchoEntry *e = &run_->pEcho[i];
      e->wCardNo = echoes[i].cardNo;
      if (echoes[i].input) {
        // One extra byte holds the terminating NUL, but dwLen leaves it out: "abc" takes 4 bytes
        // and has length 3. Echo entries that are not inputs keep the null pointer and zero length
        // from calloc.
        e->pData = static_cast<char *>(malloc(echoes[i].data.size() + 1));
        memcpy(e->pData, echoes[i].data.c_str(), echoes[i].data.size() + 1);
        e->dwLen = static_cast<uint32_t>(echoes[i].data.size());
      }
    }
  }
  // The engine's image of the map was read through the table; runs count cards from here.
  return OverrideCards(run_) == 1;
}

uint16_t MapRun::Run(const char *workPrefix) {
  IoState *s = IoStateOf(table_);
  s->bBurstHeaders = 1;
  run_->mlo.pszWorkPrefix = const_cast<char *>(workPrefix);
  uint16_t rc = 0;
  GalvMap *map = LoadGalvMap(mapPath_.c_str(), nullptr, &run_->mlo, table_, nullptr, &rc);
  // A failed load that left rc at 0 is reported as 3, so it cannot pass for success.
  if (map == nullptr) return rc ? rc : 3;
  GalvEngineOutput out{nullptr, 0};
  rc = RunGalvMap(map, run_->mlo.lpCards, RunCardCount(run_), workPrefix, -1, table_, &out, &run_->mlo);
  // The output is attached to the run record before DoCleanup, which receives that record and
  // whose result replaces the engine's code.
  run_->pOutput = out.pData;
  run_->dwOutputLen = out.dwLen;
  rc = DoCleanup(run_, table_, rc, 1, -1);
  UnLoadGalvMap(map, table_);
  return rc;
}

}  // namespace cardio_test
