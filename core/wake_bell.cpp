#include "core/wake_bell.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct Bell {
  std::mutex lock;
  std::condition_variable rung;
  std::atomic<uint64_t> count{0};
  int waiting = 0;  // under lock: a ring with nobody waiting costs no wake-up
};

Bell gBells[2];

Bell &Get(WAKEBELLID id) { return gBells[id == WAKE_TIMER ? 1 : 0]; }

} // namespace

extern "C" uint64_t WakeBellCount(WAKEBELLID bell) { return Get(bell).count.load(std::memory_order_acquire); }

extern "C" void RingWakeBell(WAKEBELLID bell) {
  Bell &b = Get(bell);
  std::lock_guard<std::mutex> hold(b.lock);
  b.count.fetch_add(1, std::memory_order_release);
  if (b.waiting > 0) b.rung.notify_all();
}

extern "C" void WaitWakeBell(WAKEBELLID bell, uint64_t seen, uint32_t ms) {
  Bell &b = Get(bell);
  std::unique_lock<std::mutex> hold(b.lock);
  ++b.waiting;
  // steady clock: a clock set back cannot stretch the wait
  b.rung.wait_for(hold, std::chrono::milliseconds(ms),
                  [&] { return b.count.load(std::memory_order_relaxed) != seen; });
  --b.waiting;
}

extern "C" void RingAllWakeBells(void) {
  RingWakeBell(WAKE_DISPATCHER);
  RingWakeBell(WAKE_TIMER);
}
