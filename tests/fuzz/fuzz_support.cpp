/*
 * Gives a fuzz process a throwaway home directory and an open trace log, and turns raw input bytes
 * into integers and strings. OpenTraceLog calls InitOnce, which calls Home, so one call at the top
 * of an iteration prepares everything and later calls return early. RecycleTraceLog belongs at the
 * end of an iteration. The Take functions share a position held by the caller, which stays within
 * size once it starts there, so they can be chained without checks. The unlink at the end stands
 * in for the C library's and consults Home on each call.
 */
#include "tests/fuzz/fuzz_support.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <unistd.h>

#include "core/launcher_settings.h"
#include "core/trace_log.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"

namespace lvxfuzz {
namespace {

void RemoveHome();

std::string MakeHome() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lvxfuzzXXXXXX";
    // mkdtemp replaces the trailing X characters in place, so from here on tmpl holds the real
    // directory name.
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        abort();
    }
    mkdir((tmpl + "/config").c_str(), 0755);
    mkdir((tmpl + "/systems").c_str(), 0755);
    setenv("LVX_HOME_DIR", tmpl.c_str(), 1);
    snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s", tmpl.c_str());
    gpszGalvHomeDir = gszGalvHomeDir;
    atexit(RemoveHome);
    return tmpl;
}

unsigned gLines = 0;

void RemoveHome() {
    // The log lives inside the home, so it is closed before the tree is removed.
    if (flog) {
        fclose(flog);
        flog = nullptr;
        blumoLogClosed = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(Home(), ec);
}

} // namespace

const std::string &Home() {
    // Never destroyed: the exit handler that removes the home still needs the name.
    static const std::string *home = new std::string(MakeHome());
    return *home;
}

void InitOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    Home();
    if (!getenv("LVX_BUNDLE_DIR")) setenv("LVX_BUNDLE_DIR", LVX_LIB_DIR "/lumores", 0);
    if (init_lumoICU() != 1) {
        fprintf(stderr, "fuzz: message bundle not found (LVX_BUNDLE_DIR)\n");
        abort();
    }
    InitLogMsgs();
}

void OpenTraceLog() {
    InitOnce();
    if (flog) return;
    std::string path = Home() + "/trace.log";
    flog = fopen(path.c_str(), "w");
    if (!flog) abort();
    blumoLogClosed = 0;
    loggingFlags[0] = loggingFlags[1] = loggingFlags[2] = 0x3F;
}

void RecycleTraceLog() {
    // Counts calls made while the log is open, not lines, and empties the file on every 256th. The
    // flush comes first so that buffered text cannot land after the truncation, and rewind moves
    // the offset back so that the next write leaves no hole.
    if (flog && ++gLines % 256 == 0) {
        fflush(flog);
        if (ftruncate(fileno(flog), 0) == 0) rewind(flog);
    }
}

uint32_t TakeU32(const uint8_t *data, size_t size, size_t *pos) {
    uint32_t v = 0;
    // Big-endian: with only 01 02 left, the result is 0x01020000 and *pos stops at size.
    for (int i = 0; i < 4; ++i) v = v << 8 | (*pos < size ? data[(*pos)++] : 0);
    return v;
}

uint16_t TakeU16(const uint8_t *data, size_t size, size_t *pos) {
    uint16_t v = 0;
    for (int i = 0; i < 2; ++i) v = (uint16_t)(v << 8 | (*pos < size ? data[(*pos)++] : 0));
    return v;
}

std::string TakeText(const uint8_t *data, size_t size, size_t *pos) {
    // With "ab", a zero byte and "c", the first call returns "ab" and sets *pos to 3; the second
    // returns "c" and sets it to 4, the size.
    size_t start = *pos < size ? *pos : size;
    const void *nul = memchr(data + start, 0, size - start);
    size_t end = nul ? (size_t)((const uint8_t *)nul - data) : size;
    *pos = nul ? end + 1 : size;
    return std::string((const char *)data + start, end - start);
}

bool WriteBytes(const std::string &path, const void *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char *p = (const char *)data;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        size -= (size_t)n;
    }
    close(fd);
    return size == 0;
}

} // namespace lvxfuzz

// Hostile settings can name any path as the report-log location, which the code under test
// removes at start. Within these programs only files inside the private home may go.
extern "C" int unlink(const char *path) {
    using Fn = int (*)(const char *);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "unlink");
    const std::string &home = lvxfuzz::Home();
    // The slash check refuses a sibling directory whose name merely begins with the home's name,
    // and the "/.." check refuses climbing back out.
    if (strncmp(path, home.c_str(), home.size()) != 0 || path[home.size()] != '/' ||
        strstr(path, "/..")) {
        errno = EPERM;
        return -1;
    }
    return real(path);
}
