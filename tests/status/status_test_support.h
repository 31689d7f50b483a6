// Shared pieces of the status and monitor service tests: a process-wide environment (message
// catalogue, trace log, service tables, three loaded watches) and a loopback connection served
// by a connection thread routine in-process.
#pragma once

#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#include "core/system_file.h"
#include "wire_bytes.h"

namespace stattest {

Bytes frame(std::initializer_list<uint32_t> words);

extern EVENT_TRIGGER events[3];
extern MAPINPUTCARDS inputs[3];
extern MAPOUTPUTCARDS outputs[1];

// A connection served by routine (StatSockThread, MonitorSockThread) on its own thread.
class Connection {
public:
    // receiveBuffer > 0 shrinks the client's receive buffer before it connects.
    explicit Connection(void *(*routine)(void *), int receiveBuffer = 0);
    ~Connection();
    void send(const Bytes &b) const;
    // Exactly n bytes, each wait bounded; fewer when the connection ends first.
    Bytes receive(size_t n) const;
    bool closedByServer() const;
    int fd() const { return client; }

private:
    int client = -1;
    std::thread server;
};

} // namespace stattest
