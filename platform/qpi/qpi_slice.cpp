#include "platform/qpi/qpi_slice.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace {

// The kernel's sched_attr, first version (48 bytes), as sched_setattr(2) takes it.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};
static_assert(sizeof(SchedAttr) == 48);

// The shortest slice the kernel grants. The hand-over threads run for less per wake, a worker for
// a few slices per run; only when the processor is contended is a long run cut more often.
constexpr uint64_t kSliceNs = 100 * 1000;
constexpr uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

}  // namespace

void qpiThreadPreferPromptWake() {
#ifdef SYS_sched_setattr
  // Only a thread of the normal policy: one given another policy keeps it.
  if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) return;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  if (errno != 0) return;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;  // kept as it is
  attr.sched_runtime = kSliceNs;
  // Programs and threads this thread starts get the default slice back. The flag would also
  // raise a negative nice to 0 in them, so with one it is left off and they inherit the slice.
  if (nice >= 0) attr.sched_flags = kResetOnFork;
  (void)syscall(SYS_sched_setattr, 0, &attr, 0u);
#endif
}
