// What the engine's calls share: the loaded map, reading a map through the I/O table, building the
// card and options records, and one run.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/engine_log.h"
#include "platform/engine/map_model.h"

struct GalvMap {
  lvx::engine::MapModel model;       // read-only after load
  EXEOPTS exeopts{};
  LvxMapStatusProc statusProc = nullptr;
  LvxGalvExitProc exitProc = nullptr;
  MapLoadOptions loadOptions{};      // scalar values given at load; pointers cleared
  std::mutex breakLock;              // breakpoints are set between load and run
  std::vector<std::array<unsigned char, GALV_BREAKPOINT_SIZE>> breakpoints;
};

struct GalvInstance {
  GalvMap* map = nullptr;
};

namespace lvx::engine {

// Calls slot 0/1 inside the table's I/O lock (entered and left around this one call only).
int32_t LockedOpen(IoCallbackTable* t, bool create, const char* name, uint16_t kind, uint16_t flags,
                   EngineLog& log);

// Reads and parses the map through the table. 0, or 3 (open), 4 (read), 6 (bad text), 2 (memory).
uint16_t LoadModel(const char* mapPath, IoCallbackTable* table, MapModel& model, EngineLog& log);
// Why the calling thread's last LoadModel failed; empty after a success.
const std::string& LastLoadError();

// The map's card records (zeroed, inputs first) and its options record.
void BuildCardInfo(const MapModel& m, CARDINFO* cards);
void BuildExeOpts(const MapModel& m, EXEOPTS* eo);

// One run of a loaded map on the calling thread.
uint16_t RunMap(GalvMap* map, CARDINFO* cards, uint16_t count, const char* workPrefix, int32_t auditHandle,
                IoCallbackTable* table, GalvEngineOutput* out, const MapLoadOptions* options, EngineLog& log);

}  // namespace lvx::engine
