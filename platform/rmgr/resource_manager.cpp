/*
 * Keeps two tables under one mutex, inputs waiting to be run and runs in progress, together with
 * the caller's callback record. An input enters through addPending and leaves when addRun names
 * its id, when removePending is called, or when destroy clears its process. Entries are keyed by
 * the id handed back on adding, which the caller needs to remove them again. The counts and the
 * detail report read the same tables.
 */
#include "platform/rmgr/resource_manager.h"

#include <algorithm>
#include <cstring>

#include "platform/rmgr/rm_registry.h"

namespace rmgr {

int ResourceManager::setCallbacks(const RmManagerCallbacks* callbacks) {
  if (!callbacks || callbacks->dwSize < offsetof(RmManagerCallbacks, pfnThreshold)) {
    setLastError("RM_RMSetCallbacks: bad callback record");
    return -1;
  }
  RmManagerCallbacks copy{};
  // A shorter record leaves the fields it lacks zero; a longer one is cut to the size known here.
  std::memcpy(&copy, callbacks, std::min<size_t>(callbacks->dwSize, sizeof copy));
  copy.dwSize = sizeof copy;
  std::lock_guard<std::mutex> lock(mu_);
  cb_ = copy;
  return 0;
}

// Returns a copy, so the caller can use it without holding the lock.
RmManagerCallbacks ResourceManager::callbacks() {
  std::lock_guard<std::mutex> lock(mu_);
  return cb_;
}

uint32_t ResourceManager::addPending(PendingEntry entry) {
  uint32_t id = nextEntryId();
  entry.added = time(nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  pending_.emplace(id, std::move(entry));
  return id;
}

bool ResourceManager::removePending(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.erase(id) != 0;
}

// Inputs go and the run appears under one lock, so no reader sees both or neither. Ids in
// pendingIds are entry ids, not process ids; zero slots are skipped.
uint32_t ResourceManager::addRun(RunEntry entry) {
  uint32_t id = nextEntryId();
  entry.started = time(nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  // The run's inputs are no longer pending once its run entry exists.
  for (uint32_t pid : entry.pendingIds)
    if (pid != 0) pending_.erase(pid);
  runs_.emplace(id, std::move(entry));
  return id;
}

bool ResourceManager::removeRun(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_.erase(id) != 0;
}

// A pid of 0 matches every entry and empties both tables.
void ResourceManager::destroy(uint32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(pending_, [&](const auto& kv) { return pid == 0 || kv.second.pid == pid; });
  std::erase_if(runs_, [&](const auto& kv) { return pid == 0 || kv.second.pid == pid; });
}

size_t ResourceManager::pendingCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

size_t ResourceManager::runCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_.size();
}

void* ResourceManager::details(uint16_t type, uint32_t uptime, uint32_t* length) {
  // One record per entry: id, kind (1 pending, 2 run), watch, card type or count, process id,
  // instance, age in seconds, card name or first card text.
  DetailWriter w(type, uptime);
  time_t now = time(nullptr);
  // A clock set back gives 0 instead of wrapping: added at 100, read at 90, is age 0; read at 160,
  // it is 60.
  auto age = [&](time_t t) { return static_cast<uint32_t>(now >= t ? now - t : 0); };
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, e] : pending_) {
    w.u32(id);
    w.u32(1);
    w.u16(e.watch);
    w.u16(e.cardType);
    w.u32(e.pid);
    // Pending entries have no instance; the zero keeps both record kinds in the same layout.
    w.u32(0);
    w.u32(age(e.added));
    w.text(e.cardName, 256);
    w.endRecord();
  }
  for (const auto& [id, e] : runs_) {
    w.u32(id);
    w.u32(2);
    w.u16(e.watch);
    w.u16(e.cardCount);
    w.u32(e.pid);
    w.u32(e.instance);
    w.u32(age(e.started));
    w.text(e.cardTexts.empty() ? std::string() : e.cardTexts.front(), 256);
    w.endRecord();
  }
  return w.finish(length);
}

}  // namespace rmgr
