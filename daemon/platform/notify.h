// Readiness messages to a service manager that asked for them (systemd's
// Type=notify): a datagram of "KEY=VALUE" lines to the socket named in
// $NOTIFY_SOCKET. Without that variable nothing is sent.
#pragma once

#include <string_view>

namespace tarvex::platform {

// Sends state ("READY=1", ...) when a service manager listens; 0, or the
// errno value of a failed send (the daemon runs on without it).
int notify_service_manager(std::string_view state);

// "RELOADING=1" with the monotonic time the manager expects beside it.
int notify_reloading();

}  // namespace tarvex::platform
