// The resource manager: pending entries (inputs that arrived for a run not yet started) and run
// entries (runs in progress), with ids from the process-wide id space.
#ifndef LVX_PLATFORM_RMGR_RESOURCE_MANAGER_H
#define LVX_PLATFORM_RMGR_RESOURCE_MANAGER_H

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rmgr/rmgr.h"

namespace rmgr {

struct PendingEntry {
  uint16_t watch = 0;
  uint16_t cardType = 0;
  std::string cardName;
  uint16_t priority = 0;
  uint16_t deleteMode = 0;
  uint32_t pid = 0;
  time_t added = 0;
};

struct RunEntry {
  uint16_t watch = 0;
  uint16_t cardCount = 0;
  std::vector<std::string> cardTexts;
  std::string auditPath;
  std::string workPrefix;
  uint32_t instance = 0;
  uint32_t pid = 0;
  uint16_t priority = 0;
  uintptr_t worker = 0;
  std::vector<uint32_t> pendingIds;
  std::vector<uint8_t> deleteFlags;
  time_t started = 0;
};

class ResourceManager {
 public:
  explicit ResourceManager(LvxLogMsgCallback log) : log_(log) {}

  int setCallbacks(const RmManagerCallbacks* callbacks);
  RmManagerCallbacks callbacks();
  uint32_t addPending(PendingEntry entry);
  bool removePending(uint32_t id);
  uint32_t addRun(RunEntry entry);
  bool removeRun(uint32_t id);
  void destroy(uint32_t pid);
  void* details(uint16_t type, uint32_t uptime, uint32_t* length);
  size_t pendingCount();
  size_t runCount();

 private:
  [[maybe_unused]] LvxLogMsgCallback log_; // kept for the log of later diagnostics
  std::mutex mu_;
  RmManagerCallbacks cb_{};
  std::map<uint32_t, PendingEntry> pending_;
  std::map<uint32_t, RunEntry> runs_;
};

}  // namespace rmgr

#endif
