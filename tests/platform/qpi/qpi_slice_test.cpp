// The prompt-wake request changes the calling thread's time slice and nothing else about how it
// is scheduled, and what the thread starts does not inherit it.
#include "platform/qpi/qpi_slice.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The calling thread's slice in ns from /proc, or -1 where the kernel does not show it.
long long OwnSlice() {
  std::ifstream in("/proc/thread-self/sched");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("se.slice", 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
  return -1;
}

// Custom slices for the normal policy came with 6.12.
bool KernelTakesSlices() {
  utsname u{};
  if (uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 12);
}

struct Case {
  const char *what;
  int policy;
  int niceStep;  // added to the nice value the test runs at
  bool shortened;  // the slice is expected to change
};

TEST(QpiSlice, OnlyTheSliceChangesAndStartedProgramsDoNotInheritIt) {
  const Case cases[] = {
      {"normal policy, nice as it was", SCHED_OTHER, 0, true},
      {"normal policy, nice raised by 5", SCHED_OTHER, 5, true},
      {"batch policy keeps its policy and slice", SCHED_BATCH, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::thread([&] {
      sched_param none{};
      ASSERT_EQ(sched_setscheduler(0, c.policy, &none), 0);
      errno = 0;
      const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(Tid())) + c.niceStep;
      ASSERT_EQ(errno, 0);
      ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(Tid()), nice), 0);
      const long long before = OwnSlice();

      qpiThreadPreferPromptWake();

      EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, c.policy);
      errno = 0;
      EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(Tid())), nice);
      EXPECT_EQ(errno, 0);
      if (before < 0) return;  // no scheduler details in /proc: nothing more to compare
      const long long after = OwnSlice();
      if (c.shortened && KernelTakesSlices()) {
        EXPECT_LT(after, before);
      } else if (!c.shortened) {
        EXPECT_EQ(after, before);
      }

      // A started program runs with the default slice again.
      int pipeFd[2];
      ASSERT_EQ(pipe(pipeFd), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const long long s = OwnSlice();
        ssize_t w = write(pipeFd[1], &s, sizeof s);
        _exit(w == sizeof s ? 0 : 1);
      }
      long long childSlice = 0;
      EXPECT_EQ(read(pipeFd[0], &childSlice, sizeof childSlice), static_cast<ssize_t>(sizeof childSlice));
      int status = 0;
      waitpid(child, &status, 0);
      close(pipeFd[0]);
      close(pipeFd[1]);
      EXPECT_EQ(childSlice, before);
    }).join();
  }
}

}  // namespace
