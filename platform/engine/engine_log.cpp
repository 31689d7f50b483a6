/*
 * Writes optional trace lines to the file named by LVX_ENGINE_LOG and makes text arguments
 * printable for them. Each EngineLog opens its own descriptor and closes it on destruction; while
 * it has none, Line returns before formatting anything.
 */
#include "platform/engine/engine_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lvx::engine {

EngineLog::EngineLog() {
  const char* path = getenv("LVX_ENGINE_LOG");
  if (path && *path) fd_ = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

EngineLog::~EngineLog() {
  if (fd_ >= 0) close(fd_);
}

void EngineLog::Line(const char* fmt, ...) {
  if (fd_ < 0) return;
  char stackBuf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(stackBuf, sizeof stackBuf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string line;
  // Up to 1022 characters fit the stack buffer; for longer lines n is the full length needed, and
  // a second pass formats into a string of that size.
  if (static_cast<size_t>(n) < sizeof stackBuf - 1) {
    line.assign(stackBuf, static_cast<size_t>(n));
  } else {
    line.resize(static_cast<size_t>(n) + 1);
    // The first vsnprintf used up the argument list, so it must be started again.
    va_start(ap, fmt);
    vsnprintf(line.data(), line.size(), fmt, ap);
    va_end(ap);
    line.resize(static_cast<size_t>(n));
  }
  char prefix[64];
  snprintf(prefix, sizeof prefix, "[%lu] ", static_cast<unsigned long>(pthread_self()));
  line.insert(0, prefix);
  line += '\n';
  // One write per line: O_APPEND keeps concurrent lines whole.
  ssize_t w = write(fd_, line.data(), line.size());
  (void)w;
}

uint64_t RealtimeMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// max counts source characters before escaping. A newline becomes \x0a, which keeps an entry on
// one line.
std::string LogText(const char* s, size_t max) {
  if (!s) return "(null)";
  std::string r;
  for (size_t i = 0; s[i] && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      r += esc;
    } else {
      r += static_cast<char>(c);
    }
  }
  if (strlen(s) > max) r += "...";
  return "\"" + r + "\"";
}

}  // namespace lvx::engine
