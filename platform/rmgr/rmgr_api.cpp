// C entry points of libgalvrmgr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/qpi/qpi.h"
#include "platform/rmgr/resource_manager.h"
#include "platform/rmgr/resource_transfer.h"
#include "platform/rmgr/rm_registry.h"
#include "platform/rmgr/rmgr.h"
#include "platform/rmgr/trigger_table.h"

using rmgr::setLastError;

namespace {

// A null pointer gives an empty string. The scan stops at max bytes, so a longer text is cut and a
// full field without a terminator is not read past its end.
std::string boundedText(const char* s, size_t max) { return s ? std::string(s, strnlen(s, max)) : std::string(); }

// Accepts a handle of either kind. The reference found is dropped at once, so this tells only that
// the handle was live at that moment.
bool liveHandle(RMHANDLE h) { return rmgr::findTable(h) || rmgr::findManager(h); }

}  // namespace

extern "C" {

// ---- Resource manager ----

RMHANDLE RMInit(const char* /*iniPath*/, LvxLogMsgCallback log, int32_t /*one*/, int32_t /*globalManager*/,
                int32_t /*reserved*/) {
  // An exception must not cross the C boundary, so running out of memory becomes the failure value
  // 0 with an error text.
  try {
    return rmgr::registerManager(std::make_shared<rmgr::ResourceManager>(log));
  } catch (const std::bad_alloc&) {
    setLastError("RMInit: out of memory");
    return 0;
  }
}

int32_t RM_RMSetCallbacks(RMHANDLE hrm, const RmManagerCallbacks* callbacks) {
  // Holding the shared pointer keeps the manager alive to the end of the call, even if RMDestroy
  // runs on another thread.
  auto m = rmgr::findManager(hrm);
  if (!m) {
    setLastError("RM_RMSetCallbacks: bad handle");
    return -1;
  }
  return m->setCallbacks(callbacks);
}

uint32_t RMAddPendingEntry(RMHANDLE hrm, uint16_t watch, uint16_t cardType, const char* cardName, uint16_t priority,
                           uint16_t deleteMode, uint32_t pid) {
  auto m = rmgr::findManager(hrm);
  if (!m) {
    setLastError("RMAddPendingEntry: bad handle");
    return RM_INVALID_ID;
  }
  // Null is refused here because boundedText would turn it into an empty name; a name that is
  // empty to begin with is accepted.
  if (!cardName) {
    setLastError("RMAddPendingEntry: no card name");
    return RM_INVALID_ID;
  }
  rmgr::PendingEntry e;
  e.watch = watch;
  e.cardType = cardType;
  e.cardName = boundedText(cardName, 4096);
  e.priority = priority;
  e.deleteMode = deleteMode;
  e.pid = pid;
  try {
    return m->addPending(std::move(e));
  } catch (const std::bad_alloc&) {
    setLastError("RMAddPendingEntry: out of memory");
    return RM_INVALID_ID;
  }
}

int32_t RMRemovePendingEntry(RMHANDLE handle, uint32_t pendingId, uint32_t /*pid*/) {
  if (!liveHandle(handle)) {
    setLastError("RMRemovePendingEntry: bad handle");
    return -1;
  }
  // The search covers every registered manager, so the handle need not be the one that issued the
  // id, and a table's handle serves as well.
  return rmgr::removePendingAnywhere(pendingId) ? 0 : 1;
}

uint32_t RMAddRunEntry(RMHANDLE hrm, uint16_t watch, const CARDINFO* cards, uint16_t cardCount, const char* auditPath,
                       const char* workPrefix, uint32_t instance, uint32_t pid, uint16_t priority,
                       uintptr_t workerThread, const uint32_t* pendingIds, const uint8_t* deleteFlags) {
  auto m = rmgr::findManager(hrm);
  if (!m) {
    setLastError("RMAddRunEntry: bad handle");
    return RM_INVALID_ID;
  }
  // A null card table is allowed only for a run without cards, where the loop below does not touch
  // it.
  if (cardCount > 0 && !cards) {
    setLastError("RMAddRunEntry: no card table");
    return RM_INVALID_ID;
  }
  try {
    rmgr::RunEntry e;
    e.watch = watch;
    e.cardCount = cardCount;
    for (uint16_t i = 0; i < cardCount; ++i)
      e.cardTexts.push_back(boundedText(cards[i].szCardText, sizeof cards[i].szCardText));
    e.auditPath = boundedText(auditPath, 4096);
    e.workPrefix = boundedText(workPrefix, 4096);
    e.instance = instance;
    e.pid = pid;
    e.priority = priority;
    e.worker = workerThread;
    // Both arrays run parallel to the cards and must hold cardCount elements: with 3 cards,
    // entries 0 to 2 are read. A null array leaves its vector empty.
    if (pendingIds) e.pendingIds.assign(pendingIds, pendingIds + cardCount);
    if (deleteFlags) e.deleteFlags.assign(deleteFlags, deleteFlags + cardCount);
    return m->addRun(std::move(e));
  } catch (const std::bad_alloc&) {
    setLastError("RMAddRunEntry: out of memory");
    return RM_INVALID_ID;
  }
}

int32_t RMRemoveRunEntry(RMHANDLE hrm, uint32_t runId, uint32_t /*pid*/) {
  auto m = rmgr::findManager(hrm);
  if (!m) {
    setLastError("RMRemoveRunEntry: bad handle");
    return -1;
  }
  return m->removeRun(runId) ? 0 : 1;
}

int32_t RMDestroy(RMHANDLE hrm, uint32_t pid) {
  // Unregistering comes first, so no later call can find the manager while it is being destroyed,
  // and a second RMDestroy gets the bad handle result.
  auto m = rmgr::unregisterManager(hrm);
  if (!m) {
    setLastError("RMDestroy: bad handle");
    return -1;
  }
  m->destroy(pid);
  return 0;
}

// Only checks its arguments. The -1 result sets no error text, so RMGetLastError still gives the
// thread's earlier one.
int32_t RM_RMGetStats(RMHANDLE hrm, uint32_t* galvStat) {
  // The status record's words all belong to the launcher; the manager leaves them as they are.
  if (!rmgr::findManager(hrm) || !galvStat) return -1;
  return 0;
}

void* RM_RMGetDetails(RMHANDLE hrm, uint32_t /*pid*/, uint16_t type, uint32_t uptime, uint32_t* length,
                      uint32_t /*reserved*/) {
  // Cleared before the lookup so that a bad handle leaves a length of 0 beside the null reply.
  if (length) *length = 0;
  auto m = rmgr::findManager(hrm);
  if (!m) {
    setLastError("RM_RMGetDetails: bad handle");
    return nullptr;
  }
  return m->details(type, uptime, length);
}

// Pairs with the malloc in DetailWriter::finish; a null pointer is accepted.
void RM_RMFreeDetails(void* details) { std::free(details); }

int32_t RMGetResource(RMHANDLE handle, void* adapterObject, uint8_t* keep) {
  // The handle is only tested for being live; the transfer itself works from the adapter object
  // alone.
  if (!liveHandle(handle)) {
    setLastError("RMGetResource: bad handle");
    return -1;
  }
  return rmgr::transferResource(adapterObject, keep, true);
}

int32_t RMPutResource(RMHANDLE handle, void* adapterObject, uint8_t* keep) {
  if (!liveHandle(handle)) {
    setLastError("RMPutResource: bad handle");
    return -1;
  }
  return rmgr::transferResource(adapterObject, keep, false);
}

// The pointer refers to the calling thread's own string and holds until that thread records its
// next error.
const char* RMGetLastError(void) { return rmgr::lastError(); }

// ---- Trigger table ----

RMHANDLE InitTable(const char* /*iniPath*/, LvxLogMsgCallback log) {
  try {
    auto t = std::make_shared<rmgr::TriggerTable>(log);
    // Registered only once its threads run, so no caller sees a half-started table. On failure
    // start has already set the error text.
    if (!t->start()) return 0;
    return rmgr::registerTable(std::move(t));
  } catch (const std::bad_alloc&) {
    setLastError("InitTable: out of memory");
    return 0;
  }
}

int32_t DestroyTable(RMHANDLE hpt) {
  // Taken out of the registry first, so new calls with this handle fail while shutdown waits for
  // the threads.
  auto t = rmgr::unregisterTable(hpt);
  if (!t) {
    setLastError("DestroyTable: bad handle");
    return -1;
  }
  // Must be asked before shutdown, which detaches the calling thread and clears the thread list,
  // after which it could no longer be recognised.
  bool fromCallback = t->isOwnThread();
  t->shutdown();
  // Destroyed from its own callback: the calling thread still runs in the table after the callback
  // returns, so that thread frees it on its way out.
  if (fromCallback) {
    // The call moves t away, so the object is reached through a raw pointer. The table then owns
    // itself until its delivery loop lets go of that reference.
    rmgr::TriggerTable* raw = t.get();
    raw->releaseOnCallbackExit(std::move(t));
  }
  return 0;
}

int32_t RMSetCallbacks(RMHANDLE hpt, const RmTriggerCallbacks* callbacks) {
  auto t = rmgr::findTable(hpt);
  if (!t) {
    setLastError("RMSetCallbacks: bad handle");
    return -1;
  }
  return t->setCallbacks(callbacks);
}

int32_t RMInitTriggers(uint32_t count, void** objects) {
  // There is no handle parameter, so InitTable has to come first, and with several tables the
  // newest one gets the triggers.
  auto t = rmgr::newestTable();
  if (!t) {
    setLastError("RMInitTriggers: no trigger table");
    return -1;
  }
  // Blocks until the watcher has armed and scanned the directories. All objects are checked before
  // any is armed, so one bad file trigger, such as a wildcard in its directory, means none of this
  // call's are.
  return t->addTriggers(count, objects);
}

int32_t RMReleaseTriggers(void* object) {
  auto t = rmgr::newestTable();
  return t && t->removeTriggers(object) ? 0 : -1;
}

int32_t RMPauseTriggers(void) {
  auto t = rmgr::newestTable();
  if (!t) return -1;
  // Pausing holds back delivery only: arrivals go on being queued and are delivered after
  // RMContinueTriggers. A callback already running is not waited for.
  t->pauseAll(true);
  return 0;
}

int32_t RMContinueTriggers(void) {
  auto t = rmgr::newestTable();
  if (!t) return -1;
  t->pauseAll(false);
  return 0;
}

int32_t RMPauseTrigger(void* object) {
  auto t = rmgr::newestTable();
  // The pause is kept by watch number, so it holds all arrivals of the watches this object has
  // triggers on. An object without triggers gives -1.
  return t && t->pauseObject(object, true) ? 0 : -1;
}

int32_t RMContinueTrigger(void* object) {
  auto t = rmgr::newestTable();
  // Lifts only the pause of the object's watches; one set by RMPauseTriggers stays in force until
  // RMContinueTriggers.
  return t && t->pauseObject(object, false) ? 0 : -1;
}

int32_t RMGetStats(RMHANDLE hpt, uint32_t* galvStat) {
  // As RM_RMGetStats: the record's words are the launcher's.
  if (!rmgr::findTable(hpt) || !galvStat) return -1;
  return 0;
}

void* RMGetDetails(RMHANDLE hpt, uint16_t type, uint32_t uptime, uint32_t* length, uint32_t /*reserved*/) {
  if (length) *length = 0;
  auto t = rmgr::findTable(hpt);
  if (!t) {
    setLastError("RMGetDetails: bad handle");
    return nullptr;
  }
  // The reply is built under the table's lock, so its paused flags and queue counts belong to the
  // same moment.
  return t->details(type, uptime, length);
}

void RMFreeDetails(void* details) { std::free(details); }

// ---- Test hooks ----

int32_t RMTestFireAdapterEvent(RMHANDLE hpt, uint32_t type, uint16_t watch, uint16_t card, const char* text,
                               const char* wildText) {
  auto t = rmgr::findTable(hpt);
  if (!t || type < LVX_TRIGGER_ADAPTER_FIRST || !text) return -1;
  rmgr::Arrival a;
  a.type = type;
  a.watch = watch;
  a.card = card;
  a.name = boundedText(text, 65536);
  // Left unset for null, which the callback sees as a null wildcard text; an empty string arrives
  // as a non-null text of length 0.
  if (wildText) a.wild = boundedText(wildText, 65536);
  // The 0 returned means handed to the queue, not delivered: the callback runs later on a delivery
  // thread, and a pause holds this event like a real one.
  t->queueArrival(std::move(a));
  return 0;
}

int32_t RMTestCallThreshold(RMHANDLE handle, uint16_t type, uint32_t value) {
  int result = -1;
  // The table's call returns false when no callback is set, which becomes -1; a callback may
  // itself return -1, so the two cannot be told apart.
  if (auto t = rmgr::findTable(handle)) return t->callThreshold(type, value, &result) ? result : -1;
  if (auto m = rmgr::findManager(handle)) {
    auto fn = m->callbacks().pfnThreshold;
    if (!fn) return -1;
    std::thread th([&] { result = fn(type, value); });
    // The lambda writes to locals of this function by reference, so the join must come before
    // result is read and before they go out of scope.
    th.join();
    return result;
  }
  return -1;
}

int32_t RMTestCallDetails(RMHANDLE handle, const void* buffer, uint32_t length) {
  int result = -1;
  if (auto t = rmgr::findTable(handle)) return t->callDetails(buffer, length, &result) ? result : -1;
  if (auto m = rmgr::findManager(handle)) {
    auto fn = m->callbacks().pfnDetails;
    if (!fn) return -1;
    // The callback type takes a non-const pointer, hence the cast; the buffer is passed on without
    // a copy and must stay valid until the join.
    std::thread th([&] { result = fn(const_cast<void*>(buffer), 0, length); });
    th.join();
    return result;
  }
  return -1;
}

}  // extern "C"
