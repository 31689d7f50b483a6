#include "core/wake_bell.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// A bell is one futex word, its ring count. A waiter sleeps on the word while it still holds the
// count it saw; no mutex, so neither a ring nor the end of a wait costs a lock round trip.
struct Bell {
  std::atomic<uint32_t> count{0};
  // How many wait or are about to: a ring that sees none makes no system call. Ringer and waiter
  // each write their word before they read the other's (both sequentially consistent), so at
  // least one sees the other: the ring finds the waiter, or the waiter finds the new count.
  std::atomic<int> waiting{0};
};

Bell gBells[2];

Bell &Get(WAKEBELLID id) { return gBells[id == WAKE_TIMER ? 1 : 0]; }

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

extern "C" uint64_t WakeBellCount(WAKEBELLID bell) { return Get(bell).count.load(std::memory_order_seq_cst); }

extern "C" void RingWakeBell(WAKEBELLID bell) {
  Bell &b = Get(bell);
  b.count.fetch_add(1, std::memory_order_seq_cst);
  if (b.waiting.load(std::memory_order_seq_cst) == 0) return;
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&b.count), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

extern "C" void WaitWakeBell(WAKEBELLID bell, uint64_t seen, uint32_t ms) {
  Bell &b = Get(bell);
  const uint32_t word = static_cast<uint32_t>(seen);
  // The monotonic clock (the futex's relative time-out runs on it too): a clock set back cannot
  // stretch the wait.
  const int64_t deadline = MonotonicNs() + static_cast<int64_t>(ms) * 1000000;
  b.waiting.fetch_add(1, std::memory_order_seq_cst);
  while (b.count.load(std::memory_order_seq_cst) == word) {
    const int64_t left = deadline - MonotonicNs();
    if (left <= 0) break;
    struct timespec rel;
    rel.tv_sec = static_cast<time_t>(left / 1000000000);
    rel.tv_nsec = static_cast<long>(left % 1000000000);
    // Returns at once when the count moved since the load above; a signal or a spurious wake-up
    // goes round the loop.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&b.count), FUTEX_WAIT_PRIVATE, word, &rel, nullptr, 0);
  }
  b.waiting.fetch_sub(1, std::memory_order_seq_cst);
}

extern "C" void RingAllWakeBells(void) {
  RingWakeBell(WAKE_DISPATCHER);
  RingWakeBell(WAKE_TIMER);
}
