#include "platform/rmgr/trigger_table.h"

#include <signal.h>
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "lvx/cardinfo.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/qpi/qpi.h"
#include "platform/qpi/qpi_slice.h"
#include "platform/rmgr/rm_registry.h"
#include "platform/rmgr/wildcard.h"

namespace rmgr {

namespace {

constexpr int kDeliveryThreads = 4;
constexpr int64_t kSettlePollMs = 50;
// Fallback rescan of every watched directory (also re-arms directories that were missing).
constexpr int64_t kRescanMs = 2000;
// Map-object property that names a listener's slot (its watch number) when set.
constexpr uint32_t kPropWatchNumber = 102;

constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

int64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// File triggers, and adapters whose events are files arriving where their card's text names.
bool watchesFiles(uint16_t type) {
  return type == LVX_CARD_FILE || (type >= LVX_TRIGGER_ADAPTER_FIRST && AdptTestCondition(type, ADPT_COND_FILEEVENTS));
}

std::string cardText(const CARDINFO& card) {
  return std::string(card.szCardText, strnlen(card.szCardText, sizeof card.szCardText));
}

}  // namespace

TriggerTable::TriggerTable(LvxLogMsgCallback log) : log_(log) {}

TriggerTable::~TriggerTable() { shutdown(); }

bool TriggerTable::start() {
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    setLastError(std::string("eventfd: ") + std::strerror(errno));
    return false;
  }
  // The table's own threads never take the process's signals: a host that waits for its signals
  // on one thread (SIGINT, SIGUSR1, SIGCHLD) may block them only after the table has started.
  sigset_t all, previous;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  bool started = true;
  // Without inotify the watcher still works by rescanning.
  try {
    watcher_ = std::thread(&TriggerTable::watcherLoop, this);
    for (int i = 0; i < kDeliveryThreads; ++i) deliverers_.emplace_back(&TriggerTable::deliveryLoop, this);
  } catch (const std::system_error& e) {
    setLastError(std::string("thread: ") + e.what());
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    shutdown();
    return false;
  }
  return true;
}

void TriggerTable::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  workCv_.notify_all();
  armCv_.notify_all();
  wake();
  // A callback that destroys its own table cannot join itself; its thread ends on return.
  auto finish = [](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  };
  finish(watcher_);
  for (auto& t : deliverers_) finish(t);
  deliverers_.clear();
  if (inotifyFd_ >= 0) close(inotifyFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  inotifyFd_ = wakeFd_ = -1;
}

bool TriggerTable::isOwnThread() {
  auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mu_);
  if (watcher_.get_id() == self) return true;
  return std::any_of(deliverers_.begin(), deliverers_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

void TriggerTable::releaseOnCallbackExit(std::shared_ptr<TriggerTable> self) {
  std::lock_guard<std::mutex> lock(mu_);
  keepAlive_ = std::move(self);
}

void TriggerTable::wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the watcher
}

int TriggerTable::setCallbacks(const RmTriggerCallbacks* callbacks) {
  if (!callbacks || callbacks->dwSize < offsetof(RmTriggerCallbacks, pfnThreshold)) {
    setLastError("RMSetCallbacks: bad callback record");
    return -1;
  }
  RmTriggerCallbacks copy{};
  std::memcpy(&copy, callbacks, std::min<size_t>(callbacks->dwSize, sizeof copy));
  copy.dwSize = sizeof copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cb_ = copy;
  }
  workCv_.notify_all();
  return 0;
}

