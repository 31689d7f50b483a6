// A map run through the real card layer, without the launcher: a run record, its argument record,
// the I/O callback table, the engine's card information and one engine run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cardio/card_overrides.h"
#include "cardio/io_callbacks.h"
#include "core/map_run_record.h"
#include "platform/engine/engine.h"

namespace cardio_test {

std::string MakeTempDir();
void WriteFile(const std::string &path, const std::string &data);
std::string ReadFile(const std::string &path);
std::vector<std::string> ListDir(const std::string &dir);
void RemoveTree(const std::string &dir);

struct EchoInit {
  std::string data;
  bool input;
  uint16_t cardNo;
};

class MapRun {
 public:
  explicit MapRun(const std::string &mapPath);
  ~MapRun();
  MapRun(const MapRun &) = delete;
  MapRun &operator=(const MapRun &) = delete;

  // Prepares the cards (engine card information, overrides); false when a step fails.
  bool Prepare(std::vector<EchoInit> echoes = {});
  // Loads and runs the map; the engine's return code.
  uint16_t Run(const char *workPrefix);

  MAPSTORUN *run() { return run_; }
  IoCallbackTable *table() { return table_; }
  IoState *state() { return IoStateOf(table_); }

 private:
  std::string mapPath_;
  MAPSTORUN *run_ = nullptr;
  RunArguments args_{};
  IoCallbackTable *table_ = nullptr;
};

}  // namespace cardio_test
