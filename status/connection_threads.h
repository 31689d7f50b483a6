// Connection threads of the three services: one per accepted connection. Each routine lives with
// its protocol and takes a heap block holding the connection's descriptor, which it copies and frees.
#pragma once

#include "status/control_protocol.h"
#include "status/monitor_protocol.h"
#include "status/status_protocol.h"