int TriggerTable::addTriggers(uint32_t count, void** objects) {
  if (count > 0 && !objects) {
    setLastError("RMInitTriggers: no object array");
    return -1;
  }
  std::vector<TriggerInput> found;
  for (uint32_t i = 0; i < count; ++i) {
    void* object = objects[i];
    if (!object) continue;
    const void* raw = nullptr;
    uint32_t n = 0;
    if (qpiMapGetCardInfos(object, &raw, &n) != QPI_OK) {
      setLastError("RMInitTriggers: object " + std::to_string(i) + " is not a map object");
      return -1;
    }
    uint32_t watch = i;
    int32_t slot = 0;
    if (qpiPropertyGetInteger(object, kPropWatchNumber, 0, &slot) == QPI_OK && slot > 0)
      watch = static_cast<uint32_t>(slot);
    if (watch > 0xFFFF) {
      setLastError("RMInitTriggers: watch number out of range");
      return -1;
    }
    const CARDINFO* cards = static_cast<const CARDINFO*>(raw);
    for (uint32_t c = 0; c < n && c <= 0xFFFF; ++c) {
      const CARDINFO& card = cards[c];
      if (!(card.bCardFlags & LVX_CARD_INPUT) || !card.dwTextFromWatch) continue;
      TriggerInput in;
      in.object = object;
      in.watch = static_cast<uint16_t>(watch);
      in.card = static_cast<uint16_t>(c);
      in.type = card.wCardType;
      in.text = cardText(card);
      if (watchesFiles(in.type)) {
        size_t slash = in.text.rfind('/');
        in.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : in.text.substr(0, slash));
        in.pattern = slash == std::string::npos ? in.text : in.text.substr(slash + 1);
        if (in.pattern.empty() || hasWildcard(in.dir)) {
          setLastError("RMInitTriggers: watch " + std::to_string(watch) + " card " + std::to_string(c) +
                       ": a file trigger needs a file name and a directory without wildcards: " + in.text);
          return 1;
        }
      }
      found.push_back(std::move(in));
    }
  }
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return -1;
    // Re-arming an object replaces its triggers.
    std::set<void*> replaced;
    for (auto& in : found) replaced.insert(in.object);
    std::erase_if(inputs_, [&](const TriggerInput& in) { return replaced.count(in.object) != 0; });
    for (auto& in : found) {
      inputs_.push_back(in);
      if (watchesFiles(in.type)) newFileInputs_.push_back(in);
    }
    ticket = ++armRequested_;
  }
  wake();
  // Return once the watcher has its directories armed and scanned, so no later arrival is missed.
  std::unique_lock<std::mutex> lock(mu_);
  armCv_.wait(lock, [&] { return stopping_ || armDone_ >= ticket; });
  return stopping_ ? -1 : 0;
}

bool TriggerTable::removeTriggers(void* object) {
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || !object) return false;
    std::set<std::pair<uint16_t, uint16_t>> gone;
    for (auto& in : inputs_)
      if (in.object == object) gone.insert({in.watch, in.card});
    if (gone.empty()) return false;
    std::erase_if(inputs_, [&](const TriggerInput& in) { return in.object == object; });
    std::erase_if(newFileInputs_, [&](const TriggerInput& in) { return in.object == object; });
    std::erase_if(queue_, [&](const Arrival& a) { return gone.count({a.watch, a.card}) != 0; });
    for (auto& g : gone) {
      bool used = std::any_of(inputs_.begin(), inputs_.end(), [&](const TriggerInput& in) { return in.watch == g.first; });
      if (!used) pausedWatches_.erase(g.first);
    }
    releasedObjects_.push_back(object);
    ticket = ++armRequested_;
  }
  wake();
  // Once the watcher has let go of the inputs, no new arrival of them can be queued.
  std::unique_lock<std::mutex> lock(mu_);
  armCv_.wait(lock, [&] { return stopping_ || armDone_ >= ticket; });
  std::erase_if(queue_, [&](const Arrival& a) {
    return std::none_of(inputs_.begin(), inputs_.end(),
                        [&](const TriggerInput& in) { return in.watch == a.watch && in.card == a.card; });
  });
  return true;
}

void TriggerTable::setSettleTime(uint32_t seconds) {
  settleMs_.store(static_cast<int64_t>(seconds) * 1000);
  wake();
}

void TriggerTable::pauseAll(bool pause) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pausedAll_ = pause;
  }
  if (!pause) workCv_.notify_all();
}

bool TriggerTable::pauseObject(void* object, bool pause) {
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& in : inputs_) {
      if (in.object != object) continue;
      known = true;
      if (pause)
        pausedWatches_.insert(in.watch);
      else
        pausedWatches_.erase(in.watch);
    }
  }
  if (known && !pause) workCv_.notify_all();
  return known;
}

void TriggerTable::queueArrival(Arrival arrival) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(arrival));
  }
  workCv_.notify_one();
}

