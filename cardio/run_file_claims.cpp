#include "cardio/run_file_claims.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex gClaims;
std::map<std::string, const void *> gWorkPrefixes;  // prefix -> run holding it
std::map<unsigned long, std::string> gAuditPaths;   // hold -> audit path being written
unsigned long gLastHold = 0;
std::condition_variable gAuditFreed;

// One spelling per file: the directory as the system resolves it (links, "..", "//"), then the
// last part as given; a directory that does not exist yet is taken as written.
std::string KeyOf(const char *path) {
  std::string p = path != nullptr ? path : "";
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return p;
  const std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return p;
  std::string key = resolved;
  if (key != "/") key += '/';
  key.append(p, slash + 1, std::string::npos);
  return key;
}

}  // namespace

extern "C" {

int ClaimWorkFilePrefix(const void *owner, const char *prefix) {
  if (owner == nullptr || prefix == nullptr || prefix[0] == '\0') return 1;
  const std::string key = KeyOf(prefix);
  std::lock_guard<std::mutex> hold(gClaims);
  auto [at, added] = gWorkPrefixes.emplace(key, owner);
  return added || at->second == owner ? 1 : 0;
}

void ReleaseWorkFilePrefix(const void *owner) {
  if (owner == nullptr) return;
  std::lock_guard<std::mutex> hold(gClaims);
  for (auto it = gWorkPrefixes.begin(); it != gWorkPrefixes.end();)
    it = it->second == owner ? gWorkPrefixes.erase(it) : std::next(it);
}

unsigned long LockAuditPath(const char *path) {
  const std::string key = KeyOf(path);
  std::unique_lock<std::mutex> hold(gClaims);
  auto held = [&] {
    for (const auto &[id, p] : gAuditPaths)
      if (p == key) return true;
    return false;
  };
  gAuditFreed.wait(hold, [&] { return !held(); });
  const unsigned long id = ++gLastHold;
  gAuditPaths.emplace(id, key);
  return id;
}

void UnlockAuditPath(unsigned long id) {
  {
    std::lock_guard<std::mutex> hold(gClaims);
    gAuditPaths.erase(id);
  }
  gAuditFreed.notify_all();
}

}  // extern "C"
