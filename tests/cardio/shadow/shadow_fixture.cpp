/*
 * Builds by hand the minimum that the shadow code needs to run: a zeroed run record, an I/O table,
 * and card and slot arrays that refer to one another. Alongside it are small file helpers and a
 * switch that makes shadow names predictable. The TestRun constructor links the parts and numbers
 * the cards, and the destructor releases them in the reverse direction.
 */
#include "shadow_fixture.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cardio/shadow_files.h"
#include "core/launcher_globals.h"
#include "launcher/launcher_main.h"

namespace shadow_test {

std::string MakeTempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/shadow_XXXXXX";
  // mkdtemp writes the generated name over the X characters, so it needs a writable buffer that
  // ends in a null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return buf.data();
}

// Names come in the order readdir gives them, unsorted. A directory that can't be opened looks the
// same as an empty one.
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
  for (const std::string &n : ListDir(dir)) {
    std::string p = dir + "/" + n;
    struct stat st;
    // lstat makes a link to a directory count as a link, so it is unlinked and the tree behind it
    // is left alone.
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      RemoveTree(p);
    else
      unlink(p.c_str());
  }
  rmdir(dir.c_str());
}

void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A missing file gives "", just like an empty one, so callers check Exists where the difference
// matters.
std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string &path) {
  struct stat st;
  // A dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void UseShortNames(bool shortNames) {
  if (shortNames)
    setenv("LVX_USE83SHADOWFILES", "true", 1);
  else
    unsetenv("LVX_USE83SHADOWFILES");
  // With -1 the next shadow name reads the environment variable again instead of using an earlier
  // answer.
  gsUse83Names = -1;
  snprintf(szPIDandTIME, sizeof szPIDandTIME, "_77_");
}

CwdGuard::CwdGuard() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) != nullptr) saved = buf;
}
CwdGuard::~CwdGuard() {
  if (!saved.empty() && chdir(saved.c_str()) != 0) {
  }
}

TestRun::TestRun(const std::vector<bool> &inputs) {
  run_ = static_cast<MAPSTORUN *>(calloc(1, sizeof(MAPSTORUN)));
  table_ = InitGalvIO();
  if (run_ == nullptr || table_ == nullptr) throw std::runtime_error("alloc");
  run_->pRunArgs = &args_;
  args_.pMaps = run_;
  IoState *s = IoStateOf(table_);
  s->pRun = run_;
  s->pRunArgs = &args_;
  size_t n = inputs.size();
  // At least one element is requested, because calloc may return null for a size of zero.
  run_->mlo.lpCards = static_cast<CARDINFO *>(calloc(n ? n : 1, sizeof(CARDINFO)));
  run_->mlo.nCards = static_cast<uint32_t>(n);
  run_->pCardSlots = static_cast<CardRunSlot *>(calloc(n ? n : 1, sizeof(CardRunSlot)));
  int32_t in = 0;
  for (size_t i = 0; i < n; ++i) {
    CARDINFO &c = run_->mlo.lpCards[i];
    c.wCardNo = static_cast<uint16_t>(i + 1);
    c.bCardFlags = inputs[i] ? LVX_CARD_INPUT : 0;
    run_->pCardSlots[i].bInput = inputs[i] ? 1 : 0;
    // Numbers cards separately by direction. For {true, true, true, false} the indexes are 0, 1, 2
    // and then 3 - 3 = 0. An input uses its plain position, which is why inputs have to come
    // first.
    run_->pCardSlots[i].dwDirIndex = static_cast<uint32_t>(inputs[i] ? i : i - in);
    if (inputs[i]) ++in;
  }
  run_->nInputs = in;
  snprintf(run_->szMapName, sizeof run_->szMapName, "order");
}

TestRun::~TestRun() {
  // The table's state points at the run, so it goes while the run still exists. The contents go
  // before the record that holds their pointers.
  FreeGalvIO(&table_);
  FreeRunRecordContents(run_);
  free(run_);
}

}  // namespace shadow_test