void TriggerTable::deliveryLoop() {
  qpiThreadPreferPromptWake();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto pick = queue_.end();
    if (!stopping_ && !statusStopped_ && !pausedAll_ && cb_.pfnTrigger)
      pick = std::find_if(queue_.begin(), queue_.end(),
                          [&](const Arrival& a) { return pausedWatches_.count(a.watch) == 0; });
    if (stopping_) {
      // Set only when the table was destroyed from this thread's callback; the last reference
      // goes here, after which nothing touches the table.
      std::shared_ptr<TriggerTable> self = std::move(keepAlive_);
      lock.unlock();
      return;
    }
    if (pick == queue_.end()) {
      workCv_.wait(lock);
      continue;
    }
    Arrival a = std::move(*pick);
    queue_.erase(pick);
    RmTriggerCallbacks cb = cb_;
    lock.unlock();

    if (cb.pfnMapStatus && cb.pfnMapStatus() == 0) {
      lock.lock();
      statusStopped_ = true;  // the launcher is stopping: no further callbacks
      queue_.clear();
      continue;
    }
    // The event and its texts live here, owned by the table, until the callback returns.
    std::string name = a.name;
    std::string wild = a.wild.value_or(std::string());
    TriggerCombo combo{};
    combo.dwType = a.type;
    combo.pszName = name.c_str();
    combo.pszWildText = a.wild ? wild.data() : nullptr;
    combo.dwWildLen = a.wild ? static_cast<uint32_t>(wild.size()) : 0;
    combo.wWatch = a.watch;
    combo.wCard = a.card;
    combo.dwFileKind = a.fileKind;
    TriggerEvent event{};
    event.dwSize = sizeof event;
    event.dwCount = 1;
    event.dwType = a.type;
    event.pCombos = &combo;
    cb.pfnTrigger(&event);

    lock.lock();
    for (auto& in : inputs_)
      if (in.watch == a.watch && in.card == a.card) {
        ++in.reported;
        break;
      }
  }
}

bool TriggerTable::callThreshold(uint16_t type, uint32_t value, int* result) {
  LvxThreshChangedCallback fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = cb_.pfnThreshold;
  }
  if (!fn) return false;
  std::thread t([&] { *result = fn(type, value); });
  t.join();
  return true;
}

bool TriggerTable::callDetails(const void* buffer, uint32_t length, int* result) {
  LvxSendDetailsCallback fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = cb_.pfnDetails;
  }
  if (!fn) return false;
  std::thread t([&] { *result = fn(const_cast<void*>(buffer), 0, length); });
  t.join();
  return true;
}

void* TriggerTable::details(uint16_t type, uint32_t uptime, uint32_t* length) {
  // One record per trigger input: watch, card, kind, paused, callbacks made, arrivals queued, text.
  DetailWriter w(type, uptime);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& in : inputs_) {
    uint32_t queued = 0;
    for (const auto& a : queue_)
      if (a.watch == in.watch && a.card == in.card) ++queued;
    w.u16(in.watch);
    w.u16(in.card);
    w.u16(in.type);
    w.u16(pausedAll_ || pausedWatches_.count(in.watch) ? 1 : 0);
    w.u32(in.reported);
    w.u32(queued);
    w.text(in.text, 256);
    w.endRecord();
  }
  return w.finish(length);
}

// ---- watcher thread ----

void TriggerTable::watcherLoop() {
  qpiThreadPreferPromptWake();
  int64_t nextRescan = monotonicMs() + kRescanMs;
  for (;;) {
    uint64_t ticket = 0;
    bool armWork = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      ticket = armRequested_;
      armWork = ticket > armDone_;
    }
    // Inputs come and go only with a new ticket. Without one the table's lock is left alone:
    // the delivery thread just woken for an arrival needs it to leave its wait.
    if (armWork) {
      takeNewInputs();
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (ticket > armDone_) armDone_ = ticket;
      }
      armCv_.notify_all();
    }

    int64_t now = monotonicMs();
    if (needRescan_ || now >= nextRescan) {
      needRescan_ = false;
      rescanAll();
      now = monotonicMs();
      nextRescan = now + kRescanMs;
    }
    bool unsettled = std::any_of(dirs_.begin(), dirs_.end(), [](const WatchedDir& d) { return !d.unsettled.empty(); });
    int64_t timeout = nextRescan - now;
    if (unsettled) timeout = std::min(timeout, kSettlePollMs);
    if (timeout < 0) timeout = 0;

    struct pollfd fds[2];
    int nfds = 0;
    fds[nfds++] = {wakeFd_, POLLIN, 0};
    if (inotifyFd_ >= 0) fds[nfds++] = {inotifyFd_, POLLIN, 0};
    int rc = poll(fds, nfds, static_cast<int>(timeout));
    if (rc < 0 && errno != EINTR) {
      // Should not happen; keep working by rescanning rather than spinning.
      needRescan_ = true;
      usleep(100000);
      continue;
    }
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      ssize_t n = read(wakeFd_, &v, sizeof v);
      (void)n;
    }
    if (rc > 0 && nfds > 1 && (fds[1].revents & POLLIN)) handleEvents();
    if (unsettled) settle(monotonicMs());
  }
}

