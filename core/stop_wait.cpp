#include "core/stop_wait.h"

#include <errno.h>
#include <time.h>

#include "core/launcher_globals.h"

extern "C" int WaitUnlessStopping(uint64_t milliseconds) {
    // Measured on the monotonic clock, so that neither interruptions nor a clock set back stretch it.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (gnStopLauncher) return 0;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t elapsedNs = static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000000000 +
                                  (now.tv_nsec - start.tv_nsec);
        const uint64_t elapsed = static_cast<uint64_t>(elapsedNs / 1000000);
        if (elapsed >= milliseconds) return 1;
        const uint64_t step = milliseconds - elapsed < 100 ? milliseconds - elapsed : 100;
        struct timespec ts = {0, static_cast<long>(step) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}
