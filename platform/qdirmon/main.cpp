// qdirmon: watches a list of directories for the launcher and answers, query by query, which one changed.
//
// Standard input carries command records, standard output the replies (dirmon_record.h). A query is
// answered once some directory's listing has changed since it was last seen; until then the answer
// waits, while stop records and end of input are still honoured. Directories are watched with inotify;
// one that cannot be watched (missing, or out of inotify watches) is compared by scanning every scan
// delay, and an event-queue overflow makes every directory be compared at once.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/qdirmon/dirmon_record.h"

namespace {

using Entry = std::tuple<ino_t, off_t, time_t, long, mode_t>;

struct Snapshot {
  bool exists = false;
  std::map<std::string, Entry> entries;
  bool operator==(const Snapshot& o) const { return exists == o.exists && entries == o.entries; }
};

struct Dir {
  std::string path;
  int wd = -1;          // inotify watch, -1 when scanned instead
  bool changed = false; // changed since it was last reported
  Snapshot snap;
};

Snapshot Scan(const std::string& path) {
  Snapshot s;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return s;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return s;
  }
  s.exists = true;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    s.entries[e->d_name] = Entry(st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_mode);
  }
  closedir(d);
  return s;
}

enum class ReadResult { Ok, Eof, Error };

ReadResult ReadRecord(dirmon::Record& r, bool& terminated) {
  uint8_t buf[dirmon::kRecordSize];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read(0, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::Error;
    if (n == 0) return got == 0 ? ReadResult::Eof : ReadResult::Error;
    got += static_cast<size_t>(n);
  }
  terminated = dirmon::Decode(buf, r);
  return ReadResult::Ok;
}

bool WriteRecord(const dirmon::Record& r) {
  uint8_t buf[dirmon::kRecordSize];
  if (!dirmon::Encode(r, buf)) return false;
  size_t done = 0;
  while (done < sizeof buf) {
    ssize_t n = write(1, buf + done, sizeof buf - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Ends the conversation from our side: the launcher takes command 2 as "the monitor is shutting down".
[[noreturn]] void Shutdown(int status, const char* why) {
  if (why) std::fprintf(stderr, "qdirmon: %s\n", why);
  WriteRecord({dirmon::kCmdStop, 0, ""});
  _exit(status);
}

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class Monitor {
 public:
  Monitor(std::vector<Dir> dirs, unsigned delayMs) : dirs_(std::move(dirs)), delayMs_(delayMs < 10 ? 10 : delayMs) {}

  [[noreturn]] void Run() {
    ino_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (Dir& d : dirs_) {
      if (ino_ >= 0)
        d.wd = inotify_add_watch(ino_, d.path.c_str(),
                                 IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
      d.snap = Scan(d.path);
    }
    long long nextScan = NowMs() + delayMs_;
    for (;;) {
      Answer();
      pollfd fds[2] = {{0, POLLIN, 0}, {ino_, POLLIN, 0}};
      long long wait = nextScan - NowMs();
      int n = poll(fds, ino_ >= 0 ? 2 : 1, wait < 0 ? 0 : static_cast<int>(wait));
      if (n < 0 && errno != EINTR) Shutdown(1, "poll failed");
      if (n > 0 && ino_ >= 0 && (fds[1].revents & POLLIN)) DrainEvents();
      if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) Command();
      if (NowMs() >= nextScan) {
        ScanAll();
        nextScan = NowMs() + delayMs_;
      }
    }
  }

 private:
  void Command() {
    dirmon::Record r;
    bool terminated = true;
    switch (ReadRecord(r, terminated)) {
      case ReadResult::Eof: _exit(0);  // the launcher has gone: nobody to answer
      case ReadResult::Error: Shutdown(1, "cannot read a whole command record");
      case ReadResult::Ok: break;
    }
    if (r.command == dirmon::kCmdStop) Shutdown(0, nullptr);
    if (r.command == dirmon::kCmdQuery) ++queries_;
    else std::fprintf(stderr, "qdirmon: command %u ignored\n", r.command);
  }

  // Events only say where to look: a directory counts as changed when its listing (names, sizes, times)
  // differs from the one last seen, so the trail of events one new file leaves is one change.
  void DrainEvents() {
    alignas(inotify_event) char buf[16384];
    std::vector<bool> look(dirs_.size(), false);
    bool all = false;
    for (;;) {
      ssize_t n = read(ino_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->mask & IN_Q_OVERFLOW) all = true;
        for (size_t i = 0; i < dirs_.size(); ++i) {
          if (ev->wd < 0 || dirs_[i].wd != ev->wd) continue;
          look[i] = true;
          if (ev->mask & IN_IGNORED) dirs_[i].wd = -1;  // gone or moved: scanning takes over
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
    for (size_t i = 0; i < dirs_.size(); ++i)
      if (all || look[i]) Compare(dirs_[i]);
  }

  void Compare(Dir& d) {
    Snapshot s = Scan(d.path);
    if (!(s == d.snap)) {
      d.changed = true;
      d.snap = std::move(s);
    }
  }

  // Scans the directories that have no watch against their last listing.
  void ScanAll() {
    for (Dir& d : dirs_)
      if (d.wd < 0) Compare(d);
  }

  void Answer() {
    while (queries_ > 0) {
      size_t n = dirs_.size();
      size_t pick = n;
      for (size_t k = 0; k < n && pick == n; ++k) {
        size_t i = (last_ + 1 + k) % n;  // round robin, so one busy directory cannot hide the others
        if (dirs_[i].changed) pick = i;
      }
      if (pick == n) return;
      dirs_[pick].changed = false;
      last_ = pick;
      --queries_;
      std::string text = std::to_string(pick);
      if (!WriteRecord({dirmon::kCmdQuery, static_cast<uint32_t>(pick), text})) _exit(1);
    }
  }

  std::vector<Dir> dirs_;
  unsigned delayMs_;
  int ino_ = -1;
  unsigned queries_ = 0;
  size_t last_ = static_cast<size_t>(-1);
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);  // a launcher that has gone shows up as a failed write

  dirmon::Record r;
  bool terminated = true;
  ReadResult rr = ReadRecord(r, terminated);
  if (rr == ReadResult::Eof) return 0;
  if (rr == ReadResult::Error) Shutdown(1, "cannot read a whole command record");
  if (r.command == dirmon::kCmdStop) Shutdown(0, nullptr);
  if (r.command != dirmon::kCmdSetup) Shutdown(2, "the first record must give the scan delay (command 5)");
  unsigned delay = r.value;

  std::vector<Dir> dirs;
  for (;;) {
    rr = ReadRecord(r, terminated);
    if (rr == ReadResult::Eof) return 0;
    if (rr == ReadResult::Error) Shutdown(1, "cannot read a whole command record");
    if (r.command == dirmon::kCmdStop) Shutdown(0, nullptr);
    if (r.command != dirmon::kCmdSetup && r.command != dirmon::kCmdLastDir)
      Shutdown(2, "a directory record (command 5 or 1) was expected");
    if (!terminated) Shutdown(2, "a directory name does not fit its 1000-byte field");
    if (r.text.empty()) Shutdown(2, "an empty directory name");
    Dir d;
    d.path = r.text;
    dirs.push_back(std::move(d));
    if (r.command == dirmon::kCmdLastDir) break;
  }
  Monitor(std::move(dirs), delay).Run();
}
