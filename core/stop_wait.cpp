#include "core/stop_wait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include "core/launcher_globals.h"
#include "runtime/stop_wake.h"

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
        // The stop's descriptor ends the step at once; the flag stays the word that decides, so a
        // descriptor left readable without a stop only falls back to sleeping the step.
        struct pollfd p = {galvStopWakeFd(), POLLIN, 0};
        if (p.fd < 0 || poll(&p, 1, static_cast<int>(step)) > 0) {
            if (gnStopLauncher) return 0;
            struct timespec ts = {0, static_cast<long>(step) * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
}
