// A bare run record with its I/O table, card array and run slots, and temporary directories.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <lvx/cardinfo.h>

#include "cardio/adapter_data.h"
#include "cardio/io_callbacks.h"
#include "core/map_run_record.h"

namespace shadow_test {

std::string MakeTempDir();
void RemoveTree(const std::string &dir);
void WriteFile(const std::string &path, const std::string &data);
std::string ReadFile(const std::string &path);
bool Exists(const std::string &path);
std::vector<std::string> ListDir(const std::string &dir);

// Shadow-name form for this test: short or long, read anew.
void UseShortNames(bool shortNames);

struct TempDir {
  std::string path;
  TempDir() : path(MakeTempDir()) {}
  ~TempDir() { RemoveTree(path); }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Restores the current directory at the end of a test that changes it.
struct CwdGuard {
  std::string saved;
  CwdGuard();
  ~CwdGuard();
};

class TestRun {
 public:
  // inputs first; each entry: is input.
  explicit TestRun(const std::vector<bool> &inputs);
  ~TestRun();
  TestRun(const TestRun &) = delete;
  TestRun &operator=(const TestRun &) = delete;

  MAPSTORUN *run() { return run_; }
  IoCallbackTable *table() { return table_; }
  IoState *state() { return IoStateOf(table_); }
  CARDINFO &card(int i) { return run_->mlo.lpCards[i]; }
  CardRunSlot &slot(int i) { return run_->pCardSlots[i]; }
  RunArguments &args() { return args_; }

 private:
  MAPSTORUN *run_ = nullptr;
  RunArguments args_{};
  IoCallbackTable *table_ = nullptr;
};

}  // namespace shadow_test
