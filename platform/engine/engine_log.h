// Test hook of the engine: with LVX_ENGINE_LOG=<file> every call and its arguments go to that file,
// one write() per line on an O_APPEND descriptor, so lines of concurrent runs never interleave.
#pragma once

#include <cstdint>
#include <string>

namespace lvx::engine {

class EngineLog {
 public:
  EngineLog();  // reads LVX_ENGINE_LOG; off when unset or empty
  ~EngineLog();
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  bool on() const { return fd_ >= 0; }
  // printf-style line; a newline is appended.
  void Line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  int fd_ = -1;
};

// CLOCK_REALTIME in microseconds.
uint64_t RealtimeMicros();

// Printable form of a text argument (null shown as "(null)"), cut for the log.
std::string LogText(const char* s, size_t max = 300);

}  // namespace lvx::engine
