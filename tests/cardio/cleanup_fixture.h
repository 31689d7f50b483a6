// A map run for clean-up and adapter tests: the card layer's run record prepared by the engine,
// optional shadow files, optional platform map objects with a trigger table for the resource
// manager, and the engine run kept apart from the clean-up so that a test can act in between.
#pragma once

#include <cstdint>
#include <string>

#include "cardio/adapter_data.h"
#include "run_fixture.h"

namespace cardio_test {

// A temporary home whose adapter catalogue adds kind 150 "KEEP" (libcleanupkeep.so, KeepGet /
// KeepPut) and kind 152 "MANAGED" that the resource manager serves (condition 6), and the log
// that library writes. Set once per test before the first catalogue call.
class KeepAdapterHome {
 public:
  KeepAdapterHome();
  ~KeepAdapterHome();
  const std::string &dir() const { return dir_; }
  std::string Log() const;
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

class CleanRun {
 public:
  CleanRun(const std::string &dir, const std::string &mapText);
  ~CleanRun();
  CleanRun(const CleanRun &) = delete;
  CleanRun &operator=(const CleanRun &) = delete;

  // Cards prepared; shadows named and made; map objects and a trigger table for adapter cards
  // the resource manager serves.
  bool Prepare(bool shadows, bool mapObjects = false);
  uint16_t RunEngine();
  uint16_t Cleanup(uint16_t rc, int final = 1, int card = -1);
  uint16_t RunAll() { return Cleanup(RunEngine()); }

  MAPSTORUN *run() { return map_.run(); }
  IoCallbackTable *table() { return map_.table(); }
  IoState *state() { return map_.state(); }
  CardRunSlot *slot(int card) { return &run()->pCardSlots[card]; }
  CardIoRecord *record(int card);  // null when the card has no record
  void *mapObject() const { return mapObject_; }

 private:
  std::string mapPath_;
  std::string prefix_;
  MapRun map_;
  void *engineMap_ = nullptr;
  void *mapObject_ = nullptr;
  uintptr_t triggerTable_ = 0;
};

}  // namespace cardio_test
