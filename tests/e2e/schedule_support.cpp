/*
 * Turns the engine's log into time-ordered start and end events, and talks to the launcher's
 * control and status ports as a client. engineEvents builds the sorted list that startsOf, endsOf
 * and mostAtOnce then filter by a part of the map's path. controlCommand and statusWord connect
 * anew for each request and return -1 on failure. StatusClient instead keeps one connection open
 * and gathers the frames read from it, which valuesOf picks apart by type.
 */
#include "schedule_support.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "reliability_support.h"

namespace lvxsched {

std::vector<EngineEvent> engineEvents(const std::string &engineLog) {
    std::vector<EngineEvent> events;
    std::istringstream in(lvxtest::readFile(engineLog));
    std::string line;
    while (std::getline(in, line)) {
        int step = 0;
        if (line.find("RunGalvMap start us=") != std::string::npos) step = 1;
        if (line.find("RunGalvMap end us=") != std::string::npos) step = -1;
        if (step == 0) continue;
        EngineEvent e{atoll(line.c_str() + line.find("us=") + 3), step, ""};
        const size_t map = line.find(" map=");
        // Without a " handle=" after it, the map text runs to the end of the line, as substr cuts
        // the huge length down.
        if (map != std::string::npos) e.map = line.substr(map + 5, line.find(" handle=", map) - map - 5);
        events.push_back(e);
    }
    // An end logged in the same microsecond as another run's start is taken first.
    std::stable_sort(events.begin(), events.end(),
                     [](const EngineEvent &a, const EngineEvent &b) { return a.us != b.us ? a.us < b.us : a.step < b.step; });
    return events;
}

std::vector<long long> startsOf(const std::vector<EngineEvent> &events, const std::string &map) {
    std::vector<long long> starts;
    for (const auto &e : events)
        if (e.step > 0 && e.map.find(map) != std::string::npos) starts.push_back(e.us);
    return starts;
}

size_t endsOf(const std::vector<EngineEvent> &events, const std::string &map) {
    size_t n = 0;
    for (const auto &e : events) n += e.step < 0 && e.map.find(map) != std::string::npos ? 1 : 0;
    return n;
}

// Keeps a running sum of the steps, so the events must be in engineEvents' order. Starts at 10 and
// 15 and an end at 20 give 1, 2, 1 and a result of 2.
int mostAtOnce(const std::vector<EngineEvent> &events, const std::string &map) {
    int now = 0, most = 0;
    for (const auto &e : events) {
        if (e.map.find(map) == std::string::npos) continue;
        now += e.step;
        most = std::max(most, now);
    }
    return most;
}

long long nowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

long long controlCommand(int port, uint32_t command) {
    const int fd = lvxrel::connectTo(port);
    if (fd < 0) return -1;
    const auto frame = lvxrel::be32({command});
    uint8_t answer[4];
    const bool ok = lvxrel::sendAll(fd, frame.data(), frame.size()) && lvxrel::recvExact(fd, answer, 4, 20);
    close(fd);
    return ok ? static_cast<long long>(lvxrel::getBe32(answer)) : -1;
}

// Polls every 20 ms, 50 times for each second asked for; time spent in the requests comes on top.
// A failed request gives -1, which equals no state, so it is simply tried again.
bool waitForState(int port, uint32_t state, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (controlCommand(port, 4) == state) return true;
        usleep(20 * 1000);
    }
    return false;
}

// The record holds 31 big-endian words, so n must be 0 to 30; word 10 is at bytes 40 to 43.
long long statusWord(int port, int n) {
    const int fd = lvxrel::connectTo(port);
    if (fd < 0) return -1;
    const auto frame = lvxrel::be32({8, 0});
    uint8_t record[124];
    const bool ok = lvxrel::sendAll(fd, frame.data(), frame.size()) && lvxrel::recvExact(fd, record, sizeof record, 20);
    close(fd);
    return ok ? static_cast<long long>(lvxrel::getBe32(record + 4 * n)) : -1;
}

StatusClient::StatusClient(int port) : fd_(lvxrel::connectTo(port)) {}

StatusClient::~StatusClient() {
    if (fd_ >= 0) close(fd_);
}

// Reads its answer directly, not through readFrame, so the answer never enters frames_ and a frame
// arriving before it would be taken for it.
bool StatusClient::setPendingThreshold(uint32_t notify, uint32_t low, uint32_t high) {
    const auto frame = lvxrel::be32({24, 109, 1, notify, low, high});
    uint8_t answer[18];
    if (!lvxrel::sendAll(fd_, frame.data(), frame.size()) || !lvxrel::recvExact(fd_, answer, sizeof answer, 20))
        return false;
    return lvxrel::getBe32(answer) == 18 && lvxrel::getBe32(answer + 8) == 109 && answer[16] == 'O' && answer[17] == 'K';
}

bool StatusClient::readFrame(int seconds) {
    uint8_t head[4];
    if (!lvxrel::recvExact(fd_, head, 4, seconds)) return false;
    const uint32_t length = lvxrel::getBe32(head);
    // The length counts its own four bytes; at least 8 leaves one whole word for the two reads
    // below. The upper bound limits the allocation.
    if (length < 8 || length > 1 << 20) return false;
    std::vector<uint8_t> rest(length - 4);
    if (!lvxrel::recvExact(fd_, rest.data(), rest.size(), seconds)) return false;
    frames_.emplace_back(lvxrel::getBe32(rest.data()), lvxrel::getBe32(rest.data() + rest.size() - 4));
    return true;
}

// Looks only at frames read from now on, and the time limit applies to each read, not to the whole
// wait.
bool StatusClient::waitForStatePush(uint32_t state, int seconds) {
    while (readFrame(seconds))
        if (frames_.back().first == 111 && frames_.back().second == state) return true;
    return false;
}

// Returns the frames of earlier waits too, and stops at a timeout or a bad length as well as at a
// close.
std::vector<std::pair<uint32_t, uint32_t>> StatusClient::framesUntilClosed(int seconds) {
    while (readFrame(seconds)) {
    }
    return frames_;
}

std::vector<uint32_t> valuesOf(const std::vector<std::pair<uint32_t, uint32_t>> &frames, uint32_t type) {
    std::vector<uint32_t> values;
    for (const auto &f : frames)
        if (f.first == type) values.push_back(f.second);
    return values;
}

} // namespace lvxsched
