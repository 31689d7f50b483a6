// The engine's exported calls.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/engine/engine_internal.h"

using lvx::engine::EngineLog;
using lvx::engine::LogText;

namespace {

// Allocates with malloc because the exported calls hand the copy to C callers, who release it with
// free(). The extra byte carries the terminator; null means out of memory.
char* HeapCopy(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Scalar values of an options block; its pointers belong to the caller.
MapLoadOptions ScalarCopy(const MapLoadOptions* o) {
  // Without options the block stays all zero except for the audit handle, so a loaded map holds
  // defined values either way.
  MapLoadOptions c;
  memset(&c, 0, sizeof c);
  if (o) {
    c = *o;
    // The loaded map outlives this call, while the caller may release these buffers as soon as
    // loading returns.
    c.lpCards = nullptr;
    c.pszWorkPrefix = nullptr;
    c.pszTracePath = nullptr;
    c.pszHfnPath = nullptr;
  }
  // Overrides whatever the options gave: the audit handle of a run comes in as an argument of
  // RunGalvMap, so the kept block carries "none".
  c.hEngineAudit = -1;
  return c;
}

}  // namespace

extern "C" {

// Parses the map into a local model and copies it out into plain records, so the result depends on
// neither the model nor the table once the call returns. On failure *count is 0 and *exeopts is
// left untouched.
CARDINFO* GetCardInfo(const char* mapPath, uint16_t* count, IoCallbackTable* table, EXEOPTS* exeopts,
                      uint16_t* err) {
  EngineLog log;
  log.Line("GetCardInfo path=%s exeopts=%p", LogText(mapPath).c_str(), static_cast<void*>(exeopts));
  if (count) *count = 0;
  uint16_t e = 0;
  CARDINFO* cards = nullptr;
  lvx::engine::MapModel m;
  e = lvx::engine::LoadModel(mapPath, table, m, log);
  if (!e) {
    size_t n = m.inputs.size() + m.outputs.size();
    // A map without cards still gets room for one record, since calloc of zero items may return
    // null and null has to mean failure. The caller tells the two apart by *count.
    cards = static_cast<CARDINFO*>(calloc(n ? n : 1, sizeof(CARDINFO)));
    if (!cards) {
      e = GALV_RC_NO_MEMORY;
    } else {
      lvx::engine::BuildCardInfo(m, cards);
      if (count) *count = static_cast<uint16_t>(n);
      if (exeopts) lvx::engine::BuildExeOpts(m, exeopts);
    }
  }
  if (err) *err = e;
  log.Line("GetCardInfo done count=%u err=%u -> %p", count ? *count : 0, e, static_cast<void*>(cards));
  return cards;
}

// With a null buffer or size 0 nothing is written, as there is no room even for the terminator.
char* GetMapLoadError(char* out, uint32_t size) {
  if (!out || size == 0) return out;
  const std::string& e = lvx::engine::LastLoadError();
  // Keeps one byte for the terminator: a 20-character reason and size 8 copy 7 characters and put
  // the NUL in out[7].
  size_t n = e.size() < size - 1 ? e.size() : size - 1;
  memcpy(out, e.data(), n);
  out[n] = '\0';
  return out;
}

// Reads and parses the map anew on each call. A null cardText returns before LoadModel runs, so
// the thread's last load error then stays as it was.
char* GetDBInfoFromQMC(const char* mapPath, const char* cardText, IoCallbackTable* table) {
  EngineLog log;
  log.Line("GetDBInfoFromQMC path=%s card=%s", LogText(mapPath).c_str(), LogText(cardText).c_str());
  lvx::engine::MapModel m;
  if (!cardText || lvx::engine::LoadModel(mapPath, table, m, log) != 0) return nullptr;
  // Inputs are searched before outputs and the first match wins: if an input and an output
  // database card share the same text, the input's information is returned.
  for (const auto* list : {&m.inputs, &m.outputs})
    for (const auto& c : *list)
      if (c.kind == lvx::engine::kKindDb && c.text == cardText) {
        char* r = HeapCopy(c.dbInfo.empty() ? c.text : c.dbInfo);
        log.Line("GetDBInfoFromQMC -> %s", LogText(r).c_str());
        return r;
      }
  log.Line("GetDBInfoFromQMC -> (null)");
  return nullptr;
}

char* GetDBInfo(const char* cardName) {
  EngineLog log;
  log.Line("GetDBInfo name=%s", LogText(cardName).c_str());
  // An empty name counts as no card and gives null, not an empty copy.
  if (!cardName || !*cardName) return nullptr;
  return HeapCopy(cardName);
}

GalvMap* LoadGalvMap(const char* mapPath, LvxMapStatusProc statusProc, const MapLoadOptions* options,
                     IoCallbackTable* table, LvxGalvExitProc exitProc, uint16_t* rc) {
  EngineLog log;
  log.Line("LoadGalvMap path=%s status=%s options=%p exit=%s", LogText(mapPath).c_str(),
           statusProc ? "set" : "null", static_cast<const void*>(options), exitProc ? "set" : "null");
  // The nothrow form turns an allocation failure of the map object into return code 2, with no
  // exception crossing the C interface.
  GalvMap* map = new (std::nothrow) GalvMap;
  uint16_t e = map ? lvx::engine::LoadModel(mapPath, table, map->model, log) : GALV_RC_NO_MEMORY;
  if (!e) {
    lvx::engine::BuildExeOpts(map->model, &map->exeopts);
    map->statusProc = statusProc;
    map->exitProc = exitProc;
    map->loadOptions = ScalarCopy(options);
  } else {
    // Reached both when the allocation failed, where deleting null does nothing, and when
    // LoadModel left a partly filled model, which goes away with the map.
    delete map;
    map = nullptr;
  }
  if (rc) *rc = e;
  log.Line("LoadGalvMap done rc=%u -> %p", e, static_cast<void*>(map));
  return map;
}

uint16_t RunGalvMap(GalvMap* map, CARDINFO* cards, uint16_t count, const char* workPrefix, int32_t auditHandle,
                    IoCallbackTable* table, GalvEngineOutput* out, const MapLoadOptions* options) {
  EngineLog log;
  // Cleared ahead of the null check, so on each return the caller can test pData without having
  // set it up first.
  if (out) out->pData = nullptr, out->dwLen = 0;
  if (!map) return GALV_RC_INTERNAL;
  // Only the test hook looks at the breakpoints here: without it a run takes no lock of the map's.
  if (log.on()) {
    // Guards the list size against a concurrent SetBreakPoint. The guard ends with this block,
    // before RunMap starts, so runs on one handle do not wait for each other.
    std::lock_guard<std::mutex> g(map->breakLock);
    log.Line("RunGalvMap start us=%llu map=%s handle=%p cards=%s count=%u prefix=%s audit=%d options=%s breakpoints=%zu",
             static_cast<unsigned long long>(lvx::engine::RealtimeMicros()), LogText(map->model.path.c_str()).c_str(),
             static_cast<void*>(map), cards ? "given" : "own", count, LogText(workPrefix).c_str(), auditHandle,
             options ? "given" : "load", map->breakpoints.size());
  }
  uint16_t rc = lvx::engine::RunMap(map, cards, count, workPrefix, auditHandle, table, out, options, log);
  if (log.on())
    log.Line("RunGalvMap end us=%llu map=%s handle=%p rc=%u detail=%s",
             static_cast<unsigned long long>(lvx::engine::RealtimeMicros()), LogText(map->model.path.c_str()).c_str(),
             static_cast<void*>(map), rc, out && out->pData ? LogText(out->pData).c_str() : "(none)");
  return rc;
}

// Null is accepted. Instances from GetInstance hold a bare pointer to the map and must not be used
// after this.
void UnLoadGalvMap(GalvMap* map, IoCallbackTable* table) {
  EngineLog log;
  log.Line("UnLoadGalvMap handle=%p table=%p", static_cast<void*>(map), static_cast<void*>(table));
  delete map;
}

uint16_t PerformMapping(const char* mapPath, LvxMapStatusProc statusProc, const MapLoadOptions* options,
                        IoCallbackTable* table, LvxGalvExitProc exitProc, GalvEngineOutput* out) {
  {
    // The inner block closes this log's descriptor before the load and the run open their own.
    EngineLog log;
    log.Line("PerformMapping path=%s", LogText(mapPath).c_str());
  }
  // Needed here as well, because a failed load returns before RunGalvMap could clear the pair.
  if (out) out->pData = nullptr, out->dwLen = 0;
  uint16_t rc = 0;
  GalvMap* map = LoadGalvMap(mapPath, statusProc, options, table, exitProc, &rc);
  if (!map) return rc;
  // Taken from the caller's block, since the copy kept by the load has its pointers cleared.
  // Without options the cards are null and the map's own are used.
  CARDINFO* cards = options ? options->lpCards : nullptr;
  const char* prefix = options ? options->pszWorkPrefix : nullptr;
  uint16_t count = options ? static_cast<uint16_t>(options->nCards & 0xFFFFu) : 0;
  int32_t audit = options ? options->hEngineAudit : -1;
  rc = RunGalvMap(map, cards, count, prefix, audit, table, out, options);
  UnLoadGalvMap(map, table);
  return rc;
}

// The instance only borrows the map: FreeInstance releases the instance alone, and the map still
// needs UnLoadGalvMap.
GalvInstance* GetInstance(GalvMap* map, IoCallbackTable* /*table*/) {
  EngineLog log;
  GalvInstance* inst = map ? new (std::nothrow) GalvInstance : nullptr;
  if (inst) inst->map = map;
  log.Line("GetInstance handle=%p -> %p", static_cast<void*>(map), static_cast<void*>(inst));
  return inst;
}

void FreeInstance(GalvInstance* instance, IoCallbackTable* /*table*/) {
  EngineLog log;
  log.Line("FreeInstance instance=%p", static_cast<void*>(instance));
  delete instance;
}

void SetBreakPoint(GalvMap* map, IoCallbackTable* /*table*/, const void* entry, int more) {
  EngineLog log;
  log.Line("SetBreakPoint handle=%p entry=%p more=%d", static_cast<void*>(map), entry, more);
  if (!map || !entry) return;
  std::array<unsigned char, GALV_BREAKPOINT_SIZE> e;
  // Copies a full 288 bytes, so entry must point to at least that many. Copying first keeps the
  // locked part short.
  memcpy(e.data(), entry, e.size());
  std::lock_guard<std::mutex> g(map->breakLock);
  if (!more) map->breakpoints.clear();
  // push_back may throw, and the exception must not leave an extern "C" call; the entry is then
  // dropped.
  try {
    map->breakpoints.push_back(e);
  } catch (const std::bad_alloc&) {
  }
}

}  // extern "C"
