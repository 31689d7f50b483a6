// The connection thread routines are defined with their protocols (status_protocol.cpp,
// monitor_protocol.cpp, control_protocol.cpp); this unit only checks that the header stands alone.
#include "status/connection_threads.h"
