#include "launcher/leftover_files.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <lvx/cardinfo.h>

#include "launcher/pid_files.h"
#include "core/system_file.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"

namespace {

// The pid file is written a moment after the run tag is made; a start-up this slow is not expected.
constexpr long kTagBeforePidFile = 600;
constexpr long kTagAfterPidFile = 5;

bool EndsWith(const std::string &s, const char *tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The directory part of a card or map path, made absolute against base when relative.
std::string DirectoryOf(const char *path, const std::string &base) {
  // Built by appending only: GCC 12 at -O3 takes the assignments and joins of string literals
  // here for overlapping copies (-Wrestrict).
  const std::string p = path ? path : "";
  const size_t slash = p.rfind('/');
  std::string dir;
  if (slash == 0)
    dir.push_back('/');
  else if (slash != std::string::npos)
    dir.append(p, 0, slash);
  if (!p.empty() && p[0] == '/') return dir;
  std::string joined(base);
  if (!dir.empty()) {
    joined.push_back('/');
    joined.append(dir);
  }
  return joined;
}

int RemoveFrom(const std::string &dir, long pid, long from, long to) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent *e = readdir(d)) {
    if (!IsDeadLauncherRunFile(e->d_name, pid, from, to)) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlink(path.c_str()) == 0) {
      ++removed;
      fnDoDebug(__FILE__, __LINE__, 0, "Info: Removed A File Of A Launcher That Died: ", path.c_str(), 1);
    } else {
      fnDoDebug(__FILE__, __LINE__, errno, "Error: Unable To Remove A File Of A Launcher That Died: ", path.c_str(), 1);
    }
  }
  closedir(d);
  return removed;
}

} // namespace

extern "C" {

int IsDeadLauncherRunFile(const char *name, long pid, long from, long to) {
  if (name == nullptr || pid <= 0) return 0;
  const std::string n = name;
  if (n.compare(0, 4, "Gal_") != 0 && n.compare(0, 4, "Run_") != 0) return 0;
  const bool temporary = EndsWith(n, ".tmp") || EndsWith(n, ".hfn");
  // A unique work file: the run tag, the run's number, then ".I" or ".O" and a card code.
  const size_t dot = n.size() >= 4 ? n.size() - 4 : 0;
  const bool work = !temporary && dot > 0 && n[dot] == '.' && (n[dot + 1] == 'I' || n[dot + 1] == 'O') &&
                    isdigit(static_cast<unsigned char>(n[dot + 2])) &&
                    (isdigit(static_cast<unsigned char>(n[dot + 3])) || (n[dot + 3] >= 'A' && n[dot + 3] <= 'Z'));
  if (!temporary && !work) return 0;
  std::string tag(1, '_');  // appended, not joined: see DirectoryOf
  tag += std::to_string(pid);
  for (size_t at = n.find(tag, 3); at != std::string::npos; at = n.find(tag, at + 1)) {
    const size_t digits = at + tag.size();
    if (digits + 11 > n.size() || n[digits + 10] != '_') continue;
    bool allDigits = true;
    for (size_t i = digits; i < digits + 10; ++i) allDigits = allDigits && n[i] >= '0' && n[i] <= '9';
    if (work) {
      // Only the run's number lies between the tag and the card code.
      const size_t number = digits + 11;
      allDigits = allDigits && number < dot;
      for (size_t i = number; allDigits && i < dot; ++i) allDigits = isdigit(static_cast<unsigned char>(n[i])) != 0;
    }
    if (!allDigits) continue;
    const long when = atol(n.substr(digits, 10).c_str());
    if (when >= from && when <= to) return 1;
  }
  return 0;
}

int RemoveDeadLauncherFiles(void) {
  long pid = 0, written = 0;
  if (!StalePidFile(&pid, &written)) return 0;
  std::set<std::string> dirs;
  for (uint32_t w = 0; w < se.dwCount; ++w) {
    const EVENT_TRIGGER *et = GetWatchEvent(w);
    if (et == nullptr) continue;
    const std::string mapDir = DirectoryOf(et->szMapFile, gszGalvHomeDir);
    dirs.insert(mapDir);
    // Unique work files of the watch's runs lie in its work directory (the map's, unless workdir names another).
    if (!et->eo.bWorkInMapDir && et->eo.szWorkDir[0] != '\0') {
      const std::string workDir(et->eo.szWorkDir, strnlen(et->eo.szWorkDir, sizeof et->eo.szWorkDir));
      if (workDir[0] == '/') {
        dirs.insert(workDir);
      } else {
        std::string joined(mapDir);  // appended, not joined: see DirectoryOf
        joined.push_back('/');
        joined.append(workDir);
        dirs.insert(joined);
      }
    }
    for (uint16_t i = 0; et->pInputCards != nullptr && i < et->wNumInputs; ++i)
      if (et->pInputCards[i].wCardType == LVX_CARD_FILE) dirs.insert(DirectoryOf(et->pInputCards[i].szCardName, mapDir));
    for (uint16_t o = 0; et->pOutputCards != nullptr && o < et->wNumOutputs; ++o)
      if (et->pOutputCards[o].wCardType == LVX_CARD_FILE)
        dirs.insert(DirectoryOf(et->pOutputCards[o].szCardName, mapDir));
  }
  int removed = 0;
  for (const auto &dir : dirs) removed += RemoveFrom(dir, pid, written - kTagBeforePidFile, written + kTagAfterPidFile);
  return removed;
}

} // extern "C"