void TriggerTable::takeNewInputs() {
  std::vector<TriggerInput> fresh;
  std::vector<void*> released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fresh.swap(newFileInputs_);
    released.swap(releasedObjects_);
  }
  if (!released.empty()) {
    std::set<void*> gone(released.begin(), released.end());
    for (auto& d : dirs_)
      std::erase_if(d.inputs, [&](size_t i) { return gone.count(watchInputs_[i].object) != 0; });
    // The object may be freed and its address reused by a later one.
    for (auto& in : watchInputs_)
      if (gone.count(in.object)) in.object = nullptr;
  }
  if (fresh.empty()) return;
  // Re-armed objects lose their old inputs in the watcher too.
  std::set<void*> objects;
  for (auto& in : fresh) objects.insert(in.object);
  for (auto& d : dirs_)
    std::erase_if(d.inputs, [&](size_t i) { return objects.count(watchInputs_[i].object) != 0; });
  std::vector<size_t> touched;
  for (auto& in : fresh) {
    size_t idx = watchInputs_.size();
    watchInputs_.push_back(in);
    auto it = std::find_if(dirs_.begin(), dirs_.end(), [&](const WatchedDir& d) { return d.path == in.dir; });
    if (it == dirs_.end()) {
      dirs_.push_back(WatchedDir{});
      dirs_.back().path = in.dir;
      it = dirs_.end() - 1;
    }
    it->inputs.push_back(idx);
    size_t di = static_cast<size_t>(it - dirs_.begin());
    if (std::find(touched.begin(), touched.end(), di) == touched.end()) touched.push_back(di);
  }
  // Watch first, then scan: a file arriving in between is seen by one or the other.
  for (size_t di : touched) {
    addWatch(dirs_[di]);
    rescan(dirs_[di]);
  }
}

void TriggerTable::addWatch(WatchedDir& dir) {
  if (dir.wd >= 0 || inotifyFd_ < 0) return;
  int wd = inotify_add_watch(inotifyFd_, dir.path.c_str(), kWatchMask);
  if (wd < 0) return;  // missing or unreadable: the periodic rescan tries again
  dir.wd = wd;
  size_t di = static_cast<size_t>(&dir - dirs_.data());
  byWd_.emplace(wd, di);
}

void TriggerTable::dropWatch(int wd) {
  auto range = byWd_.equal_range(wd);
  for (auto it = range.first; it != range.second; ++it) {
    WatchedDir& d = dirs_[it->second];
    d.wd = -1;
    d.files.clear();
    d.unsettled.clear();
  }
  byWd_.erase(wd);
}

void TriggerTable::rescanAll() {
  for (auto& d : dirs_) {
    addWatch(d);
    rescan(d);
  }
}

void TriggerTable::rescan(WatchedDir& dir) {
  DIR* dp = opendir(dir.path.c_str());
  if (!dp) return;
  int64_t now = monotonicMs();
  std::set<std::string> present;
  while (struct dirent* e = readdir(dp)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    present.insert(name);
    observe(dir, name, Seen::Scan, now);
  }
  closedir(dp);
  // Forget files that went away unseen, so that a new file of the same name counts as new.
  for (auto it = dir.files.begin(); it != dir.files.end();) {
    if (present.count(it->first)) {
      ++it;
    } else {
      dir.unsettled.erase(it->first);
      it = dir.files.erase(it);
    }
  }
}

void TriggerTable::observe(WatchedDir& dir, const std::string& name, Seen how, int64_t nowMs) {
  if (isTemporaryName(name)) return;
  bool wanted = std::any_of(dir.inputs.begin(), dir.inputs.end(),
                            [&](size_t i) { return matchPattern(watchInputs_[i].pattern, name); });
  if (!wanted) return;
  std::string path = dir.path == "/" ? "/" + name : dir.path + "/" + name;
  // A symbolic link is reported as it stands, at once: the receiver decides what to do with it.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    dir.files.erase(name);
    dir.unsettled.erase(name);
    return;
  }
  auto [it, inserted] = dir.files.try_emplace(name);
  Known& k = it->second;
  if (inserted || k.dev != st.st_dev || k.ino != st.st_ino) {
    k = Known{};
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    k.size = st.st_size;
    k.mtime = st.st_mtim;
    k.changedMs = nowMs;
  } else if (k.size != st.st_size || !sameTime(k.mtime, st.st_mtim)) {
    k.size = st.st_size;
    k.mtime = st.st_mtim;
    k.changedMs = nowMs;
  }
  k.link = S_ISLNK(st.st_mode);
  if (k.reported) return;
  if (k.link) how = Seen::Renamed;
  switch (how) {
    case Seen::Renamed:
      // Renamed into place: whole from the first moment.
      report(dir, name);
      return;
    case Seen::Closed:
      // A writer closed it; another may still open it to add more, so it waits for the quiet time.
      k.writing = false;
      k.changedMs = nowMs;
      break;
    case Seen::Changed:
      k.writing = true;
      break;
    case Seen::Scan:
      break;
  }
  dir.unsettled.insert(name);
}

