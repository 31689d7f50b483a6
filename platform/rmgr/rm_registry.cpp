/*
 * Keeps the live tables and managers in two maps keyed by object address, and that address is the
 * handle callers hold. A handle is only looked up, never dereferenced, so a stale one yields null.
 * One mutex guards both maps, and lookups return shared pointers, so an object stays alive for a
 * caller even if another thread unregisters it meanwhile. Entry ids come from an atomic counter,
 * and error texts are kept per thread.
 */
#include "platform/rmgr/rm_registry.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/rmgr/resource_manager.h"
#include "platform/rmgr/trigger_table.h"

namespace rmgr {

namespace {

thread_local std::string tlsLastError;

std::mutex gMutex;
std::map<RMHANDLE, std::shared_ptr<TriggerTable>> gTables;  // ordered by handle; newest tracked apart
std::map<RMHANDLE, std::shared_ptr<ResourceManager>> gManagers;
// Zero means no newest table is recorded; newestTable then falls back to the table with the
// highest handle value.
RMHANDLE gNewestTable = 0;
std::atomic<uint32_t> gNextId{0};

}  // namespace

void setLastError(const std::string& text) { tlsLastError = text; }
const char* lastError() { return tlsLastError.c_str(); }

uint32_t nextEntryId() {
  for (;;) {
    // The counter wraps: after 0xFFFFFFFE come RM_INVALID_ID and 0, both skipped, and then 1.
    uint32_t id = ++gNextId;
    if (id != 0 && id != RM_INVALID_ID) return id;
  }
}

RMHANDLE registerTable(std::shared_ptr<TriggerTable> table) {
  // Read before the move below, which leaves the parameter null.
  RMHANDLE h = reinterpret_cast<RMHANDLE>(table.get());
  std::lock_guard<std::mutex> lock(gMutex);
  gTables[h] = std::move(table);
  gNewestTable = h;
  return h;
}

std::shared_ptr<TriggerTable> findTable(RMHANDLE handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gTables.find(handle);
  return it == gTables.end() ? nullptr : it->second;
}

std::shared_ptr<TriggerTable> newestTable() {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gTables.find(gNewestTable);
  if (it != gTables.end()) return it->second;
  return gTables.empty() ? nullptr : gTables.rbegin()->second;
}

std::shared_ptr<TriggerTable> unregisterTable(RMHANDLE handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gTables.find(handle);
  if (it == gTables.end()) return nullptr;
  // This reference outlives the erase, so the table's destructor, which joins threads, cannot run
  // while gMutex is held here.
  auto table = it->second;
  gTables.erase(it);
  if (gNewestTable == handle) gNewestTable = 0;
  return table;
}

RMHANDLE registerManager(std::shared_ptr<ResourceManager> manager) {
  RMHANDLE h = reinterpret_cast<RMHANDLE>(manager.get());
  std::lock_guard<std::mutex> lock(gMutex);
  gManagers[h] = std::move(manager);
  return h;
}

std::shared_ptr<ResourceManager> findManager(RMHANDLE handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gManagers.find(handle);
  return it == gManagers.end() ? nullptr : it->second;
}

std::shared_ptr<ResourceManager> unregisterManager(RMHANDLE handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gManagers.find(handle);
  if (it == gManagers.end()) return nullptr;
  auto manager = it->second;
  gManagers.erase(it);
  return manager;
}

bool removePendingAnywhere(uint32_t id) {
  // The managers are copied out so that removePending runs without gMutex, while the copies keep
  // them alive.
  std::vector<std::shared_ptr<ResourceManager>> managers;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    for (auto& [h, m] : gManagers) managers.push_back(m);
  }
  for (auto& m : managers)
    if (m->removePending(id)) return true;
  return false;
}

DetailWriter::DetailWriter(uint16_t type, uint32_t uptime) {
  u32(0);  // length, patched in finish()
  u32(type);
  u32(0);  // count, patched in finish()
  u32(uptime);
}

void DetailWriter::u16(uint16_t v) {
  uint16_t n = htons(v);
  buf_.append(reinterpret_cast<const char*>(&n), sizeof n);
}

void DetailWriter::u32(uint32_t v) {
  uint32_t n = htonl(v);
  buf_.append(reinterpret_cast<const char*>(&n), sizeof n);
}

void DetailWriter::text(const std::string& s, size_t width) {
  // One byte is kept for the terminator: with width 4, "abcdef" becomes "abc" and one NUL, while
  // "ab" gets two NULs.
  size_t n = s.size() < width ? s.size() : width - 1;
  buf_.append(s, 0, n);
  buf_.append(width - n, '\0');
}

void* DetailWriter::finish(uint32_t* length) {
  uint32_t len = htonl(static_cast<uint32_t>(buf_.size()));
  uint32_t cnt = htonl(count_);
  // Length is the first header word and count the third, hence offsets 0 and 8. The length
  // includes the 16-byte header, so a reply without records says 16.
  std::memcpy(&buf_[0], &len, 4);
  std::memcpy(&buf_[8], &cnt, 4);
  void* out = std::malloc(buf_.size());
  if (!out) {
    if (length) *length = 0;
    return nullptr;
  }
  std::memcpy(out, buf_.data(), buf_.size());
  if (length) *length = static_cast<uint32_t>(buf_.size());
  return out;
}

}  // namespace rmgr
