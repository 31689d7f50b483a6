// A minimal I/O callback table over plain files, for tests that drive the map engine (or anything
// else that calls an IoCallbackTable) without the card layer.
//
// Kinds 0, 1, 3, 20, 21 and adapter kinds are plain files; kind 2 (work files) is kept in memory
// when workInMemory is set, else a plain file; kind 4 (echo) is memory, its data readable through
// EchoData / settable through SetEchoInput. Every call is recorded as one text line in calls().
// The I/O lock (slots 10/11) is one process-wide mutex; nested enters are counted as violations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lvx/io_callbacks.h"

namespace lvx::testing {

class TestIoTable {
 public:
  TestIoTable();
  ~TestIoTable();
  TestIoTable(const TestIoTable&) = delete;
  TestIoTable& operator=(const TestIoTable&) = delete;

  IoCallbackTable* table() { return &table_; }

  struct EndCardCall {
    int32_t handle;
    uint32_t bytes;
    int32_t burst;
    uint16_t status;
    bool input;
  };
  struct EndBurstCall {
    uint16_t status;
    int16_t restart;
  };

  // Free for the test (e.g. the recorder of an exit procedure, which gets this table's state).
  void* user = nullptr;

  // Settings (before the run).
  bool workInMemory = false;
  // Open or create of this exact name answers -1.
  std::string failName;
  // Value galvEndBurst answers from the nth call on (0-based); -1: 0 for success/warning codes, else the status.
  int endBurstAnswer = -1;
  int endBurstAnswerFrom = 0;
  // Data of echo input cards, in open order.
  std::vector<std::string> echoInputs;

  // Results.
  const std::vector<std::string>& calls() const { return calls_; }
  std::vector<EndCardCall> endCards;
  std::vector<EndBurstCall> endBursts;
  int lockEnters = 0, lockLeaves = 0, lockViolations = 0;
  // Data written to a memory record (echo output or in-memory work file), by name or by handle.
  std::string MemoryData(int32_t handle) const;
  std::string NameOf(int32_t handle) const;
  int32_t HandleOf(const std::string& name) const;  // last handle with that name, -1 none
  bool AllClosed() const;                           // every opened handle was closed
  static bool LockHeldByThisThread();

 private:
  struct Handle {
    std::string name;
    uint16_t kind = 0;
    int fd = -1;
    bool memory = false;
    std::string data;
    uint32_t pos = 0;
    bool closed = false;
    bool eof = false;
    bool input = false;
  };
  Handle* Get(int32_t h);
  int32_t Open(const char* name, uint16_t kind, uint16_t flags, bool create);
  void Record(std::string line) { calls_.push_back(std::move(line)); }

  static int32_t SOpen(void* s, const char* name, uint16_t kind, uint16_t flags);
  static int32_t SCreat(void* s, const char* name, uint16_t kind, uint16_t flags);
  static int32_t SSeek(void* s, int32_t h, int32_t off, uint16_t whence);
  static int32_t SRead(void* s, int32_t h, void* buf, uint32_t n);
  static int32_t SWrite(void* s, int32_t h, const void* buf, uint32_t n);
  static int32_t SClose(void* s, int32_t h, int32_t keep);
  static int32_t SEndCard(void* s, int32_t h, uint32_t bytes, int32_t burst, uint16_t status);
  static int32_t SEndBurst(void* s, uint16_t status, int16_t restart);
  static int32_t SEnter(void* s);
  static int32_t SLeave(void* s);

  IoCallbackTable table_{};
  std::vector<Handle> handles_;  // handle h is handles_[h - 2]
  std::vector<std::string> calls_;
  size_t echoNext_ = 0;
};

}  // namespace lvx::testing
