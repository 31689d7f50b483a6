// Process-wide bookkeeping of libgalvrmgr: live handles, the one id space, per-thread last error.
#ifndef LVX_PLATFORM_RMGR_RM_REGISTRY_H
#define LVX_PLATFORM_RMGR_RM_REGISTRY_H

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rmgr/rmgr.h"

namespace rmgr {

class TriggerTable;
class ResourceManager;

void setLastError(const std::string& text);
const char* lastError();

// Ids for pending and run entries: never 0, never RM_INVALID_ID, unique in the process.
uint32_t nextEntryId();

RMHANDLE registerTable(std::shared_ptr<TriggerTable> table);
std::shared_ptr<TriggerTable> findTable(RMHANDLE handle);
std::shared_ptr<TriggerTable> newestTable();
std::shared_ptr<TriggerTable> unregisterTable(RMHANDLE handle);

RMHANDLE registerManager(std::shared_ptr<ResourceManager> manager);
std::shared_ptr<ResourceManager> findManager(RMHANDLE handle);
std::shared_ptr<ResourceManager> unregisterManager(RMHANDLE handle);
// Removes a pending id from whichever live manager holds it; false when none does.
bool removePendingAnywhere(uint32_t id);

// Big-endian writer for the framed detail replies {length, type, count, uptime} + records.
class DetailWriter {
 public:
  DetailWriter(uint16_t type, uint32_t uptime);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void text(const std::string& s, size_t width);  // NUL-padded, always terminated
  void endRecord() { ++count_; }
  // malloc'ed reply (free with RMFreeDetails / RM_RMFreeDetails), its length in *length.
  void* finish(uint32_t* length);

 private:
  std::string buf_;
  uint32_t count_ = 0;
};

}  // namespace rmgr

#endif
