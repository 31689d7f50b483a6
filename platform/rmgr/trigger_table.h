// The trigger table: watches the directories of file triggers with inotify (periodic rescan as
// fallback, rescan on queue overflow), reports each new complete file once, and calls the trigger
// callback on its own delivery threads. Pause/continue only gate delivery; arrivals stay queued.
#ifndef LVX_PLATFORM_RMGR_TRIGGER_TABLE_H
#define LVX_PLATFORM_RMGR_TRIGGER_TABLE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/rmgr/rmgr.h"

namespace rmgr {

struct TriggerInput {
  void* object = nullptr;
  uint16_t watch = 0;
  uint16_t card = 0;      // index in the watch's card array (inputs first)
  uint16_t type = 0;      // wCardType
  std::string text;       // card text as configured
  std::string dir;        // file triggers: directory to watch
  std::string pattern;    // file triggers: base-name pattern
  uint32_t reported = 0;  // callbacks made (under the table lock)
};

struct Arrival {
  uint32_t type = 0;
  uint16_t watch = 0;
  uint16_t card = 0;
  std::string name;
  std::optional<std::string> wild;
  uint32_t fileKind = 0;  // LVX_TRIGGER_KIND_*: what the last look at the file found
};

class TriggerTable {
 public:
  explicit TriggerTable(LvxLogMsgCallback log);
  ~TriggerTable();
  TriggerTable(const TriggerTable&) = delete;
  TriggerTable& operator=(const TriggerTable&) = delete;

  bool start();
  void shutdown();
  // True on one of the table's own threads (a callback in progress).
  bool isOwnThread();
  // Destroyed from its own callback: the calling thread releases the table when it leaves it.
  void releaseOnCallbackExit(std::shared_ptr<TriggerTable> self);

  int setCallbacks(const RmTriggerCallbacks* callbacks);
  int addTriggers(uint32_t count, void** objects);
  bool removeTriggers(void* object);
  // A file written in place is complete once closed and unchanged for this long (default 1 s); a
  // file renamed into its directory is complete at once.
  void setSettleTime(uint32_t seconds);
  void pauseAll(bool pause);
  bool pauseObject(void* object, bool pause);
  void queueArrival(Arrival arrival);
  bool callThreshold(uint16_t type, uint32_t value, int* result);
  bool callDetails(const void* buffer, uint32_t length, int* result);
  void* details(uint16_t type, uint32_t uptime, uint32_t* length);

 private:
  struct Known {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    int64_t changedMs = 0;
    bool writing = false;  // written since its last close: not complete whatever the time
    bool reported = false;
    bool link = false;     // a symbolic link at the last look
  };
  struct WatchedDir {
    std::string path;
    int wd = -1;
    std::vector<size_t> inputs;  // indexes into watchInputs_
    std::unordered_map<std::string, Known> files;
    std::set<std::string> unsettled;  // seen, not yet complete
  };
  enum class Seen { Renamed, Closed, Changed, Scan };

  void deliveryLoop();
  void watcherLoop();
  void wake();
  void takeNewInputs();
  void addWatch(WatchedDir& dir);
  void dropWatch(int wd);
  void rescan(WatchedDir& dir);
  void rescanAll();
  void observe(WatchedDir& dir, const std::string& name, Seen how, int64_t nowMs);
  void settle(int64_t nowMs);
  void report(WatchedDir& dir, const std::string& name);
  void handleEvents();

  [[maybe_unused]] LvxLogMsgCallback log_; // kept for the log of later diagnostics

  // Shared state, under mu_.
  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable armCv_;
  RmTriggerCallbacks cb_{};
  bool stopping_ = false;
  bool statusStopped_ = false;
  bool pausedAll_ = false;
  std::set<uint16_t> pausedWatches_;
  std::vector<TriggerInput> inputs_;
  std::vector<TriggerInput> newFileInputs_;  // handed to the watcher
  std::vector<void*> releasedObjects_;       // handed to the watcher: their inputs go
  uint64_t armRequested_ = 0;
  uint64_t armDone_ = 0;
  std::deque<Arrival> queue_;
  std::vector<std::thread> deliverers_;
  std::thread watcher_;
  std::shared_ptr<TriggerTable> keepAlive_;

  // Watcher-thread state.
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  std::vector<TriggerInput> watchInputs_;
  std::vector<WatchedDir> dirs_;
  std::multimap<int, size_t> byWd_;
  bool needRescan_ = false;
  std::atomic<int64_t> settleMs_{1000};
};

}  // namespace rmgr

#endif
