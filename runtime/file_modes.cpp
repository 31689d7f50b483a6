/*
 * Opens log files with a configured mode and removes surplus permission bits from files that
 * already existed.
 */
#include "runtime/file_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

uint32_t gdwLogFileMode = 0666;

int galvNarrowFileMode(int fd, uint32_t mode) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    const mode_t now = st.st_mode & 07777;
    // Masking can only remove bits: 0644 with mode 0600 becomes 0600, while 0600 with mode 0666
    // stays 0600 and needs no fchmod.
    const mode_t narrowed = now & static_cast<mode_t>(mode & 07777);
    if (narrowed == now) return 0;
    return fchmod(fd, narrowed);
}

int galvOpenLogFile(const char *path, int flags, uint32_t mode) {
    int fd = open(path, flags | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
    if (fd < 0) return -1;
    galvNarrowFileMode(fd, mode);
    return fd;
}

} // extern "C"
