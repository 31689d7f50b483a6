#include "runtime/stop_wake.h"

#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <initializer_list>

namespace {

// Made before main runs, so that a signal-time wake never has to create anything.
int makeWake() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

int stopFd = makeWake();
int serviceEndFd = makeWake();

void wake(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t rc = write(fd, &one, sizeof one);
    (void)rc; // a full counter is still readable
}

} // namespace

extern "C" int galvStopWakeFd(void) { return stopFd; }
extern "C" void galvWakeForStop(void) { wake(stopFd); }
extern "C" void galvDrainStopWake(void) {
    for (int fd : {stopFd, serviceEndFd}) {
        uint64_t count;
        if (fd >= 0) {
            ssize_t rc = read(fd, &count, sizeof count);
            (void)rc;
        }
    }
}
extern "C" int galvServiceEndWakeFd(void) { return serviceEndFd; }
extern "C" void galvWakeServiceEnd(void) { wake(serviceEndFd); }
