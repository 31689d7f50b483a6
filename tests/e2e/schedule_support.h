// Shared pieces of the whole-process schedule tests: the run start and end times the engine logs,
// counted into runs at once, and short-lived clients of the control and status services.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "launcher_run_test.h"

namespace lvxsched {

// One logged start (+1) or end (-1) of a run: its time on the real-time clock and its map's path.
struct EngineEvent {
    long long us;
    int step;
    std::string map;
};
std::vector<EngineEvent> engineEvents(const std::string &engineLog);
// Start times of the runs of maps whose path contains map ("" every map), in order.
std::vector<long long> startsOf(const std::vector<EngineEvent> &events, const std::string &map = "");
size_t endsOf(const std::vector<EngineEvent> &events, const std::string &map = "");
// The most runs of those maps in progress at one time.
int mostAtOnce(const std::vector<EngineEvent> &events, const std::string &map = "");
// Microseconds on the clock the engine's log uses.
long long nowUs();

// One control command on a connection of its own; its answer, or -1.
long long controlCommand(int port, uint32_t command);
// Polls the launcher state through the control service until it is state.
bool waitForState(int port, uint32_t state, int seconds = 30);
// Word n of the status record (request 0), on a connection of its own; -1 when none comes.
long long statusWord(int port, int n);

// A status connection kept open: the frames the launcher pushes to it, read once it has closed.
class StatusClient {
public:
    explicit StatusClient(int port);
    ~StatusClient();
    bool connected() const { return fd_ >= 0; }
    // Request 109 for threshold type 1, and its "OK" answer.
    bool setPendingThreshold(uint32_t notify, uint32_t low, uint32_t high);
    // Reads frames until a state push (111) of state; false when none comes within seconds.
    bool waitForStatePush(uint32_t state, int seconds = 30);
    // Every frame read, and the rest until the launcher closes the connection (at its stop), as
    // (type, last word).
    std::vector<std::pair<uint32_t, uint32_t>> framesUntilClosed(int seconds = 60);

private:
    bool readFrame(int seconds);
    int fd_ = -1;
    std::vector<std::pair<uint32_t, uint32_t>> frames_;
};
// The values of the frames of one type, in order.
std::vector<uint32_t> valuesOf(const std::vector<std::pair<uint32_t, uint32_t>> &frames, uint32_t type);

} // namespace lvxsched
