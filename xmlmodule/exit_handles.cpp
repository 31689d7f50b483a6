/*
 * Hands out exit block addresses as text and turns such text back into a pointer only while the
 * block is registered. PublishExitHandle records the block and sets the text as an adapter
 * property; ExitBlockOfHandle parses and looks it up; the withdraw functions end its validity. One
 * mutex guards the table.
 */
#include "xmlmodule/exit_handles.h"

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <unordered_map>

namespace cvl {

namespace {

std::mutex gHandleLock;
// Exit block -> the map instance it was handed out for.
std::unordered_map<const tagExitParamStruct*, const void*> gHandles;

}  // namespace

std::string FormatExitHandle(const tagExitParamStruct* exit) {
  char text[32] = {0};
  const int n = snprintf(text, sizeof text, "%p", static_cast<const void*>(exit));
  return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text, static_cast<size_t>(n)) : std::string();
}

int PublishExitHandle(tagExitParamStruct* exit, const void* instance, QPIOBJECT adapter) {
  if (!exit) return 0;
  {
    std::lock_guard<std::mutex> hold(gHandleLock);
    // Registered before the property is set, so a handle read from the adapter is already known.
    // Publishing a block again replaces its instance.
    gHandles[exit] = instance;
  }
  if (!adapter) return 0;
  const std::string text = FormatExitHandle(exit);
  if (text.empty()) return 0;
  return qpiPropertySetText(adapter, kExitHandleProperty, 0, text.c_str(), text.size());
}

tagExitParamStruct* ExitBlockOfHandle(const char* text) {
  if (!text || !*text) return nullptr;
  // The "0x" is optional, because what %p prints depends on the platform.
  const char* digit = text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? text + 2 : text;
  if (!*digit) return nullptr;
  uintptr_t value = 0;
  for (; *digit; ++digit) {
    const char c = *digit;
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // Another digit shifts by 4 bits, so a value above UINTPTR_MAX >> 4 would lose its top bits.
    if (v < 0 || value > (UINTPTR_MAX >> 4)) return nullptr;
    value = value << 4 | static_cast<uintptr_t>(v);
  }
  auto* exit = reinterpret_cast<tagExitParamStruct*>(static_cast<uintptr_t>(value));
  std::lock_guard<std::mutex> hold(gHandleLock);
  // The address is compared with the table's keys and not dereferenced.
  return gHandles.count(exit) ? exit : nullptr;
}

void WithdrawExitHandles(const void* instance) {
  std::lock_guard<std::mutex> hold(gHandleLock);
  for (auto i = gHandles.begin(); i != gHandles.end();) i = i->second == instance ? gHandles.erase(i) : std::next(i);
}

void WithdrawAllExitHandles() {
  std::lock_guard<std::mutex> hold(gHandleLock);
  gHandles.clear();
}

}  // namespace cvl
