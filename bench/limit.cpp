// The limit reference of the benchmarks: what the benchmark's copy watch does, done the most direct
// way a program can on this machine. One inotify watch on IN, N worker threads; each arrival
// `x.txt` is copied to a temporary name in OUT, renamed to OUT/x.txt and unlinked from IN. No fsync,
// like the launcher without a journal. The launcher's figures are read against this program's.
//   limit IN OUT THREADS     prints "ready" once the watch is in place; runs until SIGTERM/SIGINT
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex gLock;
std::condition_variable gReady;
std::deque<std::string> gQueue;

bool EndsWith(const char *s, const char *tail) {
  const size_t n = strlen(s), m = strlen(tail);
  return n >= m && memcmp(s + n - m, tail, m) == 0;
}

// Copies in/name to out/.name.tmp, renames it to out/name and unlinks the input.
void CopyOne(const std::string &in, const std::string &out, const std::string &name) {
  const std::string src = in + "/" + name, tmp = out + "/." + name + ".tmp", dst = out + "/" + name;
  const int from = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return;  // already taken: a close-write and a move-to of one file
  const int to = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (to < 0) {
    fprintf(stderr, "limit: %s: %s\n", tmp.c_str(), strerror(errno));
    close(from);
    return;
  }
  static thread_local char buf[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(from, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || write(to, buf, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  close(from);
  if (close(to) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), dst.c_str()) != 0) {
    fprintf(stderr, "limit: %s: %s\n", dst.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return;
  }
  unlink(src.c_str());
}

void Worker(std::string in, std::string out) {
  for (;;) {
    std::string name;
    {
      std::unique_lock<std::mutex> hold(gLock);
      gReady.wait(hold, [] { return !gQueue.empty(); });
      name = std::move(gQueue.front());
      gQueue.pop_front();
    }
    CopyOne(in, out, name);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: limit IN OUT THREADS\n");
    return 2;
  }
  const std::string in = argv[1], out = argv[2];
  const int threads = atoi(argv[3]);
  if (threads < 1) {
    fprintf(stderr, "limit: THREADS must be at least 1\n");
    return 2;
  }
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, in.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    fprintf(stderr, "limit: watch %s: %s\n", in.c_str(), strerror(errno));
    return 1;
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(Worker, in, out);
  for (std::thread &t : pool) t.detach();
  printf("ready\n");
  fflush(stdout);

  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "limit: read inotify: %s\n", strerror(errno));
      return 1;
    }
    size_t batch = 0;
    {
      std::lock_guard<std::mutex> hold(gLock);
      for (char *p = buf; p < buf + n;) {
        const inotify_event *ev = reinterpret_cast<const inotify_event *>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->len == 0 || ev->name[0] == '.' || !EndsWith(ev->name, ".txt")) continue;
        gQueue.emplace_back(ev->name);
        ++batch;
      }
    }
    if (batch == 1) gReady.notify_one();
    else if (batch > 1) gReady.notify_all();
  }
}