void TriggerTable::settle(int64_t nowMs) {
  for (auto& d : dirs_) {
    std::vector<std::string> names(d.unsettled.begin(), d.unsettled.end());
    for (const auto& name : names) {
      auto it = d.files.find(name);
      if (it == d.files.end()) {
        d.unsettled.erase(name);
        continue;
      }
      observe(d, name, Seen::Scan, nowMs);
      it = d.files.find(name);
      if (it != d.files.end() && !it->second.reported && !it->second.writing &&
          nowMs - it->second.changedMs >= settleMs_.load())
        report(d, name);
    }
  }
}

void TriggerTable::report(WatchedDir& dir, const std::string& name) {
  auto it = dir.files.find(name);
  if (it == dir.files.end() || it->second.reported) return;
  it->second.reported = true;
  // The receiver need not look at the file again: the look that found it complete tells it.
  const uint32_t kind = it->second.link ? LVX_TRIGGER_KIND_LINK : LVX_TRIGGER_KIND_REGULAR;
  dir.unsettled.erase(name);
  std::vector<Arrival> arrivals;
  for (size_t i : dir.inputs) {
    const TriggerInput& in = watchInputs_[i];
    if (!matchPattern(in.pattern, name)) continue;
    Arrival a;
    a.type = in.type == LVX_CARD_FILE ? LVX_TRIGGER_FILE : in.type;
    a.watch = in.watch;
    a.card = in.card;
    size_t slash = in.text.rfind('/');
    a.name = slash == std::string::npos ? name : in.text.substr(0, slash + 1) + name;
    a.wild = wildText(in.pattern, name);
    a.fileKind = kind;
    arrivals.push_back(std::move(a));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    for (auto& a : arrivals) queue_.push_back(std::move(a));
  }
  // One delivery thread per arrival: waking the whole pool for one file only has the others
  // contend for the lock and sleep again. A thread that is busy looks at the queue before it waits.
  if (arrivals.size() == 1)
    workCv_.notify_one();
  else if (!arrivals.empty())
    workCv_.notify_all();
}

void TriggerTable::handleEvents() {
  alignas(struct inotify_event) char buf[16384];
  // A read that left room for one more event of the longest name took all that was queued: the
  // next poll reports what comes later, so no read that can only answer EAGAIN is made.
  constexpr ssize_t kRoomForOneMore = static_cast<ssize_t>(sizeof buf - (sizeof(struct inotify_event) + NAME_MAX + 1));
  for (bool more = true; more;) {
    ssize_t n = read(inotifyFd_, buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: drained
    more = n > kRoomForOneMore;
    int64_t now = monotonicMs();
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        needRescan_ = true;  // events were lost: the directories are read again
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        dropWatch(ev->wd);
        continue;
      }
      if (ev->mask & IN_MOVE_SELF) {
        // The path no longer names this directory; watch the path again at the next rescan.
        inotify_rm_watch(inotifyFd_, ev->wd);
        dropWatch(ev->wd);
        continue;
      }
      if (ev->len == 0) continue;
      std::string name(ev->name, strnlen(ev->name, ev->len));
      auto range = byWd_.equal_range(ev->wd);
      std::vector<size_t> targets;
      for (auto it = range.first; it != range.second; ++it) targets.push_back(it->second);
      for (size_t di : targets) {
        WatchedDir& d = dirs_[di];
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          d.files.erase(name);
          d.unsettled.erase(name);
        }
        if (ev->mask & IN_MOVED_TO)
          observe(d, name, Seen::Renamed, now);
        else if (ev->mask & IN_CLOSE_WRITE)
          observe(d, name, Seen::Closed, now);
        else if (ev->mask & (IN_CREATE | IN_MODIFY))
          observe(d, name, Seen::Changed, now);
      }
    }
  }
}

}  // namespace rmgr
