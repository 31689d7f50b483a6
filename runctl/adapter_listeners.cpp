#include "runctl/adapter_listeners.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <lvx/rm_callbacks.h>

#include "cardio/io_callbacks.h"
#include "core/launcher_globals.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/engine/engine.h"
#include "platform/rmgr/rmgr.h"
#include "runctl/image_streams.h"

extern "C" {
ListenerSlot *lfi = nullptr;
int lfiMax = 0;
int lfiCnt = 0;
QPI_CRITICAL_SECTION lfiCS = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, 1};
}

namespace {

// The template map: one adapter input card, which each registration points at its adapter and
// command text. Read from memory, so no file is written for it.
const char kTemplateMap[] =
    "map listener\n"
    "input 1 adapter:101 template\n";
const char kTemplateName[] = "/_in_memory_";
constexpr uint32_t kPropSlot = 102;

class Lock {
 public:
  Lock() { qpiCriticalSectionEnter(&lfiCS); }
  ~Lock() { qpiCriticalSectionLeave(&lfiCS); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
};

// The listener's map object, armed in the trigger table; null on failure.
QPIOBJECT MakeListenerObject(int index, uint16_t adapter, const char *command) {
  IoCallbackTable *io = InitGalvIO();
  if (io == nullptr) return nullptr;
  UseImageStreams(io, kTemplateMap, sizeof kTemplateMap - 1);
  EXEOPTS options;
  memset(&options, 0, sizeof options);
  uint16_t count = 0, error = 0;
  CARDINFO *cards = GetCardInfo(kTemplateName, &count, io, &options, &error);
  FreeGalvIO(&io);
  if (cards == nullptr || count == 0) {
    free(cards);
    return nullptr;
  }
  // Marked as the launcher marks a watch's trigger inputs.
  cards[0].wCardType = adapter;
  cards[0].dwTextFromWatch = 1;
  snprintf(cards[0].szCardText, sizeof cards[0].szCardText, "%s", command != nullptr ? command : "");
  QPIOBJECT object = nullptr;
  int rc = qpiMapCreateAllObjects(&object, kTemplateName, &options, cards, count, nullptr, nullptr);
  free(cards);
  if (rc != QPI_OK) return nullptr;
  if (qpiPropertySetInteger(object, kPropSlot, 0, index) != QPI_OK || RMInitTriggers(1, &object) != 0) {
    RMReleaseTriggers(object);
    qpiObjectDestroy(object);
    return nullptr;
  }
  return object;
}

bool ValidSlot(int id) { return lfi != nullptr && id >= 1 && id <= lfiMax && lfi[id - 1].bInUse; }

}  // namespace

extern "C" {

int InitListeners(void) {
  Lock lock;
  if (lfi != nullptr) return 0;
  RmTriggerCallbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.dwSize = sizeof callbacks;
  callbacks.pfnTrigger = lfCallback;
  // Without a trigger table (InitPAPI not called) no listener could ever fire.
  if (RMSetCallbacks(hpt, &callbacks) != 0) return -1;
  lfi = static_cast<ListenerSlot *>(calloc(LISTENER_GROWTH, sizeof(ListenerSlot)));
  if (lfi == nullptr) return -1;
  lfiMax = LISTENER_GROWTH;
  lfiCnt = 0;
  return 0;
}

int ExitListeners(void) {
  Lock lock;
  // Listeners still registered are disarmed and released with the table.
  for (int i = 0; lfi != nullptr && i < lfiMax; ++i) {
    if (!lfi[i].bInUse) continue;
    RMReleaseTriggers(lfi[i].pMapObject);
    qpiObjectDestroy(lfi[i].pMapObject);
  }
  free(lfi);
  lfi = nullptr;
  lfiMax = 0;
  lfiCnt = 0;
  return 0;
}

int RegisterAdapterListener(const char *adapter, const char *command, AdapterListenerFn callback) {
  if (adapter == nullptr || callback == nullptr || strlen(adapter) >= LISTENER_ADAPTER_NAME) return 0;
  // An adapter the catalogue does not know has no event source to listen to.
  const int type = GetAdptFromString(adapter, ADPT_ITEM_SHORT);
  if (type <= 0 || type > 0xFFFF) return 0;
  Lock lock;
  if (lfi == nullptr) return 0;
  if (lfiCnt >= lfiMax) {
    ListenerSlot *grown =
        static_cast<ListenerSlot *>(realloc(lfi, sizeof(ListenerSlot) * static_cast<size_t>(lfiMax + LISTENER_GROWTH)));
    if (grown == nullptr) return 0;
    memset(grown + lfiMax, 0, sizeof(ListenerSlot) * LISTENER_GROWTH);
    lfi = grown;
    lfiMax += LISTENER_GROWTH;
  }
  int index = 0;
  while (index < lfiMax && lfi[index].bInUse) ++index;
  if (index == lfiMax) return 0;
  printf("index is %d\n", index);
  QPIOBJECT object = MakeListenerObject(index, static_cast<uint16_t>(type), command);
  if (object == nullptr) return 0;
  ListenerSlot &slot = lfi[index];
  snprintf(slot.szAdapter, sizeof slot.szAdapter, "%s", adapter);
  slot.wAdapter = static_cast<uint16_t>(type);
  slot.pfnCallback = callback;
  slot.pMapObject = object;
  slot.bInUse = 1;
  ++lfiCnt;
  return index + 1;
}

int UnregisterAdapterListener(int id) {
  QPIOBJECT object = nullptr;
  {
    Lock lock;
    if (!ValidSlot(id)) return -1;
    ListenerSlot &slot = lfi[id - 1];
    object = slot.pMapObject;
    RMReleaseTriggers(object);
    memset(&slot, 0, sizeof slot);
    --lfiCnt;
  }
  qpiObjectDestroy(object);
  return 0;
}

int PauseAdapterListener(int id) {
  Lock lock;
  if (!ValidSlot(id)) return -1;
  return RMPauseTrigger(lfi[id - 1].pMapObject) == 0 ? 0 : -1;
}

int ResumeAdapterListener(int id) {
  Lock lock;
  if (!ValidSlot(id)) return -1;
  return RMContinueTrigger(lfi[id - 1].pMapObject) == 0 ? 0 : -1;
}

void lfCallback(TriggerEvent *event) {
  if (event == nullptr || event->pCombos == nullptr) return;
  for (uint32_t i = 0; i < event->dwCount; ++i) {
    const TriggerCombo &entry = event->pCombos[i];
    AdapterListenerFn callback = nullptr;
    char adapter[LISTENER_ADAPTER_NAME];
    {
      // The slot is read under the lock: a registration may move the table meanwhile.
      Lock lock;
      const int index = entry.wWatch;
      if (lfi == nullptr || index >= lfiMax || !lfi[index].bInUse) continue;  // an entry of a gone listener
      callback = lfi[index].pfnCallback;
      memcpy(adapter, lfi[index].szAdapter, sizeof adapter);
    }
    // The host gets a copy that lives until its callback returns, whatever its length.
    std::string text = entry.pszName != nullptr ? entry.pszName : "";
    callback(entry.wWatch + 1, adapter, text.data());
  }
}

}  // extern "C"
